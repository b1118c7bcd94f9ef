#pragma once
// Writes a recording session folder as the device does, one that passes every quality check:
// a meta file, two calibration YAMLs and per part left/right videos ("ftyp" at bytes 4–7),
// left/right timestamp files at 30 fps and a motion-sensor file with an "accel" sample at every
// left frame (and "gyro" lines in between). The right eye lags the left by 100 µs.
//
//   auto s = SessionFixture::write(dir.path() / "KSX_SN0001_20240101120000");
//   auto s = SessionFixture::write(dir, {.parts = 3, .mutate = [](const SessionPaths& p) { ... }});

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::testing {

struct PartPaths {
    std::string name;  // "part0001"
    std::filesystem::path folder;
    std::filesystem::path left_video, left_pts, right_video, right_pts, imu;
    std::vector<std::int64_t> left_ts, right_ts;  // what the timestamp files hold, in µs
};

struct SessionPaths {
    std::filesystem::path folder;
    std::filesystem::path meta;
    std::filesystem::path calibration_camera, calibration_imu;
    std::vector<PartPaths> parts;

    const PartPaths& part(std::size_t number) const { return parts.at(number - 1); }  // 1-based
    // `p` relative to the session folder, "/"-joined, as the check's records name files.
    std::string rel(const std::filesystem::path& p) const;
};

struct SessionOptions {
    int parts = 1;
    std::size_t frames = 200;                        // per eye and part: 6.6 s at 30 fps
    std::int64_t start_us = 1'700'000'000'000'000;   // first left frame of part 1
    std::int64_t interval_us = 33'333;
    std::int64_t right_offset_us = 100;
    std::string serial = "SN0001";
    // Changes the meta before it is written (paths, streams, extra keys).
    std::function<void(nlohmann::ordered_json& meta)> edit_meta{};
    // Runs once everything is written: remove, rewrite or add files.
    std::function<void(const SessionPaths& session)> mutate{};
};

class SessionFixture {
public:
    // Writes the session into `folder` (created with its parents) and returns where it all is.
    static SessionPaths write(const std::filesystem::path& folder, const SessionOptions& options = {});
    // The meta as written, before `edit_meta`.
    static nlohmann::ordered_json meta_json(const SessionOptions& options = {});
};

// Timestamps `start_us`, `start_us + interval_us`, … (`count` of them).
std::vector<std::int64_t> frame_timestamps(std::int64_t start_us, std::int64_t interval_us, std::size_t count);

// File writers in the device's formats; parents are created.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
void write_pts_file(const std::filesystem::path& path, std::span<const std::int64_t> timestamps);
void write_imu_file(const std::filesystem::path& path, std::span<const std::int64_t> accel_timestamps);
std::string mp4_bytes();
std::string calibration_yaml();

}  // namespace tavik::testing
