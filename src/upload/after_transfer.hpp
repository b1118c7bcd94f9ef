#pragma once
// What a task runner does once its files have been transferred: one result report per recording
// session, the quality verdicts of the sessions the quality check knows, and the clean-up of the
// confirmed local files.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_client.hpp"
#include "auth/store.hpp"
#include "core/event_sink.hpp"
#include "core/time.hpp"
#include "upload/history.hpp"

namespace tavik::qc {
class QcHistoryStore;
}

namespace tavik::upload {

class TosClient;
class UploadTask;

// The services the reports go through.
struct ReportServices {
    const api::HttpClient& backend;
    std::string_view base_url;
    const std::shared_ptr<auth::AuthStore>& auth;
    const TosClient& tos;
};

// (session folder, part folder name) of a local file whose folder is a part folder
// ("/rec/session_1/part2/left.mp4" gives "/rec/session_1" and "part2").
std::optional<std::pair<std::string, std::string>> split_part_file_path(std::string_view path);

// Reports every session of the task with a non-empty path, one at a time, under the task's own
// organisation, and returns their records in sending order; none when the storage configuration
// cannot be had. While another organisation (or none) is active, nothing is sent and every
// session fails with the reason.
std::vector<SessionRecord> report_session_results(const ReportServices& services, UploadTask& task, UtcTime started,
                                                  const Clock& wall);

// Sends the latest quality verdict of every session folder of the task that the quality history
// knows, marking the parts of which a file reached the bucket. `tenant`: the task's organisation;
// a verdict is sent only while it is the active one.
void report_session_verdicts(const ReportServices& services, const qc::QcHistoryStore& qc_history, UploadTask& task,
                             const std::optional<std::string>& tenant);

// The automatic clean-up of a finished task, called only once its history record is on disk;
// emits "upload://cleanup" with the report.
void cleanup_after_upload(EventSink& events, const UploadHistoryStore& history, const std::string& task_id);

}  // namespace tavik::upload
