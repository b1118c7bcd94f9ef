#pragma once
// Camera timestamp files and motion-sensor (IMU) files: capped reading, per-file statistics and
// the alignment of camera frames with motion-sensor samples. All timestamps are integer
// microseconds on the clock both files share.
//
// Files up to 512 MiB are streamed in chunks: each byte is looked at once for UTF-8 validity and
// once by the line scanner, and only the parsed timestamps are kept in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavik::qc {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kTimestampFileCap = 512 * kMiB;  // camera and motion-sensor files

inline constexpr std::int64_t kShortIntervalBelowUs = 30000;  // 1..29999 µs is too short
inline constexpr std::int64_t kLongIntervalAboveUs = 34000;   // above this a frame was dropped
inline constexpr std::uint64_t kMisalignedFromUs = 1001;      // a frame this far from the IMU is off
inline constexpr std::size_t kKeptPerList = 50;               // long intervals / misalignments kept

enum class Eye { Left, Right };
std::string_view eye_name(Eye eye);   // "left", "right": in file names and result records
std::string_view eye_label(Eye eye);  // "左目", "右目": in detail texts

// The whole file as UTF-8 text, read under `cap` bytes. The error is `Other` whose text is the
// finding to report:
//   "读取 {path} 失败: {os error}"                      the file cannot be opened or read
//   "{path} 超过 {cap MiB} MiB 上限，不像设备写出的文件"  more than `cap` bytes
//   "读取 {path} 失败: 不是 UTF-8 文本"                  not UTF-8
// FIFOs, devices and directories are never waited on; they fail as unreadable.
Result<std::string> read_text_capped(const std::filesystem::path& path, std::uint64_t cap);

// The timestamp file of `eye` among a part's declared files: the first declared path containing
// "camera_{eye}_" and ending in "_pts.csv", looked up by its file name in `part_folder`.
std::optional<std::filesystem::path> find_camera_pts_file(const std::filesystem::path& part_folder,
                                                          std::span<const std::string> declared_files,
                                                          Eye eye);

struct LongInterval {
    std::uint64_t frame;       // 1-based position of the timestamp that ends the interval
    std::int64_t interval_us;  // above kLongIntervalAboveUs
    bool operator==(const LongInterval&) const = default;
};

struct PtsStats {
    std::optional<std::int64_t> first_ts;
    std::optional<std::int64_t> last_ts;
    std::uint64_t frames = 0;
    std::vector<std::int64_t> timestamps;  // every valid timestamp, in file order
    std::int64_t max_interval = 0;         // never below 0
    std::uint64_t out_of_order_count = 0;  // intervals <= 0
    std::uint64_t short_interval_count = 0;
    std::uint64_t long_interval_count = 0;
    std::vector<LongInterval> long_intervals;  // the first kKeptPerList of them
    bool operator==(const PtsStats&) const = default;
};

// How big files are streamed. Only tests change the defaults (tiny chunks and carry force the
// resumable path for lines that straddle chunks).
struct ScanOptions {
    std::uint64_t cap = kTimestampFileCap;
    std::size_t chunk_size = 256 * 1024;
    std::size_t max_carry = 64 * 1024;  // longer lines are parsed without being buffered
};

// Errors as `read_text_capped`.
Result<PtsStats> analyze_pts_file(const std::filesystem::path& path, const ScanOptions& options = {});

// The timestamps of the lines whose fifth field is exactly "accel", ascending.
// Errors as `read_text_capped`.
Result<std::vector<std::int64_t>> read_imu_timestamps(const std::filesystem::path& path,
                                                      const ScanOptions& options = {});

struct MisalignedFrame {
    Eye eye;
    std::uint64_t frame;      // 1-based position among the eye's timestamps
    std::int64_t frame_ts_us;
    std::int64_t imu_ts_us;   // the nearest motion-sensor sample
    double delta_ms;          // |imu − frame| / 1000
    bool operator==(const MisalignedFrame&) const = default;
};

struct ImuAlignment {
    // Largest distance from a frame to its nearest sample; nullopt when there are no frames or no
    // samples. Unsigned: the distance of two signed 64-bit values can exceed the signed range.
    std::optional<std::uint64_t> max_delta;
    std::vector<MisalignedFrame> misalignments;  // the first kKeptPerList of them
    std::uint64_t misaligned_count = 0;          // every frame at kMisalignedFromUs or farther
    bool operator==(const ImuAlignment&) const = default;
};

// `frames` in file order, `samples` ascending. Ties between two samples go to the later one.
ImuAlignment imu_alignment(Eye eye, std::span<const std::int64_t> frames, std::span<const std::int64_t> samples);

// Why the eye with fewer frames (which has at least one) fell short: frames dropped inside the
// recording, or the recording cut off after its last line.
std::string describe_frame_divergence(const PtsStats& fewer, Eye eye);

// Parsing of text already in memory, as the file functions see it (for tests and benchmarks).
PtsStats analyze_pts_text(std::string_view text);
std::vector<std::int64_t> imu_timestamps_of_text(std::string_view text);

}  // namespace tavik::qc
