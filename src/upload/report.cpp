/*
 * Sorts a task's or a history record's files into sessions and sends one upload result report per
 * session to the platform. session_path_of_key maps each object key to a session path.
 * group_files_by_session folds the files into a map keyed by that path, summing bytes and keeping
 * the first failure. build_upload_result_report turns one map entry, the configuration context and
 * two instants into a report, and report_upload_result PUTs it. retry_upload_report runs this
 * chain over a stored history record after checking its bucket and organisation, then writes the
 * per-session outcomes back into the record and saves the history.
 */
#include "upload/report.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/json_put.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "upload/manager.hpp"
#include "upload/tos_client.hpp"

namespace tavik::upload {

namespace {

const std::string kReportTarget = log::target("upload::report");
// Logs of retry_upload_report go under the manager's target, not the report target.
const std::string kManagerTarget = log::target("upload::manager");
// Relative to the base URL that report_upload_result receives.
constexpr std::string_view kUploadResultPath = "/data/upload_result";

// The first failure wins. Once failure_reason is set, later failed files of the same session leave
// it alone, so the report carries the earliest failing file in iteration order. A file without its
// own error gets the fallback text.
void note_failure(SessionUploadSummary& summary, const std::optional<std::string>& error, std::string_view fallback) {
    if (summary.failure_reason) return;
    summary.failure_reason = error ? *error : std::string(fallback);
}

// Instants the RFC 3339 texts can hold (years 0000 to 9999).
constexpr std::int64_t kFirstRepresentable = -62167219200;
constexpr std::int64_t kLastRepresentable = 253402300799;

// A stored timestamp outside the range is replaced by the clock's current time instead of failing
// the report. For example, a finished_at of 300000000000 comes out as now. Nanos are 0 because
// history records keep whole seconds.
UtcTime representable_or_now(std::int64_t seconds, const Clock& clock) {
    if (seconds < kFirstRepresentable || seconds > kLastRepresentable) return utc_now(clock);
    return UtcTime{.seconds = seconds, .nanos = 0};
}

std::string report_time(UtcTime t) { return format_rfc3339_utc(t, Fraction::Auto, UtcSuffix::PlusZero); }

// Sizes come from files and records written elsewhere: a sum that would wrap stops at the top.
void add_saturating(std::uint64_t& total, std::uint64_t n) {
    // Example: with total = max - 10 and n = 20, 20 > 10, so total becomes max instead of wrapping
    // round to 9.
    total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + n;
}

}  // namespace

// Walks the components left to right, and the first marker component ends the path.
// "a/session_1/b/c.bag" gives "a/session_1". Without a marker, "a/b/c.bag" gives "a/b" and "c.bag"
// gives "".
std::string session_path_of_key(std::string_view key) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = key.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? key.size() : slash;
        if (starts_with_session_marker(key.substr(start, end - start))) return std::string(key.substr(0, end));
        // The last component, the file name itself, is also tested, so a file name carrying the
        // marker returns the whole key.
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    const std::size_t last = key.rfind('/');
    // An empty result means the key has no session; retry_upload_report skips that entry.
    return last == std::string_view::npos ? std::string() : std::string(key.substr(0, last));
}

bool is_key_in_sessions(const std::set<std::string, std::less<>>& sessions, std::string_view key) {
    return sessions.contains(session_path_of_key(key));
}

SessionSummaries group_files_by_session(std::span<const LiveFileOutcome> files) {
    SessionSummaries out;
    for (const auto& f : files) {
        // operator[] creates an empty summary the first time a path is seen, so a session whose
        // files all failed still gets an entry with 0 bytes.
        auto& summary = out[session_path_of_key(f.key)];
        switch (f.state) {
            // Skipped files add their size too, so the total counts what the bucket holds for the
            // session, not only what this task sent.
            case LiveFileState::CompletedOrSkipped: add_saturating(summary.bytes, f.size); break;
            case LiveFileState::Failed: note_failure(summary, f.error, "upload failed"); break;
            // Any error recorded on an unfinished file is ignored; "upload cancelled" is used
            // instead.
            case LiveFileState::Unfinished: note_failure(summary, std::nullopt, "upload cancelled"); break;
        }
    }
    return out;
}

SessionSummaries group_files_by_session(std::span<const FileRecord> files) {
    SessionSummaries out;
    for (const auto& f : files) {
        auto& summary = out[session_path_of_key(f.key)];
        // Only these two status texts count as success. "failed", "cancelled" or any other text
        // fails the session, with the fallback "upload failed" rather than "upload cancelled".
        if (f.status == "completed" || f.status == "skipped") add_saturating(summary.bytes, f.size);
        else note_failure(summary, f.error, "upload failed");
    }
    return out;
}

Result<UploadReportContext> get_upload_report_context(const TosClient& tos, const std::optional<std::string>& tenant) {
    // With a tenant, the configuration is fetched for that organisation instead of the active one.
    auto config = tenant ? tos.get_collector_upload_config_for(*tenant) : tos.get_collector_upload_config();
    if (!config) return fail(std::move(config.error()));
    return UploadReportContext{.config_id = config->config_id, .tenant_id = config->tenant_id};
}

nlohmann::ordered_json UploadResultReport::to_json() const {
    nlohmann::ordered_json j;
    j["session_path"] = session_path;
    if (tenant_id) j["tenant_id"] = *tenant_id;
    if (config_id) j["config_id"] = *config_id;
    if (tos_bucket) j["tos_bucket"] = *tos_bucket;
    j["storage_type"] = storage_type;
    j["upload_tos"] = upload_tos;
    j["upload_size_bytes"] = upload_size_bytes;
    j["upload_started_at"] = upload_started_at;
    j["upload_finished_at"] = upload_finished_at;
    j["upload_duration_seconds"] = upload_duration_seconds;
    if (upload_faild_reason) j["upload_faild_reason"] = *upload_faild_reason;
    return j;
}

UploadResultReport build_upload_result_report(const std::string& session_path, const SessionUploadSummary& summary,
                                              std::optional<std::string> tenant_id, const UploadReportContext& context,
                                              std::string bucket, UtcTime started, UtcTime finished,
                                              bool clamp_negative) {
    // The difference first, then its whole milliseconds (towards zero): cutting each instant to
    // the millisecond would make 0.2 ms across a millisecond boundary 1 ms long.
    const auto nanos = [](UtcTime t) {
        // 128-bit arithmetic because seconds near the upper representable bound times 10^9 (about
        // 2.5e20) exceed the int64 range (about 9.2e18).
        return static_cast<__int128>(t.seconds) * 1'000'000'000 + static_cast<__int128>(t.nanos);
    };
    // Integer division truncates towards zero, so negatives also shrink: -1.5 ms becomes -1 ms.
    __int128 diff = (nanos(finished) - nanos(started)) / 1'000'000;
    // retry_upload_report passes true because a stored instant replaced by now can fall before the
    // other one.
    if (clamp_negative && diff < 0) diff = 0;
    return UploadResultReport{
        .session_path = session_path,
        .tenant_id = std::move(tenant_id),
        .config_id = context.config_id,
        .tos_bucket = std::move(bucket),
        .storage_type = "TOS",
        .upload_tos = !summary.failure_reason.has_value(),
        .upload_size_bytes = summary.bytes,
        .upload_started_at = report_time(started),
        .upload_finished_at = report_time(finished),
        .upload_duration_seconds = static_cast<double>(diff) / 1000.0,
        .upload_faild_reason = summary.failure_reason,
    };
}

Status report_upload_result(const api::HttpClient& http, std::string_view base_url, const auth::AuthStore& auth,
                            const UploadResultReport& report) {
    // The body is rebuilt from the report on each call.
    return api::put_json_report(http, base_url, &auth, kUploadResultPath, report.to_json(), kReportTarget);
}

Result<std::vector<SessionRecord>> retry_upload_report(const UploadManager& manager, std::string_view record_id,
                                                       const Clock& clock) {
    // A missing record stops the retry before anything is sent.
    auto record = manager.history_store()->find_upload_record(record_id);
    if (!record) return fail(std::move(record.error()));
    // The active configuration is used, never a tenant-specific one, so the bucket check below
    // compares against what is selected now.
    auto config = manager.tos_client()->get_collector_upload_config();
    if (!config) return fail(std::move(config.error()));
    // Old sessions are reported only under the bucket and organisation they were uploaded to.
    if (record->bucket != config->tos_src_bucket) {
        return fail(AppError::upload(fmt::format(
            "history bucket {} does not match active bucket {}; select the original storage configuration before "
            "retrying the report",
            record->bucket, config->tos_src_bucket)));
    }
    const UploadReportContext context{.config_id = config->config_id, .tenant_id = config->tenant_id};
    const std::optional<std::string> tenant = manager.auth()->active_tenant_id();
    // The check applies only when both organisations are known; a record without one, or no active
    // organisation, passes.
    if (record->tenant_id && tenant && *record->tenant_id != *tenant) {
        return fail(AppError::upload(fmt::format(
            "history organisation {} does not match active organisation {}; select the original organisation before "
            "retrying the report",
            *record->tenant_id, *tenant)));
    }

    const UtcTime started = representable_or_now(record->started_at, clock);
    const UtcTime finished = representable_or_now(record->finished_at, clock);
    // The record's own organisation goes out with its reports, whatever is active by then.
    const std::optional<std::string> owner = record->tenant_id ? record->tenant_id : tenant;
    std::vector<SessionRecord> sessions;
    for (const auto& [path, summary] : group_files_by_session(std::span<const FileRecord>(record->files))) {
        // Files whose keys map to "" have no session and get no report.
        if (path.empty()) continue;
        auto report = build_upload_result_report(path, summary, owner, context, record->bucket, started, finished,
                                                 /*clamp_negative=*/true);
        // Each session is sent on its own; one failed PUT is logged and the loop goes on with the
        // next.
        auto sent = report_upload_result(manager.backend_client(), manager.base_url(), *manager.auth(), report);
        if (sent) {
            log::info(kManagerTarget, "re-reported upload result for {} ({} bytes)", path, summary.bytes);
        } else {
            log::warn(kManagerTarget, "retry failed to report upload result for {}: {}", path, sent.error().display());
        }
        // report_error is set only for a failed send, with that error's display text.
        sessions.push_back(SessionRecord{.session_path = path,
                                         .bytes = summary.bytes,
                                         .reported = sent.has_value(),
                                         .report_error = sent ? std::nullopt : std::optional(sent.error().display())});
    }
    std::ranges::sort(sessions, {}, &SessionRecord::session_path);
    // The history is saved only when set_record_sessions reports true. Otherwise the disk is left
    // as it is and the sessions are still returned.
    if (manager.history_store()->set_record_sessions(record_id, sessions)) {
        // A failed save turns the whole call into an error even though the reports were already
        // sent.
        if (auto saved = manager.history_store()->save_upload_history(); !saved) return fail(std::move(saved.error()));
    }
    return sessions;
}

}  // namespace tavik::upload
