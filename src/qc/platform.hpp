#pragma once
// The platform's view of a checked session: the verdict "baseline0" ("PASS" / "FAIL") with its
// reasons, and the report PUT to "/data/local_evaluate". The quality-check commands, the upload
// runner and the submit pipeline report through here, and ingestion's registration uses the same
// verdict functions, so the platform sees one verdict whichever path sent it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "auth/store.hpp"
#include "core/error.hpp"
#include "qc/results.hpp"

namespace tavik::qc {

inline constexpr std::string_view kQcToolVersion = "tavik-desktop-tool/1.1.0";
inline constexpr std::string_view kLocalEvaluatePath = "/data/local_evaluate";

// One part in the report. Absent values are left out of the body, never written as null.
struct LocalEvaluatePart {
    std::string part{};
    bool passed = false;
    bool uploaded = false;
    std::vector<std::string> bad_reasons{};  // failure-code names, in the part's order
    std::optional<std::string> bad_reason_detail{};
    std::optional<double> duration_sec{};
    std::optional<std::int64_t> left_frame_count{};
    std::optional<std::int64_t> right_frame_count{};
    std::optional<std::int64_t> left_gap_count{};
    std::optional<std::int64_t> right_gap_count{};
    std::optional<double> max_gap_ms{};
    std::vector<std::string> missing_files{};

    // snake_case keys in declared order; absent optionals omitted, non-finite floats null.
    nlohmann::ordered_json to_json() const;
    bool operator==(const LocalEvaluatePart&) const = default;
};

// The body of PUT "/data/local_evaluate".
struct LocalEvaluateRequest {
    std::string session_path{};
    std::optional<std::string> tenant_id{};
    std::string baseline0{};
    std::string baseline0_version{};
    std::vector<std::string> baseline0_bad_reasons{};
    std::optional<std::string> baseline0_bad_reason_detail{};
    std::vector<LocalEvaluatePart> baseline0_parts{};

    nlohmann::ordered_json to_json() const;
    bool operator==(const LocalEvaluateRequest&) const = default;
};

// Distinct failure-code names: MISSING_FILES, CALIBRATION_INVALID, UNSAFE_FILE for the session's
// own problems, then each part's failures in order. The session error is not among them.
std::vector<std::string> qc_bad_reasons(const SessionCheck& check);

// "PASS" when the check has no error and no bad reason, else "FAIL".
std::string_view qc_baseline(const SessionCheck& check);

// "tavik-desktop-tool/1.1.0".
std::string_view qc_tool_version();

// The report of one session. `uploaded_parts` names the parts sent to storage (exact names;
// empty when nothing was uploaded). Cannot fail.
LocalEvaluateRequest build_local_evaluate(std::string session_path, std::optional<std::string> tenant_id,
                                          const SessionCheck& check, std::span<const std::string> uploaded_parts);

// PUT "{base_url}/api/v1/data/local_evaluate" once, with the session's bearer token; the reply is
// judged by the standard envelope decoding and its data dropped. Without a usable token (or with
// `auth` null) it fails with `CredentialsExpired` before logging or sending anything. Logs the
// request line (body included, token never) and the response line under "qc::platform".
Status send_local_evaluate(const api::HttpClient& client, std::string_view base_url, const auth::AuthStore* auth,
                           const LocalEvaluateRequest& request);

// The session's path on the platform: what follows the first segment equal to "all_raw_data"
// (ASCII letters in any case), "\" read as "/", empty segments dropped, joined by "/". None when
// no segment matches or nothing follows it.
std::optional<std::string> path_below_all_raw_data(std::string_view path);

// Takes the failing sessions of a quality-check run to the platform. The upload side implements
// it (its backend client and session); set-up registers it as a state.
class FailedCheckReporter {
public:
    virtual ~FailedCheckReporter() = default;
    virtual void report_failed_qc_results(std::span<const SessionCheck> sessions) const = 0;
};

}  // namespace tavik::qc
