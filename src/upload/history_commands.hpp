#pragma once
// The page's commands over the upload history and its records (state `manager`).

#include "command/command.hpp"

namespace tavik::upload {

// Every record, newest first, as in "upload-history.json" but compact.
command::Reply list_upload_history_command(command::Call& call);
// Empties the history and writes "[]"; a failed save is the error (the history stays empty).
command::Reply clear_upload_history_command(command::Call& call);
command::Reply verify_upload_record_command(command::Call& call);
command::Reply retry_upload_report_command(command::Call& call);
command::Reply cleanup_upload_record_command(command::Call& call);

}  // namespace tavik::upload
