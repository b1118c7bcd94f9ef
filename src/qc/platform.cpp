/*
 * Turns a finished SessionCheck into the platform's local-evaluate report and sends it.
 * qc_bad_reasons gathers distinct failure-code names, and qc_baseline combines them with the
 * session error into PASS or FAIL. build_local_evaluate copies each part's figures, marks the
 * uploaded parts and joins every human-readable detail into one text. The to_json methods write
 * the body with absent optionals left out, and send_local_evaluate hands it to the shared JSON PUT
 * helper.
 */
#include "qc/platform.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "api/json_put.hpp"
#include "api/pipeline.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "guard/screen.hpp"

namespace tavik::qc {

namespace {

const std::string kLogTarget = log::target("qc::platform");

constexpr std::size_t kUnsafeFilesListed = 10;

// Writes `key` only when `value` holds something, so absent fields are missing from the body
// instead of null, unlike the history JSON in results.cpp.
template <class T>
void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

// The separator goes only between items: {"a","b"} with ", " gives "a, b"; an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

// The linear search keeps duplicates out while leaving names in the order they were first added.
void add_once(std::vector<std::string>& reasons, std::string_view name) {
    if (std::find(reasons.begin(), reasons.end(), name) == reasons.end()) reasons.emplace_back(name);
}

}  // namespace

nlohmann::ordered_json LocalEvaluatePart::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["part"] = part;
    j["passed"] = passed;
    j["uploaded"] = uploaded;
    j["bad_reasons"] = bad_reasons;
    put_optional(j, "bad_reason_detail", bad_reason_detail);
    put_optional(j, "duration_sec", duration_sec);
    put_optional(j, "left_frame_count", left_frame_count);
    put_optional(j, "right_frame_count", right_frame_count);
    put_optional(j, "left_gap_count", left_gap_count);
    put_optional(j, "right_gap_count", right_gap_count);
    put_optional(j, "max_gap_ms", max_gap_ms);
    j["missing_files"] = missing_files;
    return j;
}

nlohmann::ordered_json LocalEvaluateRequest::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["session_path"] = session_path;
    put_optional(j, "tenant_id", tenant_id);
    j["baseline0"] = baseline0;
    j["baseline0_version"] = baseline0_version;
    j["baseline0_bad_reasons"] = baseline0_bad_reasons;
    put_optional(j, "baseline0_bad_reason_detail", baseline0_bad_reason_detail);
    auto parts = nlohmann::ordered_json::array();
    for (const auto& p : baseline0_parts) parts.push_back(p.to_json());
    j["baseline0_parts"] = std::move(parts);
    return j;
}

// Session-level codes come first in this fixed order, then part codes by part and within a part; a
// name seen before is skipped. Example: missing session files plus parts [NO_FRAMES,
// PART_TOO_SHORT] and [NO_FRAMES] give MISSING_FILES, NO_FRAMES, PART_TOO_SHORT.
std::vector<std::string> qc_bad_reasons(const SessionCheck& check) {
    std::vector<std::string> reasons;
    if (!check.missing_files.empty()) add_once(reasons, code_name(QcFailureCode::MISSING_FILES));
    if (!check.invalid_files.empty()) add_once(reasons, code_name(QcFailureCode::CALIBRATION_INVALID));
    if (!check.unsafe_files.empty()) add_once(reasons, code_name(QcFailureCode::UNSAFE_FILE));
    for (const auto& part : check.parts)
        for (QcFailureCode code : part.failures) add_once(reasons, code_name(code));
    return reasons;
}

std::string_view qc_baseline(const SessionCheck& check) {
    // A session error alone makes FAIL even though it adds no reason here; build_local_evaluate
    // adds META_UNREADABLE for it.
    return !check.error && qc_bad_reasons(check).empty() ? "PASS" : "FAIL";
}

std::string_view qc_tool_version() { return kQcToolVersion; }

LocalEvaluateRequest build_local_evaluate(std::string session_path, std::optional<std::string> tenant_id,
                                          const SessionCheck& check, std::span<const std::string> uploaded_parts) {
    LocalEvaluateRequest req;
    req.session_path = std::move(session_path);
    req.tenant_id = std::move(tenant_id);
    req.baseline0 = std::string(qc_baseline(check));
    req.baseline0_version = std::string(qc_tool_version());
    req.baseline0_bad_reasons = qc_bad_reasons(check);

    for (const PartCheck& p : check.parts) {
        // uploaded is an exact string match against uploaded_parts, so a part named differently
        // there counts as not uploaded.
        LocalEvaluatePart out{
            .part = p.part,
            .passed = p.passed,
            .uploaded = std::find(uploaded_parts.begin(), uploaded_parts.end(), p.part) != uploaded_parts.end(),
            .bad_reasons = {},
            .bad_reason_detail = p.detail,
            .duration_sec = p.duration_sec,
            .left_frame_count = p.left_frame_count,
            .right_frame_count = p.right_frame_count,
            .left_gap_count = p.left_gap_count,
            .right_gap_count = p.right_gap_count,
            .max_gap_ms = p.max_gap_ms,
            .missing_files = p.missing_files,
        };
        // Unlike the session list, a part's own codes are copied in its order with repeats kept.
        for (QcFailureCode code : p.failures) out.bad_reasons.emplace_back(code_name(code));
        req.baseline0_parts.push_back(std::move(out));
    }

    // Detail lines go in a fixed order: session missing files, each invalid calibration file, the
    // unsafe-file summary, then each part's detail prefixed by its part name.
    std::vector<std::string> lines;
    if (!check.missing_files.empty()) lines.push_back("会话级文件缺失: " + join(check.missing_files, ", "));
    for (const InvalidFile& f : check.invalid_files) lines.push_back(fmt::format("标定文件格式错误 {}: {}", f.file, f.reason));
    if (!check.unsafe_files.empty())
        lines.push_back("安全检查未通过: " + guard::format_screen_failures(check.unsafe_files, kUnsafeFilesListed));
    for (const PartCheck& p : check.parts)
        if (p.detail) lines.push_back(fmt::format("{}: {}", p.part, *p.detail));
    // Lines are joined by "; ": a part "p1" with detail "x" and nothing else gives "p1: x"; with
    // no lines the detail stays absent.
    if (!lines.empty()) req.baseline0_bad_reason_detail = join(lines, "; ");

    if (check.error) {
        // Appended as is: the meta failure is its own reason even if a code already says more.
        req.baseline0_bad_reasons.emplace_back(code_name(QcFailureCode::META_UNREADABLE));
        // The error text goes after any existing detail behind "; ", or becomes the whole detail
        // when there was none.
        req.baseline0_bad_reason_detail = req.baseline0_bad_reason_detail
                                              ? fmt::format("{}; {}", *req.baseline0_bad_reason_detail, *check.error)
                                              : *check.error;
    }
    return req;
}

Status send_local_evaluate(const api::HttpClient& client, std::string_view base_url, const auth::AuthStore* auth,
                           const LocalEvaluateRequest& request) {
    return api::put_json_report(client, base_url, auth, kLocalEvaluatePath, request.to_json(), kLogTarget);
}

std::optional<std::string> path_below_all_raw_data(std::string_view path) {
    const auto segments = segments_from(path, "/\\", "all_raw_data");
    if (segments.size() < 2) return std::nullopt;
    std::string out(segments[1]);
    // Segment 0 is skipped and each later one gets one "/" in front: segments {m, "t1", "s1"} give
    // "t1/s1"; fewer than two segments return none above.
    for (std::size_t k = 2; k < segments.size(); ++k) (out += '/') += segments[k];
    return out;
}

}  // namespace tavik::qc
