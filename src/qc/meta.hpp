#pragma once
// The session manifest the device writes at the top of every recording folder ("meta_*.json"):
// which calibration files the session has and which file of which part belongs to each stream.
//
// Reading is strict about the keys used here and ignores everything else. Paths are kept as the
// device wrote them ("\" or "/"); users turn "\" into "/" before comparing or joining.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tavik::qc {

// Roles of Meta::files and stream names with a fixed meaning in the check.
inline constexpr std::string_view kRoleCalibrationCamera = "calibration_camera";
inline constexpr std::string_view kRoleCalibrationImu = "calibration_imu";
inline constexpr std::string_view kRoleVideoLeft = "video_left";
inline constexpr std::string_view kRoleVideoLeftPts = "video_left_pts";
inline constexpr std::string_view kRoleVideoRight = "video_right";
inline constexpr std::string_view kRoleVideoRightPts = "video_right_pts";
inline constexpr std::string_view kRoleImu = "imu";
inline constexpr std::string_view kStreamColorLeft = "color_left";
inline constexpr std::string_view kStreamColorRight = "color_right";
inline constexpr std::string_view kStreamImu = "imu";

struct Segment {
    std::optional<std::uint32_t> index{};       // the part number; none: the piece belongs to no part
    std::optional<std::string> file{};          // media file, relative to the session folder
    std::optional<std::string> pts_file{};      // per-frame timestamp file, relative to the session folder
    std::optional<std::int64_t> frame_count{};  // as the device states it; nothing checks it

    static json::Expected<Segment> from_json(const json::Value& v);
    bool operator==(const Segment&) const = default;
};

struct Stream {
    std::optional<bool> enabled{};  // only an explicit false disables the stream
    std::vector<Segment> segments{};

    bool is_enabled() const noexcept { return enabled.value_or(true); }

    static json::Expected<Stream> from_json(const json::Value& v);
    bool operator==(const Stream&) const = default;
};

struct Meta {
    // Both maps iterate by key in byte order; a key repeated in the file keeps its later value.
    std::map<std::string, std::string> files{};  // role -> path
    std::map<std::string, Stream> streams{};     // stream name -> stream

    static json::Expected<Meta> from_json(const json::Value& v);
    bool operator==(const Meta&) const = default;
};

// The whole meta text to a Meta. Each record may also be an array of its fields in declared
// order, trailing ones left out. Failures carry the reader's text; `full()` adds line and column.
json::Expected<Meta> parse_meta(std::string text);

}  // namespace tavik::qc
