/*
 * Writes a fake device recording to disk for tests. meta_json builds the meta from SessionOptions,
 * and write lays down the meta, two calibration files and one folder per part with videos,
 * timestamp CSVs and an IMU CSV, returning SessionPaths that name every file. Each part's
 * timestamps come from part_start and frame_timestamps, and the left ones feed both the left pts
 * file and the IMU file. edit_meta runs before the meta is saved and mutate after every part
 * exists, so a test can reshape either.
 */
#include "support/session_fixture.hpp"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace tavik::testing {

namespace fs = std::filesystem;

namespace {

std::string part_name(int n) { return fmt::format("part{:04}", n); }

// Example: start_us 0, frames 200, interval_us 33,333 puts part 2 at 200 × 33,333 + 1,000,000 =
// 7,666,600 µs.
std::int64_t part_start(const SessionOptions& o, int n) {
    // Parts follow each other with a second between them.
    return o.start_us + (n - 1) * (static_cast<std::int64_t>(o.frames) * o.interval_us + 1'000'000);
}

}  // namespace

// Forward-slash path of p relative to folder, e.g. folder/part0001/imu_part0001.csv gives
// part0001/imu_part0001.csv.
std::string SessionPaths::rel(const fs::path& p) const { return p.lexically_relative(folder).generic_string(); }

// Evenly spaced: start 1,000, interval 33,333, count 3 gives 1,000, 34,333, 67,666; count 0 gives
// an empty vector.
std::vector<std::int64_t> frame_timestamps(std::int64_t start_us, std::int64_t interval_us, std::size_t count) {
    std::vector<std::int64_t> ts(count);
    for (std::size_t i = 0; i < count; ++i) ts[i] = start_us + static_cast<std::int64_t>(i) * interval_us;
    return ts;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Truncates any existing file; a failed open or write throws, so a broken fixture stops the
    // test instead of leaving a partial tree.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_pts_file(const fs::path& path, std::span<const std::int64_t> timestamps) {
    std::string text = "timestamp_us,frame\n";
    // The second column is the frame's index, counted from 0.
    for (std::size_t i = 0; i < timestamps.size(); ++i) text += fmt::format("{},{}\n", timestamps[i], i);
    write_bytes(path, text);
}

void write_imu_file(const fs::path& path, std::span<const std::int64_t> accel_timestamps) {
    std::string text = "timestamp_us,x,y,z,type\n";
    for (std::int64_t ts : accel_timestamps) {
        text += fmt::format("{},0.012,-0.034,9.806,accel\n", ts);
        // Each accel row is paired with a gyro row 500 µs later, e.g. 1,000 gives accel at 1,000
        // and gyro at 1,500.
        text += fmt::format("{},0.001,0.002,-0.003,gyro\n", ts + 500);
    }
    write_bytes(path, text);
}

std::string mp4_bytes() {
    using namespace std::string_literals;
    // The same fixed bytes go into every left and right video file of every part.
    return "\x00\x00\x00\x18"s + "ftypisom" + "\x00\x00\x02\x00"s + "isomiso2" + std::string(64, '\x01');
}

std::string calibration_yaml() {
    return "%YAML:1.0\n"
           "---\n"
           "image_width: 1280\n"
           "image_height: 800\n"
           "camera_matrix:\n"
           "   rows: 3\n"
           "   cols: 3\n"
           "   dt: d\n"
           "   data: [ 6.0e+02, 0., 6.4e+02, 0., 6.0e+02, 4.0e+02, 0., 0., 1. ]\n";
}

nlohmann::ordered_json SessionFixture::meta_json(const SessionOptions& o) {
    using nlohmann::ordered_json;
    ordered_json left = ordered_json::array(), right = ordered_json::array(), imu = ordered_json::array();
    // Segment paths are relative to the session folder and use the same part and file names that
    // write creates.
    for (int n = 1; n <= o.parts; ++n) {
        const std::string p = part_name(n);
        left.push_back({{"index", n},
                        {"file", fmt::format("{0}/camera_left_{0}.mp4", p)},
                        {"pts_file", fmt::format("{0}/camera_left_{0}_pts.csv", p)},
                        {"frame_count", o.frames}});
        right.push_back({{"index", n},
                         {"file", fmt::format("{0}/camera_right_{0}.mp4", p)},
                         {"pts_file", fmt::format("{0}/camera_right_{0}_pts.csv", p)},
                         {"frame_count", o.frames}});
        imu.push_back({{"index", n}, {"file", fmt::format("{0}/imu_{0}.csv", p)}});
    }
    // These calibration file names match the ones write creates from the same serial.
    return {
        {"device", {{"model", "KXM4B00"}, {"serial", o.serial}}},
        {"files",
         {{"calibration_camera", o.serial + "_calibration_camera.yaml"},
          {"calibration_imu", o.serial + "_calibration_imu.yaml"}}},
        {"streams",
         {{"color_left", {{"enabled", true}, {"segments", left}}},
          {"color_right", {{"enabled", true}, {"segments", right}}},
          {"imu", {{"enabled", true}, {"segments", imu}}}}},
    };
}

SessionPaths SessionFixture::write(const fs::path& folder, const SessionOptions& o) {
    SessionPaths s;
    s.folder = folder;
    fs::create_directories(folder);

    nlohmann::ordered_json meta = meta_json(o);
    if (o.edit_meta) o.edit_meta(meta);
    s.meta = folder / "meta_20240101120000.json";
    write_bytes(s.meta, meta.dump(2));

    s.calibration_camera = folder / (o.serial + "_calibration_camera.yaml");
    s.calibration_imu = folder / (o.serial + "_calibration_imu.yaml");
    write_bytes(s.calibration_camera, calibration_yaml());
    write_bytes(s.calibration_imu, "%YAML:1.0\n---\nacc_n: 0.08\ngyr_n: 0.004\nacc_w: 0.00004\ngyr_w: 2.0e-6\n");

    for (int n = 1; n <= o.parts; ++n) {
        PartPaths p;
        p.name = part_name(n);
        p.folder = folder / p.name;
        p.left_video = p.folder / fmt::format("camera_left_{}.mp4", p.name);
        p.left_pts = p.folder / fmt::format("camera_left_{}_pts.csv", p.name);
        p.right_video = p.folder / fmt::format("camera_right_{}.mp4", p.name);
        p.right_pts = p.folder / fmt::format("camera_right_{}_pts.csv", p.name);
        p.imu = p.folder / fmt::format("imu_{}.csv", p.name);
        p.left_ts = frame_timestamps(part_start(o, n), o.interval_us, o.frames);
        // Right timestamps are the left ones shifted by right_offset_us.
        p.right_ts = frame_timestamps(part_start(o, n) + o.right_offset_us, o.interval_us, o.frames);
        write_bytes(p.left_video, mp4_bytes());
        write_bytes(p.right_video, mp4_bytes());
        write_pts_file(p.left_pts, p.left_ts);
        write_pts_file(p.right_pts, p.right_ts);
        write_imu_file(p.imu, p.left_ts);
        s.parts.push_back(std::move(p));
    }
    // Runs last, so it can overwrite or add files once all parts exist; it gets the paths as
    // const, so what write returns stays as built.
    if (o.mutate) o.mutate(s);
    return s;
}

}  // namespace tavik::testing
