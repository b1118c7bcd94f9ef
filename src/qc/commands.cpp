/*
 * Runs the quality-check commands: a command body reads its arguments and the shared QC history
 * (and, for a check, the failed-check reporter) from the call and wraps the outcome in a reply. A
 * check first makes sure the path can be examined, then runs `check_root` as one blocking job,
 * totals the sessions with `summarize_checks`, stores one history record per session, hands every
 * session to the reporter and logs the elapsed time. Listing, clearing, exporting and importing
 * forward to the history and report functions unchanged.
 */
#include "qc/commands.hpp"

#include <sys/stat.h>

#include <chrono>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "qc/discovery.hpp"
#include "qc/report_files.hpp"

namespace tavik::qc {

namespace {

const std::string kLogTarget = log::target("qc::commands");

// Like asking the file system for the path's metadata: a file or a folder (links followed).
bool path_exists(const std::string& path) {
    // An empty path, or one with a NUL inside, is refused before `stat`, because `c_str()` would
    // end at the NUL and `stat` would examine only the prefix.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    // `stat` follows links, so a link whose target is gone counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

nlohmann::ordered_json records_json(const std::vector<QcRecord>& records) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : records) list.push_back(r.to_json());
    return list;
}

}  // namespace

nlohmann::ordered_json QualityCheckSummary::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["root"] = root;
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : sessions) list.push_back(s.to_json());
    j["sessions"] = std::move(list);
    j["uploadableSessions"] = uploadable_sessions;
    j["passedParts"] = passed_parts;
    j["failedParts"] = failed_parts;
    return j;
}

// Each session with `has_uploadable` adds one, and each part adds one to the passed or the failed
// total. For example, sessions with parts {pass, fail} and {pass} give uploadable per their flags,
// passed_parts 2 and failed_parts 1.
QualityCheckSummary summarize_checks(std::string root, std::vector<SessionCheck> sessions) {
    QualityCheckSummary s{.root = std::move(root), .sessions = std::move(sessions)};
    for (const auto& session : s.sessions) {
        if (session.has_uploadable) ++s.uploadable_sessions;
        for (const auto& part : session.parts) ++(part.passed ? s.passed_parts : s.failed_parts);
    }
    return s;
}

Result<QualityCheckSummary> run_quality_check(command::Context& ctx, const std::string& path, QcHistoryStore& history,
                                              const FailedCheckReporter& reports, const CheckOptions& options) {
    // Tested before any job starts, so a missing path never reaches `check_root`, which would
    // otherwise answer an empty list.
    if (!path_exists(path)) {
        log::warn(kLogTarget, "quality check rejected: source does not exist: {}", path);
        return fail(AppError::device_not_found(path));
    }
    const auto started = std::chrono::steady_clock::now();
    log::info(kLogTarget, "quality check started: root={}", path);

    // `path` and `options` are captured by copy, so the job does not refer to the caller's objects
    // while it runs.
    auto checks = command::run_blocking(ctx, [path, options] { return check_root(std::filesystem::path(path), options); });
    if (!checks) return fail(std::move(checks.error()));

    QualityCheckSummary summary = summarize_checks(path, std::move(*checks));

    std::vector<QcRecord> records;
    records.reserve(summary.sessions.size());
    // Every session gets a fresh id and the root it was checked from as its source.
    // `record_qc_checks` then replaces older records of the same session path.
    for (const auto& session : summary.sessions) records.push_back({.id = uuid_v4(), .source = path, .check = session});
    // A failed save is only logged. The summary is still answered, and the records stay in the
    // in-memory history.
    if (auto saved = record_qc_checks(history, std::move(records)); !saved)
        log::warn(kLogTarget, "failed to persist qc history: {}", saved.error().display());

    // All sessions are handed over; the reporter decides which of them are failures to send.
    reports.report_failed_qc_results(summary.sessions);

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::info(kLogTarget,
              "quality check completed: root={}, sessions={}, uploadable_sessions={}, passed_parts={}, "
              "failed_parts={}, elapsed_ms={}",
              path, summary.sessions.size(), summary.uploadable_sessions, summary.passed_parts, summary.failed_parts,
              elapsed);
    return summary;
}

command::Reply run_quality_check_command(command::Call& call) {
    // A path that cannot be examined (a NUL inside included) answers DEVICE_NOT_FOUND from the check itself.
    TAVIK_ARG(path, call.arg<std::string>("path"));
    TAVIK_STATE(history, call.state<QcHistoryStore>("history"));
    // The reporter stands for the upload manager, the parameter the refusal names.
    TAVIK_STATE(reports, call.state<FailedCheckReporter>("uploadManager"));
    auto summary = run_quality_check(call.context(), path, *history, *reports);
    if (!summary) return command::Reply(summary.error());
    return command::Reply(summary->to_json());
}

command::Reply list_quality_checks_command(command::Call& call) {
    TAVIK_STATE(history, call.state<QcHistoryStore>("history"));
    return command::Reply(records_json(list_qc_records(*history)));
}

command::Reply clear_quality_checks_command(command::Call& call) {
    TAVIK_STATE(history, call.state<QcHistoryStore>("history"));
    return command::Reply(clear_qc_history(*history));
}

command::Reply export_quality_report_command(command::Call& call) {
    TAVIK_ARG(path, call.path_arg("path"));
    TAVIK_ARG(session_paths, call.opt_arg<std::vector<std::string>>("sessionPaths"));
    TAVIK_STATE(history, call.state<QcHistoryStore>("history"));
    return command::Reply(export_quality_report(*history, path, session_paths));
}

command::Reply import_quality_report_command(command::Call& call) {
    TAVIK_ARG(path, call.path_arg("path"));
    TAVIK_STATE(history, call.state<QcHistoryStore>("history"));
    return command::Reply(import_quality_report(call.context().workers(), *history, path));
}

}  // namespace tavik::qc
