/*
 * Tests check_session, make_part_list and list_part_folders against session folders that
 * SessionFixture writes on disk inside a TempFolder. Most tests write a good session, make one
 * change to it (a file removed, rewritten, linked, replaced by a FIFO, or a meta edit), run
 * check_session and compare the whole SessionCheck record. That record holds the session error,
 * the missing, invalid and unsafe file lists, and each part's failures, warnings and detail texts.
 * Expected texts may carry "{dir}" or "{meta}" placeholders, which replace_all fills with real
 * paths, and a trailing "…" asks for a prefix match. The PartList tests call make_part_list
 * directly, with folder names and a Meta built in memory.
 */
#include "qc/session_check.hpp"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qc/temp_folder.hpp"
#include "qc/unsafe_files.hpp"
#include "support/session_fixture.hpp"

namespace tavik::qc {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tavik::testing::SessionFixture;
using tavik::testing::SessionOptions;
using tavik::testing::SessionPaths;
using tavik::testing::TempFolder;
using tavik::testing::write_bytes;
using F = QcFailureCode;
using W = QcWarningCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Folder name for most test sessions; DeviceSessionPasses expects check.name to equal it.
constexpr std::string_view kSessionName = "KSX_SN0001_20240101120000";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // Each search resumes after the inserted text (at + to.size()), so a replacement that contains
    // `from` is not scanned again. Example: "{dir}/x" with to "/tmp/s" gives "/tmp/s/x", and the
    // next search starts at offset 6.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::vector<std::string> part_names(const SessionCheck& check) {
    // Keeps the order of check.parts, so ElementsAre also checks that parts come sorted.
    std::vector<std::string> names;
    for (const PartCheck& p : check.parts) names.push_back(p.part);
    return names;
}

TEST(SessionCheck, DeviceSessionPasses) {
    TempFolder dir;
    const SessionPaths s = SessionFixture::write(dir.path() / kSessionName);
    ManualClock clock;
    // A ManualClock is passed so that checked_at is a fixed value and not the wall clock.
    const SessionCheck check = check_session(s.folder, {.clock = &clock});

    EXPECT_EQ(check.path, s.folder.string());
    EXPECT_EQ(check.name, kSessionName);
    EXPECT_EQ(check.checked_at, 1704067200);  // the manual clock's 2024-01-01T00:00:00Z
    EXPECT_EQ(check.error, std::nullopt);
    EXPECT_THAT(check.missing_files, IsEmpty());
    EXPECT_THAT(check.invalid_files, IsEmpty());
    EXPECT_THAT(check.unsafe_files, IsEmpty());
    EXPECT_TRUE(check.has_uploadable);
    ASSERT_EQ(check.parts.size(), 1u);
    EXPECT_TRUE(check.parts[0].passed);
    EXPECT_THAT(check.parts[0].warnings, IsEmpty());
    EXPECT_EQ(check.parts[0].path, (s.folder / "part0001").string());

    // The name survives a trailing separator or "."; ".." leaves none.
    EXPECT_EQ(check_session(s.folder / "").name, kSessionName);
    EXPECT_EQ(check_session(s.folder / ".").name, kSessionName);
    EXPECT_EQ(check_session(s.folder / "part0001" / "..").name, "");
}

TEST(SessionCheck, TenPartsPass) {
    TempFolder dir;
    // With parts = 10 the fixture writes ten parts of 200 frames per eye, which the loop below
    // expects.
    const SessionPaths s = SessionFixture::write(dir.path() / kSessionName, {.parts = 10});
    const SessionCheck check = check_session(s.folder);
    EXPECT_TRUE(check.has_uploadable);
    EXPECT_THAT(check.unsafe_files, IsEmpty());
    ASSERT_EQ(check.parts.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const PartCheck& p = check.parts[i];
        EXPECT_EQ(p.part, s.parts[i].name);
        // The detail is streamed only on failure, to show why a part did not pass.
        EXPECT_TRUE(p.passed) << p.part << ": " << p.detail.value_or("");
        EXPECT_THAT(p.warnings, IsEmpty()) << p.part << ": " << p.warning_detail.value_or("");
        EXPECT_EQ(p.left_frame_count, 200) << p.part;
        EXPECT_EQ(p.right_frame_count, 200) << p.part;
    }
}

// What one change to a good session does to the record. Texts may hold "{dir}", the session folder.
struct Mutation {
    // Used as the SCOPED_TRACE label, so a failing assertion names its case.
    std::string name;
    // Fixture options; `mutate` runs after the good session is written and `edit_meta` changes the
    // meta before it is saved.
    SessionOptions session{};
    // Passed to check_session unchanged, for example to lower a size cap.
    CheckOptions options{};
    // Compared as ordered vectors, so the order in which the check reports codes matters.
    std::vector<F> failures{};
    std::vector<W> warnings{};
    // nullopt means the part must carry no detail text at all.
    std::optional<std::string> detail{};
    std::optional<std::string> warning_detail{};
    // Compared with check.missing_files, the session-level list, not the part's own.
    std::vector<std::string> session_missing{};
    std::vector<InvalidFile> invalid{};      // a reason ending in "…" is matched as a prefix
    std::vector<UnsafeFile> unsafe{};
};

// Drops one timestamp, so the step across that index roughly doubles. With about 33 ms between
// frames, removing index 99 leaves a step of about 67 ms from ts[98] to ts[100].
std::vector<std::int64_t> without(std::vector<std::int64_t> ts, std::size_t index) {
    ts.erase(ts.begin() + static_cast<std::ptrdiff_t>(index));
    return ts;
}

std::vector<Mutation> mutations() {
    using tavik::testing::write_imu_file;
    using tavik::testing::write_pts_file;
    const std::string camera_yaml = "SN0001_calibration_camera.yaml";
    const std::string imu_yaml = "SN0001_calibration_imu.yaml";
    const std::string unrecognised(kReasonUnrecognised);
    // Lowers the timestamp-file cap to 1 MiB, so the over-cap case needs only a little over 1 MiB
    // on disk.
    CheckOptions one_mib;
    one_mib.timestamps.cap = kMiB;

    return {
        {.name = "untouched"},
        {.name = "junk files are ignored",
         .session = {.mutate =
                         [](const SessionPaths& s) {
                             // These names are treated as junk and are not reported, whatever
                             // bytes they hold.
                             write_bytes(s.folder / "Thumbs.db", "\x7F" "ELF");
                             write_bytes(s.part(1).folder / "._camera_left_part0001.mp4", "PK\x03\x04");
                         }}},
        {.name = "missing video",
         .session = {.mutate = [](const SessionPaths& s) { fs::remove(s.part(1).left_video); }},
         .failures = {F::MISSING_FILES},
         .detail = "缺失 1 个文件: part0001/camera_left_part0001.mp4"},
        {.name = "empty video",
         .session = {.mutate = [](const SessionPaths& s) { write_bytes(s.part(1).right_video, ""); }},
         .failures = {F::MISSING_FILES},
         .detail = "缺失 1 个文件: part0001/camera_right_part0001.mp4"},
        {.name = "missing calibration file",
         .session = {.mutate = [](const SessionPaths& s) { fs::remove(s.calibration_imu); }},
         .failures = {F::MISSING_FILES},
         .session_missing = {imu_yaml}},
        {.name = "bad YAML",
         .session = {.mutate = [](const SessionPaths& s) { write_bytes(s.calibration_camera, "a: [1, 2\n"); }},
         .failures = {F::CALIBRATION_INVALID},
         .invalid = {{camera_yaml, "…"}}},
        {.name = "two YAML documents",
         .session = {.mutate = [](const SessionPaths& s) { write_bytes(s.calibration_camera, "a: 1\n---\nb: 2\n"); }},
         .failures = {F::CALIBRATION_INVALID},
         .invalid = {{camera_yaml, "包含 2 个 YAML 文档，应为 1 个"}}},
        {.name = "calibration file over 4 MiB",
         .session = {.mutate =
                         [](const SessionPaths& s) {
                             // The 5-byte first line plus 4 MiB of filler puts the file just over
                             // the 4 MiB cap. The reason text carries the full path, hence
                             // "{dir}".
                             write_bytes(s.calibration_imu, "a: 1\n" + std::string(4 * kMiB, '#'));
                         }},
         .failures = {F::CALIBRATION_INVALID},
         .invalid = {{imu_yaml, "{dir}/" + imu_yaml + " 超过 4 MiB 上限，不像设备写出的文件"}}},
        {.name = "unknown file",
         .session = {.mutate = [](const SessionPaths& s) { write_bytes(s.folder / "notes.csv", "hello\n"); }},
         .failures = {F::UNSAFE_FILE},
         .unsafe = {{"notes.csv", unrecognised}}},
        {.name = "symlink",
         .session = {.mutate =
                         [](const SessionPaths& s) {
                             // A relative link to the part's own timestamp file, named to fit the
                             // part's naming, is still flagged as a link.
                             fs::create_symlink(s.part(1).left_pts.filename(), s.part(1).folder / "x_part0001.csv");
                         }},
         .failures = {F::UNSAFE_FILE},
         .unsafe = {{"part0001/x_part0001.csv", "符号链接"}}},
        {.name = "video that is no MP4",
         .session = {.mutate = [](const SessionPaths& s) { write_bytes(s.part(1).left_video, "MZ not a video"); }},
         .failures = {F::UNSAFE_FILE},
         .unsafe = {{"part0001/camera_left_part0001.mp4", "不是有效的 MP4 文件（缺少 ftyp 头）"}}},
        {.name = "timestamp file over the cap (1 MiB here)",
         .session = {.mutate =
                         [](const SessionPaths& s) {
                             // The 13-byte header plus 1 MiB exceeds the 1 MiB cap. An over-cap
                             // timestamp file is reported as a MISSING_FILES failure with a detail
                             // text, not as an unsafe file.
                             write_bytes(s.part(1).left_pts, "timestamp_us\n" + std::string(kMiB, '#'));
                         }},
         .options = one_mib,
         .failures = {F::MISSING_FILES},
         .detail = "{dir}/part0001/camera_left_part0001_pts.csv 超过 1 MiB 上限，不像设备写出的文件"},
        {.name = "too short",
         .session = {.frames = 100},
         .failures = {F::PART_TOO_SHORT},
         .detail = "时长 3.3s 短于 5s"},
        {.name = "frame gap in both eyes",
         .session = {.mutate =
                         [](const SessionPaths& s) {
                             // Removing the same index from both eyes leaves each eye with one gap
                             // and 199 frames, so the counts still match and there is no
                             // EYE_FRAME_MISMATCH.
                             write_pts_file(s.part(1).left_pts, without(s.part(1).left_ts, 99));
                             write_pts_file(s.part(1).right_pts, without(s.part(1).right_ts, 99));
                         }},
         .failures = {F::FRAME_GAP_EXCEEDED, F::FRAME_GAP_EXCEEDED},
         .detail = "左目帧间隔超 34ms 共 1 次，存在丢帧; 右目帧间隔超 34ms 共 1 次，存在丢帧"},
        {.name = "frame dropped on the left",
         .session = {.mutate =
                         [](const SessionPaths& s) { write_pts_file(s.part(1).left_pts, without(s.part(1).left_ts, 99)); }},
         .failures = {F::FRAME_GAP_EXCEEDED, F::EYE_FRAME_MISMATCH},
         .detail = "左目帧间隔超 34ms 共 1 次，存在丢帧; "
                   "左右目帧数差 1 (左 199 / 右 200)；可能存在中途丢帧，具体位置见下方「超阈值帧间隔」列表"},
        {.name = "repeated timestamp",
         .session = {.mutate =
                         [](const SessionPaths& s) {
                             // ts[100] = ts[99] makes one step of zero, which is a repeat. The
                             // step from ts[99] to ts[101] then doubles, so a gap is reported as
                             // well, listed after the order failure.
                             auto ts = s.part(1).left_ts;
                             ts[100] = ts[99];
                             write_pts_file(s.part(1).left_pts, ts);
                         }},
         .failures = {F::TIMESTAMP_OUT_OF_ORDER, F::FRAME_GAP_EXCEEDED},
         .detail = "左目时间戳出现 1 次倒序或重复，必须严格递增; 左目帧间隔超 34ms 共 1 次，存在丢帧"},
        {.name = "right eye cut short",
         .session = {.mutate =
                         [](const SessionPaths& s) {
                             auto ts = s.part(1).right_ts;
                             // Keeps 196 of the right eye's 200 frames. The ends then differ by
                             // four frames, 1700000006633267 − 1700000006500035 = 133232 µs, which
                             // gives both the mismatch and the 133.2 ms end-skew warning.
                             ts.resize(196);
                             write_pts_file(s.part(1).right_pts, ts);
                         }},
         .failures = {F::EYE_FRAME_MISMATCH},
         .warnings = {W::EYE_END_SKEW},
         .detail = "左右目帧数差 4 (左 200 / 右 196)；右目在第 196 行（时间戳 1700000006500035）后无更多帧，推测录制被截断",
         .warning_detail = "左右目末帧相差 133.2ms（结束未对齐，超过 34ms；左目第 200 行时间戳 1700000006633267，"
                           "右目第 196 行时间戳 1700000006500035）"},
        {.name = "motion sensor 1000 µs off",
         .session = {.mutate =
                         [](const SessionPaths& s) {
                             // The motion samples copy the left frame timestamps, so every left
                             // frame has a sample at exactly its time. Moving one sample by 1000
                             // µs stays within the 1 ms limit, so no warning is expected.
                             auto samples = s.part(1).left_ts;
                             samples[50] += 1000;
                             write_imu_file(s.part(1).imu, samples);
                         }}},
        {.name = "motion sensor 1001 µs off",
         .session = {.mutate =
                         [](const SessionPaths& s) {
                             auto samples = s.part(1).left_ts;
                             // One microsecond more crosses the limit; the detail rounds 1.001 ms
                             // to "1.00ms".
                             samples[50] += 1001;
                             write_imu_file(s.part(1).imu, samples);
                         }},
         .warnings = {W::IMU_MISALIGNED},
         .warning_detail = "左目与 IMU 最近邻时间差最大 1.00ms，超过 1ms 的帧共 1 个"},
    };
}

TEST(SessionCheck, OneMutationAtATime) {
    for (const Mutation& m : mutations()) {
        SCOPED_TRACE(m.name);
        TempFolder dir;
        const SessionPaths s = SessionFixture::write(dir.path() / kSessionName, m.session);
        const SessionCheck check = check_session(s.folder, m.options);
        // Fills the session path into expected texts; nullopt passes through unchanged.
        const auto fill = [&](const std::optional<std::string>& t) -> std::optional<std::string> {
            if (!t) return t;
            return replace_all(*t, "{dir}", s.folder.string());
        };

        EXPECT_EQ(check.error, std::nullopt);
        ASSERT_EQ(check.parts.size(), 1u);
        const PartCheck& part = check.parts[0];
        EXPECT_EQ(part.failures, m.failures);
        // With a single part, both passed and has_uploadable follow from that part having no
        // failures.
        EXPECT_EQ(part.passed, m.failures.empty());
        EXPECT_EQ(check.has_uploadable, m.failures.empty());
        EXPECT_EQ(part.warnings, m.warnings);
        EXPECT_EQ(part.detail, fill(m.detail));
        EXPECT_EQ(part.warning_detail, fill(m.warning_detail));
        EXPECT_EQ(check.missing_files, m.session_missing);
        EXPECT_EQ(check.unsafe_files, m.unsafe);
        ASSERT_EQ(check.invalid_files.size(), m.invalid.size());
        for (std::size_t i = 0; i < m.invalid.size(); ++i) {
            EXPECT_EQ(check.invalid_files[i].file, m.invalid[i].file);
            // "…" stands for a parser error whose wording is not fixed, so only its " at byte "
            // position marker is checked.
            if (m.invalid[i].reason == "…") {
                EXPECT_THAT(check.invalid_files[i].reason, ::testing::HasSubstr(" at byte ")) << "a parser error";
            } else {
                EXPECT_EQ(check.invalid_files[i].reason, *fill(m.invalid[i].reason));
            }
        }
    }
}

TEST(SessionCheck, MisalignedFrameIsListed) {
    TempFolder dir;
    const SessionPaths s = SessionFixture::write(dir.path() / kSessionName, {.mutate = [](const SessionPaths& s) {
        auto samples = s.part(1).left_ts;
        // The same 1001 µs shift as the mutation case, here checked through the listed
        // misalignment.
        samples[50] += 1001;
        tavik::testing::write_imu_file(s.part(1).imu, samples);
    }});
    const PartCheck part = check_session(s.folder).parts.at(0);
    const auto ts = s.part(1).left_ts[50];
    // Index 50 is reported as row 51, so rows are counted from 1. The record holds the frame time,
    // the nearest sample time and their distance in ms.
    EXPECT_THAT(part.imu_misalignments, ElementsAre(ImuMisalignment{"left", 51, ts, ts + 1001, 1.001}));
    EXPECT_EQ(part.imu_misalign_left_count, 1);
    EXPECT_EQ(part.imu_misalign_right_count, 0);
    // The right eye gets no misalignment, but its largest nearest-sample distance is still
    // recorded.
    EXPECT_EQ(part.imu_align_right_max_ms, 0.901);
}

TEST(SessionCheck, MetaFileProblemsStopBeforeTheParts) {
    struct Case {
        std::string name;
        std::function<void(const SessionPaths&)> mutate;
        // A meta problem must set check.error and leave parts, missing and invalid lists empty.
        std::string error;  // "{meta}": the meta file's path; a text ending in "…" is a prefix
        CheckOptions options{};
    };
    CheckOptions small_meta_cap;
    // The file below is 2 + 1023 = 1025 bytes, one over this 1024-byte cap. The message prints the
    // cap in whole MiB, which here comes out as 0.
    small_meta_cap.meta_cap = 1024;
    const std::vector<Case> cases = {
        {"no meta file", [](const SessionPaths& s) { fs::remove(s.meta); }, "未找到 meta_*.json"},
        {"meta file is a folder",
         [](const SessionPaths& s) {
             fs::remove(s.meta);
             // A directory where the meta file should be gives the operating system's read error
             // in the message.
             fs::create_directory(s.meta);
         },
         "读取 {meta} 失败: Is a directory (os error 21)"},
        {"meta file over the cap", [](const SessionPaths& s) { write_bytes(s.meta, "{}" + std::string(1023, ' ')); },
         "{meta} 超过 0 MiB 上限，不像设备写出的文件", small_meta_cap},
        {"meta file not UTF-8", [](const SessionPaths& s) { write_bytes(s.meta, "{\"a\": \"\xFF\"}"); },
         "读取 {meta} 失败: 不是 UTF-8 文本"},
        {"meta file not a meta", [](const SessionPaths& s) { write_bytes(s.meta, "{\"streams\": []}"); },
         "解析 {meta} 失败: …"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const SessionPaths s = SessionFixture::write(dir.path() / kSessionName, {.mutate = c.mutate});
        // A stray file is added so each case can show that the unsafe-file screen still runs after
        // the meta fails.
        write_bytes(s.folder / "notes.csv", "x\n");
        const SessionCheck check = check_session(s.folder, c.options);
        ASSERT_TRUE(check.error.has_value());
        const std::string expected = replace_all(c.error, "{meta}", s.meta.string());
        if (expected.ends_with("…")) {
            // "…" is three bytes in UTF-8, so dropping the last three bytes leaves the prefix.
            EXPECT_THAT(*check.error, ::testing::StartsWith(expected.substr(0, expected.size() - 3)));
            // The JSON parser's error carries a line and column, which proves the text really came
            // from parsing.
            EXPECT_THAT(*check.error, ::testing::HasSubstr(" at line 1 column "));
        } else {
            EXPECT_EQ(*check.error, expected);
        }
        EXPECT_THAT(check.parts, IsEmpty());
        EXPECT_THAT(check.missing_files, IsEmpty());
        EXPECT_THAT(check.invalid_files, IsEmpty());
        EXPECT_FALSE(check.has_uploadable);
        // The safety screen still runs, on naming alone: device-named files pass, others do not.
        EXPECT_THAT(check.unsafe_files, ::testing::Contains(UnsafeFile{"notes.csv", std::string(kReasonUnrecognised)}));
    }
}

TEST(SessionCheck, SessionFilesAsDeclared) {
    TempFolder dir;
    // One file under both roles is listed, checked and validated once.
    SessionPaths s = SessionFixture::write(dir.path() / "a", {.edit_meta = [](ordered_json& m) {
        // Both roles now name one file, which must be reported only once in each list.
        m["files"]["calibration_imu"] = m["files"]["calibration_camera"];
    }});
    // A YAML list instead of a mapping makes the file invalid, not missing.
    write_bytes(s.calibration_camera, "- a\n");
    SessionCheck check = check_session(s.folder);
    EXPECT_EQ(check.invalid_files, (std::vector<InvalidFile>{{"SN0001_calibration_camera.yaml", "顶层不是键值映射"}}));
    // Once the shared file is gone it appears once as missing and no longer as invalid.
    fs::remove(s.calibration_camera);
    check = check_session(s.folder);
    EXPECT_THAT(check.missing_files, ElementsAre("SN0001_calibration_camera.yaml"));
    EXPECT_THAT(check.invalid_files, IsEmpty());

    // Backslashes are reported as slashes; roles other than the two name no session file.
    s = SessionFixture::write(dir.path() / "b", {.edit_meta = [](ordered_json& m) {
        m["files"]["calibration_camera"] = "calib\\cam_calibration_camera.yaml";
        // This role names no session file, so it must not show up in missing_files.
        m["files"]["notes"] = "notes.yaml";
    }});
    check = check_session(s.folder);
    EXPECT_THAT(check.missing_files, ElementsAre("calib/cam_calibration_camera.yaml"));
    // The part fails with MISSING_FILES but gets no detail, because the missing file belongs to
    // the session and is listed there.
    EXPECT_EQ(check.parts.at(0).failures, std::vector<F>{F::MISSING_FILES});
    EXPECT_EQ(check.parts.at(0).detail, std::nullopt);
}

// A meta value that points outside the session counts as missing even where a good file lies.
TEST(SessionCheck, DeclaredPathsEscapingTheSessionAreMissing) {
    TempFolder dir;
    // A good session next door, so each escaping path leads to a real, valid file.
    const SessionPaths outside = SessionFixture::write(dir.path() / "other");
    const std::string absolute = outside.calibration_camera.string();
    const std::vector<std::string> escaping = {
        absolute,
        "../other/SN0001_calibration_camera.yaml",
        "part0001/../SN0001_calibration_camera.yaml",
        "./..//other/SN0001_calibration_camera.yaml",
    };
    for (const std::string& path : escaping) {
        SCOPED_TRACE(path);
        const SessionPaths s = SessionFixture::write(dir.path() / kSessionName, {.edit_meta = [&](ordered_json& m) {
            m["files"]["calibration_camera"] = path;
        }});
        const SessionCheck check = check_session(s.folder);
        // The path is reported exactly as written in the meta.
        EXPECT_THAT(check.missing_files, ElementsAre(path));
        EXPECT_THAT(check.invalid_files, IsEmpty());
        EXPECT_EQ(check.parts.at(0).failures, std::vector<F>{F::MISSING_FILES});
        // Removed so the next case can write a fresh session at the same path.
        fs::remove_all(s.folder);
    }
}

TEST(PartList, FillsGapsFromFoldersAndSegments) {
    const auto meta_with = [](std::vector<std::uint32_t> indexes, bool enabled = true) {
        Meta m;
        Stream st;
        st.enabled = enabled;
        for (auto i : indexes) st.segments.push_back({.index = i});
        // A segment without an index must not add a part.
        st.segments.push_back({});  // no index: belongs to no part
        m.streams["color_left"] = st;
        return m;
    };
    struct Case {
        std::vector<std::string> folders;
        Meta meta;
        std::vector<std::string> parts;
    };
    // The highest number N found among folders and indexed segments gives part0001 to partN, with
    // four-digit padding. Folders named any other way are kept as parts of their own, and index 0
    // adds nothing. Example: "part12" alone gives part0001 to part0012 plus part12. A disabled
    // stream's segments still count.
    const std::vector<Case> cases = {
        {{}, {}, {}},
        {{"part0003", "part0001"}, {}, {"part0001", "part0002", "part0003"}},
        {{"part1"}, meta_with({1}), {"part0001", "part1"}},
        {{"part0"}, meta_with({0}), {"part0"}},
        {{}, meta_with({0}), {}},
        {{}, meta_with({3}, false), {"part0001", "part0002", "part0003"}},
        {{"part12"}, {}, {"part0001", "part0002", "part0003", "part0004", "part0005", "part0006", "part0007",
                          "part0008", "part0009", "part0010", "part0011", "part0012", "part12"}},
    };
    for (const Case& c : cases) EXPECT_EQ(make_part_list(c.folders, c.meta), c.parts);
}

TEST(PartList, AtMostTenThousandParts) {
    const auto segments = [](std::vector<std::uint32_t> indexes) {
        Meta meta;
        for (std::uint32_t i : indexes) meta.streams["imu"].segments.push_back({.index = i});
        return meta;
    };
    // The fill gives part0001 to part9999 plus "part10000", exactly 10000 entries; the segment
    // with index 3 adds nothing new.
    const auto at_limit = make_part_list({"part10000"}, segments({10000, 3}));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), 10000u);
    EXPECT_EQ(std::ranges::count(*at_limit, "part10000"), 1);

    EXPECT_EQ(make_part_list({}, segments({10001})), std::nullopt);
    // A number this large is refused as over the limit; the list is never filled up to it.
    EXPECT_EQ(make_part_list({"part4294967295"}, {}), std::nullopt);
    EXPECT_EQ(make_part_list({}, segments({4294967295u, 1})), std::nullopt);
    // Folders of the same number under other names count as parts of their own.
    EXPECT_EQ(make_part_list({"part1", "part01", "part001"}, segments({9999})), std::nullopt);
    EXPECT_EQ(make_part_list({"part1", "part01"}, segments({9998}))->size(), 10000u);
}

TEST(SessionCheck, PartsWithoutStreams) {
    TempFolder dir;
    const fs::path folder = dir.path() / kSessionName;
    // A meta of "{}" parses but declares no streams.
    write_bytes(folder / "meta_20240101.json", "{}");
    SessionCheck check = check_session(folder);
    EXPECT_EQ(check.error, std::nullopt);
    EXPECT_THAT(check.parts, IsEmpty());
    EXPECT_FALSE(check.has_uploadable);

    // A gap between part folders is a part of its own, with a path although no folder is there.
    fs::create_directories(folder / "part0001");
    fs::create_directories(folder / "part0003");
    check = check_session(folder);
    ASSERT_THAT(part_names(check), ElementsAre("part0001", "part0002", "part0003"));
    // The gap part's path is built from the session folder even though no such folder exists.
    EXPECT_EQ(check.parts[1].path, (folder / "part0002").string());
    for (const PartCheck& part : check.parts) {
        EXPECT_EQ(part.failures, std::vector<F>{F::MISSING_FILES}) << part.part;
        EXPECT_EQ(part.detail, "meta 未声明该分片的任何文件") << part.part;
    }
    EXPECT_FALSE(check.has_uploadable);
}

// "." and empty components name the folder they stand in: such paths are inside the session.
TEST(SessionCheck, DeclaredPathsWithDotAndEmptyComponentsAreInside) {
    TempFolder dir;
    const SessionPaths s = SessionFixture::write(dir.path() / kSessionName, {.edit_meta = [](ordered_json& m) {
        m["files"]["calibration_camera"] = "./SN0001_calibration_camera.yaml";
        m["files"]["calibration_imu"] = ".//SN0001_calibration_imu.yaml";
        auto& seg = m["streams"]["color_left"]["segments"][0];
        // substr(9) drops "part0001/" (nine characters), and the same prefix is put back with a
        // doubled slash.
        seg["file"] = "part0001//" + seg["file"].get<std::string>().substr(9);
    }});
    const SessionCheck check = check_session(s.folder);
    EXPECT_THAT(check.missing_files, IsEmpty());
    EXPECT_THAT(check.invalid_files, IsEmpty());
    ASSERT_EQ(check.parts.size(), 1u);
    EXPECT_THAT(check.parts[0].failures, IsEmpty()) << check.parts[0].detail.value_or("");
}

TEST(SessionCheck, TooManyPartsFailTheSession) {
    TempFolder dir;
    const SessionPaths s = SessionFixture::write(dir.path() / kSessionName);
    // part10000 fills the list to exactly the 10000-part limit, which is still accepted.
    fs::create_directory(s.folder / "part10000");
    EXPECT_EQ(check_session(s.folder).parts.size(), 10000u);

    fs::create_directory(s.folder / "part4294967295");
    const SessionCheck check = check_session(s.folder);
    // Past the limit the whole session fails with an error, and no part is checked.
    EXPECT_EQ(check.error, s.folder.string() + " 的分片超过 10000 个上限，不像设备写出的会话");
    EXPECT_THAT(check.parts, IsEmpty());
    EXPECT_THAT(check.missing_files, IsEmpty());
    EXPECT_FALSE(check.has_uploadable);
}

TEST(SessionCheck, PartFolders) {
    TempFolder dir;
    const SessionPaths s = SessionFixture::write(dir.path() / kSessionName);
    // Only real directories named "part" plus digits count. Capitals, underscores, trailing
    // letters and other names are left out.
    for (const char* name : {"part1", "part0", "Part0002", "part_3", "part4a", "notes"})
        fs::create_directory(s.folder / name);
    write_bytes(s.folder / "part0005", "");                       // a file
    // A link to a part folder is not listed, even though its target is one.
    fs::create_directory_symlink(s.folder / "part1", s.folder / "part0006");  // a link

    std::vector<std::string> folders = list_part_folders(s.folder);
    std::ranges::sort(folders);
    EXPECT_THAT(folders, ElementsAre("part0", "part0001", "part1"));
    // part0 has no segment; part1 shares part0001's declared files but has no timestamp files of
    // its own, since those are looked up in the part's folder.
    const SessionCheck check = check_session(s.folder);
    ASSERT_THAT(part_names(check), ElementsAre("part0", "part0001", "part1"));
    EXPECT_EQ(check.parts[0].detail, "meta 未声明该分片的任何文件");
    // Index 1 maps to both part0001 and part1, so part1 shares the declared files.
    EXPECT_EQ(check.parts[1].failures, std::vector<F>{F::UNSAFE_FILE});  // the link and the stray file
    EXPECT_THAT(check.parts[2].missing_files, IsEmpty());
    // Its timestamp file is looked up under part1, where none exists, so the detail is the read
    // error.
    EXPECT_EQ(check.parts[2].detail, "读取 " + (s.folder / "part1/camera_left_part0001_pts.csv").string() +
                                         " 失败: No such file or directory (os error 2)");
}

// Device files are read without following a link, so a linked file is unreadable rather than read
// from wherever it points. The verdict is the one a followed link would give: the link itself is
// an unsafe file, so every part fails and nothing is uploadable.
TEST(SessionCheck, LinkedDeviceFileFailsTheSessionWithoutBeingRead) {
    struct Case {
        std::string name;
        std::function<fs::path(const SessionPaths&)> file;
        std::vector<F> failures;  // of part0001; empty when the check stops before the parts
    };
    const std::vector<Case> cases = {
        {"meta file", [](const SessionPaths& s) { return s.meta; }, {}},
        {"calibration file", [](const SessionPaths& s) { return s.calibration_camera; },
         {F::CALIBRATION_INVALID, F::UNSAFE_FILE}},
        {"timestamp file", [](const SessionPaths& s) { return s.part(1).left_pts; },
         {F::MISSING_FILES, F::UNSAFE_FILE}},
        {"motion-sensor file", [](const SessionPaths& s) { return s.part(1).imu; }, {F::UNSAFE_FILE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const SessionPaths s = SessionFixture::write(dir.path() / kSessionName);
        const fs::path file = c.file(s);
        // The real file moves outside the session and an absolute link takes its place, so
        // following the link would find valid content.
        const fs::path target = dir.path() / "elsewhere" / file.filename();
        fs::create_directories(target.parent_path());
        fs::rename(file, target);
        fs::create_symlink(target, file);
        // The file is opened without following links, so the open fails with the operating
        // system's too-many-links error.
        const std::string refused = "读取 " + file.string() + " 失败: Too many levels of symbolic links (os error 40)";

        const SessionCheck check = check_session(s.folder);
        EXPECT_FALSE(check.has_uploadable);
        EXPECT_EQ(check.unsafe_files, (std::vector<UnsafeFile>{{s.rel(file), "符号链接"}}));
        // A linked meta file stops the check at the session level, like any meta read error.
        if (c.failures.empty()) {
            EXPECT_EQ(check.error, refused);
            EXPECT_THAT(check.parts, IsEmpty());
            continue;
        }
        ASSERT_EQ(check.parts.size(), 1u);
        EXPECT_FALSE(check.parts[0].passed);
        EXPECT_EQ(check.parts[0].failures, c.failures);
        if (file == s.calibration_camera) {
            EXPECT_EQ(check.invalid_files, (std::vector<InvalidFile>{{s.rel(file), refused}}));
        } else if (file == s.part(1).left_pts) {
            EXPECT_EQ(check.parts[0].detail, refused);
        } else {
            // An unreadable motion file leaves the left eye with no alignment figure at all.
            EXPECT_EQ(check.parts[0].imu_align_left_max_ms, std::nullopt);
        }
    }
}

// Runs `f` on a thread of its own; if it is still blocked after the deadline (opening a FIFO
// waits for a writer), opens the FIFO's writing end so the reader is released, and fails.
template <class F>
auto within_deadline(const fs::path& fifo, F f) {
    // The task runs on a detached thread so the test can continue and report even while the call
    // is blocked.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    // Twenty seconds before the call is counted as blocked.
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on " << fifo;
        // Opening the write end lets a reader blocked in open() return; closing it at once gives
        // that reader end-of-file.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    // Waits for the released call to finish, so its result is still returned after the failure.
    return result.get();
}

TEST(SessionCheck, FifoInPlaceOfADeviceFileIsUnreadable) {
    struct Case {
        std::string name;
        std::function<fs::path(const SessionPaths&)> file;
    };
    const std::vector<Case> cases = {
        {"timestamp file", [](const SessionPaths& s) { return s.part(1).left_pts; }},
        {"motion-sensor file", [](const SessionPaths& s) { return s.part(1).imu; }},
        {"calibration file", [](const SessionPaths& s) { return s.calibration_imu; }},
        {"meta file", [](const SessionPaths& s) { return s.meta; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const SessionPaths s = SessionFixture::write(dir.path() / kSessionName);
        const fs::path fifo = c.file(s);
        fs::remove(fifo);
        // Mode 0600 puts a FIFO where the device file stood. Opening it for reading could block
        // until a writer appears.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string rel = s.rel(fifo);

        const SessionCheck check = within_deadline(fifo, [&] { return check_session(s.folder); });
        EXPECT_FALSE(check.has_uploadable);
        if (fifo == s.meta) {
            // The check rejects the FIFO as not a regular file instead of reading from it.
            EXPECT_EQ(check.error, "读取 " + fifo.string() + " 失败: not a regular file");
        } else if (fifo == s.calibration_imu) {
            // A calibration file that cannot be read as a regular file is counted as missing.
            EXPECT_THAT(check.missing_files, ElementsAre(rel));
        } else {
            EXPECT_EQ(check.parts.at(0).detail, "缺失 1 个文件: " + rel);
        }
        // The safety screen cannot read it either.
        EXPECT_THAT(check.unsafe_files, ::testing::Contains(UnsafeFile{rel, "读取失败: not a regular file"}));
    }
}

}  // namespace
}  // namespace tavik::qc
