/*
 * Runs the steps that follow a task's transfer. report_session_results copies the task's files
 * under its mutex, groups them by session and sends one result report per session.
 * report_session_verdicts gathers session and part folders from local paths and sends each
 * folder's latest quality verdict. cleanup_after_upload finds the task's history record and hands
 * it to the clean-up. Both reporting steps compare the task's organisation with the active one
 * right before each send, and they hold task.mu only while reading the file list, never during a
 * network call.
 */
#include "upload/after_transfer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "qc/history.hpp"
#include "qc/part_check.hpp"
#include "qc/platform.hpp"
#include "upload/cleanup.hpp"
#include "upload/credentials.hpp"
#include "upload/report.hpp"
#include "upload/tasks.hpp"
#include "upload/tos_client.hpp"

namespace tavik::upload {

namespace {

const std::string kLogTarget = log::target("upload::manager");

// Renders an optional as Some("…") or None for log lines.
std::string debug_optional(const std::optional<std::string>& v) {
    return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// Completed and Skipped count as finished for session grouping, Failed stays failed, and Pending
// and Uploading are unfinished.
LiveFileState live_state(UploadFileStatus s) {
    switch (s) {
        case UploadFileStatus::Completed:
        case UploadFileStatus::Skipped: return LiveFileState::CompletedOrSkipped;
        case UploadFileStatus::Failed: return LiveFileState::Failed;
        case UploadFileStatus::Pending:
        case UploadFileStatus::Uploading: break;
    }
    return LiveFileState::Unfinished;
}

bool done(UploadFileStatus s) { return s == UploadFileStatus::Completed || s == UploadFileStatus::Skipped; }

}  // namespace

// For "/rec/session_1/part2/left.mp4" the last slash leaves "/rec/session_1/part2", whose last
// component "part2" is the part. A path with no slash gives nothing, and "part2/x" gives an empty
// session folder.
std::optional<std::pair<std::string, std::string>> split_part_file_path(std::string_view path) {
    const std::size_t last = path.rfind('/');
    if (last == std::string_view::npos) return std::nullopt;
    const std::string_view folders = path.substr(0, last);
    const std::size_t before = folders.rfind('/');
    const std::string_view part = before == std::string_view::npos ? folders : folders.substr(before + 1);
    // qc::part_number alone decides whether the folder name is a part folder.
    if (!qc::part_number(part)) return std::nullopt;
    const std::string_view session = before == std::string_view::npos ? std::string_view() : folders.substr(0, before);
    return std::pair{std::string(session), std::string(part)};
}

std::vector<SessionRecord> report_session_results(const ReportServices& services, UploadTask& task, UtcTime started,
                                                  const Clock& wall) {
    const std::optional<std::string>& owner = task.pin.fetched_for_tenant;
    auto active = [&] { return services.auth ? services.auth->active_tenant_id() : std::nullopt; };
    // While the task's organisation is not the active one its sessions are reported nowhere:
    // they fail with that reason and stay retryable from the history.
    auto refusal = [&] { return owner ? organisation_refusal(*owner, active()) : std::nullopt; };

    // The refusal is checked before the configuration fetch. When the fetch fails it is checked
    // again, because the active organisation may have changed meanwhile. Only a failure with no
    // refusal returns no records. With a refusal, every session is still recorded as refused.
    std::optional<AppError> refused = refusal();
    Result<UploadReportContext> context =
        refused ? Result<UploadReportContext>(fail(*refused)) : get_upload_report_context(services.tos, owner);
    if (!context && !(refused = refusal())) {
        log::warn(kLogTarget, "skipping upload report, no upload config available: {}", context.error().display());
        return {};
    }
    // Reports carry the task's organisation, never one read again after a switch.
    const std::optional<std::string> tenant = owner ? owner : active();
    // A mismatch is only logged; the reports still use `tenant`.
    if (context && context->tenant_id != tenant) {
        log::warn(kLogTarget,
                  "upload config tenant differs from active tenant; reporting with active tenant: config_tenant={}, "
                  "active_tenant={}",
                  debug_optional(context->tenant_id), debug_optional(tenant));
    }
    // One finish time is shared by every session's report.
    const UtcTime finished = utc_now(wall);

    SessionSummaries sessions;
    {
        std::vector<LiveFileOutcome> files;
        std::lock_guard lk(task.mu);
        files.reserve(task.files.size());
        // The files are copied and grouped inside the lock, so the sending below never holds
        // task.mu.
        for (const auto& f : task.files) files.push_back({f.key, f.size, live_state(f.status), f.error});
        sessions = group_files_by_session(std::span<const LiveFileOutcome>(files));
    }

    std::vector<SessionRecord> records;
    for (const auto& [path, summary] : sessions) {
        if (path.empty()) continue;
        // Once set, a refusal stays for the remaining sessions. Until then it is re-checked before
        // each send, so a switch partway through stops the later reports.
        if (!refused) refused = refusal();
        // Without an auth store a session fails as expired credentials.
        Status sent = Status(std::unexpected(AppError::credentials_expired()));
        if (refused) {
            sent = std::unexpected(*refused);
        } else if (services.auth) {
            auto report = build_upload_result_report(path, summary, tenant, *context, task.bucket, started, finished,
                                                     /*clamp_negative=*/false);
            sent = report_upload_result(services.backend, services.base_url, *services.auth, report);
        }
        if (sent) log::info(kLogTarget, "reported upload result for {} ({} bytes)", path, summary.bytes);
        else log::warn(kLogTarget, "failed to report upload result for {}: {}", path, sent.error().display());
        // One record per non-empty session, in the grouping's iteration order, whether or not it
        // was sent.
        records.push_back(SessionRecord{.session_path = path,
                                        .bytes = summary.bytes,
                                        .reported = sent.has_value(),
                                        .report_error = sent ? std::nullopt : std::optional(sent.error().display())});
    }
    return records;
}

void report_session_verdicts(const ReportServices& services, const qc::QcHistoryStore& qc_history, UploadTask& task,
                             const std::optional<std::string>& tenant) {
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::vector<std::string>>> uploaded_parts;  // folder → parts
    {
        std::lock_guard lk(task.mu);
        for (const auto& f : task.files) {
            auto split = split_part_file_path(f.path);
            if (!split) continue;
            auto& [folder, part] = *split;
            // Every part-file folder is listed whatever its status, but only finished files mark
            // their part below, each part once.
            if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
            if (!done(f.status)) continue;
            auto it = std::ranges::find(uploaded_parts, folder, &std::pair<std::string, std::vector<std::string>>::first);
            if (it == uploaded_parts.end()) it = uploaded_parts.insert(uploaded_parts.end(), {folder, {}});
            if (std::ranges::find(it->second, part) == it->second.end()) it->second.push_back(part);
        }
    }
    // Verdicts go out in byte order of the session folder.
    std::ranges::sort(folders);

    for (const auto& folder : folders) {
        // A folder the quality history does not know is skipped silently.
        auto record = qc::find_latest_qc_record(qc_history, folder);
        if (!record) continue;
        std::optional<std::string> session_path;
        {
            // The trailing slash keeps "/rec/s1" from matching files under "/rec/s10".
            const std::string prefix = folder + "/";
            std::lock_guard lk(task.mu);
            for (const auto& f : task.files) {
                if (f.path.starts_with(prefix)) {
                    session_path = session_path_of_key(f.key);
                    break;
                }
            }
        }
        if (!session_path) {
            log::warn(kLogTarget, "no uploaded object under {}, skipping qc report", folder);
            continue;
        }
        auto parts = std::ranges::find(uploaded_parts, folder, &std::pair<std::string, std::vector<std::string>>::first);
        // A folder with no finished file sends an empty part list.
        const std::vector<std::string> none;
        auto request = qc::build_local_evaluate(*session_path, tenant, record->check,
                                                parts == uploaded_parts.end() ? none : parts->second);
        // A verdict goes to the task's organisation only while it is the active one.
        const std::optional<AppError> refused =
            tenant ? organisation_refusal(*tenant, services.auth ? services.auth->active_tenant_id() : std::nullopt)
                   : std::nullopt;
        auto sent = refused
                        ? Status(std::unexpected(*refused))
                        : qc::send_local_evaluate(services.backend, services.base_url, services.auth.get(), request);
        if (sent) log::info(kLogTarget, "reported qc result for {}: {}", *session_path, request.baseline0);
        else log::warn(kLogTarget, "failed to report qc result for {}: {}", *session_path, sent.error().display());
    }
}

// The task's record is found by a linear search of the history; with no record nothing is deleted.
void cleanup_after_upload(EventSink& events, const UploadHistoryStore& history, const std::string& task_id) {
    std::optional<UploadRecord> record;
    for (auto& r : history.list_upload_records()) {
        if (r.id == task_id) {
            record = std::move(r);
            break;
        }
    }
    if (!record) {
        log::warn(kLogTarget, "skipping cleanup for {}: no history record", task_id);
        return;
    }
    const CleanupReport report = cleanup_uploaded_files(*record);
    log::info(kLogTarget, "cleanup for {}: deleted {} file(s), freed {} bytes, kept {} unconfirmed, {} error(s)", task_id,
              report.deleted_files, report.freed_bytes, report.skipped_files, report.failed.size());
    // A failed emit is only logged, since the files are already deleted.
    if (!events.emit("upload://cleanup", report.to_json())) {
        log::warn(kLogTarget, "failed to emit cleanup event: {}", "the event could not be delivered");
    }
}

}  // namespace tavik::upload
