/*
 * Gives the check result types their JSON form and reads them back. Each to_json writes every key
 * in declared order through three helpers. opt_json turns an absent optional into null, and
 * float_json also turns a non-finite double into null. list_json writes codes as names, strings as
 * they are and nested types through their own to_json. Each from_json fills its struct field by
 * field through a json::ObjectReader and returns what finish makes of it, and SessionCheck writes
 * through append_json so a containing record can hold its keys at its own level.
 */
#include "qc/results.hpp"

#include <cmath>

namespace tavik::qc {

namespace {

using nlohmann::ordered_json;

// Non-finite floats have no JSON form; they go out as null, even where null cannot come back.
ordered_json float_json(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

// An absent value and a NaN or infinite one both become null, so a read cannot tell them apart.
ordered_json float_json(const std::optional<double>& v) { return v ? float_json(*v) : ordered_json(nullptr); }

// Absent becomes null rather than a missing key, so every key is always written.
template <class T>
ordered_json opt_json(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Chosen at compile time: enums as their code names, strings as they are, anything else through
// its own to_json; an empty vector gives [].
template <class T>
ordered_json list_json(const std::vector<T>& items) {
    auto out = ordered_json::array();
    for (const T& item : items) {
        if constexpr (std::is_enum_v<T>)
            out.push_back(std::string(code_name(item)));
        else if constexpr (std::is_same_v<T, std::string>)
            out.push_back(item);
        else
            out.push_back(item.to_json());
    }
    return out;
}

// Linear scan of the type's name table with exact comparison, so "no_frames" or a name with spaces
// finds nothing and yields nullopt.
template <class Code>
std::optional<Code> code_from(std::string_view name) {
    for (const auto& item : json_variants(Code{}))
        if (item.name == name) return item.value;
    return std::nullopt;
}

}  // namespace

std::string_view code_name(QcFailureCode code) { return json::variant_name(code); }
std::string_view code_name(QcWarningCode code) { return json::variant_name(code); }
// The reverse lookups scan the same tables json_variants returns.
std::optional<QcFailureCode> failure_code_from_name(std::string_view name) { return code_from<QcFailureCode>(name); }
std::optional<QcWarningCode> warning_code_from_name(std::string_view name) { return code_from<QcWarningCode>(name); }

// ---- FrameGap, ImuMisalignment, InvalidFile, UnsafeFile -----------------------------------------

ordered_json FrameGap::to_json() const {
    ordered_json j = ordered_json::object();
    j["eye"] = eye;
    j["frame"] = frame;
    j["gapMs"] = float_json(gap_ms);
    return j;
}

// All three keys use req; the struct is filled first and r.finish decides what is returned.
json::Expected<FrameGap> FrameGap::from_json(const json::Value& v) {
    json::ObjectReader r(v, "FrameGap");
    FrameGap g{.eye = r.req<std::string>("eye"),
               .frame = r.req<std::int64_t>("frame"),
               .gap_ms = r.req<double>("gapMs")};
    return r.finish(std::move(g));
}

ordered_json ImuMisalignment::to_json() const {
    ordered_json j = ordered_json::object();
    j["eye"] = eye;
    j["frame"] = frame;
    // Timestamps are written as integers; only delta_ms goes through float_json.
    j["frameTsUs"] = frame_ts_us;
    j["imuTsUs"] = imu_ts_us;
    j["deltaMs"] = float_json(delta_ms);
    return j;
}

json::Expected<ImuMisalignment> ImuMisalignment::from_json(const json::Value& v) {
    json::ObjectReader r(v, "ImuMisalignment");
    ImuMisalignment m{.eye = r.req<std::string>("eye"),
                      .frame = r.req<std::int64_t>("frame"),
                      .frame_ts_us = r.req<std::int64_t>("frameTsUs"),
                      .imu_ts_us = r.req<std::int64_t>("imuTsUs"),
                      .delta_ms = r.req<double>("deltaMs")};
    return r.finish(std::move(m));
}

ordered_json InvalidFile::to_json() const {
    ordered_json j = ordered_json::object();
    j["file"] = file;
    j["reason"] = reason;
    return j;
}

json::Expected<InvalidFile> InvalidFile::from_json(const json::Value& v) {
    json::ObjectReader r(v, "InvalidFile");
    InvalidFile f{.file = r.req<std::string>("file"), .reason = r.req<std::string>("reason")};
    return r.finish(std::move(f));
}

ordered_json UnsafeFile::to_json() const {
    ordered_json j = ordered_json::object();
    j["file"] = file;
    j["reason"] = reason;
    return j;
}

// Same shape and rules as InvalidFile; only the type name given to ObjectReader differs.
json::Expected<UnsafeFile> UnsafeFile::from_json(const json::Value& v) {
    json::ObjectReader r(v, "UnsafeFile");
    UnsafeFile f{.file = r.req<std::string>("file"), .reason = r.req<std::string>("reason")};
    return r.finish(std::move(f));
}

// ---- PartCheck ----------------------------------------------------------------------------------

ordered_json PartCheck::to_json() const {
    // Twenty-two keys, in the struct's declared order, the same order from_json reads them in.
    ordered_json j = ordered_json::object();
    j["part"] = part;
    j["path"] = path;
    j["passed"] = passed;
    j["failures"] = list_json(failures);
    j["warnings"] = list_json(warnings);
    // Optional integers and strings go through opt_json, optional doubles through float_json, so a
    // NaN duration is written as null as well.
    j["detail"] = opt_json(detail);
    j["warningDetail"] = opt_json(warning_detail);
    j["durationSec"] = float_json(duration_sec);
    j["leftFrameCount"] = opt_json(left_frame_count);
    j["rightFrameCount"] = opt_json(right_frame_count);
    j["leftGapCount"] = opt_json(left_gap_count);
    j["rightGapCount"] = opt_json(right_gap_count);
    j["maxGapMs"] = float_json(max_gap_ms);
    j["startSkewMs"] = float_json(start_skew_ms);
    j["endSkewMs"] = float_json(end_skew_ms);
    j["frameGaps"] = list_json(frame_gaps);
    j["imuAlignLeftMaxMs"] = float_json(imu_align_left_max_ms);
    j["imuAlignRightMaxMs"] = float_json(imu_align_right_max_ms);
    j["imuMisalignments"] = list_json(imu_misalignments);
    j["imuMisalignLeftCount"] = opt_json(imu_misalign_left_count);
    j["imuMisalignRightCount"] = opt_json(imu_misalign_right_count);
    j["missingFiles"] = list_json(missing_files);
    return j;
}

json::Expected<PartCheck> PartCheck::from_json(const json::Value& v) {
    // Fields in declared order, so the array form maps elements to them. That form needs every
    // element: a short array always lacks the last field, which is required.
    json::ObjectReader r(v, "PartCheck");
    // Only part, path, passed, failures and missingFiles use req; the other three lists use list
    // and the remaining fields opt.
    PartCheck p{
        .part = r.req<std::string>("part"),
        .path = r.req<std::string>("path"),
        .passed = r.req<bool>("passed"),
        .failures = r.req<std::vector<QcFailureCode>>("failures"),
        .warnings = r.list<QcWarningCode>("warnings"),
        .detail = r.opt<std::string>("detail"),
        .warning_detail = r.opt<std::string>("warningDetail"),
        .duration_sec = r.opt<double>("durationSec"),
        .left_frame_count = r.opt<std::int64_t>("leftFrameCount"),
        .right_frame_count = r.opt<std::int64_t>("rightFrameCount"),
        .left_gap_count = r.opt<std::int64_t>("leftGapCount"),
        .right_gap_count = r.opt<std::int64_t>("rightGapCount"),
        .max_gap_ms = r.opt<double>("maxGapMs"),
        .start_skew_ms = r.opt<double>("startSkewMs"),
        .end_skew_ms = r.opt<double>("endSkewMs"),
        .frame_gaps = r.list<FrameGap>("frameGaps"),
        .imu_align_left_max_ms = r.opt<double>("imuAlignLeftMaxMs"),
        .imu_align_right_max_ms = r.opt<double>("imuAlignRightMaxMs"),
        .imu_misalignments = r.list<ImuMisalignment>("imuMisalignments"),
        .imu_misalign_left_count = r.opt<std::int64_t>("imuMisalignLeftCount"),
        .imu_misalign_right_count = r.opt<std::int64_t>("imuMisalignRightCount"),
        .missing_files = r.req<std::vector<std::string>>("missingFiles"),
    };
    return r.finish(std::move(p));
}

// ---- SessionCheck -------------------------------------------------------------------------------

void SessionCheck::append_json(ordered_json& out) const {
    // Assigns into the caller's object, so keys already in `out` keep their place and these nine
    // follow; an existing key of the same name is overwritten in place.
    out["path"] = path;
    out["name"] = name;
    out["parts"] = list_json(parts);
    out["missingFiles"] = list_json(missing_files);
    out["invalidFiles"] = list_json(invalid_files);
    out["unsafeFiles"] = list_json(unsafe_files);
    out["hasUploadable"] = has_uploadable;
    out["error"] = opt_json(error);
    out["checkedAt"] = checked_at;
}

// A fresh object is handed to append_json, so a standalone check and one inside a record share key
// names and order.
ordered_json SessionCheck::to_json() const {
    ordered_json j = ordered_json::object();
    append_json(j);
    return j;
}

json::Expected<SessionCheck> SessionCheck::from_json(const json::Value& v) {
    json::ObjectReader r(v, "SessionCheck");
    // path, name, parts, missingFiles, hasUploadable and checkedAt are required; invalidFiles and
    // unsafeFiles use list and error opt.
    SessionCheck s{
        .path = r.req<std::string>("path"),
        .name = r.req<std::string>("name"),
        .parts = r.req<std::vector<PartCheck>>("parts"),
        .missing_files = r.req<std::vector<std::string>>("missingFiles"),
        .invalid_files = r.list<InvalidFile>("invalidFiles"),
        .unsafe_files = r.list<UnsafeFile>("unsafeFiles"),
        .has_uploadable = r.req<bool>("hasUploadable"),
        .error = r.opt<std::string>("error"),
        .checked_at = r.req<std::int64_t>("checkedAt"),
    };
    return r.finish(std::move(s));
}

}  // namespace tavik::qc
