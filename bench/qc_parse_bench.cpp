// Parse throughput of 512 MiB camera timestamp and motion-sensor files, the largest a device may
// write. The files are generated once into TAVIK_BENCH_DIR (default: <tmp>/tavik-qc-bench) and
// kept there, so bench/run_qc_parse.sh can time `wc -l` on the very same bytes.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "qc/timestamps.hpp"

namespace {

namespace fs = std::filesystem;
using tavik::qc::kTimestampFileCap;

// TAVIK_BENCH_BYTES shrinks the files (CI runs the benchmark as a smoke test on 1 MiB).
std::uint64_t file_bytes() {
    // A value is taken only when the whole string parses and lies between 4096 bytes and the cap.
    // Anything else falls back to full-size files.
    if (const char* b = std::getenv("TAVIK_BENCH_BYTES"); b && *b) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(b, b + std::char_traits<char>::length(b), v);
        if (ec == std::errc{} && *p == '\0' && v >= 4096 && v <= kTimestampFileCap) return v;
    }
    return kTimestampFileCap;
}

// Generated files live under TAVIK_BENCH_DIR when it is set and not empty, otherwise under a fixed
// folder in the system temp directory.
fs::path bench_dir() {
    if (const char* d = std::getenv("TAVIK_BENCH_DIR"); d && *d) return d;
    return fs::temp_directory_path() / "tavik-qc-bench";
}

// Formats the number into a stack buffer with no allocation; 24 bytes is enough for any 64-bit
// value including its sign.
void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes header + lines from `next_line` until the file would pass the cap.
template <class NextLine>
void generate(const fs::path& path, const char* header, NextLine next_line) {
    // Errors from the existence and size checks go into `ec` instead of throwing. A failed check
    // simply regenerates the file.
    std::error_code ec;
    const std::uint64_t target = file_bytes();
    if (fs::exists(path, ec)) {
        const std::uint64_t size = fs::file_size(path, ec);
        // Generation stops before the line that would pass the target, so a finished file falls
        // short of it by less than one line. Lines here are well under 256 bytes. An existing file
        // with 1 MiB as target is kept when its size is between 1048321 and 1048576 bytes.
        if (!ec && size <= target && size > target - 256) return;
    }
    fs::create_directories(path.parent_path());
    // Lines are written to a ".part" file and renamed at the end, so a file only appears at `path`
    // once it is complete.
    const fs::path tmp = path.string() + ".part";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        std::perror("fopen");
        std::exit(1);
    }
    std::string buf = header;
    std::string line;
    std::uint64_t written = 0;
    for (std::uint64_t i = 0;; ++i) {
        line.clear();
        next_line(line, i);
        // The check comes before appending, so the file never grows past the target. It counts the
        // bytes already flushed plus the bytes still buffered.
        if (written + buf.size() + line.size() > target) break;
        buf += line;
        // The buffer is flushed at about 1 MiB, which keeps memory bounded for files of up to 512
        // MiB.
        if (buf.size() >= (1 << 20)) {
            std::fwrite(buf.data(), 1, buf.size(), f);
            written += buf.size();
            buf.clear();
        }
    }
    // Writes whatever is still buffered; for targets under 1 MiB this is the whole file.
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    fs::rename(tmp, path);
}

// 30 fps with a little jitter: "1700000000033333,1\n".
const fs::path& pts_file() {
    // As a static local, the file is generated at most once per process, on the first call, and
    // initialised in a thread-safe way.
    static const fs::path p = [] {
        const fs::path path = bench_dir() / "camera_left_part0001_pts.csv";
        generate(path, "timestamp_us,frame_index\n", [](std::string& line, std::uint64_t i) {
            // For i = 3 the timestamp is 1700000000000000 + 99999 + 3 = 1700000000100002, which
            // gives the line "1700000000100002,3\n".
            append_int(line, 1700000000000000 + static_cast<std::int64_t>(i) * 33333 + static_cast<std::int64_t>(i % 7));
            line += ',';
            append_int(line, static_cast<std::int64_t>(i));
            line += '\n';
        });
        return path;
    }();
    return p;
}

// Interleaved accelerometer and gyroscope samples at 200 Hz each:
// "1700000000001234,0.012345,-0.023456,9.806650,accel\n".
const fs::path& imu_file() {
    static const fs::path p = [] {
        const fs::path path = bench_dir() / "imu_part0001.csv";
        generate(path, "timestamp_us,x,y,z,type\n", [](std::string& line, std::uint64_t i) {
            // Samples come in pairs that share `i / 2`, with the gyro sample 17 µs later. For i =
            // 4, accel is at base + 10000; for i = 5, gyro is at base + 10017.
            append_int(line, 1700000000000000 + static_cast<std::int64_t>(i / 2) * 5000 + static_cast<std::int64_t>(i % 2) * 17);
            const bool accel = i % 2 == 0;
            line += accel ? ",0.012345,-0.023456,9.806650,accel\n" : ",0.001234,-0.000456,0.000789,gyro\n";
        });
        return path;
    }();
    return p;
}

// Every iteration parses the whole file again. Bytes processed are iterations × file size, so the
// report shows throughput.
void BM_AnalyzePtsFile(benchmark::State& state) {
    const fs::path& path = pts_file();
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    for (auto _ : state) {
        auto stats = tavik::qc::analyze_pts_file(path);
        if (!stats) state.SkipWithError(stats.error().text().c_str());
        benchmark::DoNotOptimize(stats);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_ReadImuTimestamps(benchmark::State& state) {
    const fs::path& path = imu_file();
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    for (auto _ : state) {
        auto samples = tavik::qc::read_imu_timestamps(path);
        if (!samples) state.SkipWithError(samples.error().text().c_str());
        benchmark::DoNotOptimize(samples);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_AnalyzePtsFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ReadImuTimestamps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
