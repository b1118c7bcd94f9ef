// Recording inspection: folder-name forms, meta facts and their merge, the file map and parts,
// the meta size limit, and the diagnostics in their fixed order.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/time.hpp"
#include "core/walk_guard.hpp"
#include "ingestion/recording.hpp"
#include "support/deep_tree.hpp"
#include "support/files.hpp"
#include "support/time_zone.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::ingestion;
using tavik::testing::TempFolder;
using tavik::testing::write_file;

namespace {

using tavik::testing::ScopedTimeZone;

// New York rules: 2024-03-10 02:00 is skipped, 2024-11-03 01:00-02:00 happens twice.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Dereferences the parse result without a check, so every literal passed here must be valid RFC
// 3339; it is used only to build expected instants.
UtcTime at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

// Turns a hard error from inspect_recording into a failed expectation that carries the error text.
// It then returns a default inspection, so the calling test keeps running and reports empty fields
// instead of crashing.
RecordingInspection inspect(const fs::path& folder) {
    auto r = inspect_recording(folder);
    // The error text is streamed only when r holds no value; when it holds one, the message part
    // is empty.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or(RecordingInspection{});
}

}  // namespace

// Each case creates an empty folder with the given name. So besides any name diagnostic, every
// case also ends with the diagnostic for a folder that has no meta_*.json.
TEST(RecordingName, FolderNameForms) {
    // Pinning the zone makes the zone-less form convert the same way on every machine. 08:30 on
    // 2024-05-01 is daylight time (UTC-4), giving 12:30Z, while 2024-01-10 is standard time
    // (UTC-5), giving 13:30Z.
    ScopedTimeZone tz(kNewYork);
    // format_message follows a name that fits neither form; local_message follows a name in the
    // yyyyMMdd_HHmmss form, which carries no zone marker.
    const std::string format_message = " 不符合 KSX_<SN>_<UTC 毫秒时间戳> 或 KSX_<SN>_<yyyyMMdd>_<HHmmss> 格式";
    const std::string local_message = " 未带时区标记，采集时间按本机当前时区解释，可能与设备实际时区不符";
    struct Case {
        std::string name;
        std::optional<std::string> serial;
        std::optional<std::string> time;  // RFC 3339
        std::string diagnostic;           // "" for none, else the name's own message tail
    };
    // "A_B" shows that a serial may itself hold an underscore. An empty serial, a lowercase
    // prefix, hour 25, February 30 and two millisecond digits each reject the whole name, leaving
    // neither serial nor time. 2024-02-29 is accepted because 2024 is a leap year. 03:30 on
    // 2024-11-03 falls after the repeated hour, in standard time, so it maps to 08:30Z.
    const std::vector<Case> cases = {
        {"KSX_A1B2_20240501T083000250Z", "A1B2", "2024-05-01T08:30:00.250Z", ""},
        {"KSX_A1B2_20240501_083000", "A1B2", "2024-05-01T12:30:00Z", local_message},
        {"KSX_A_B_20240501_083000", "A_B", "2024-05-01T12:30:00Z", local_message},
        {"KSX_A1B2_20240110_083000", "A1B2", "2024-01-10T13:30:00Z", local_message},
        {"KSX__20240501T083000250Z", std::nullopt, std::nullopt, format_message},
        {"KSX_20240501_083000", std::nullopt, std::nullopt, format_message},
        {"ksx_A1B2_20240501_083000", std::nullopt, std::nullopt, format_message},
        {"KSX_A1B2_20240501_250000", std::nullopt, std::nullopt, format_message},
        {"KSX_A1B2_20240230_083000", std::nullopt, std::nullopt, format_message},
        {"KSX_A1B2_20240501T08300025Z", std::nullopt, std::nullopt, format_message},
        {"KSX_A1B2_20240229T235959999Z", "A1B2", "2024-02-29T23:59:59.999Z", ""},
        {"KSX", std::nullopt, std::nullopt, format_message},
        // The zone's gap and overlap name no single instant.
        {"KSX_A1B2_20240310_023000", std::nullopt, std::nullopt, format_message},
        {"KSX_A1B2_20241103_013000", std::nullopt, std::nullopt, format_message},
        {"KSX_A1B2_20241103_033000", "A1B2", "2024-11-03T08:30:00Z", local_message},
    };
    TempFolder dir("inspect");
    for (const auto& c : cases) {
        // Each case gets its own subfolder, so one case's folder never affects another's.
        const fs::path folder = dir.path() / c.name;
        fs::create_directories(folder);
        const RecordingInspection r = inspect(folder);
        // name is the folder's final component, and local_path is the path string exactly as
        // passed in.
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.local_path, folder.string());
        if (c.serial) {
            ASSERT_TRUE(r.device_sn.has_value()) << c.name;
            EXPECT_EQ(r.device_sn->value, *c.serial) << c.name;
            // A serial taken from the folder name is tagged DirectoryName; one read from meta is
            // tagged Meta, which the conflict test relies on.
            EXPECT_EQ(r.device_sn->source, ValueSource::DirectoryName);
        } else {
            EXPECT_FALSE(r.device_sn.has_value()) << c.name;
        }
        if (c.time) {
            ASSERT_TRUE(r.collect_at.has_value()) << c.name;
            EXPECT_EQ(r.collect_at->value, at(c.time->c_str())) << c.name;
        } else {
            EXPECT_FALSE(r.collect_at.has_value()) << c.name;
        }
        // The whole vector is compared, so an extra, missing or reordered message fails. The name
        // diagnostic must come before the missing-meta one.
        std::vector<std::string> expected;
        if (!c.diagnostic.empty()) expected.push_back("目录名 " + c.name + c.diagnostic);
        expected.push_back("未找到 meta_*.json");
        EXPECT_EQ(r.diagnostics, expected) << c.name;
    }
}

// A trailing slash and a trailing "." are ignored, and a backslash stays an ordinary character.
// The root, a path ending in "..", and the empty path have no final component.
TEST(RecordingName, FinalComponent) {
    EXPECT_EQ(final_component("/media/card/KSX_1/"), "KSX_1");
    EXPECT_EQ(final_component("/media/card/KSX_1/."), "KSX_1");
    EXPECT_EQ(final_component("/media/a\\b"), "a\\b");
    EXPECT_FALSE(final_component("/").has_value());
    EXPECT_FALSE(final_component("/media/..").has_value());
    EXPECT_FALSE(final_component("").has_value());
    // A path with no final component is a hard error from inspect_recording. This differs from an
    // unlistable folder, which only adds a diagnostic.
    auto r = inspect_recording("/media/..");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "无法读取目录名: /media/..");
}

// The compact form needs exactly three millisecond digits and uppercase T and Z. An out-of-range
// month or minute, a non-digit and the empty string are all rejected.
TEST(RecordingName, CompactUtcTime) {
    EXPECT_EQ(parse_compact_utc_time("20240501T083000250Z"), at("2024-05-01T08:30:00.250Z"));
    for (const char* bad : {"20240501T08300025Z", "20240501T083000250z", "20240501X083000250Z",
                            "20241301T083000250Z", "20240501T086000250Z", "2024050aT083000250Z", ""})
        EXPECT_FALSE(parse_compact_utc_time(bad).has_value()) << bad;
}

// Each folder is named recN, which fits no name form, so every fact checked here comes from
// meta_1.json alone.
TEST(RecordingMeta, FactsFromTheMetaFile) {
    ScopedTimeZone tz(kNewYork);
    struct Case {
        const char* what;
        std::string meta;
        // The first serial key present decides, even when its value is blank or not a string; a
        // null value counts as absent, so the lookup goes on. A level that is not an object is
        // skipped.
        std::optional<std::string> serial;
        // Integers up to 1e11 in magnitude are seconds; beyond that they are milliseconds. So
        // 100000000000 gives year 5138, while 100000000001 gives 1973-03-03T09:46:40.001Z.
        // Fractions, the i64 minimum and values above i64 give no time. As with serials, the first
        // time key decides even when it is unusable, so true blocks the later createdAt.
        std::optional<std::string> time;
        // Durations round half up (12.5 to 13, 12.49 to 12), and text is trimmed and may use an
        // exponent. Negative values are rejected, but -0.0 gives 0. A huge number saturates to the
        // u64 maximum, whereas text that overflows to infinity or is NaN gives none.
        std::optional<std::uint64_t> duration;
        // Set for cases whose time string lacked a zone marker and therefore must produce the
        // local-time warning.
        bool naive = false;
    };
    const std::vector<Case> cases = {
        {"blank first serial key decides", R"({"device_sn":" ","sn":"X9"})", std::nullopt, std::nullopt, std::nullopt},
        {"serial inside device", R"({"device":{"sn":"X9"}})", "X9", std::nullopt, std::nullopt},
        {"null counts as absent", R"({"device_sn":null,"session":{"serialNumber":"S"}})", "S", std::nullopt,
         std::nullopt},
        {"non-string serial", R"({"sn":5})", std::nullopt, std::nullopt, std::nullopt},
        {"level that is no object is skipped", R"({"device":"x","info":{"sn":"I"}})", "I", std::nullopt, std::nullopt},
        {"seconds at the bound", R"({"collect_at":100000000000})", std::nullopt, "5138-11-16T09:46:40Z",
         std::nullopt},
        {"milliseconds above it", R"({"collect_at":100000000001})", std::nullopt, "1973-03-03T09:46:40.001Z",
         std::nullopt},
        {"negative seconds", R"({"collect_at":-100000000000})", std::nullopt, "-1199-02-15T14:13:20Z", std::nullopt},
        {"negative milliseconds", R"({"collect_at":-100000000001})", std::nullopt, "1966-10-31T14:13:19.999Z",
         std::nullopt},
        {"fraction gives none", R"({"collect_at":1714552200.5})", std::nullopt, std::nullopt, std::nullopt},
        {"i64 minimum", R"({"collect_at":-9223372036854775808})", std::nullopt, std::nullopt, std::nullopt},
        {"above i64", R"({"collect_at":9223372036854775808})", std::nullopt, std::nullopt, std::nullopt},
        {"rfc 3339 with offset", R"({"startTime":" 2024-05-01 16:30:00+08:00 "})", std::nullopt,
         "2024-05-01T08:30:00Z", std::nullopt},
        {"compact utc", R"({"created_at":"20240501T083000250Z"})", std::nullopt, "2024-05-01T08:30:00.250Z",
         std::nullopt},
        {"naive local", R"({"collectAt":"2024-05-01T08:30:00.5"})", std::nullopt, "2024-05-01T12:30:00.500Z",
         std::nullopt, true},
        {"naive local with a blank", R"({"collectAt":"2024-05-01 08:30:00"})", std::nullopt, "2024-05-01T12:30:00Z",
         std::nullopt, true},
        {"naive local in the gap", R"({"collectAt":"2024-03-10T02:30:00"})", std::nullopt, std::nullopt,
         std::nullopt},
        {"naive local in the overlap", R"({"collectAt":"2024-11-03 01:30:00"})", std::nullopt, std::nullopt,
         std::nullopt},
        {"first time key decides", R"({"collect_at":true,"createdAt":"2024-05-01T08:30:00Z"})", std::nullopt,
         std::nullopt, std::nullopt},
        {"duration half up", R"({"duration":12.5})", std::nullopt, std::nullopt, 13},
        {"duration text", R"({"duration":" 12.5 "})", std::nullopt, std::nullopt, 13},
        {"duration below half", R"({"duration":12.49})", std::nullopt, std::nullopt, 12},
        {"negative duration", R"({"duration":-3})", std::nullopt, std::nullopt, std::nullopt},
        {"negative zero", R"({"duration":-0.0})", std::nullopt, std::nullopt, 0},
        {"duration text no number", R"({"duration":"abc"})", std::nullopt, std::nullopt, std::nullopt},
        {"duration nan text", R"({"duration":"NaN"})", std::nullopt, std::nullopt, std::nullopt},
        {"duration saturates", R"({"duration":1e30})", std::nullopt, std::nullopt, 18446744073709551615ull},
        {"duration inf text", R"({"duration":"1e400"})", std::nullopt, std::nullopt, std::nullopt},
        {"duration exponent text", R"({"camera_duration_sec":"1.5e1"})", std::nullopt, std::nullopt, 15},
        {"duration first key decides", R"({"camera_duration_sec":"x","duration":4})", std::nullopt, std::nullopt,
         std::nullopt},
    };
    TempFolder dir("inspect");
    // n gives each case a fresh folder, so only one meta file exists per inspection.
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = dir.path() / ("rec" + std::to_string(n++));
        write_file(folder / "meta_1.json", c.meta);
        const RecordingInspection r = inspect(folder);
        EXPECT_EQ(r.meta_file, "meta_1.json");
        // Mapping each fact to an optional lets an absent fact and a present one be compared with
        // a single expectation.
        EXPECT_EQ(r.device_sn ? std::optional(r.device_sn->value) : std::nullopt, c.serial) << c.what;
        // The time is compared through format_inspection_time, so the expected strings use that
        // formatter's shape, with milliseconds only when they are nonzero.
        EXPECT_EQ(r.collect_at ? std::optional(format_inspection_time(r.collect_at->value)) : std::nullopt, c.time)
            << c.what;
        EXPECT_EQ(r.duration_seconds ? std::optional(r.duration_seconds->value) : std::nullopt, c.duration) << c.what;
        // Any serial found here can only have come from meta, because the recN folder names yield
        // none.
        if (r.device_sn) {
            EXPECT_EQ(r.device_sn->source, ValueSource::Meta) << c.what;
        }
        // Looks for the exact meta local-time warning anywhere in the diagnostics; its presence
        // must match the naive flag.
        const bool warned =
            std::ranges::find(r.diagnostics, "meta 中的采集时间未带时区标记，按本机当前时区解释，可能与设备实际时区不符") !=
            r.diagnostics.end();
        EXPECT_EQ(warned, c.naive) << c.what;
    }
}

// The folder name and meta both supply a serial and a time, and they differ. Meta's values win,
// the name's value is kept only in the conflict text, and each conflict is also appended to the
// diagnostics.
TEST(RecordingMeta, ConflictsAndDiagnosticOrder) {
    ScopedTimeZone tz(kNewYork);
    TempFolder dir("inspect");
    const std::string name = "KSX_X9_20240501_083000";
    const fs::path folder = dir.path() / name;
    // The serial "X9 " keeps its trailing space and so differs from the name's "X9". The local
    // time 09:00:00.25 in daylight time becomes 13:00:00.250Z, against 12:30Z from the name.
    write_file(folder / "meta_1.json", R"({"sn":"X9 ","collect_at":"2024-05-01 09:00:00.25"})");
    // This name does not end in .json, so it is skipped even though it sorts before meta_1.json.
    write_file(folder / "meta_0.json.bak", "not picked");
    const RecordingInspection r = inspect(folder);
    ASSERT_TRUE(r.device_sn && r.collect_at);
    EXPECT_EQ(r.device_sn->value, "X9 ");
    EXPECT_EQ(r.device_sn->source, ValueSource::Meta);
    EXPECT_EQ(r.device_sn->conflict, "设备序列号: meta=X9 , 目录名=X9");
    EXPECT_EQ(r.collect_at->conflict, "采集时间: meta=2024-05-01T13:00:00.250Z, 目录名=2024-05-01T12:30:00Z");
    // The order is fixed: name zone warning, meta zone warning, serial conflict, then time
    // conflict. Each conflict ends with a marker saying meta prevails.
    EXPECT_EQ(r.diagnostics, (std::vector<std::string>{
                                 "目录名 " + name + " 未带时区标记，采集时间按本机当前时区解释，可能与设备实际时区不符",
                                 "meta 中的采集时间未带时区标记，按本机当前时区解释，可能与设备实际时区不符",
                                 "设备序列号: meta=X9 , 目录名=X9（以 meta 为准）",
                                 "采集时间: meta=2024-05-01T13:00:00.250Z, 目录名=2024-05-01T12:30:00Z（以 meta 为准）",
                             }));
    // Neither meta nor the folder name gives a duration.
    EXPECT_FALSE(r.duration_seconds.has_value());
}

// The compact UTC name carries a zone, so it adds no warning. The parse failure is therefore the
// only diagnostic, and the name facts survive untouched.
TEST(RecordingMeta, UnreadableMetaKeepsTheNameFacts) {
    TempFolder dir("inspect");
    const fs::path folder = dir.path() / "KSX_A1B2_20240501T083000250Z";
    write_file(folder / "meta_a.json", "{not json");
    const RecordingInspection r = inspect(folder);
    // The digest covers the raw bytes even though they fail to parse.
    EXPECT_EQ(r.meta_digest, sha256_hex("{not json"));
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_TRUE(r.diagnostics[0].starts_with("meta JSON 解析失败: ")) << r.diagnostics[0];
    EXPECT_EQ(r.device_sn->source, ValueSource::DirectoryName);
    EXPECT_EQ(r.collect_at->source, ValueSource::DirectoryName);
}

// Trailing spaces are valid JSON whitespace, so a body padded to exactly kMaxMetaBytes still
// parses. One more byte skips the file entirely: no digest, no facts. The message reports 16777217
// bytes, so the limit here is 16777216.
TEST(RecordingMeta, SizeLimitIsInclusive) {
    TempFolder dir("inspect");
    std::string body = R"({"sn":"B"})";
    body.resize(kMaxMetaBytes, ' ');
    write_file(dir.path() / "exact/meta_1.json", body);
    RecordingInspection exact = inspect(dir.path() / "exact");
    EXPECT_EQ(exact.meta_digest, sha256_hex(body));
    EXPECT_EQ(exact.device_sn->value, "B");

    // The same body grows by one byte, past the limit.
    body.push_back(' ');
    write_file(dir.path() / "over/meta_1.json", body);
    RecordingInspection over = inspect(dir.path() / "over");
    EXPECT_FALSE(over.meta_digest.has_value());
    EXPECT_FALSE(over.device_sn.has_value());
    EXPECT_NE(std::ranges::find(over.diagnostics, "meta 文件过大 (16777217 字节)，已跳过解析"), over.diagnostics.end());
}

// Both the file symlink and the directory symlink are left out, so link.csv and part4 never
// appear. The sizes sum to 1+2+3+1+5+1+2+1 = 16.
TEST(RecordingFiles, FileMapAndParts) {
    TempFolder dir("inspect");
    const fs::path folder = dir.path() / "rec";
    write_file(folder / "meta_1.json", "{}");
    write_file(folder / "part1/a.csv", "12345");
    write_file(folder / "part01/b.csv", "1");
    write_file(folder / "part2/deep/c.csv", "12");
    write_file(folder / "Part1/d.csv", "1");
    write_file(folder / "part1a/e.csv", "1");
    write_file(folder / "part99999999999/f.csv", "1");
    // On POSIX a backslash is an ordinary file-name character, and it is kept as-is in the key.
    write_file(folder / "odd\\name.csv", "123");
    fs::create_directories(folder / "part3");  // no files: no part
    fs::create_symlink(folder / "part1/a.csv", folder / "link.csv");
    fs::create_directory_symlink(folder / "part2", folder / "part4");
    const RecordingInspection r = inspect(folder);
    // Keys are relative paths with forward slashes, in byte order, so "Part1" sorts before the
    // lowercase names.
    EXPECT_EQ(r.files, (FileMap{{"Part1/d.csv", 1},
                                {"meta_1.json", 2},
                                {"odd\\name.csv", 3},
                                {"part01/b.csv", 1},
                                {"part1/a.csv", 5},
                                {"part1a/e.csv", 1},
                                {"part2/deep/c.csv", 2},
                                {"part99999999999/f.csv", 1}}));
    EXPECT_EQ(r.total_bytes, 16u);
    // Only a lowercase "part" followed by digits forms a part. part01 and part1 share index 1 and
    // merge under the name part01, which sorts first, giving 2 files and 5+1=6 bytes. part2 counts
    // its nested file. part99999999999 is listed as a file but forms no part, and the empty part3
    // forms none.
    EXPECT_EQ(r.parts, (std::vector<RecordingPart>{{.name = "part01", .index = 1, .file_count = 2, .total_bytes = 6},
                                                   {.name = "part2", .index = 2, .file_count = 1, .total_bytes = 2}}));
    EXPECT_TRUE(r.non_utf8_files.empty());
}

// The invalid byte becomes the replacement character in the key, and the same replaced name is
// listed in non_utf8_files.
TEST(RecordingFiles, NamesThatAreNotUtf8AreNoted) {
    TempFolder dir("inspect");
    const fs::path folder = dir.path() / "rec";
    write_file(folder / "part1" / std::string("bad\xff.csv"), "x");
    const RecordingInspection r = inspect(folder);
    EXPECT_EQ(r.files, (FileMap{{"part1/bad\xEF\xBF\xBD.csv", 1}}));
    EXPECT_EQ(r.non_utf8_files, std::vector<std::string>{"part1/bad\xEF\xBF\xBD.csv"});
}

// A missing folder still returns an inspection. The listing failure comes first, then "missing"
// failing the name form, then the missing meta.
TEST(RecordingFiles, AFolderThatCannotBeListedIsADiagnostic) {
    TempFolder dir("inspect");
    const RecordingInspection r = inspect(dir.path() / "missing");
    EXPECT_TRUE(r.files.empty());
    ASSERT_EQ(r.diagnostics.size(), 3u);
    EXPECT_TRUE(r.diagnostics[0].starts_with("读取目录 " + (dir.path() / "missing").string() + " 失败: "))
        << r.diagnostics[0];
    EXPECT_TRUE(r.diagnostics[1].starts_with("目录名 missing 不符合"));
    EXPECT_EQ(r.diagnostics[2], "未找到 meta_*.json");
}

// Builds a chain of kWalkDepthLimit+1 folders, each named d. A file at the last allowed level is
// listed, while one a level deeper is left out with a diagnostic. The message gives the limit as
// 1024.
TEST(RecordingFiles, FilesBelowTheDepthBoundAreADiagnostic) {
    // The walk holds a descriptor per level.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // 256 descriptors of headroom cover those the process already holds.
    constexpr rlim_t kNeeded = kWalkDepthLimit + 256;
    if (files.rlim_cur < kNeeded) {
        if (files.rlim_max < kNeeded) GTEST_SKIP() << "the descriptor limit is below " << kNeeded;
        // Only the soft limit is raised, and never above the hard limit, which an unprivileged
        // process is allowed to do.
        files.rlim_cur = kNeeded;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    TempFolder dir("inspect");
    const fs::path folder = dir.path() / "rec";
    std::vector<tavik::testing::ChainLevel> levels(kWalkDepthLimit + 1, {.folder = "d"});
    levels[kWalkDepthLimit - 1].files = {"last.csv"};
    levels[kWalkDepthLimit].files = {"below.csv"};
    tavik::testing::make_folder_chain(folder, levels);
    std::string kept;
    for (std::size_t i = 0; i < kWalkDepthLimit; ++i) kept += "d/";
    const RecordingInspection r = inspect(folder);
    EXPECT_EQ(r.files, (FileMap{{kept + "last.csv", 1}}));
    ASSERT_FALSE(r.diagnostics.empty());
    // The diagnostic names the first folder past the limit: kept followed by one more d.
    EXPECT_EQ(r.diagnostics[0], "读取目录 " + (folder / kept / "d").string() + " 失败: 超过 1024 层目录深度上限，其中的文件未列入");
}

// A top-level null falls through to the nested levels. There the first hit wins: "a" finds
// device's 1 before session's 2, and "b" finds info's 3 before recording's 4. An absent key yields
// nullptr.
TEST(RecordingMeta, LookupOrder) {
    auto meta = *json::parse(R"({"a":null,"device":{"a":1},"session":{"a":2},"info":{"b":3},"recording":{"b":4}})");
    EXPECT_EQ(*meta_lookup(meta, "a")->get_if<std::uint64_t>(), 1u);
    EXPECT_EQ(*meta_lookup(meta, "b")->get_if<std::uint64_t>(), 3u);
    EXPECT_EQ(meta_lookup(meta, "c"), nullptr);
}
