// Recording scan over a generated card of many recordings, binding every recording of a card and
// a rescan that moves every bound one (both against a ledger file on disk), the ledger's list +
// save at two sizes, and the listing's time under the ledger lock. The card is generated once into TAVIK_BENCH_DIR
// (default <tmp>/tavik-ingest-bench) and kept, so bench/run_ingestion.sh can time `find` reading
// the same meta files in the same run.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ingestion/binding.hpp"
#include "ingestion/ledger.hpp"
#include "ingestion/listing.hpp"
#include "ingestion/scan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::ingestion;

// Reads a positive decimal count from the environment. An unset or empty variable, text that does
// not parse, trailing characters or zero all give `fallback`. For example, "2000x" stops parsing
// at 'x', so `*p` is not '\0' and the fallback is used.
std::uint64_t env_count(const char* name, std::uint64_t fallback) {
    if (const char* v = std::getenv(name); v && *v) {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(v, v + std::char_traits<char>::length(v), n);
        if (ec == std::errc{} && *p == '\0' && n > 0) return n;
    }
    return fallback;
}

// Every card, ledger file and ledger folder of this benchmark lives under this directory. It is
// TAVIK_BENCH_DIR when that is set and not empty, otherwise a fixed folder in the system temp
// directory.
fs::path bench_dir() {
    if (const char* d = std::getenv("TAVIK_BENCH_DIR"); d && *d) return d;
    return fs::temp_directory_path() / "tavik-ingest-bench";
}

// Creates the parent folders first, so one call can write a deeply nested file such as
// `part0001/imu.csv`. An existing file at `p` is overwritten.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A card of `count` recordings as the device lays them out: a meta file, two calibration files,
// two parts of five files each; grouped ten to a day folder.
fs::path card(std::uint64_t count) {
    // Each card size gets its own folder, so cards of `kRecordings` and `kBound` recordings can
    // sit side by side between runs.
    const fs::path root = bench_dir() / fmt::format("card-{}", count);
    // The "done" marker is written only after every recording, so a generation that was cut short
    // has no marker. Its folder is then wiped and built again.
    if (fs::exists(root / "done")) return root;
    fs::remove_all(root);
    // Ten recordings share a day folder: recordings 0–9 go to day0000 and 10–19 to day0001.
    for (std::uint64_t i = 0; i < count; ++i) {
        // For i = 123: the day folder is day0012 and the serial is SN0123. The time is (123 % 24)
        // * 10000 + (123 % 60) * 100 = 30300, printed as "030300" followed by "000Z".
        const fs::path rec = root / fmt::format("DCIM/day{:04}/KSX_SN{:04}_20240501T{:06}000Z", i / 10, i % 10000,
                                                 (i % 24) * 10000 + (i % 60) * 100);
        // The doubled braces are fmt's escape for literal braces. The meta file's serial matches
        // its folder name, its duration is `i % 600` plus half a second, and the `pad` field adds
        // 700 bytes.
        write(rec / "meta_20240501.json",
              fmt::format(R"({{"device":{{"model":"KXM4B00","sn":"SN{:04}"}},"collect_at":"2024-05-01T08:30:00Z",)"
                          R"("duration":{}.5,"streams":{{"color_left":{{"enabled":true}}}},"pad":"{}"}})",
                          i % 10000, i % 600, std::string(700, 'x')));
        write(rec / "SN_calibration_camera.yaml", std::string(400, 'c'));
        write(rec / "SN_calibration_imu.yaml", std::string(120, 'i'));
        // Each recording ends up with 13 files: a meta file, two calibration files and 2 parts × 5
        // data files of 64 bytes each.
        for (int part = 1; part <= 2; ++part)
            for (const char* f : {"camera_left.mp4", "camera_right.mp4", "left_pts.csv", "right_pts.csv", "imu.csv"})
                write(rec / fmt::format("part{:04}", part) / f, std::string(64, 'd'));
    }
    write(root / "done", "");
    return root;
}

// One fixed context is used everywhere: the scans and binds pass it, and the synthetic `entry`
// records carry it.
BindingContext bench_context() {
    return {.environment = "https://backend.test", .account = "operator", .tenant_id = "tenant-a",
            .config_id = "cfg", .bucket = "bucket", .config_prefix = "raw"};
}

// Each iteration scans the whole card against a ledger built with no entries. The "recordings"
// counter reports how many the last successful scan found. A failed scan skips the benchmark with
// the error's text.
void BM_ScanRecordings(benchmark::State& state) {
    const fs::path root = card(static_cast<std::uint64_t>(state.range(0)));
    IngestionLedger ledger(bench_dir() / "scan-ledger.json", {});
    const std::optional<BindingContext> context = bench_context();
    // This adapts `discover_recordings` to the `RunDiscovery` callable, so the scan's discovery
    // step walks the real card on disk.
    RunDiscovery discover = [](const std::string& r) -> Result<std::vector<RecordingInspection>> {
        return discover_recordings(r);
    };
    std::size_t found = 0;
    for (auto _ : state) {
        auto items = scan_recordings(ledger, context, root.string(), std::nullopt, discover);
        if (!items) state.SkipWithError(items.error().display().c_str());
        else found = items->size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["recordings"] = static_cast<double>(found);
}

// Every bind request uses this one enterprise task, so the benchmark measures binding itself
// rather than differences between tasks.
tasks::BusinessTask bench_task() {
    tasks::BusinessTask t;
    t.source = tasks::TaskSource::Enterprise;
    t.task_id = "t-A-1";
    t.out_task_id = "A-1";
    t.name = "取杯";
    t.en_name = "Pick Cup";
    t.schedule_date = "2024-05-01";
    t.scene_type = "kitchen";
    t.workstation = "W1";
    return t;
}

// Inspects the recording synchronously, on the calling thread. Whatever `inspect_recording`
// returns becomes the inner `expected`, and the outer `Result` is not an error here.
Result<std::expected<RecordingInspection, std::string>> inspect_inline(const std::string& path) {
    return std::expected<RecordingInspection, std::string>(inspect_recording(path));
}

Result<std::vector<RecordingInspection>> discover_inline(const std::string& root) { return discover_recordings(root); }

// Gives the local paths of the card's recordings in discovery order; these become the bind
// request's `recording_paths`.
std::vector<std::string> recording_paths(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& r : discover_recordings(root)) out.push_back(r.local_path);
    return out;
}

// One `bind_recordings` of every recording of the card into an empty ledger file.
void BM_BindRecordings(benchmark::State& state) {
    const fs::path root = card(static_cast<std::uint64_t>(state.range(0)));
    const auto paths = recording_paths(root);
    const fs::path dir = bench_dir() / "bind-ledger";
    const BindRequest request{.recording_paths = paths, .task = bench_task(), .volume_id = std::nullopt};
    std::size_t bound = 0;
    for (auto _ : state) {
        // Timing is paused while the folder is deleted and a fresh ledger is loaded. Each timed
        // bind then starts from an empty ledger file, and the setup time is not counted.
        state.PauseTiming();
        fs::remove_all(dir);
        auto ledger = load_ingestion_ledger(dir / "ingestion-ledger.json");
        if (!ledger) {
            state.SkipWithError(ledger.error().display().c_str());
            // Without a ledger there is nothing to bind into, so the loop ends instead of timing a
            // failure.
            break;
        }
        state.ResumeTiming();
        auto items = bind_recordings(**ledger, bench_context(), request, inspect_inline);
        if (!items) state.SkipWithError(items.error().display().c_str());
        // The count is reset each round, so the "bound" counter reflects only the last bind. A
        // failed bind counts as 0 through `value_or`.
        bound = 0;
        for (const auto& i : items.value_or(std::vector<EntryResult>{})) bound += i.ok ? 1 : 0;
    }
    state.counters["bound"] = static_cast<double>(bound);
}

// A rescan of the bound card under a new volume id each time: every entry's location is updated.
// With the argument 0 the volume stays the same and nothing moves (a normal rescan).
void BM_RescanMoved(benchmark::State& state) {
    const fs::path root = card(static_cast<std::uint64_t>(state.range(0)));
    // The second argument selects the mode: 0 keeps volume "vol-0", and any other value moves the
    // card.
    const bool move = state.range(1) != 0;
    const fs::path dir = bench_dir() / "rescan-ledger";
    // The ledger folder is rebuilt and the whole card bound to "vol-0" once, outside the timed
    // loop. Every timed scan therefore meets entries that are already known.
    fs::remove_all(dir);
    auto ledger = load_ingestion_ledger(dir / "ingestion-ledger.json");
    if (!ledger) {
        state.SkipWithError(ledger.error().display().c_str());
        return;
    }
    const BindRequest request{.recording_paths = recording_paths(root), .task = bench_task(), .volume_id = "vol-0"};
    if (auto bound = bind_recordings(**ledger, bench_context(), request, inspect_inline); !bound) {
        state.SkipWithError(bound.error().display().c_str());
        return;
    }
    const std::optional<BindingContext> context = bench_context();
    std::uint64_t round = 0;
    std::size_t known = 0;
    for (auto _ : state) {
        // Because `round` only grows, each iteration's id (vol-1, vol-2, …) differs from the
        // volume the entries hold from the round before.
        const std::string volume = move ? fmt::format("vol-{}", ++round) : "vol-0";
        auto items = scan_recordings(**ledger, context, root.string(), volume, discover_inline);
        if (!items) state.SkipWithError(items.error().display().c_str());
        known = 0;
        // Counts the scanned recordings whose ledger entry now carries this round's volume. With
        // the argument 1 that is every entry that was moved during this scan.
        for (const auto& i : items.value_or(std::vector<ScannedRecording>{}))
            known += i.entry && i.entry->volume_id == volume ? 1 : 0;
    }
    state.counters["known"] = static_cast<double>(known);
}

// Builds a synthetic ledger entry. The id puts `i` in hex in the first group, so i = 255 gives
// "000000ff-0000-…". Each of the 10 part files is 1'000'000 + i bytes, and the meta file is 900
// bytes.
LedgerEntry entry(std::uint64_t i) {
    LedgerEntry e;
    e.id = fmt::format("{:08x}-0000-4000-8000-000000000000", i);
    e.content_digest = std::string(64, 'a');
    e.recording_name = fmt::format("KSX_SN{:04}_20240501T083000250Z", i);
    e.local_path = "/media/card/DCIM/" + e.recording_name;
    e.context = bench_context();
    e.task_id = "t-1";
    e.task_name = "任务";
    e.task_snapshot = tasks::TaskPathSnapshot{tasks::EnterprisePathSnapshot{
        .schedule_date = "20240501", .out_task_id = "A-1", .scene = "kitchen", .tag_codes = {}, .en_name = "Pick"}};
    e.business_session_path = "all_raw_data/20240501/task_A-1/kitchen/Pick/" + e.recording_name;
    e.session_path = "raw/" + e.business_session_path;
    e.rule_version = 4;
    e.part_list = {"part0001", "part0002"};
    for (int part = 1; part <= 2; ++part)
        for (const char* f : {"camera_left.mp4", "camera_right.mp4", "left_pts.csv", "right_pts.csv", "imu.csv"})
            e.files[fmt::format("part{:04}/{}", part, f)] = 1'000'000 + i;
    e.files["meta_20240501.json"] = 900;
    e.total_bytes = 10'000'900;
    e.created_at = e.updated_at = 1714552200;
    return e;
}

// Each iteration takes the ledger lock once, builds the listing text with the file's size as the
// hint, and saves the file while still holding the lock. The time therefore covers listing and
// saving together.
void BM_LedgerListAndSave(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    std::vector<LedgerEntry> entries;
    entries.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) entries.push_back(entry(i));
    const fs::path path = bench_dir() / fmt::format("ledger-{}/ingestion-ledger.json", n);
    fs::create_directories(path.parent_path());
    // The entries are moved into the ledger, so this function's vector is left empty.
    IngestionLedger ledger(path, std::move(entries));
    for (auto _ : state) {
        auto locked = ledger.lock();
        auto listed = listing_text(locked.entries(), locked.file_size());
        benchmark::DoNotOptimize(listed.data());
        if (auto saved = locked.save(); !saved)
            state.SkipWithError(saved.error().display().c_str());
    }
    state.counters["entries"] = static_cast<double>(n);
}

// What the listing holds the ledger lock for: ordering the entries and writing the answer's text.
void BM_LedgerListText(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    std::vector<LedgerEntry> entries;
    entries.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) entries.push_back(entry(i));
    // As the listing does: the text reserved at about the file's size.
    const std::size_t hint = ledger_file_text(entries).size();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The hint is computed once before the loop, so only the ordering and text writing are
        // timed.
        auto listed = listing_text(entries, hint);
        bytes = listed.size();
        benchmark::DoNotOptimize(listed.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Both counts default to 1000 and can be raised or lowered by environment variable. For example,
// TAVIK_BENCH_RECORDINGS=500 scans cards of 500 and 1000 recordings and binds 1000.
const std::int64_t kRecordings = static_cast<std::int64_t>(env_count("TAVIK_BENCH_RECORDINGS", 1000));
const std::int64_t kEntries = static_cast<std::int64_t>(env_count("TAVIK_BENCH_ENTRIES", 1000));
// Binding and the moved rescan run over a card twice the scan's (2,000 in bench/run_ingestion.sh).
const std::int64_t kBound = 2 * kRecordings;

// UseRealTime reports wall-clock time, which includes the time spent waiting on the file system.
BENCHMARK(BM_ScanRecordings)->Arg(kRecordings)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanRecordings)->Arg(kBound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BindRecordings)->Arg(kBound)->Unit(benchmark::kMillisecond)->UseRealTime();
// Two runs over the doubled card: {kBound, 0} rescans in place, and {kBound, 1} moves every entry
// to a new volume each round.
BENCHMARK(BM_RescanMoved)->Args({kBound, 0})->Args({kBound, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
// Listing plus saving is measured at kEntries and at ten times that size.
BENCHMARK(BM_LedgerListAndSave)->Arg(kEntries)->Arg(kEntries * 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LedgerListText)->Arg(kEntries * 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
