#pragma once
// The page's view of the upload history.

namespace tavik::app {
class Call;
class Reply;
}  // namespace tavik::app

namespace tavik::upload {

// Every record, newest first, as in "upload-history.json" but compact.
app::Reply list_upload_history_command(app::Call& call);
// Empties the history and writes "[]"; a failed save is the error (the history stays empty).
app::Reply clear_upload_history_command(app::Call& call);

}  // namespace tavik::upload
