/*
 * Tests collect_unsafe_files, which walks a session folder and returns one finding per file,
 * sorted byte-wise by relative path. A file is reported if it fails the extension or content
 * screen, if it is a symlink (never followed), or if it neither follows the device naming rules
 * nor is named by the meta. The UnsafeFiles fixture lays out a session that passes, and each test
 * adds files to it. Junk names are skipped and a missing folder gives nothing. A folder that
 * cannot be opened, or that repeats through a mount, is reported. unknown_device_files applies the
 * naming rule alone.
 */
#include "qc/unsafe_files.hpp"

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "qc/temp_folder.hpp"
#include "support/bounded_run.hpp"

namespace tavik::qc {
namespace {

using namespace std::string_literals;
using tavik::testing::TempFolder;

// A minimal header that the MP4 screen accepts, as the clean-layout test shows.
const std::string kMp4 = "\x00\x00\x00\x20" "ftypisom"s;
const std::string kCsv = "timestamp\n1700000000000000\n";
const std::string kYaml = "%YAML:1.0\na: 1\n";
// The reason given to a file that is neither named like a device file nor declared.
const std::string kUnrecognised(kReasonUnrecognised);

// A meta declaring `paths` under made-up roles of "files".
Meta meta_declaring(const std::vector<std::string>& paths) {
    Meta meta;
    // Numbered role names keep every path as its own map entry.
    for (std::size_t i = 0; i < paths.size(); ++i) meta.files["role" + std::to_string(i)] = paths[i];
    return meta;
}

// A session folder whose files all pass: no finding with or without a meta.
class UnsafeFiles : public ::testing::Test {
protected:
    // One file of each kind a device writes: meta and calibration files at the top, and files
    // named "<stem>_part0001" inside their part folder.
    void SetUp() override {
        dir.write("meta_20240101.json", "{}");
        dir.write("S1_calibration_camera.yaml", kYaml);
        dir.write("S1_calibration_imu.yaml", kYaml);
        dir.write("part0001/camera_left_part0001.mp4", kMp4);
        dir.write("part0001/camera_left_part0001_pts.csv", kCsv);
        dir.write("part0001/imu_part0001.csv", kCsv);
    }

    // Without a meta, only the naming rules decide whether a file is known.
    std::vector<UnsafeFile> collect() const { return collect_unsafe_files(dir.path(), nullptr); }
    std::vector<UnsafeFile> collect(const Meta& meta) const { return collect_unsafe_files(dir.path(), &meta); }
    std::vector<UnsafeFile> collect(const std::vector<std::string>& declared) const {
        return collect(meta_declaring(declared));
    }

    void link(const std::string& target, const std::string& rel) const {
        // The target is stored as given, so a relative target resolves from the link's own folder.
        std::filesystem::create_symlink(target, dir.path() / rel);
    }

    TempFolder dir;
};

TEST_F(UnsafeFiles, DeviceLayoutIsClean) {
    EXPECT_EQ(collect(), std::vector<UnsafeFile>{});
    EXPECT_EQ(collect({"part0001/camera_left_part0001.mp4"}), std::vector<UnsafeFile>{});
}

TEST_F(UnsafeFiles, NamingRules) {
    struct Case {
        std::string rel;
        bool recognised;
    };
    // The part folder must be "part" plus a number that fits 32 bits. A file in it must end its
    // stem with "_" and that exact folder text, optionally followed by "_pts", and sit directly in
    // the folder. At the top, only meta_*.json and *_calibration_camera or *_calibration_imu yaml
    // names pass. All matching is case-sensitive.
    const std::vector<Case> cases = {
        {"part1/x_part1.csv", true},
        {"part1/x_part1_pts.csv", true},
        {"part0/x_part0.csv", true},
        {"part4294967295/x_part4294967295.csv", true},
        {"part4294967296/x_part4294967296.csv", false},  // no part folder: the number overflows
        {"part1/x_part0001.csv", false},
        {"Part1/x_Part1.csv", false},
        {"part/x_part.csv", false},
        {"part1/part1.csv", false},                      // the stem must have "_" before the folder name
        {"part1/x_part1_pts_pts.csv", false},
        {"part1/x-part1.csv", false},
        {"part0001/camera_left.part0001.mp4", false},
        {"part0001/cam_part0001.tar.csv", false},        // the stem ends before the last dot
        {"part0001/sub/x_part0001.csv", false},
        {"other/x_part0001.csv", false},
        {"notes.csv", false},
        {"META_x.json", false},
        {"meta_.json", true},
        {"X_calibration_camera.yaml", true},
        {"_calibration_imu.yaml", true},
        {"calibration_imu.yaml", false},
    };
    // The content passes the screen, so only the name decides each result.
    for (const Case& c : cases) dir.write(c.rel, c.rel.ends_with(".mp4") ? kMp4 : kCsv);

    std::vector<UnsafeFile> expected;
    for (const Case& c : cases)
        if (!c.recognised) expected.push_back({c.rel, kUnrecognised});
    std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.file < b.file; });
    EXPECT_EQ(collect(), expected);

    // Declared files are fine whatever their names; membership is exact.
    std::vector<std::string> declared;
    for (const Case& c : cases) declared.push_back(c.rel);
    // Only the last entry is altered in case, so calibration_imu.yaml alone stays unrecognised.
    declared.back() = "Calibration_imu.yaml";
    EXPECT_EQ(collect(declared), (std::vector<UnsafeFile>{{"calibration_imu.yaml", kUnrecognised}}));
}

TEST_F(UnsafeFiles, EverythingTheMetaNamesIsDeclared) {
    for (const char* rel : {"part0001/camera_left.mp4", "part0001/left_ts.csv", "part0002/right.mp4", "part0002/right_ts.csv",
                            "calib.yaml", "meta_notes.csv"})
        dir.write(rel, std::string_view(rel).ends_with(".mp4") ? kMp4 : kCsv);
    Meta meta;
    meta.files["calibration_camera"] = "calib.yaml";
    meta.files["unused"] = "";
    Stream left;
    // Backslash separators in a segment path match the file's slash path, and the empty files
    // entry matches nothing.
    left.segments.push_back({1, "part0001\\camera_left.mp4", "part0001/left_ts.csv", std::nullopt});
    Stream right;
    right.enabled = false;  // a disabled stream's files still count as declared
    right.segments.push_back({std::nullopt, "part0002/right.mp4", std::nullopt, std::nullopt});
    right.segments.push_back({2, std::nullopt, "part0002\\right_ts.csv", std::nullopt});
    meta.streams["color_left"] = left;
    meta.streams["color_right"] = right;
    // meta_notes.csv is neither declared nor a meta_*.json name.
    EXPECT_EQ(collect(meta), (std::vector<UnsafeFile>{{"meta_notes.csv", kUnrecognised}}));
    // Without the meta, all six added files are unrecognised.
    EXPECT_EQ(collect().size(), 6u);
}

TEST_F(UnsafeFiles, ScreenReasonWinsAndEachFileIsListedOnce) {
    dir.write("notes.txt", "hello");                            // screen: extension
    dir.write("meta_x.json.bak", "{}");                          // screen: extension
    dir.write("part0001/camera_right_part0001.mp4", "short");    // declared, fails the screen
    dir.write("part0001/page_part0001.csv", "<html></html>");   // named like a device file, fails the screen
    // Declaring a file does not spare it from the screen. A screen failure replaces the naming
    // reason, so each file appears once with one reason.
    const auto found = collect({"notes.txt", "part0001/camera_right_part0001.mp4"});
    EXPECT_EQ(found, (std::vector<UnsafeFile>{
                         {"meta_x.json.bak", "扩展名 .bak 不在允许范围内（仅允许 mp4/wav/csv/json/yaml/yml）"},
                         {"notes.txt", "扩展名 .txt 不在允许范围内（仅允许 mp4/wav/csv/json/yaml/yml）"},
                         {"part0001/camera_right_part0001.mp4", "不是有效的 MP4 文件（缺少 ftyp 头）"},
                         {"part0001/page_part0001.csv", "文本中含有 <html，疑似网页或脚本"},
                     }));
}

TEST_F(UnsafeFiles, JunkNamesAreSkippedButLinksAreNot) {
    dir.write("desktop.ini", "[x]");
    dir.write(".DS_Store", "\x00\x01"s);
    dir.write("part0001/Thumbs.db", "\x00"s);
    dir.write("part0001/._camera_left_part0001.mp4", "junk");
    dir.write("thumbs.db", "x");  // another letter case is no junk name
    link("meta_20240101.json", "._meta_link.json");
    // The ._ link is a symlink and is still reported despite its junk-like name. The lowercase
    // thumbs.db fails on its extension.
    EXPECT_EQ(collect(), (std::vector<UnsafeFile>{
                             {"._meta_link.json", std::string(kReasonSymlink)},
                             {"thumbs.db", "扩展名 .db 不在允许范围内（仅允许 mp4/wav/csv/json/yaml/yml）"},
                         }));
}

TEST_F(UnsafeFiles, LinksAreListedOnceAndNeverFollowed) {
    TempFolder outside;
    outside.write("evil.txt", "x");
    outside.write("nested/evil.exe", "MZ");
    link(outside.path().string(), "part0001/linked_part0001");
    link((outside.path() / "evil.txt").string(), "part0001/x_part0001.csv");
    link("/nonexistent/target", "dangling_calibration_imu.yaml");
    std::filesystem::create_directories(dir.path() / "part0002/empty");
    // A link to a folder, to a file or to nowhere gets the symlink reason, even when declared.
    // Nothing outside the session and no empty folder appears.
    EXPECT_EQ(collect({"part0001/x_part0001.csv"}), (std::vector<UnsafeFile>{
                                                        {"dangling_calibration_imu.yaml", std::string(kReasonSymlink)},
                                                        {"part0001/linked_part0001", std::string(kReasonSymlink)},
                                                        {"part0001/x_part0001.csv", std::string(kReasonSymlink)},
                                                    }));
}

TEST_F(UnsafeFiles, SortedByteWise) {
    // The content fails the screen, so all four are reported. The order puts uppercase S before
    // lowercase m.
    for (const char* rel : {"part0002/a.csv", "meta_x.json", "part0001/a.csv", "S1_calibration_imu.yaml"})
        dir.write(rel, "<script>");
    std::vector<std::string> order;
    for (const auto& f : collect()) order.push_back(f.file);
    EXPECT_EQ(order, (std::vector<std::string>{"S1_calibration_imu.yaml", "meta_x.json", "part0001/a.csv", "part0002/a.csv"}));
}

TEST_F(UnsafeFiles, SpecialFilesAreUnreadableNotWaitedOn) {
    // A FIFO with a device file name gets a read-failure reason, and the walk does not block on
    // it.
    ASSERT_EQ(::mkfifo((dir.path() / "part0001/imu2_part0001.csv").c_str(), 0600), 0);
    const auto found = collect();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, "part0001/imu2_part0001.csv");
    EXPECT_TRUE(found[0].reason.starts_with("读取失败: ")) << found[0].reason;
}

TEST_F(UnsafeFiles, UnknownDeviceFilesAlone) {
    dir.write("notes.txt", "x");
    link("meta_20240101.json", "link.json");
    // The symlink is not reported here: only unknown names are.
    EXPECT_EQ(unknown_device_files(dir.path(), nullptr), (std::vector<UnsafeFile>{{"notes.txt", kUnrecognised}}));
    const Meta meta = meta_declaring({"notes.txt"});
    EXPECT_EQ(unknown_device_files(dir.path(), &meta), std::vector<UnsafeFile>{});
}

TEST(UnsafeFilesFolder, MissingFolderGivesNothing) {
    TempFolder dir;
    EXPECT_EQ(collect_unsafe_files(dir.path() / "absent", nullptr), std::vector<UnsafeFile>{});
}

// A folder that cannot be opened for want of descriptors hides what lies below it: the check
// fails closed instead of passing the session.
TEST(UnsafeFilesFolder, FolderThatCannotBeOpenedFailsClosed) {
    TempFolder dir;
    dir.write("notes.txt", "x");
    const auto run = tavik::testing::run_bounded(
        [&] {
            const rlimit low{32, 32};
            if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return std::string("setrlimit failed");
            // Opening /dev/null until it fails uses up every descriptor under the limit of 32, so
            // the walk cannot open even the session folder, reported as ".".
            while (::open("/dev/null", O_RDONLY) >= 0) {
            }
            std::string out;
            for (const UnsafeFile& f : collect_unsafe_files(dir.path(), nullptr)) out += f.file + ": " + f.reason;
            return out;
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.answer, ".: 文件夹读取失败: Too many open files (os error 24)");
}

// A bind mount of the session inside itself is an ordinary folder to the walk: the walk ends and
// the repeated folder fails the check, as nothing below it was checked under that path.
TEST(UnsafeFilesFolder, MountCycleEndsAndFailsClosed) {
    TempFolder dir;
    const std::filesystem::path session = dir.path() / "s";
    tavik::testing::write_file(session / "meta_20240101.json", "{}");
    std::filesystem::create_directories(session / "part0001" / "loop");
    // The bind mount needs privilege, and the test is skipped where it is refused.
    if (::mount(session.c_str(), (session / "part0001" / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts are not allowed here (" << std::strerror(errno) << ")";
    const auto found = collect_unsafe_files(session, nullptr);
    ::umount2((session / "part0001" / "loop").c_str(), MNT_DETACH);
    EXPECT_EQ(found, (std::vector<UnsafeFile>{{"part0001/loop", "文件夹在本会话中重复出现（挂载循环）"}}));
}

}  // namespace
}  // namespace tavik::qc
