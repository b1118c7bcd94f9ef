#pragma once
// The quality-check commands: check every session under a folder (recorded in the QC history,
// failing sessions below "all_raw_data" reported to the platform), list and clear the history.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "core/error.hpp"
#include "core/runtime/runtime.hpp"
#include "qc/history.hpp"
#include "qc/results.hpp"
#include "qc/session_check.hpp"

namespace tavik::upload {
class UploadManager;
}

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

// The session's path on the platform: what follows the first segment equal to "all_raw_data"
// (ASCII letters in any case), "\" read as "/", empty segments dropped, joined by "/". None when
// no segment matches or nothing follows it.
std::optional<std::string> path_below_all_raw_data(std::string_view path);

// Runs `fn` as one blocking job on the runtime and waits for it; an exception escaping the job
// becomes `Other` with its text. A job returning Result<X> gives Result<X>. Without a runtime in
// `ctx` (unit tests) the job goes through `ctx.spawn`.
template <class F>
auto run_blocking(app::Context& ctx, F fn) {
    if (ctx.runtime != nullptr) return ctx.runtime->spawn_blocking(std::move(fn)).get();
    using T = typename runtime::detail::BlockingValue<std::invoke_result_t<F&>>::type;
    auto state = runtime::detail::make_join_state<T>(std::move(fn));
    ctx.spawn([state] { state->run_if_unclaimed(); });
    return runtime::JoinHandle<T>(state).get();
}

// Checks every session at or below `path` (one blocking job), records one QcRecord per session
// (source = `path`), reports the failing ones through the upload manager, and answers the
// summary. Fails only with `DeviceNotFound` (path cannot be examined) or when the job fails; a
// failed history save or report is logged and does not fail it.
Result<QualityCheckSummary> run_quality_check(app::Context& ctx, const std::string& path, QcHistoryStore& history,
                                              upload::UploadManager& manager, const CheckOptions& options = {});

// The command bodies.
app::Reply run_quality_check_command(app::Call& call);
app::Reply list_quality_checks_command(app::Call& call);
app::Reply clear_quality_checks_command(app::Call& call);

}  // namespace tavik::qc
