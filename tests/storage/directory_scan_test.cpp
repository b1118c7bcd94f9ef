/*
 * Tests for the folder walk, for reading scan options from JSON and for the scan command that
 * wraps the walk. Each walk test builds a small tree under a temp "card" folder with fixed
 * contents and modification times, calls `walk_directory`, and checks the listed relative paths,
 * the `skipped` count and `total_size`. Paths are sorted before comparison where the test is not
 * about order. The command tests run `scan_directory` through a `Context` whose executor runs each
 * job inline, then read the captured log. The last test talks line by line in JSON to a separately
 * started harness process, so that it can run without root.
 */
#include "storage/directory_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/command.hpp"
#include "shell/headless/headless_shell.hpp"
#include "storage/commands.hpp"
#include "support/deep_tree.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace tavik::storage {
namespace {

namespace fs = std::filesystem;
using tavik::testing::TempFolder;

// Sets both the access and modification times to whole seconds; negative values are accepted,
// which is how the pre-1970 case is built. `AT_SYMLINK_NOFOLLOW` changes a link itself rather than
// its target. A failed `ASSERT_EQ` here ends only this helper, not the calling test.
void set_mtime(const fs::path& p, std::int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Keeps the scan's own order, so tests that compare the result unsorted are checking the walk's
// ordering.
std::vector<std::string> rel_paths(const DirectoryScan& scan) {
    std::vector<std::string> out;
    for (const auto& f : scan.files) out.push_back(f.relative_path);
    return out;
}

// Takes the vector by value, so callers can pass a temporary and get back a sorted copy.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
}

// Names in a folder in the order the file system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    while (const dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Drops "." and "..", so the result holds only the names a walk would list.
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
}

// Each test gets a fresh temp folder, so trees and counts never carry over between tests.
class DirectoryScanTest : public ::testing::Test {
protected:
    fs::path root() const { return tmp.path() / "card"; }
    // Content defaults to one byte, so every default file adds 1 to `total_size`. The default time
    // is the same for all files, so order among such files is not fixed by time.
    fs::path put(const std::string& rel, std::string_view content = "x", std::int64_t mtime = 1'700'000'000) {
        const fs::path p = tmp.write("card/" + rel, content);
        set_mtime(p, mtime);
        return p;
    }
    DirectoryScan scan(const ScanOptions& options = {}) { return walk_directory(root().string(), options); }

    TempFolder tmp{"tavik-scan"};
};

// ---- what is listed, what is passed over and how it counts ----------------------------------

TEST_F(DirectoryScanTest, DefaultsSkipHiddenEntriesSilentlyAndGeneratedReportsCounted) {
    put("part1/left.mp4", "12345");
    put("notes.txt");
    put(".hidden.txt");                                  // dot file: passed over, not counted
    put(".trash/inside.mp4");                            // dot folder: not entered
    put("System Volume Information/IndexerVolumeGuid");  // system folders: not entered
    put("$RECYCLE.BIN/deleted.jpg");
    put("quality-report-2024.html");                     // generated, in the scanned folder: counted
    put("session_timestamp_analysis_left.csv");          // generated: counted
    put("session_timestamp_analysis_left.txt");          // other extension: listed
    put("all_raw_data/Quality-Report-1.json");           // generated, in all_raw_data: counted
    put("x/ALL_RAW_DATA/quality-report-2.csv");          // any all_raw_data folder, any case
    put("other/quality-report-2024.html");               // one level down elsewhere: listed
    fs::create_symlink(root() / "notes.txt", root() / "link.txt");        // links: passed over
    fs::create_directory_symlink(root() / "part1", root() / "linkdir");  // not followed
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);             // special file: passed over

    const DirectoryScan s = scan();
    EXPECT_EQ(sorted(rel_paths(s)), (std::vector<std::string>{"notes.txt", "other/quality-report-2024.html",
                                                               "part1/left.mp4", "session_timestamp_analysis_left.txt"}));
    // The four counted files are the top-level quality report, the CSV session analysis and the
    // two reports inside all_raw_data folders of either case.
    EXPECT_EQ(s.skipped, 4u);
    // 5 bytes for part1/left.mp4 plus one byte each for the other three listed files.
    EXPECT_EQ(s.total_size, 5u + 1 + 1 + 1);
    EXPECT_EQ(s.root, root().string());
}

// With `include_hidden` set, dot entries and both system folders are listed, and nothing is
// counted as skipped.
TEST_F(DirectoryScanTest, IncludeHiddenListsDotEntriesAndSystemFolders) {
    put(".hidden.txt");
    put(".trash/inside.mp4");
    put("System Volume Information/IndexerVolumeGuid");
    put("$RECYCLE.BIN/deleted.jpg");
    const DirectoryScan s = scan({.include_hidden = true});
    EXPECT_EQ(sorted(rel_paths(s)), (std::vector<std::string>{"$RECYCLE.BIN/deleted.jpg", ".hidden.txt",
                                                               ".trash/inside.mp4", "System Volume Information/IndexerVolumeGuid"}));
    EXPECT_EQ(s.skipped, 0u);
}

// The walk is rooted at ".card" itself; the hidden rule applies only to entries below the scanned
// folder.
TEST_F(DirectoryScanTest, AHiddenScannedFolderIsStillWalked) {
    const fs::path hidden = tmp.write(".card/a.mp4", "x");
    const DirectoryScan s = walk_directory(hidden.parent_path().string(), {});
    EXPECT_EQ(rel_paths(s), std::vector<std::string>{"a.mp4"});
}

// The system-folder rule applies only to folders, so a regular file with that name is listed.
TEST_F(DirectoryScanTest, AFileNamedLikeASystemFolderIsListed) {
    put("System Volume Information");
    EXPECT_EQ(rel_paths(scan()), std::vector<std::string>{"System Volume Information"});
}

// ---- filters ---------------------------------------------------------------------------------

TEST_F(DirectoryScanTest, FiltersCountWhatTheyRefuse) {
    // Sizes 10 to 70 and times 100 to 700 rise together, so newest first is the reverse of this
    // order, and each size window picks exact files.
    put("a/left.mp4", std::string(10, 'x'), 100);
    put("a/LEFT.MP4", std::string(20, 'x'), 200);
    put("clip.insv", std::string(30, 'x'), 300);
    put("clip.lrv", std::string(40, 'x'), 400);
    put("photo.JPG", std::string(50, 'x'), 500);
    put("README", std::string(60, 'x'), 600);
    put("archive.tar.gz", std::string(70, 'x'), 700);

    // Each case lists the expected paths newest first, so the comparison also checks the order.
    struct Case {
        const char* name;
        ScanOptions options;
        std::vector<std::string> listed;  // newest first
    } cases[] = {
        {"no filter", {}, {"archive.tar.gz", "README", "photo.JPG", "clip.lrv", "clip.insv", "a/LEFT.MP4", "a/left.mp4"}},
        {"dotted upper-case extension", {.extensions = {".MP4"}}, {"a/LEFT.MP4", "a/left.mp4"}},
        {"several leading dots", {.extensions = {"..mp4", "jpg"}}, {"photo.JPG", "a/LEFT.MP4", "a/left.mp4"}},
        {"empty entry matches no extension", {.extensions = {""}}, {"README"}},
        {"dots only match no extension", {.extensions = {"..."}}, {"README"}},
        {"last extension only", {.extensions = {"tar"}}, {}},
        {"video kind", {.kinds = {FileKind::Video}}, {"clip.lrv", "clip.insv", "a/LEFT.MP4", "a/left.mp4"}},
        {"two kinds", {.kinds = {FileKind::Image, FileKind::Other}}, {"archive.tar.gz", "README", "photo.JPG"}},
        {"kind and extension", {.kinds = {FileKind::Video}, .extensions = {"insv"}}, {"clip.insv"}},
        {"min size inclusive", {.min_size = 60}, {"archive.tar.gz", "README"}},
        {"max size inclusive", {.max_size = 20}, {"a/LEFT.MP4", "a/left.mp4"}},
        {"size window", {.min_size = 20, .max_size = 30}, {"clip.insv", "a/LEFT.MP4"}},
        {"modified after inclusive", {.modified_after = 600}, {"archive.tar.gz", "README"}},
        {"everything refused", {.min_size = 1000}, {}},
    };
    for (const auto& c : cases) {
        const DirectoryScan s = scan(c.options);
        EXPECT_EQ(rel_paths(s), c.listed) << c.name;
        // Every file a filter refuses is counted once, so listed plus skipped is always the seven
        // files written.
        EXPECT_EQ(s.skipped, 7 - c.listed.size()) << c.name;
        std::uint64_t total = 0;
        for (const auto& f : s.files) total += f.size;
        EXPECT_EQ(s.total_size, total) << c.name;
    }
}

// The scanned folder is depth zero: max_depth 0 lists nothing, 1 lists only top.mp4, and 3 reaches
// a/b/two.mp4.
TEST_F(DirectoryScanTest, DepthLimitsCountTheScannedFolderAsZero) {
    put("top.mp4");
    put("a/one.mp4");
    put("a/b/two.mp4");
    EXPECT_TRUE(scan({.max_depth = 0}).files.empty());
    EXPECT_EQ(rel_paths(scan({.max_depth = 1})), std::vector<std::string>{"top.mp4"});
    EXPECT_EQ(sorted(rel_paths(scan({.max_depth = 2}))), (std::vector<std::string>{"a/one.mp4", "top.mp4"}));
    EXPECT_EQ(scan({.max_depth = 3}).files.size(), 3u);
    // Files cut off by the depth limit are not counted as skipped, unlike files refused by a
    // filter.
    EXPECT_EQ(scan({.max_depth = 1}).skipped, 0u);
}

// ---- records, order, times --------------------------------------------------------------------

TEST_F(DirectoryScanTest, RecordsCarryExtensionKindAndMimeType) {
    put("DCIM/IMG_0001.JPG", "abc", 1'600'000'000);
    put("Makefile", "", 1'500'000'000);
    const DirectoryScan s = scan();
    ASSERT_EQ(s.files.size(), 2u);
    // The record's JSON keys come in this order. The extension is lower-cased without its dot, the
    // path joins the root and the relative path, and the time is in seconds.
    EXPECT_EQ(s.files[0].to_json().dump(),
              nlohmann::ordered_json({{"path", (root() / "DCIM/IMG_0001.JPG").string()},
                                      {"name", "IMG_0001.JPG"},
                                      {"relativePath", "DCIM/IMG_0001.JPG"},
                                      {"size", 3},
                                      {"extension", "jpg"},
                                      {"mimeType", "image/jpeg"},
                                      {"kind", "image"},
                                      {"modifiedAt", 1'600'000'000}})
                  .dump());
    // Makefile is second because its time, 1.5e9, is older than the image's 1.6e9.
    EXPECT_EQ(s.files[1].extension, "");
    EXPECT_EQ(s.files[1].kind, FileKind::Other);
    EXPECT_EQ(s.files[1].mime_type, "application/octet-stream");
    const auto j = s.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The scan's JSON keys come in a fixed order, which the ordered key list checks.
    EXPECT_EQ(keys, (std::vector<std::string>{"root", "files", "totalSize", "skipped"}));
}

// The command answers with text written straight from the records: the tree's bytes.
TEST_F(DirectoryScanTest, AnswerTextIsTheTreeForm) {
    // These names carry a quote, a backslash, a control byte, a newline, invalid UTF-8 and CJK
    // text; each one must come out of the direct writer exactly as the JSON library would write
    // it.
    put("q\"uote/back\\slash.mp4", "abc", 1'600'000'000);
    put("ctl\x01\nline.csv", "", 0);
    put("bad\xff\xfename.JSON", "12", 1'500'000'000);
    put("取杯/视频.MP4", "x", 1'400'000'000);
    // Built by hand to reach values a walk cannot easily produce: a quote in the root, the largest
    // uint64 total and a record with an empty relative path and a negative time.
    DirectoryScan built{.root = "/r\"oot", .files = ScannedFiles("/r\"oot/"), .total_size = 18446744073709551615ull,
                        .skipped = 3};
    built.files.add("", "n", 0, -1);
    // Covers a real walk, an empty default scan and the hand-built one.
    for (const DirectoryScan& s : {scan(), DirectoryScan{}, built})
        EXPECT_EQ(s.to_json_text(), json::dump_compact(s.to_json()));
    // Confirms that none of the four odd names was dropped by the walk.
    EXPECT_EQ(scan().files.size(), 4u);
}

// Five files share time 5000 and must keep the order the directory lists them in; the order is
// read back from the file system instead of assumed. A 1969 time is reported as 0 and sorts last.
TEST_F(DirectoryScanTest, NewestFirstEqualTimesInWalkOrderTimesBefore1970AreZeroAndLast) {
    for (const char* n : {"e.mp4", "a.mp4", "d.mp4", "b.mp4", "c.mp4"}) put(std::string("same/") + n, "x", 5000);
    put("old.mp4", "x", -86400);  // 1969
    put("new.mp4", "x", 9000);
    const DirectoryScan s = scan();
    std::vector<std::string> want{"new.mp4"};
    for (const auto& n : listing_order(root() / "same")) want.push_back("same/" + n);
    want.push_back("old.mp4");
    EXPECT_EQ(rel_paths(s), want);
    EXPECT_EQ(s.files.back().modified_at, 0);
}

// A file given as the root is listed alone, with an empty relative path and its full path
// unchanged. If a filter refuses it, it counts as one skip.
TEST_F(DirectoryScanTest, AFileAsTheScannedPathIsListedAlone) {
    const fs::path f = put("clip.mp4", "1234");
    const DirectoryScan s = walk_directory(f.string(), {});
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].relative_path, "");
    EXPECT_EQ(s.files[0].path, f.string());
    EXPECT_EQ(s.files[0].name, "clip.mp4");
    EXPECT_EQ(walk_directory(f.string(), {.kinds = {FileKind::Image}}).skipped, 1u);
}

TEST_F(DirectoryScanTest, NamesThatAreNotUtf8AreRepairedAndBackslashesStayInNames) {
    // The 0xFF byte becomes EF BF BD, the UTF-8 form of U+FFFD, and the backslash stays as part of
    // the name rather than being read as a separator.
    put("bad\xff.mp4");
    put("a\\b.mp4");
    EXPECT_EQ(sorted(rel_paths(scan())), (std::vector<std::string>{"a\\b.mp4", "bad\xEF\xBF\xBD.mp4"}));
}

TEST_F(DirectoryScanTest, ATrailingSlashOnTheScannedPathIsNotDoubled) {
    put("a/b.mp4");
    // The root ends in "/"; joined paths and relative paths must still have a single slash.
    const DirectoryScan s = walk_directory(root().string() + "/", {});
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].path, root().string() + "/a/b.mp4");
    EXPECT_EQ(s.files[0].relative_path, "a/b.mp4");
}

TEST_F(DirectoryScanTest, DeepTreesAreWalkedPastTheHeldDescriptors) {
    std::string rel;
    // Eighty nested "d/" levels give a 160-character prefix, and the relative path must come back
    // whole.
    for (int i = 0; i < 80; ++i) rel += "d/";
    put(rel + "deep.mp4");
    const DirectoryScan s = scan();
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].relative_path, rel + "deep.mp4");
}

// 200 levels of long names, some 38 KiB of path: no full path reaches below the first twenty, so
// every folder is opened from its parent's descriptor. The deep folder with two branches is
// come back to after the first.
TEST_F(DirectoryScanTest, ATreeFarBelowPathMaxIsWalkedWhole) {
    using tavik::testing::ChainLevel;
    // Removes the whole chain with the support helper when the test leaves, including after a
    // failed assertion.
    struct Cleanup {
        fs::path root;
        ~Cleanup() { tavik::testing::remove_tree(root); }
    } cleanup{root()};
    std::vector<ChainLevel> levels;
    // Each name is a three-digit index plus 190 'n', so 193 characters, or 194 with the slash. 200
    // levels give about 38,800 bytes, and 4096 bytes are used up after about 21 levels.
    for (int i = 0; i < 200; ++i) levels.push_back({.folder = fmt::format("{:03}", i) + std::string(190, 'n')});
    levels[10].files = {"shallow.mp4"};
    levels[120].files = {"middle.jpg"};
    levels[199].files = {"bottom.mp4", "notes.txt"};
    tavik::testing::make_folder_chain(root(), levels);
    // The branch reuses levels 0 to 150 without their files, so "branch" sits inside level 150
    // next to level 151, and the walk must return to level 150 after finishing the long chain.
    std::vector<ChainLevel> branch(levels.begin(), levels.begin() + 151);
    for (auto& level : branch) level.files.clear();
    branch.push_back({.folder = "branch", .files = {"side.wav"}});
    tavik::testing::make_folder_chain(root(), branch);

    // Relative prefix through `level` inclusive; below(10) ends with level 10's folder and a
    // slash.
    const auto below = [&](std::size_t level) {
        std::string rel;
        for (std::size_t i = 0; i <= level; ++i) rel += levels[i].folder + "/";
        return rel;
    };
    const std::vector<std::string> expected = sorted({below(10) + "shallow.mp4", below(120) + "middle.jpg",
                                                      below(199) + "bottom.mp4", below(199) + "notes.txt",
                                                      below(150) + "branch/side.wav"});
    const DirectoryScan s = scan();
    EXPECT_EQ(sorted(rel_paths(s)), expected);
    EXPECT_EQ(s.skipped, 0u);
    // Five listed files of one byte each.
    EXPECT_EQ(s.total_size, 5u);
    for (const auto& f : s.files) EXPECT_EQ(f.path, root().string() + "/" + f.relative_path);
}

// ---- loops ------------------------------------------------------------------------------------

// A bind mount of the card inside itself is an ordinary folder to the walk: it must end, and
// list each file once.
TEST_F(DirectoryScanTest, ABindMountLoopEnds) {
    put("a/clip.mp4");
    fs::create_directories(root() / "a" / "loop");
    if (::mount(root().c_str(), (root() / "a" / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts are not allowed here (" << std::strerror(errno) << "); loop case not run";
    const DirectoryScan s = scan();
    ::umount2((root() / "a" / "loop").c_str(), MNT_DETACH);
    EXPECT_EQ(rel_paths(s), std::vector<std::string>{"a/clip.mp4"});
    EXPECT_EQ(s.skipped, 1u);  // the folder met again
}

// ---- options as the page sends them -------------------------------------------------------------

TEST(ScanOptionsTest, ReadAndRefused) {
    // The unknown "future" key is ignored, not refused.
    auto ok = json::read<ScanOptions>(nlohmann::json::parse(
        R"({"kinds":["image","video"],"extensions":["mp4"],"maxSize":500,"maxDepth":2,"future":1})"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->debug(),
              "ScanOptions { kinds: [Image, Video], extensions: [\"mp4\"], min_size: None, max_size: Some(500), "
              "modified_after: None, include_hidden: false, max_depth: Some(2) }");
    // A null is treated like an absent key, and a negative `modifiedAfter` is accepted.
    auto defaults = json::read<ScanOptions>(nlohmann::json::parse(R"({"minSize":null,"modifiedAfter":-5})"));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->debug(),
              "ScanOptions { kinds: [], extensions: [], min_size: None, max_size: None, modified_after: Some(-5), "
              "include_hidden: false, max_depth: None }");

    // Refused inputs: an unknown kind, a non-array `kinds`, a negative size, non-integer numbers
    // (1e2 parses as a float), a string where a bool is expected, a non-string extension, and any
    // top level that is not an object.
    for (const char* bad : {R"({"kinds":["movie"]})", R"({"kinds":"video"})", R"({"minSize":-1})",
                            R"({"maxDepth":1.5})", R"({"maxDepth":1e2})", R"({"modifiedAfter":1.0})",
                            R"({"includeHidden":"yes"})", R"({"extensions":[1]})", R"([1])", R"("x")"}) {
        EXPECT_FALSE(json::read<ScanOptions>(nlohmann::json::parse(bad))) << bad;
    }
    EXPECT_EQ(json::read<ScanOptions>(nlohmann::json::parse(R"({"kinds":["movie"]})")).error().message,
              "unknown variant `movie`, expected one of `image`, `video`, `audio`, `document`, `other`");
}

// ---- the command ------------------------------------------------------------------------------

class ScanDirectoryCommand : public ::testing::Test {
protected:
    TempFolder tmp{"tavik-scancmd"};
    shell::HeadlessShell shell{std::nullopt};
    command::StateRegistry states;
    // The executor runs each job at once on the calling thread, so `scan_directory` has finished
    // by the time it returns.
    command::Context ctx{shell, states, [](std::function<void()> job) { job(); }};
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
};

TEST_F(ScanDirectoryCommand, LogsStartAndEndAroundTheWalk) {
    tmp.write("card/a.mp4", "12345");
    tmp.write("card/quality-report-1.csv", "x");
    const std::string root = (tmp.path() / "card").string();
    // The top-level quality report is both a generated report and not a video, and it is counted
    // once, giving skipped=1.
    auto s = scan_directory(ctx, root, {.kinds = {FileKind::Video}, .max_depth = 3});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->files.size(), 1u);
    const std::string text = logs.text();
    EXPECT_NE(text.find("[INFO][tavik_desktop_tool_lib::storage::commands] scan started: root=" + root +
                        ", options=ScanOptions { kinds: [Video], extensions: [], min_size: None, max_size: None, "
                        "modified_after: None, include_hidden: false, max_depth: Some(3) }"),
              std::string::npos)
        << text;
    // Only the stable part of the end line is matched, because the elapsed time varies.
    EXPECT_NE(text.find("scan completed: root=" + root + ", files=1, bytes=5, skipped=1, elapsed_ms="),
              std::string::npos)
        << text;
}

TEST_F(ScanDirectoryCommand, AMissingPathIsDeviceNotFoundAfterAWarning) {
    // A path that does not exist and an empty path both give `DEVICE_NOT_FOUND`, with the path
    // repeated in the message and in the warning.
    for (const std::string& path : {(tmp.path() / "gone").string(), std::string()}) {
        auto s = scan_directory(ctx, path, {});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().to_json().dump(),
                  nlohmann::ordered_json({{"code", "DEVICE_NOT_FOUND"}, {"message", "device not found: " + path}}).dump());
        EXPECT_NE(logs.text().find("[WARN][tavik_desktop_tool_lib::storage::commands] scan rejected: source does not exist: " +
                                   path + "\n"),
                  std::string::npos);
    }
    // The rejection comes before the start line, so a refused path never logs "scan started".
    EXPECT_EQ(logs.text().find("scan started"), std::string::npos);
}

// An unreadable folder counts once, whatever it holds. Root reads everything, so the harness runs
// as an unprivileged user there.
TEST(ScanDirectoryHarness, AnUnreadableFolderCountsOnce) {
    TempFolder tmp{"tavik-scanperm"};
    tmp.write("card/ok.mp4", "x");
    tmp.write("card/locked/a.mp4", "x");
    tmp.write("card/locked/sub/b.mp4", "x");
    // The temp folder and the card are opened to everyone so that uid 65534 can reach them; only
    // "locked" is closed.
    fs::permissions(tmp.path(), fs::perms::all);
    fs::permissions(tmp.path() / "card", fs::perms::all);
    fs::permissions(tmp.path() / "card" / "locked", fs::perms::none);
    // A writable data folder for the harness, passed as `XDG_DATA_HOME`.
    fs::create_directories(tmp.path() / "data");
    fs::permissions(tmp.path() / "data", fs::perms::all);

    std::vector<std::string> argv{TAVIK_HARNESS_PATH, "--keyring", "memory"};
    if (::geteuid() == 0) {
        if (!tavik::testing::on_path("setpriv")) GTEST_SKIP() << "setpriv is missing: cannot drop root";
        // Under root, the harness is started through setpriv as uid and gid 65534 with no extra
        // groups, so the locked folder really is unreadable to it.
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    tavik::testing::Child child(argv, {{"XDG_DATA_HOME", (tmp.path() / "data").string()}}, tmp.path() / "stderr.txt");
    ASSERT_TRUE(child.started());
    // One request line; options null asks for default options.
    child.write_line(nlohmann::json{{"id", 1}, {"cmd", "scan_directory"},
                                    {"args", {{"path", (tmp.path() / "card").string()}, {"options", nullptr}}}}
                         .dump());
    auto line = child.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << tavik::testing::read_file(tmp.path() / "stderr.txt");
    const auto answer = nlohmann::json::parse(*line);
    ASSERT_TRUE(answer.contains("ok")) << *line;
    // ok.mp4 is the only file listed; the locked folder counts as a single skip, even though it
    // holds two files at two depths.
    EXPECT_EQ(answer["ok"]["files"].size(), 1u) << *line;
    EXPECT_EQ(answer["ok"]["skipped"], 1) << *line;
    // The owner gets access back so the locked folder can be removed with the rest of the temp
    // folder.
    fs::permissions(tmp.path() / "card" / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace tavik::storage
