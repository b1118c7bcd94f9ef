// The directory scan over a generated tree of 100,000 files, against `find -printf '%s %T@\n'`
// over the same tree in the same run. The tree is generated once into TAVIK_BENCH_DIR (default:
// <tmp>/tavik-scan-bench) and kept; TAVIK_BENCH_FILES shrinks it (the test run's smoke check).

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "storage/directory_scan.hpp"

namespace {

namespace fs = std::filesystem;

std::uint64_t file_count() {
    if (const char* b = std::getenv("TAVIK_BENCH_FILES"); b && *b) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(b, b + std::char_traits<char>::length(b), v);
        if (ec == std::errc{} && *p == '\0' && v >= 100 && v <= 10'000'000) return v;
    }
    return 100'000;
}

fs::path bench_root() {
    if (const char* d = std::getenv("TAVIK_BENCH_DIR"); d && *d) return fs::path(d) / "tree";
    return fs::temp_directory_path() / "tavik-scan-bench" / "tree";
}

// A card-like layout: sessions of parts of 100 files each (videos, timestamps, sensor data).
const fs::path& tree() {
    static const fs::path root = [] {
        const fs::path r = bench_root();
        const std::uint64_t n = file_count();
        const fs::path marker = r / ".complete";
        std::ifstream in(marker);
        std::uint64_t have = 0;
        if (in >> have && have == n) return r;
        fs::remove_all(r);
        static const char* kExt[] = {"mp4", "csv", "json", "yaml", "bin"};
        for (std::uint64_t i = 0; i < n; ++i) {
            const fs::path dir = r / ("KSX_SN" + std::to_string(i / 1000)) / ("part" + std::to_string(i / 100 % 10));
            if (i % 100 == 0) fs::create_directories(dir);
            std::ofstream(dir / ("file_" + std::to_string(i) + "." + kExt[i % 5])) << i;
        }
        std::ofstream(marker) << n;
        return r;
    }();
    return root;
}

void BM_WalkDirectory(benchmark::State& state) {
    const std::string root = tree().string();
    std::size_t files = 0;
    for (auto _ : state) {
        auto scan = tavik::storage::walk_directory(root, {});
        files = scan.files.size();
        benchmark::DoNotOptimize(scan);
    }
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_WalkDirectory)->Unit(benchmark::kMillisecond);

// The walk plus the JSON text the command answers with.
void BM_WalkDirectoryToJson(benchmark::State& state) {
    const std::string root = tree().string();
    for (auto _ : state) {
        auto text = tavik::storage::walk_directory(root, {}).to_json_text();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WalkDirectoryToJson)->Unit(benchmark::kMillisecond);

// The answer's text alone, from one walk.
void BM_JsonText(benchmark::State& state) {
    const auto scan = tavik::storage::walk_directory(tree().string(), {});
    for (auto _ : state) {
        auto text = scan.to_json_text();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_JsonText)->Unit(benchmark::kMillisecond);

// The baseline: one `find` process listing size and modification time of every entry.
void BM_Find(benchmark::State& state) {
    const std::string cmd = "find '" + tree().string() + "' -printf '%s %T@\\n' >/dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
