#pragma once
// What a quality check of one recording session folder produces, and the JSON form in which it
// travels everywhere (command results, the QC history, report files, ledger entries).
//
// Writing: every key always, in declared order; null for an absent optional; floats in their
// shortest round-trip form, non-finite ones as null. Reading: strict (see json.hpp): unknown keys
// skipped, a field given twice refused, integers never from 3.0, codes only by exact name.
// A record may also be read from an array of exactly one value per field (nothing writes that).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavik::qc {

// The variant names are the wire names, exactly; declared order is the order error texts list.
enum class QcFailureCode : std::uint8_t {
    MISSING_FILES,
    META_UNREADABLE,  // never in `failures`; reports use it for a session whose meta failed
    NO_FRAMES,
    FRAME_GAP_EXCEEDED,
    FRAME_INTERVAL_ABNORMAL,
    TIMESTAMP_OUT_OF_ORDER,
    EYE_FRAME_MISMATCH,
    PART_TOO_SHORT,
    CALIBRATION_INVALID,
    UNSAFE_FILE,
};

enum class QcWarningCode : std::uint8_t {
    EYE_START_SKEW,
    EYE_END_SKEW,
    EYE_FRAME_DIFF,     // never raised by the check, still read and written
    FRAME_GAP_PRESENT,  // never raised by the check, still read and written
    IMU_MISALIGNED,
};

inline constexpr json::VariantName<QcFailureCode> kQcFailureCodeNames[] = {
    {"MISSING_FILES", QcFailureCode::MISSING_FILES},
    {"META_UNREADABLE", QcFailureCode::META_UNREADABLE},
    {"NO_FRAMES", QcFailureCode::NO_FRAMES},
    {"FRAME_GAP_EXCEEDED", QcFailureCode::FRAME_GAP_EXCEEDED},
    {"FRAME_INTERVAL_ABNORMAL", QcFailureCode::FRAME_INTERVAL_ABNORMAL},
    {"TIMESTAMP_OUT_OF_ORDER", QcFailureCode::TIMESTAMP_OUT_OF_ORDER},
    {"EYE_FRAME_MISMATCH", QcFailureCode::EYE_FRAME_MISMATCH},
    {"PART_TOO_SHORT", QcFailureCode::PART_TOO_SHORT},
    {"CALIBRATION_INVALID", QcFailureCode::CALIBRATION_INVALID},
    {"UNSAFE_FILE", QcFailureCode::UNSAFE_FILE},
};
inline constexpr json::VariantName<QcWarningCode> kQcWarningCodeNames[] = {
    {"EYE_START_SKEW", QcWarningCode::EYE_START_SKEW},
    {"EYE_END_SKEW", QcWarningCode::EYE_END_SKEW},
    {"EYE_FRAME_DIFF", QcWarningCode::EYE_FRAME_DIFF},
    {"FRAME_GAP_PRESENT", QcWarningCode::FRAME_GAP_PRESENT},
    {"IMU_MISALIGNED", QcWarningCode::IMU_MISALIGNED},
};
constexpr std::span<const json::VariantName<QcFailureCode>> json_variants(QcFailureCode) {
    return kQcFailureCodeNames;
}
constexpr std::span<const json::VariantName<QcWarningCode>> json_variants(QcWarningCode) {
    return kQcWarningCodeNames;
}

// "NO_FRAMES", ... and back from exactly that name (case included).
std::string_view code_name(QcFailureCode code);
std::string_view code_name(QcWarningCode code);
std::optional<QcFailureCode> failure_code_from_name(std::string_view name);
std::optional<QcWarningCode> warning_code_from_name(std::string_view name);

// One frame interval longer than 34 ms.
struct FrameGap {
    std::string eye{};       // "left" or "right"
    std::int64_t frame = 0;  // 1-based, among the eye's valid timestamps; ends the interval
    double gap_ms = 0;

    nlohmann::ordered_json to_json() const;
    static json::Expected<FrameGap> from_json(const json::Value& v);
    bool operator==(const FrameGap&) const = default;
};

// One frame farther than 1000 µs from its nearest motion-sensor sample.
struct ImuMisalignment {
    std::string eye{};
    std::int64_t frame = 0;
    std::int64_t frame_ts_us = 0;
    std::int64_t imu_ts_us = 0;
    double delta_ms = 0;

    nlohmann::ordered_json to_json() const;
    static json::Expected<ImuMisalignment> from_json(const json::Value& v);
    bool operator==(const ImuMisalignment&) const = default;
};

// A session calibration file that failed validation; `file` as declared, "/"-separated.
struct InvalidFile {
    std::string file{};
    std::string reason{};

    nlohmann::ordered_json to_json() const;
    static json::Expected<InvalidFile> from_json(const json::Value& v);
    bool operator==(const InvalidFile&) const = default;
};

// A file refused by the unsafe-file screen; `file` relative to the session, "/"-separated.
struct UnsafeFile {
    std::string file{};
    std::string reason{};

    nlohmann::ordered_json to_json() const;
    static json::Expected<UnsafeFile> from_json(const json::Value& v);
    bool operator==(const UnsafeFile&) const = default;
};

// The check of one part sub-folder. Fields in declared (= written) order; the JSON keys are the
// camelCase forms of the names ("warningDetail", "imuAlignLeftMaxMs", ...).
struct PartCheck {
    std::string part{};
    std::string path{};
    bool passed = false;  // exactly when `failures` is empty
    std::vector<QcFailureCode> failures{};
    std::vector<QcWarningCode> warnings{};
    std::optional<std::string> detail{};          // failure texts joined by "; "
    std::optional<std::string> warning_detail{};  // warning texts joined by "; "
    std::optional<double> duration_sec{};
    std::optional<std::int64_t> left_frame_count{};
    std::optional<std::int64_t> right_frame_count{};
    std::optional<std::int64_t> left_gap_count{};
    std::optional<std::int64_t> right_gap_count{};
    std::optional<double> max_gap_ms{};
    std::optional<double> start_skew_ms{};
    std::optional<double> end_skew_ms{};
    std::vector<FrameGap> frame_gaps{};  // at most 50 per eye, left first
    std::optional<double> imu_align_left_max_ms{};
    std::optional<double> imu_align_right_max_ms{};
    std::vector<ImuMisalignment> imu_misalignments{};  // at most 50 per eye, left first
    std::optional<std::int64_t> imu_misalign_left_count{};
    std::optional<std::int64_t> imu_misalign_right_count{};
    std::vector<std::string> missing_files{};

    nlohmann::ordered_json to_json() const;
    static json::Expected<PartCheck> from_json(const json::Value& v);
    bool operator==(const PartCheck&) const = default;
};

// The check of one session folder.
struct SessionCheck {
    std::string path{};
    std::string name{};  // empty when the path has no last component
    std::vector<PartCheck> parts{};
    std::vector<std::string> missing_files{};
    std::vector<InvalidFile> invalid_files{};
    std::vector<UnsafeFile> unsafe_files{};
    bool has_uploadable = false;
    std::optional<std::string> error{};  // why the check stopped before the parts
    std::int64_t checked_at = 0;         // Unix seconds

    nlohmann::ordered_json to_json() const;
    // Appends the nine keys to `out` (an object): records that hold a check at their own level.
    void append_json(nlohmann::ordered_json& out) const;
    // From an object or a nine-element array. Through a container, pass the container's object:
    // only the nine keys are looked at.
    static json::Expected<SessionCheck> from_json(const json::Value& v);
    bool operator==(const SessionCheck&) const = default;
};

}  // namespace tavik::qc
