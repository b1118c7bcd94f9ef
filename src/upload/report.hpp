#pragma once
// Upload result reports: which recording session an object key belongs to, the per-session
// summary of a task's files, and the report that tells the platform what reached the bucket.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "auth/store.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "upload/history.hpp"

namespace tavik::upload {

class TosClient;
class UploadManager;

// The key up to its first component starting with "session_" or "KSX_"; without one, the key's
// parent ("" when the key has no "/").
std::string session_path_of_key(std::string_view key);
bool is_key_in_sessions(const std::set<std::string, std::less<>>& sessions, std::string_view key);

struct SessionUploadSummary {
    std::uint64_t bytes = 0;
    // The first failed or unfinished file's reason; never replaced once set.
    std::optional<std::string> failure_reason{};
    bool operator==(const SessionUploadSummary&) const = default;
};
// Ordered by session path.
using SessionSummaries = std::map<std::string, SessionUploadSummary>;

// How a live file of a finished task ended.
enum class LiveFileState : std::uint8_t { CompletedOrSkipped, Failed, Unfinished };
struct LiveFileOutcome {
    std::string key;
    std::uint64_t size = 0;
    LiveFileState state = LiveFileState::Unfinished;
    std::optional<std::string> error{};
};

// At the end of a task: a failed file gives its error or "upload failed", an unfinished one
// "upload cancelled".
SessionSummaries group_files_by_session(std::span<const LiveFileOutcome> files);
// Over a history record: "completed" and "skipped" count their bytes, any other status fails the
// session with the file's error or "upload failed".
SessionSummaries group_files_by_session(std::span<const FileRecord> files);

struct UploadReportContext {
    std::optional<std::string> config_id{};
    std::optional<std::string> tenant_id{};
};
// From the active storage configuration; with `tenant`, from that organisation's
// (`get_collector_upload_config_for`).
Result<UploadReportContext> get_upload_report_context(const TosClient& tos,
                                                      const std::optional<std::string>& tenant = std::nullopt);

struct UploadResultReport {
    std::string session_path;
    std::optional<std::string> tenant_id{};
    std::optional<std::string> config_id{};
    std::optional<std::string> tos_bucket{};
    std::string storage_type = "TOS";
    bool upload_tos = false;
    std::uint64_t upload_size_bytes = 0;
    std::string upload_started_at;
    std::string upload_finished_at;
    double upload_duration_seconds = 0.0;
    std::optional<std::string> upload_faild_reason{};

    // Compact body; absent optional keys are left out.
    nlohmann::ordered_json to_json() const;
};

// The report of one session. Times in UTC "+00:00" with the shortest exact fraction; the duration
// in whole milliseconds / 1000, a negative one raised to 0 when `clamp_negative`.
UploadResultReport build_upload_result_report(const std::string& session_path, const SessionUploadSummary& summary,
                                              std::optional<std::string> tenant_id, const UploadReportContext& context,
                                              std::string bucket, UtcTime started, UtcTime finished,
                                              bool clamp_negative);

// PUT "/api/v1/data/upload_result".
Status report_upload_result(const api::HttpClient& http, std::string_view base_url, const auth::AuthStore& auth,
                            const UploadResultReport& report);

// Re-sends every session's report of a history record and stores the outcome in the record.
// Refused when the record was uploaded to another bucket or under another organisation than
// the active ones.
Result<std::vector<SessionRecord>> retry_upload_report(const UploadManager& manager, std::string_view record_id,
                                                       const Clock& clock = real_clock());

}  // namespace tavik::upload
