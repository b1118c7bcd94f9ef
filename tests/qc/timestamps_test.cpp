/*
 * Tests the timestamp readers. analyze_pts_text reads the first comma field of each line as a
 * signed 64-bit timestamp and summarises the intervals between frames. imu_timestamps_of_text
 * keeps only lines whose fifth field is exactly accel. One table of lines is checked under LF,
 * CRLF and no line end. The same table, joined into one text, must give the same results from
 * analyze_pts_file and read_imu_timestamps under every chunk and carry size. Further tests pin the
 * size cap, the UTF-8 and open-failure messages, the matching of frames to their nearest
 * motion-sensor sample, and two helpers of the part check.
 */
#include "qc/timestamps.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qc/temp_folder.hpp"

namespace tavik::qc {
namespace {

using namespace std::string_literals;
using tavik::testing::TempFolder;

// The int64 extremes test the edges of parsing and of the interval and distance arithmetic.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// ---- which lines hold a timestamp --------------------------------------------------------------

struct LineCase {
    std::string line;                // without its LF
    std::optional<std::int64_t> pts;  // the camera file's reading of it
    bool imu_counts;                  // a motion-sensor file takes its timestamp
};

// gtest prints each parameter through this overload, so a failing instance shows its line instead
// of raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

// The static table is built on the first call and shared by the parameterised test and
// tricky_text.
const std::vector<LineCase>& line_cases() {
    // Rules the rows pin: the first field is trimmed of ASCII and Unicode white space, then must
    // be an optional sign and decimal digits only, with any number of leading zeros, within int64
    // range. A header, a blank line, hex, an exponent or an inner space gives no timestamp.
    static const std::vector<LineCase> cases = {
        {"timestamp_us,frame", std::nullopt, false},
        {"", std::nullopt, false},
        {"1000", 1000, false},
        {"  2000  ,x", 2000, false},
        {"\t3000\t", 3000, false},
        {"+123", 123, false},
        {"-5", -5, false},
        {"0000000000000000000000000000042", 42, false},
        {"9223372036854775807", kMax, false},
        {"-9223372036854775808", kMin, false},
        {"9223372036854775808", std::nullopt, false},
        {"-9223372036854775809", std::nullopt, false},
        {"99999999999999999999999", std::nullopt, false},
        // Digits are read eight at a time: a neighbour of '0' or '9' anywhere must stop them.
        {"1700000000033333", 1700000000033333, false},
        {"1234567812345678/", std::nullopt, false},
        {"123456781234567:", std::nullopt, false},
        {"/234567812345678", std::nullopt, false},
        {"1234567:12345678", std::nullopt, false},
        {"12345678123456789012", std::nullopt, false},
        {"-0000000000000000009223372036854775808", kMin, false},
        {"1.5e6", std::nullopt, false},
        {"0x10", std::nullopt, false},
        {"+", std::nullopt, false},
        {"-", std::nullopt, false},
        {"+-1", std::nullopt, false},
        {"- 1", std::nullopt, false},
        {"12 34", std::nullopt, false},
        {"12\r34", std::nullopt, false},
        {",1000", std::nullopt, false},
        // Unicode white space is trimmed; other invisible characters are not.
        {"\u30004000\u3000,a", 4000, false},
        {"\u00A05000", 5000, false},
        {"1\u0085", 1, false},
        {"\u1680 6 \u2000", 6, false},
        {"\u0085", std::nullopt, false},
        {"7\u200B", std::nullopt, false},
        {"\uFEFF8", std::nullopt, false},
        {"\u00E99", std::nullopt, false},
        // Motion-sensor lines: the fifth field must be exactly "accel".
        {"8000,0.1,0.2,9.8,accel", 8000, true},
        {"8001,0.1,0.2,0.3,gyro", 8001, false},
        {"8002,0.1,0.2,9.8,ACCEL", 8002, false},
        {"8003,0.1,0.2,9.8,accel ", 8003, false},
        {"8004,0.1,0.2,9.8, accel", 8004, false},
        {"8005,0.1,0.2,9.8", 8005, false},
        {"8006,0.1,0.2,9.8,accel,extra", 8006, true},
        {"8007,0.1,0.2,9.8,accelx", 8007, false},
        {"8008,,,,accel", 8008, true},
        {" 8009 ,a,b,c,accel", 8009, true},
        {"\u30008010,a,b,c,accel", 8010, true},
        {"x,0.1,0.2,9.8,accel", std::nullopt, false},
        {"8011,0.1,0.2,9.8,accel\r,x", 8011, false},
        {"accel,accel,accel,accel,accel", std::nullopt, false},
        // The fourth comma inside the first 16 bytes, and lines long enough to be searched by blocks.
        {"8012,a,b,c,accel,0123456789", 8012, true},
        {"8013,a,b,c,gyro,0123456789abc", 8013, false},
        {"8014,a,b,c,,accel,0123456789", 8014, false},
        {"8015,,,,accel,,,,,,,,,,,,,,", 8015, true},
        {"8016,0.0123456789012345,-0.0234567890123456,9.8066501234567890,accel", 8016, true},
    };
    return cases;
}

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, CameraAndMotionSensorReading) {
    const LineCase& c = GetParam();
    // The empty end makes the row the file's last line without LF, so each verdict must hold
    // however the line ends.
    for (const char* end : {"\n", "\r\n", ""}) {
        const std::string text = c.line + end;
        const PtsStats stats = analyze_pts_text(text);
        // frames counts only lines that yield a timestamp, so it is 1 or 0 for a one-line text.
        EXPECT_EQ(stats.frames, c.pts ? 1u : 0u) << "line end " << ::testing::PrintToString(end);
        EXPECT_EQ(stats.first_ts, c.pts);
        const auto imu = imu_timestamps_of_text(text);
        // Every row marked imu_counts also has a pts, so the dereference here always meets a
        // value.
        EXPECT_EQ(imu, c.imu_counts ? std::vector<std::int64_t>{*c.pts} : std::vector<std::int64_t>{});
    }
}

// Each row of line_cases becomes its own test instance.
INSTANTIATE_TEST_SUITE_P(Table, Lines, ::testing::ValuesIn(line_cases()));

TEST(Lines, CrBelongsToTheLineEndOnlyBeforeLf) {
    EXPECT_EQ(imu_timestamps_of_text("1,a,b,c,accel\r\n"), std::vector<std::int64_t>{1});
    // A last line without LF keeps its CR, so its fifth field is not "accel".
    EXPECT_EQ(imu_timestamps_of_text("1,a,b,c,accel\r"), std::vector<std::int64_t>{});
    // Only one CR before the LF is dropped, so the fifth field here is accel followed by a CR.
    EXPECT_EQ(imu_timestamps_of_text("1,a,b,c,accel\r\r\n"), std::vector<std::int64_t>{});
    // The camera reading still takes 1 from a final line ending in CR, unlike the exact
    // fifth-field match.
    EXPECT_EQ(analyze_pts_text("1\r").frames, 1u);
}

TEST(ImuTimestamps, AreSortedAscending) {
    // The input is unsorted, holds a duplicate 100 and a gyro line. The result is ascending, keeps
    // both 100s and drops the gyro line.
    EXPECT_EQ(imu_timestamps_of_text("300,a,b,c,accel\n100,a,b,c,accel\n150,a,b,c,gyro\n200,a,b,c,accel\n100,a,b,c,accel"),
              (std::vector<std::int64_t>{100, 100, 200, 300}));
}

// ---- interval statistics -----------------------------------------------------------------------

std::string lines_of(const std::vector<std::int64_t>& ts) {
    // The header line yields no frame, so ts[i] becomes frame number i + 1 in the stats.
    std::string s = "timestamp\n";
    for (auto t : ts) s += std::to_string(t) + "\n";
    return s;
}

TEST(PtsStats, ClassifiesEveryInterval) {
    // Intervals: 33333 normal, 30000 normal, 34000 normal, 29999 short, 34001 long, 0 repeated,
    // -1 decreasing, 1 short, 100000 long.
    const std::vector<std::int64_t> ts = {0, 33333, 63333, 97333, 127332, 161333, 161333, 161332, 161333, 261333};
    // 30000 and 34000 count as normal, 29999 as short and 34001 as long. A zero or negative
    // interval counts as out of order, not as short. Each long interval records the 1-based number
    // of the frame that ends it: 127332 to 161333 ends at the sixth frame, giving {6, 34001}.
    const PtsStats s = analyze_pts_text(lines_of(ts));
    EXPECT_EQ(s.frames, ts.size());
    EXPECT_EQ(s.timestamps, ts);
    EXPECT_EQ(s.first_ts, 0);
    EXPECT_EQ(s.last_ts, 261333);
    EXPECT_EQ(s.max_interval, 100000);
    EXPECT_EQ(s.out_of_order_count, 2u);
    EXPECT_EQ(s.short_interval_count, 2u);
    EXPECT_EQ(s.long_interval_count, 2u);
    EXPECT_EQ(s.long_intervals, (std::vector<LongInterval>{{6, 34001}, {10, 100000}}));
}

TEST(PtsStats, EmptyAndSingleFrameFiles) {
    // A header and blank lines give a result equal to a default-constructed PtsStats.
    const PtsStats none = analyze_pts_text("timestamp\n\n\n");
    EXPECT_EQ(none, PtsStats{});
    const PtsStats one = analyze_pts_text("timestamp\n\n1700000000000000\n\n");
    EXPECT_EQ(one.frames, 1u);
    EXPECT_EQ(one.first_ts, one.last_ts);
    // With a single frame there is no interval, so max_interval stays 0.
    EXPECT_EQ(one.max_interval, 0);
    EXPECT_EQ(one.out_of_order_count + one.short_interval_count + one.long_interval_count, 0u);
}

TEST(PtsStats, DecreasingTimestampsKeepMaxIntervalAtZero) {
    // The intervals are -100, 0 and -100. None is positive, so max_interval stays at 0, and each
    // one counts as out of order.
    const PtsStats s = analyze_pts_text(lines_of({500, 400, 400, 300}));
    EXPECT_EQ(s.max_interval, 0);
    EXPECT_EQ(s.out_of_order_count, 3u);
}

TEST(PtsStats, KeepsTheFirstFiftyLongIntervalsAndCountsAll) {
    std::vector<std::int64_t> ts;
    // 61 frames 40000 µs apart give 60 long intervals. Only the first 50 are stored, from frame 2
    // through frame 51.
    for (std::int64_t i = 0; i <= 60; ++i) ts.push_back(i * 40000);
    const PtsStats s = analyze_pts_text(lines_of(ts));
    EXPECT_EQ(s.long_interval_count, 60u);
    ASSERT_EQ(s.long_intervals.size(), 50u);
    EXPECT_EQ(s.long_intervals.front(), (LongInterval{2, 40000}));
    EXPECT_EQ(s.long_intervals.back(), (LongInterval{51, 40000}));
}

TEST(PtsStats, IntervalsWrapAround) {
    // kMin − kMax wraps to 1 (short); kMax − kMin wraps to −1 (out of order).
    const PtsStats up = analyze_pts_text(lines_of({kMax, kMin}));
    EXPECT_EQ(up.short_interval_count, 1u);
    // The wrapped 1 is positive, so it becomes max_interval.
    EXPECT_EQ(up.max_interval, 1);
    const PtsStats down = analyze_pts_text(lines_of({kMin, kMax}));
    EXPECT_EQ(down.out_of_order_count, 1u);
    EXPECT_EQ(down.max_interval, 0);
}

TEST(PtsStats, CrlfGivesTheSameResultAsLf) {
    const std::string lf = "ts,frame\n100000,1\n133333,2\n\n166666,3\n200000,4\n";
    std::string crlf;
    // Every LF becomes CRLF, including the one on the blank line, which must still be skipped.
    for (char c : lf) crlf += c == '\n' ? "\r\n"s : std::string(1, c);
    EXPECT_EQ(analyze_pts_text(crlf), analyze_pts_text(lf));
    EXPECT_EQ(analyze_pts_text(lf).frames, 4u);
}

// ---- streaming the file gives the in-memory verdicts --------------------------------------------

// Every tricky line, with LF and with CRLF, plus lines far longer than any chunk.
std::string tricky_text() {
    std::string text;
    for (const LineCase& c : line_cases()) text += c.line + "\n";
    for (const LineCase& c : line_cases()) text += c.line + "\r\n";
    // The first field is padded with thousands of spaces and a tab, yet still trims to 77, so
    // trimming must carry across many chunks.
    text += std::string(5000, ' ') + "77\t" + std::string(3000, ' ') + ",x\n";
    // Thousands of leading zeros come before 78 on an accel line ending in CRLF, so 78 must reach
    // both results.
    text += std::string(5000, '0') + "78,a,b,c,accel\r\n";
    // The fifth field is 5000 letters, so 79 is a frame but not a motion-sensor sample.
    text += "79,a,b,c," + std::string(5000, 'x') + "\n";
    // The fourth comma sits over 5000 bytes in, yet the fifth field is accel, so 80 counts as a
    // sample.
    text += "80,a,b," + std::string(5000, 'c') + ",accel\n";
    // An ideographic space sits between long ASCII runs, and the trim must cross it wherever a
    // chunk splits its bytes.
    text += std::string(2000, ' ') + "\u3000" + std::string(2000, ' ') + "81\u3000\n";
    // The space run inside the field makes this line no timestamp, as with "12 34".
    text += "82" + std::string(5000, ' ') + "3\n";
    text += "83,a,b,c,accel";  // last line without LF
    return text;
}

TEST(Streaming, AnyChunkingGivesTheInMemoryResult) {
    TempFolder dir;
    const std::string text = tricky_text();
    const auto path = dir.write("camera_left_part1_pts.csv", text);
    const PtsStats pts = analyze_pts_text(text);
    const auto imu = imu_timestamps_of_text(text);
    // These guards stop the comparisons below from passing on two near-empty results.
    ASSERT_GT(pts.frames, 30u);
    ASSERT_GT(imu.size(), 10u);
    EXPECT_EQ(pts.timestamps.back(), 83);
    EXPECT_NE(std::find(imu.begin(), imu.end(), 83), imu.end());
    EXPECT_NE(std::find(imu.begin(), imu.end(), 80), imu.end());

    // Every chunk size, from single bytes to more than the whole text, and every carry limit,
    // including zero, must give exactly the in-memory result.
    for (std::size_t chunk : {1, 2, 3, 5, 7, 64, 4096, 1 << 20}) {
        for (std::size_t carry : {0, 1, 8, 1 << 20}) {
            const ScanOptions opts{.cap = kTimestampFileCap, .chunk_size = chunk, .max_carry = carry};
            const auto file_pts = analyze_pts_file(path, opts);
            ASSERT_TRUE(file_pts.has_value()) << file_pts.error().text();
            EXPECT_EQ(*file_pts, pts) << "chunk " << chunk << " carry " << carry;
            const auto file_imu = read_imu_timestamps(path, opts);
            ASSERT_TRUE(file_imu.has_value());
            EXPECT_EQ(*file_imu, imu) << "chunk " << chunk << " carry " << carry;
        }
    }
}

// ---- reading under the cap ---------------------------------------------------------------------

std::string path_text(const std::filesystem::path& p) { return p.string(); }

TEST(ReadErrors, FileThatCannotBeRead) {
    TempFolder dir;
    const auto absent = dir.path() / "camera_left_part1_pts.csv";
    // All three readers give one message: the path, then the OS error text and its number.
    const std::string expected = "读取 " + path_text(absent) + " 失败: No such file or directory (os error 2)";
    EXPECT_EQ(analyze_pts_file(absent).error().text(), expected);
    EXPECT_EQ(read_imu_timestamps(absent).error().text(), expected);
    EXPECT_EQ(read_text_capped(absent, 16 * kMiB).error().text(), expected);

    // A folder named like a pts file fails with the OS's directory error.
    std::filesystem::create_directory(dir.path() / "folder_pts.csv");
    EXPECT_EQ(analyze_pts_file(dir.path() / "folder_pts.csv").error().text(),
              "读取 " + path_text(dir.path() / "folder_pts.csv") + " 失败: Is a directory (os error 21)");

    // A FIFO named like a device file is unreadable, never waited on.
    const auto fifo = dir.path() / "imu_part1.csv";
    // The FIFO has no writer, so reading it must fail instead of blocking. Only the message prefix
    // is pinned.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto r = read_imu_timestamps(fifo);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("读取 " + path_text(fifo) + " 失败: ")) << r.error().text();
}

TEST(ReadErrors, CapIsInclusive) {
    TempFolder dir;
    const ScanOptions one_mib{.cap = kMiB, .chunk_size = 4096, .max_carry = 64};
    // "5\n" is 2 bytes, and the kMiB − 3 digits plus the final LF bring the file to exactly kMiB,
    // which is accepted.
    const std::string exact = "5\n" + std::string(kMiB - 3, '1') + "\n";
    ASSERT_EQ(exact.size(), kMiB);
    const auto at_cap = dir.write("exact_pts.csv", exact);
    ASSERT_TRUE(analyze_pts_file(at_cap, one_mib).has_value());
    ASSERT_TRUE(read_text_capped(at_cap, kMiB).has_value());

    const auto over = dir.write("over_pts.csv", exact + "7");
    // One byte over the cap gives the same size message from all three readers.
    const std::string expected = path_text(over) + " 超过 1 MiB 上限，不像设备写出的文件";
    EXPECT_EQ(analyze_pts_file(over, one_mib).error().text(), expected);
    EXPECT_EQ(read_imu_timestamps(over, one_mib).error().text(), expected);
    EXPECT_EQ(read_text_capped(over, kMiB).error().text(), expected);

    // Bad bytes early do not hide that the file is too large.
    const auto bad_and_over = dir.write("bad_pts.csv", "\xFF" + exact);
    EXPECT_EQ(analyze_pts_file(bad_and_over, one_mib).error().text(),
              path_text(bad_and_over) + " 超过 1 MiB 上限，不像设备写出的文件");
}

TEST(ReadErrors, NotUtf8) {
    TempFolder dir;
    struct Case {
        std::string content;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"1\n2\n\xFF\n3\n", false},
        {"1\n\xE4\xB8\xAD\n2\n", true},        // a character split across 1-byte chunks
        {"1\n\xE4\xB8\n2\n", false},           // a character missing its last byte
        {"1\n2\n\xE4\xB8", false},             // cut off at the end of the file
        {"1\n\xED\xA0\x80\n", false},          // a surrogate
        {"1\n\xC0\xAF\n", false},              // overlong
        {"1\n\xF0\x9F\x98\x80,x\n", true},     // four bytes
        {"1\n" + std::string(100, 'a') + "\x80\n", false},
    };
    for (const Case& c : cases) {
        const auto p = dir.write("t_pts.csv", c.content);
        for (std::size_t chunk : {1, 2, 3, 16, 4096}) {
            // Chunks as small as one byte split multibyte characters, so the verdict must not
            // depend on where a chunk ends. Every rejection carries the same message.
            const auto r = analyze_pts_file(p, {.cap = kTimestampFileCap, .chunk_size = chunk, .max_carry = 0});
            EXPECT_EQ(r.has_value(), c.valid) << ::testing::PrintToString(c.content) << " chunk " << chunk;
            if (!r) {
                EXPECT_EQ(r.error().text(), "读取 " + path_text(p) + " 失败: 不是 UTF-8 文本");
            }
        }
        // The whole-text reader must reach the same verdict.
        EXPECT_EQ(read_text_capped(p, kMiB).has_value(), c.valid);
    }
}

TEST(ReadTextCapped, ReturnsTheText) {
    TempFolder dir;
    const auto p = dir.write("meta_a.json", "{\"名称\": 1}");
    // Non-ASCII content comes back byte for byte.
    EXPECT_EQ(read_text_capped(p, 16 * kMiB).value(), "{\"名称\": 1}");
}

// ---- motion-sensor alignment -------------------------------------------------------------------

TEST(ImuAlignment, NearestSampleAndThreshold) {
    const std::vector<std::int64_t> samples = {1000, 2000, 3000};
    struct Case {
        std::int64_t frame;
        std::int64_t nearest;
    };
    // The nearest sample is the closer one, and at exactly halfway the later sample wins. A frame
    // is misaligned only when it is more than 1000 µs from its nearest sample: 0 and 4000, at
    // 1000, pass, while -1 and 4001 fail.
    const std::vector<Case> cases = {
        {0, 1000},     // before every sample: the first; 1000 µs away is not misaligned
        {-1, 1000},    // 1001 µs before the first sample
        {1500, 2000},  // halfway: the later sample
        {1499, 1000},
        {2000, 2000},
        {2501, 3000},
        {4000, 3000},  // after every sample: the last
        {4001, 3000},
    };
    std::vector<std::int64_t> frames;
    for (const Case& c : cases) frames.push_back(c.frame);
    const ImuAlignment a = imu_alignment(Eye::Right, frames, samples);
    // max_delta is the largest distance, 1001 µs, reached by frames -1 and 4001.
    EXPECT_EQ(a.max_delta, 1001u);
    EXPECT_EQ(a.misaligned_count, 2u);
    // Each record holds the eye, the 1-based frame number (cases two and eight), the frame and
    // sample timestamps, and the distance in milliseconds, so 1001 µs becomes 1.001.
    EXPECT_EQ(a.misalignments, (std::vector<MisalignedFrame>{
                                   {Eye::Right, 2, -1, 1000, 1.001},
                                   {Eye::Right, 8, 4001, 3000, 1.001},
                               }));

    for (const Case& c : cases) {
        const std::int64_t one[] = {c.frame};
        const ImuAlignment single = imu_alignment(Eye::Left, one, samples);
        // Each frame alone must give max_delta equal to its distance from the expected nearest
        // sample, which checks the sample chosen for each case.
        const std::uint64_t expected = static_cast<std::uint64_t>(c.frame > c.nearest ? c.frame - c.nearest : c.nearest - c.frame);
        EXPECT_EQ(single.max_delta, expected) << "frame " << c.frame;
    }
}

TEST(ImuAlignment, NoResultWithoutFramesOrSamples) {
    const std::vector<std::int64_t> some = {1, 2};
    // Empty frames or empty samples give a default ImuAlignment.
    EXPECT_EQ(imu_alignment(Eye::Left, {}, some), ImuAlignment{});
    EXPECT_EQ(imu_alignment(Eye::Left, some, {}), ImuAlignment{});
}

TEST(ImuAlignment, KeepsFiftyCountsAll) {
    std::vector<std::int64_t> frames;
    for (int i = 0; i < 60; ++i) frames.push_back(10000 + i * 33333);
    const std::vector<std::int64_t> samples = {0};
    // With the only sample at 0, every frame from 10000 up is more than 1000 µs away. All 60 are
    // counted, only the first 50 are kept (the last is frame 50), and max_delta is the last
    // frame's distance: 10000 + 59 × 33333 = 1976647.
    const ImuAlignment a = imu_alignment(Eye::Left, frames, samples);
    EXPECT_EQ(a.misaligned_count, 60u);
    ASSERT_EQ(a.misalignments.size(), 50u);
    EXPECT_EQ(a.misalignments.back().frame, 50u);
    EXPECT_EQ(a.max_delta, 10000u + 59u * 33333u);
}

TEST(ImuAlignment, ExtremeTimestampsDoNotOverflow) {
    const std::int64_t frames[] = {kMin};
    const std::int64_t samples[] = {kMax};
    // kMax − kMin is 2^64 − 1, which fits only in an unsigned 64-bit value, exactly at its
    // maximum.
    EXPECT_EQ(imu_alignment(Eye::Left, frames, samples).max_delta, std::numeric_limits<std::uint64_t>::max());
}

// ---- helpers for the part check ----------------------------------------------------------------

TEST(FindCameraPtsFile, FirstMatchByFileNameInThePartFolder) {
    const std::filesystem::path part = "/s/part0001";
    const std::vector<std::string> declared = {
        "part0001/camera_left_part0001.mp4",
        "part0001/camera_right_part0001_pts.csv",
        "other/sub/camera_left_part0001_pts.csv",
        "part0001/camera_left_x_pts.csv",
    };
    // The left result comes from other/sub/...: only the declared file name counts, joined to the
    // part folder. The first match in declared order wins over part0001/camera_left_x_pts.csv.
    EXPECT_EQ(find_camera_pts_file(part, declared, Eye::Left), part / "camera_left_part0001_pts.csv");
    EXPECT_EQ(find_camera_pts_file(part, declared, Eye::Right), part / "camera_right_part0001_pts.csv");

    // Matching is case-sensitive and needs both the camera_left_ prefix and the _pts.csv suffix.
    const std::vector<std::string> no_match = {"camera_left.csv", "Camera_left_a_pts.csv", "camera_left_a_PTS.csv",
                                               "cameraleft_a_pts.csv"};
    EXPECT_EQ(find_camera_pts_file(part, no_match, Eye::Left), std::nullopt);
    const std::vector<std::string> bare = {"camera_left__pts.csv"};
    // An empty part between the prefix and the suffix is still a match.
    EXPECT_EQ(find_camera_pts_file(part, bare, Eye::Left), part / "camera_left__pts.csv");
}

TEST(DescribeFrameDivergence, DroppedFramesOrCutOff) {
    // With no long interval, the message names the last frame's number and timestamp as where
    // recording stopped. With the 100000 µs gap, it points to the long-interval list instead.
    PtsStats cut = analyze_pts_text(lines_of({0, 33333, 66666}));
    EXPECT_EQ(describe_frame_divergence(cut, Eye::Right), "右目在第 3 行（时间戳 66666）后无更多帧，推测录制被截断");
    PtsStats dropped = analyze_pts_text(lines_of({0, 33333, 133333}));
    EXPECT_EQ(describe_frame_divergence(dropped, Eye::Left), "可能存在中途丢帧，具体位置见下方「超阈值帧间隔」列表");
}

}  // namespace
}  // namespace tavik::qc
