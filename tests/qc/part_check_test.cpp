/*
 * Tests the per-part quality check and its helpers: part-folder numbering, collection of declared
 * file paths, path confinement, the missing-file scan, and check_part itself. The fixture writes a
 * device-like session through SessionFixture, reads its meta back with parse_meta and runs
 * check_part on one part folder; tests then rewrite timestamp or motion-sensor files in place and
 * check again, so write() has to come before check() or rewrite_both(). Verdicts are read from
 * PartCheck's failure and warning codes, their detail texts and measured numbers such as frame
 * counts, gaps, eye skew and motion-sensor alignment.
 */
#include "qc/part_check.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qc/meta.hpp"
#include "qc/temp_folder.hpp"
#include "support/session_fixture.hpp"

namespace tavik::qc {
namespace {

namespace fs = std::filesystem;
using tavik::testing::SessionFixture;
using tavik::testing::SessionOptions;
using tavik::testing::SessionPaths;
using tavik::testing::TempFolder;
using F = QcFailureCode;
using W = QcWarningCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Accepted: the lower-case prefix "part" followed only by ASCII digits, leading zeros allowed,
// with a value that fits 32 bits (4294967295 passes, 4294967296 does not). Refused: no digits,
// other letter case, signs, spaces, underscores, suffixes, a leading character and a full-width
// digit.
TEST(PartNumber, AcceptsOnlyLowerCasePartAndDigitsWithin32Bits) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"part0001", 1},      {"part12", 12},     {"part0", 0},         {"part4294967295", 4294967295u},
        {"part00000000000000000007", 7},          {"part4294967296", std::nullopt},
        {"part", std::nullopt}, {"Part1", std::nullopt}, {"PART1", std::nullopt}, {"part1a", std::nullopt},
        {"part_1", std::nullopt}, {"part+1", std::nullopt}, {"part-1", std::nullopt}, {"part 1", std::nullopt},
        {"xpart1", std::nullopt}, {"part１", std::nullopt},  // full-width digit
    };
    for (const auto& [name, number] : cases) EXPECT_EQ(part_number(name), number) << name;
}

// nullopt and the empty string add nothing; backslashes become slashes before the duplicate test,
// so the first two paths are kept once, while the comparison is case-sensitive and
// "Part0001/a.csv" is added.
TEST(PushDeclaredFile, NormalisesSlashesAndSkipsEmptyAndRepeated) {
    std::vector<std::string> files;
    push_declared_file(files, std::nullopt);
    push_declared_file(files, std::string());
    push_declared_file(files, std::string("part0001\\a.csv"));
    push_declared_file(files, std::string("part0001/a.csv"));
    push_declared_file(files, std::string("Part0001/a.csv"));
    EXPECT_THAT(files, ElementsAre("part0001/a.csv", "Part0001/a.csv"));
}

// Inside means relative, non-empty, free of NUL, and never climbing above the start through ".."
// once "." and empty components are dropped. Paths that reduce to the folder itself (".", "./",
// ".//./") are refused, while names that merely begin with dots are ordinary.
TEST(ConfinedPath, OnlyPlainRelativePathsStayInside) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.yaml", true},
        {"part0001/camera_left_part0001_pts.csv", true},
        {"...", true},  // an ordinary name
        {"..a/b", true},
        {"C:/x.yaml", true},  // on this platform a folder named "C:" inside the session
        {"", false},
        {"/etc/hostname", false},
        {"//server/share/x", false},
        {"..", false},
        {"../x.yaml", false},
        {"part0001/../../x.yaml", false},
        {"./..", false},
        {"part0001/./../../x.yaml", false},
        {".", false},
        {"./", false},
        {".//./", false},
        // "." and empty components name the folder they stand in.
        {"./a.yaml", true},
        {"part0001/./a.csv", true},
        {"part0001//a.csv", true},
        {"part0001/", true},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [path, inside] : cases) EXPECT_EQ(is_confined_path(path), inside) << path;
}

// The result keeps declared order. Missing: absent, zero-length, a folder, a dangling symlink, and
// anything outside the session, even the existing outside.csv reached by ".." or an absolute path.
// Present: a symlink to a regular file and the "./" and doubled-slash spellings of present files.
TEST(FindMissingFiles, KeepsOrderAndJudgesTypeSizeAndPlace) {
    TempFolder dir;
    const fs::path session = dir.path() / "s";
    dir.write("s/ok.csv", "1\n");
    dir.write("s/empty.csv", "");
    dir.write("s/folder/x.csv", "1\n");
    dir.write("outside.csv", "1\n");
    fs::create_symlink("ok.csv", session / "link.csv");
    fs::create_symlink("nowhere.csv", session / "dangling.csv");

    const std::vector<std::string> declared = {"absent.csv", "ok.csv", "empty.csv", "folder", "link.csv",
                                               "dangling.csv", "../outside.csv",
                                               (dir.path() / "outside.csv").string(), "folder/x.csv",
                                               "./ok.csv", "folder//x.csv", "./folder/./x.csv"};
    EXPECT_THAT(find_missing_files(session, declared),
                ElementsAre("absent.csv", "empty.csv", "folder", "dangling.csv", "../outside.csv",
                            (dir.path() / "outside.csv").string()));
}

// One part of a fixture session, checked directly.
class PartCheckTest : public ::testing::Test {
protected:
    // Each call writes the session again in the same folder and re-reads its meta, so meta always
    // matches the files check() will see.
    void write(SessionOptions options = {}) {
        session = SessionFixture::write(dir.path() / "KSX_SN0001_20240101120000", options);
        std::ifstream in(session.meta, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        auto parsed = parse_meta(text);
        ASSERT_TRUE(parsed) << parsed.error().full();
        meta = *parsed;
    }

    // Dereferencing part_number assumes name is a valid part folder name.
    PartCheck check(std::string name = "part0001", const ScanOptions& scan = {}) const {
        return check_part(session.folder, session.folder / name, name, *part_number(name), meta, scan);
    }

    // Rewrites both eyes with the fixture's timestamps changed by `edit` (the right eye keeps its
    // offset), and the motion sensor with the left eye's.
    void rewrite_both(const std::function<void(std::vector<std::int64_t>&)>& edit) const {
        // The right eye is set 100 µs after the left and the motion samples at the left
        // timestamps, so skew stays -0.1 ms and alignment 0 and 0.1 ms as in the untouched
        // fixture.
        const auto& p = session.part(1);
        auto left = p.left_ts;
        edit(left);
        auto right = left;
        for (auto& t : right) t += 100;
        tavik::testing::write_pts_file(p.left_pts, left);
        tavik::testing::write_pts_file(p.right_pts, right);
        tavik::testing::write_imu_file(p.imu, left);
    }

    TempFolder dir;
    SessionPaths session;
    Meta meta;
};

// The default fixture has 200 frames 33333 µs apart: 199 × 33333 µs = 6.633267 s; the right eye
// 100 µs late gives skews of -0.1 ms.
TEST_F(PartCheckTest, DeviceSessionPassesWithEveryMeasure) {
    write();
    const PartCheck part = check();
    EXPECT_TRUE(part.passed);
    EXPECT_THAT(part.failures, IsEmpty());
    EXPECT_THAT(part.warnings, IsEmpty());
    EXPECT_EQ(part.detail, std::nullopt);
    EXPECT_EQ(part.warning_detail, std::nullopt);
    EXPECT_EQ(part.part, "part0001");
    EXPECT_EQ(part.path, (session.folder / "part0001").string());
    EXPECT_DOUBLE_EQ(*part.duration_sec, 6.633267);
    EXPECT_EQ(part.left_frame_count, 200);
    EXPECT_EQ(part.right_frame_count, 200);
    EXPECT_EQ(part.left_gap_count, 0);
    EXPECT_EQ(part.right_gap_count, 0);
    EXPECT_DOUBLE_EQ(*part.max_gap_ms, 33.333);
    EXPECT_DOUBLE_EQ(*part.start_skew_ms, -0.1);
    EXPECT_DOUBLE_EQ(*part.end_skew_ms, -0.1);
    EXPECT_THAT(part.frame_gaps, IsEmpty());
    EXPECT_EQ(part.imu_align_left_max_ms, 0.0);
    EXPECT_EQ(part.imu_align_right_max_ms, 0.1);
    EXPECT_EQ(part.imu_misalign_left_count, 0);
    EXPECT_EQ(part.imu_misalign_right_count, 0);
    EXPECT_THAT(part.missing_files, IsEmpty());
}

TEST_F(PartCheckTest, IntervalBoundaries) {
    struct Case {
        std::int64_t interval_us;  // replaces the interval that ends frame 101
        std::vector<F> failures;
        std::optional<std::string> detail;
    };
    // Each eye that breaks a bound adds its own code, left first. The bounds are inclusive: 30000
    // and 34000 µs pass, 29999 is too short, 34001 is a gap, and 0 or a negative interval is a
    // repeat or reversal.
    const std::vector<Case> cases = {
        {30000, {}, std::nullopt},
        {34000, {}, std::nullopt},
        {29999, {F::FRAME_INTERVAL_ABNORMAL, F::FRAME_INTERVAL_ABNORMAL}, "左目帧间隔短于 30ms 共 1 次; 右目帧间隔短于 30ms 共 1 次"},
        {34001, {F::FRAME_GAP_EXCEEDED, F::FRAME_GAP_EXCEEDED}, "左目帧间隔超 34ms 共 1 次，存在丢帧; 右目帧间隔超 34ms 共 1 次，存在丢帧"},
        {0, {F::TIMESTAMP_OUT_OF_ORDER, F::TIMESTAMP_OUT_OF_ORDER},
         "左目时间戳出现 1 次倒序或重复，必须严格递增; 右目时间戳出现 1 次倒序或重复，必须严格递增"},
        {-5, {F::TIMESTAMP_OUT_OF_ORDER, F::TIMESTAMP_OUT_OF_ORDER},
         "左目时间戳出现 1 次倒序或重复，必须严格递增; 右目时间戳出现 1 次倒序或重复，必须严格递增"},
    };
    write();
    for (const Case& c : cases) {
        rewrite_both([&](std::vector<std::int64_t>& ts) {
            // Shifting every later timestamp by the same amount changes only the interval from
            // ts[99] to ts[100]; all others stay 33333 µs.
            const std::int64_t shift = c.interval_us - (ts[100] - ts[99]);
            for (std::size_t i = 100; i < ts.size(); ++i) ts[i] += shift;
        });
        const PartCheck part = check();
        EXPECT_EQ(part.failures, c.failures) << c.interval_us;
        EXPECT_EQ(part.detail, c.detail) << c.interval_us;
        EXPECT_THAT(part.warnings, IsEmpty()) << c.interval_us;
        // max_gap_ms reports the largest interval even when a short one fails, hence the max with
        // the default 33333 µs; for 0 and -5 it stays 33.333.
        EXPECT_DOUBLE_EQ(*part.max_gap_ms, std::max<std::int64_t>(c.interval_us, 33333) / 1000.0) << c.interval_us;
    }
}

TEST_F(PartCheckTest, SixtyGapsAreCountedAndFiftyListed) {
    write();
    const auto& p = session.part(1);
    auto left = p.left_ts;
    // The first 60 intervals are 40000 µs, over the 34 ms bound, in the left file only. All 60 are
    // counted but 50 listed; frames are numbered from 1, so the first listed gap ends at frame 2
    // and the fiftieth at frame 51.
    for (std::size_t i = 1; i < left.size(); ++i) left[i] = left[i - 1] + (i <= 60 ? 40000 : 33333);
    tavik::testing::write_pts_file(p.left_pts, left);
    const PartCheck part = check();
    EXPECT_EQ(part.left_gap_count, 60);
    EXPECT_EQ(part.right_gap_count, 0);
    ASSERT_EQ(part.frame_gaps.size(), 50u);
    EXPECT_EQ(part.frame_gaps.front(), (FrameGap{"left", 2, 40.0}));
    EXPECT_EQ(part.frame_gaps.back(), (FrameGap{"left", 51, 40.0}));
    EXPECT_EQ(part.failures.front(), F::FRAME_GAP_EXCEEDED);
    EXPECT_THAT(*part.detail, ::testing::StartsWith("左目帧间隔超 34ms 共 60 次，存在丢帧"));
}

// Offset 34000 µs gives a skew of exactly -34 ms and no warning; 34001 crosses the bound. Sampling
// the motion sensor at both eyes' frames keeps alignment at zero.
TEST_F(PartCheckTest, EyeSkewBoundary) {
    // Motion-sensor samples at both eyes' frames, so only the skew is judged.
    const auto sample_both_eyes = [](const SessionPaths& s) {
        auto samples = s.part(1).left_ts;
        samples.insert(samples.end(), s.part(1).right_ts.begin(), s.part(1).right_ts.end());
        std::ranges::sort(samples);
        tavik::testing::write_imu_file(s.part(1).imu, samples);
    };
    write({.right_offset_us = 34000, .mutate = sample_both_eyes});
    EXPECT_THAT(check().warnings, IsEmpty());

    write({.right_offset_us = 34001, .mutate = sample_both_eyes});
    const PartCheck part = check();
    // Skew warnings do not fail the part. The detail prints -34.0 with one decimal, while
    // start_skew_ms keeps -34.001.
    EXPECT_TRUE(part.passed);
    EXPECT_THAT(part.warnings, ElementsAre(W::EYE_START_SKEW, W::EYE_END_SKEW));
    EXPECT_EQ(part.warning_detail,
              "左右目首帧相差 -34.0ms（起始未对齐，超过 34ms；左目第 1 行时间戳 1700000000000000，右目第 1 行时间戳 "
              "1700000000034001）; "
              "左右目末帧相差 -34.0ms（结束未对齐，超过 34ms；左目第 200 行时间戳 1700000006633267，右目第 200 行时间戳 "
              "1700000006667268）");
    EXPECT_DOUBLE_EQ(*part.start_skew_ms, -34.001);
}

// 160 intervals × 31250 µs = 5000000 µs, exactly 5 s, which passes.
TEST_F(PartCheckTest, DurationBoundary) {
    // 161 frames 31250 µs apart last exactly 5 s.
    write({.frames = 161, .interval_us = 31250});
    EXPECT_TRUE(check().passed);
    EXPECT_DOUBLE_EQ(*check().duration_sec, 5.0);

    // Moving the last timestamp back 1 µs gives 4.999999 s: it fails though the detail shows 5.0
    // with one decimal.
    rewrite_both([](std::vector<std::int64_t>& ts) { ts.back() -= 1; });
    PartCheck part = check();
    EXPECT_EQ(part.failures, std::vector<F>{F::PART_TOO_SHORT});
    EXPECT_EQ(part.detail, "时长 5.0s 短于 5s");

    // A single frame has no interval, so its duration is 0.
    write({.frames = 1});
    part = check();
    EXPECT_EQ(part.failures, std::vector<F>{F::PART_TOO_SHORT});
    EXPECT_EQ(part.detail, "时长 0.0s 短于 5s");
    EXPECT_EQ(part.duration_sec, 0.0);
}

// Samples are the left timestamps moved by `by`; the right eye lies 100 µs after the left, so its
// distance is |by − 100| in µs.
TEST_F(PartCheckTest, ImuMisalignment) {
    write();
    const auto& p = session.part(1);
    auto shifted = [&](std::int64_t by) {
        auto samples = p.left_ts;
        for (auto& t : samples) t += by;
        return samples;
    };

    // The left eye is 1000 µs from every sample, the right eye 900: not misaligned.
    tavik::testing::write_imu_file(p.imu, shifted(1000));
    // At exactly 1000 µs the left eye is not misaligned, so the bound is inclusive.
    PartCheck part = check();
    EXPECT_THAT(part.warnings, IsEmpty());
    EXPECT_EQ(part.imu_align_left_max_ms, 1.0);

    // 1001 and 1101 µs: both eyes, left first, every frame counted, fifty listed per eye.
    tavik::testing::write_imu_file(p.imu, shifted(-1001));
    // At −1001 µs the distances are 1001 and 1101 µs; every one of the 200 frames counts per eye,
    // the list keeps 50 per eye with left first, so entry 50 is the first right one. Each entry
    // holds eye, frame number from 1, frame timestamp, nearest sample and distance in ms; the
    // detail rounds 1.001 to 1.00.
    part = check();
    EXPECT_TRUE(part.passed);
    EXPECT_THAT(part.warnings, ElementsAre(W::IMU_MISALIGNED, W::IMU_MISALIGNED));
    EXPECT_EQ(part.warning_detail,
              "左目与 IMU 最近邻时间差最大 1.00ms，超过 1ms 的帧共 200 个; "
              "右目与 IMU 最近邻时间差最大 1.10ms，超过 1ms 的帧共 200 个");
    EXPECT_EQ(part.imu_misalign_left_count, 200);
    EXPECT_EQ(part.imu_misalign_right_count, 200);
    ASSERT_EQ(part.imu_misalignments.size(), 100u);
    EXPECT_EQ(part.imu_misalignments[0],
              (ImuMisalignment{"left", 1, p.left_ts[0], p.left_ts[0] - 1001, 1.001}));
    EXPECT_EQ(part.imu_misalignments[50].eye, "right");
}

TEST_F(PartCheckTest, MotionSensorFileOverCapIsIgnored) {
    write();
    ScanOptions scan;
    // With an 8 KiB cap the motion-sensor file is skipped without a verdict: alignment fields stay
    // empty, no warning is raised and the part passes.
    scan.cap = 8 * 1024;  // the timestamp files fit, the motion-sensor file does not
    ASSERT_LT(fs::file_size(session.part(1).left_pts), scan.cap);
    ASSERT_GT(fs::file_size(session.part(1).imu), scan.cap);
    const PartCheck part = check("part0001", scan);
    EXPECT_TRUE(part.passed);
    EXPECT_EQ(part.imu_align_left_max_ms, std::nullopt);
    EXPECT_EQ(part.imu_align_right_max_ms, std::nullopt);
    EXPECT_EQ(part.imu_misalign_left_count, std::nullopt);
    EXPECT_THAT(part.warnings, IsEmpty());
}

// Three states in turn on one session: right timestamps removed, then present but without a valid
// line, then readable by stat but over a small read cap.
TEST_F(PartCheckTest, EyeFiles) {
    write();
    const auto& p = session.part(1);

    // Declared but absent: counted once in step 3; its read error is not added.
    fs::remove(p.right_pts);
    // Only MISSING_FILES is raised; the left count and duration remain, while skew needs both eyes
    // and stays empty.
    PartCheck part = check();
    EXPECT_EQ(part.failures, std::vector<F>{F::MISSING_FILES});
    EXPECT_EQ(part.detail, "缺失 1 个文件: part0001/camera_right_part0001_pts.csv");
    EXPECT_THAT(part.missing_files, ElementsAre("part0001/camera_right_part0001_pts.csv"));
    EXPECT_EQ(part.right_frame_count, std::nullopt);
    EXPECT_EQ(part.left_frame_count, 200);
    EXPECT_DOUBLE_EQ(*part.duration_sec, 6.633267);
    EXPECT_EQ(part.start_skew_ms, std::nullopt);

    // Present without a valid line: no frames, no eye verdicts; the left duration still counts.
    tavik::testing::write_bytes(p.right_pts, "timestamp_us,frame\n\n");
    // A header and a blank line give NO_FRAMES with a right count of 0; the duration still comes
    // from the left eye.
    part = check();
    EXPECT_EQ(part.failures, std::vector<F>{F::NO_FRAMES});
    EXPECT_EQ(part.detail, "时间戳文件没有有效帧");
    EXPECT_EQ(part.right_frame_count, 0);
    EXPECT_EQ(part.start_skew_ms, std::nullopt);
    EXPECT_TRUE(part.duration_sec.has_value());

    // Readable by stat but not by the reader (over the cap): the read error is the detail.
    tavik::testing::write_pts_file(p.right_pts, p.right_ts);
    ScanOptions scan;
    scan.cap = 1024;
    // With a 1024-byte cap the failure is still MISSING_FILES, but the detail is the reader's
    // error, which names the left timestamp file.
    part = check("part0001", scan);
    EXPECT_EQ(part.failures, std::vector<F>{F::MISSING_FILES});
    EXPECT_EQ(part.detail, (session.folder / "part0001/camera_left_part0001_pts.csv").string() +
                               " 超过 0 MiB 上限，不像设备写出的文件");
}

TEST_F(PartCheckTest, WhatTheMetaDeclares) {
    using nlohmann::ordered_json;
    const auto depth_stream = [](std::optional<bool> enabled) {
        ordered_json segment = {{"index", 1}, {"file", "part0001/depth_part0001.mp4"}};
        ordered_json stream = {{"segments", ordered_json::array({segment})}};
        if (enabled) stream["enabled"] = *enabled;
        return stream;
    };
    struct Case {
        std::string name;
        std::function<void(ordered_json&)> edit;
        std::string part = "part0001";
        std::vector<F> failures = {};
        std::optional<std::string> detail = std::nullopt;
        std::optional<std::int64_t> left_frames = 200;
    };
    // Fields left out expect a pass with 200 left frames. Disabling the left stream, giving its
    // segments another index, or a timestamp path without the eye pattern each leave the left
    // count empty and no failure. An extra stream is expected when enabled is true or absent, and
    // ignored when false. The files map is the source only when the streams declare no segment for
    // part 1.
    const std::vector<Case> cases = {
        {"no streams", [](ordered_json& m) { m.erase("streams"); }, "part0001", {F::MISSING_FILES},
         "meta 未声明该分片的任何文件", std::nullopt},
        {"left disabled: no eye verdicts, still passes",
         [](ordered_json& m) { m["streams"]["color_left"]["enabled"] = false; }, "part0001", {}, std::nullopt,
         std::nullopt},
        {"left segments for other parts only",
         [](ordered_json& m) { m["streams"]["color_left"]["segments"][0]["index"] = 2; }, "part0001", {},
         std::nullopt, std::nullopt},
        {"timestamp file without the eye pattern",
         [](ordered_json& m) {
             m["streams"]["color_left"]["segments"][0]["pts_file"] = "part0001/camera_left_part0001.mp4";
         },
         "part0001", {}, std::nullopt, std::nullopt},
        {"part 1 falls back to the files map",
         [](ordered_json& m) {
             for (const char* s : {"color_left", "color_right", "imu"}) m["streams"][s]["segments"] = ordered_json::array();
             m["files"]["video_left"] = "part0001\\camera_left_part0001.mp4";
             m["files"]["video_left_pts"] = "part0001\\camera_left_part0001_pts.csv";
             m["files"]["video_right"] = "part0001/camera_right_part0001.mp4";
             m["files"]["video_right_pts"] = "part0001/camera_right_part0001_pts.csv";
             m["files"]["imu"] = "part0001/imu_part0001.csv";
         }},
        {"an enabled extra stream is expected",
         [&](ordered_json& m) { m["streams"]["depth"] = depth_stream(std::nullopt); },
         "part0001", {F::MISSING_FILES}, "缺失 1 个文件: part0001/depth_part0001.mp4"},
        {"a disabled extra stream is not", [&](ordered_json& m) { m["streams"]["depth"] = depth_stream(false); }},
        {"escaping timestamp path is missing and not read, not even by its name",
         [](ordered_json& m) {
             m["streams"]["color_left"]["segments"][0]["pts_file"] = "../KSX_other/part0001/camera_left_part0001_pts.csv";
         },
         "part0001", {F::MISSING_FILES}, "缺失 1 个文件: ../KSX_other/part0001/camera_left_part0001_pts.csv",
         std::nullopt},
    };
    // A valid session beside this one, where the escaping path leads.
    SessionFixture::write(dir.path() / "KSX_other");
    for (const Case& c : cases) {
        write({.edit_meta = c.edit});
        const PartCheck part = check(c.part);
        EXPECT_EQ(part.failures, c.failures) << c.name;
        EXPECT_EQ(part.detail, c.detail) << c.name;
        EXPECT_EQ(part.left_frame_count, c.left_frames) << c.name;
    }

    // The fall-back is for part 1 only.
    write({.edit_meta = cases[4].edit});
    const PartCheck part2 = check("part0002");
    EXPECT_EQ(part2.detail, "meta 未声明该分片的任何文件");
}

// An absolute motion-sensor path is listed as missing, and the file of that name inside the part
// folder is not read in its place, so alignment stays empty.
TEST_F(PartCheckTest, EscapingMotionSensorPathIsNotRead) {
    write({.edit_meta = [](nlohmann::ordered_json& m) {
        m["streams"]["imu"]["segments"][0]["file"] = "/tmp/imu_part0001.csv";
    }});
    const PartCheck part = check();
    EXPECT_THAT(part.missing_files, ElementsAre("/tmp/imu_part0001.csv"));
    EXPECT_EQ(part.imu_align_left_max_ms, std::nullopt);  // part0001/imu_part0001.csv is there, unread
}

}  // namespace
}  // namespace tavik::qc
