#pragma once
// The quality-check commands: check every session under a folder (recorded in the QC history,
// failing sessions below "all_raw_data" reported to the platform), list and clear the history,
// export and import quality reports.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "core/error.hpp"
#include "qc/history.hpp"
#include "qc/platform.hpp"
#include "qc/results.hpp"
#include "qc/session_check.hpp"

namespace tavik::qc {

// The answer of `run_quality_check`.
struct QualityCheckSummary {
    std::string root{};
    std::vector<SessionCheck> sessions{};
    std::uint64_t uploadable_sessions = 0;
    std::uint64_t passed_parts = 0;  // over all sessions
    std::uint64_t failed_parts = 0;

    // {"root","sessions","uploadableSessions","passedParts","failedParts"}.
    nlohmann::ordered_json to_json() const;
};

QualityCheckSummary summarize_checks(std::string root, std::vector<SessionCheck> sessions);

// Checks every session at or below `path` (one blocking job), records one QcRecord per session
// (source = `path`), hands the failing ones to `reports`, and answers the summary. Fails only
// with `DeviceNotFound` (path cannot be examined) or when the job fails; a failed history save or
// report is logged and does not fail it.
Result<QualityCheckSummary> run_quality_check(command::Context& ctx, const std::string& path, QcHistoryStore& history,
                                              const FailedCheckReporter& reports, const CheckOptions& options = {});

// The command bodies.
command::Reply run_quality_check_command(command::Call& call);
command::Reply list_quality_checks_command(command::Call& call);
command::Reply clear_quality_checks_command(command::Call& call);
command::Reply export_quality_report_command(command::Call& call);
command::Reply import_quality_report_command(command::Call& call);

}  // namespace tavik::qc
