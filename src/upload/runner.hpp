#pragma once
// The runner of one upload task: waits for a task slot (without holding a thread), transfers the
// files at most file_concurrency at a time, keeps the page informed with "upload://progress",
// sets the final status and writes the history record.

#include <memory>

#include "upload/config.hpp"
#include "upload/history.hpp"
#include "upload/tasks.hpp"

namespace tavik::upload {

class UploadManager;

// The final status from the files' outcomes and the cancel request: cancelled when requested;
// else completed with no failed file; failed with nothing completed or skipped; else
// partiallyFailed. Pending and uploading files count in neither.
UploadTaskStatus final_status(const std::vector<UploadFileProgress>& files, bool cancel_requested);

// The history record of a finished task (`pin` supplies the organisation and configuration name).
UploadRecord build_upload_record(const UploadTask& task, std::int64_t started_at, std::vector<SessionRecord> sessions);

// Queues the runner for a task slot and returns at once; the runner starts on the runtime when
// the slot is granted.
void start_upload_runner(UploadManager& manager, std::shared_ptr<UploadTask> task, UploadConfig config,
                         bool skip_existing, bool delete_after_upload);

}  // namespace tavik::upload
