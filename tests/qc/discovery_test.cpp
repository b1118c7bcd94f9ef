/*
 * Tests session discovery. find_meta_file picks a folder's meta file, path_order_less orders
 * paths, session_folders walks a root for folders that hold a meta file, and check_root checks
 * each session it finds in that order. The Discovery fixture builds trees in a TempFolder and
 * reports the sessions found relative to it, with forward slashes.
 */
#include "qc/discovery.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qc/temp_folder.hpp"
#include "support/session_fixture.hpp"

namespace tavik::qc {
namespace {

namespace fs = std::filesystem;
using tavik::testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FindMetaFile, SmallestQualifyingNameOfAnyKind) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::optional<std::string> meta;
    };
    const std::vector<Case> cases = {
        {{"meta_b.json", "meta_a.json", "meta_c.json"}, {}, "meta_a.json"},
        {{"meta_b.json"}, {"meta_a.json"}, "meta_a.json"},  // a folder so named counts too
        {{"meta_Z.json", "meta_a.json"}, {}, "meta_Z.json"},  // byte order
        {{"meta.json", "META_a.json", "meta_a.JSON", "meta_a.json.bak", "xmeta_a.json"}, {}, std::nullopt},
        {{}, {}, std::nullopt},
    };
    // A qualifying name is exactly meta_*.json, compared case-sensitively, and files and folders
    // compete alike. The byte-smallest name wins, so meta_Z beats meta_a because 'Z' is 0x5A and
    // 'a' is 0x61.
    for (const Case& c : cases) {
        TempFolder dir;
        for (const auto& f : c.files) dir.write(f, "{}");
        for (const auto& f : c.folders) fs::create_directory(dir.path() / f);
        const auto found = find_meta_file(dir.path());
        EXPECT_EQ(found, c.meta ? std::optional(dir.path() / *c.meta) : std::nullopt)
            << ::testing::PrintToString(c.files);
    }
    EXPECT_EQ(find_meta_file("/nonexistent/folder"), std::nullopt);
}

TEST(PathOrder, ComparesComponentByComponent) {
    // Paths are compared one component at a time, so "x" sorts before "x y" as its shorter prefix.
    // Whole-string byte order would instead put "r/x y" first, since ' ' (0x20) is smaller than
    // '/' (0x2F).
    EXPECT_TRUE(path_order_less("r/x/s2", "r/x y/s1"));
    EXPECT_FALSE(path_order_less("r/x y/s1", "r/x/s2"));
    EXPECT_TRUE(path_order_less("a/b", "a-b"));
    EXPECT_TRUE(path_order_less("a", "a/b"));
    EXPECT_TRUE(path_order_less("r/B", "r/a"));  // bytes: upper case first
}

class Discovery : public ::testing::Test {
protected:
    // A session folder as discovery sees it: a folder with a meta file.
    void session(const std::string& rel) const { dir.write(rel + "/meta_20240101.json", "{}"); }

    std::vector<std::string> found(const std::string& root = "") const {
        std::vector<std::string> rels;
        for (const fs::path& p : session_folders(dir.path() / root))
            rels.push_back(p.lexically_relative(dir.path()).generic_string());
        return rels;
    }

    TempFolder dir;
};

TEST_F(Discovery, WalksSixLevelsInPathOrder) {
    session("r/x y/s1");
    session("r/x/s2");
    session("r/1/2/3/4/5/six");
    session("r/1/2/3/4/5/6/seven");
    session("r/a/b/c");
    // Counting r as the root, "six" sits at the sixth level and is found, while "seven" at the
    // seventh is not. The results come in path order.
    EXPECT_THAT(found("r"), ElementsAre("r/1/2/3/4/5/six", "r/a/b/c", "r/x/s2", "r/x y/s1"));
}

TEST_F(Discovery, SkipsSystemAndHiddenFolders) {
    for (const char* name : {"$RECYCLE.BIN", ".git", "System Volume Information", ".Trash-0"}) session(std::string("r/") + name + "/s");
    session("r/system volume information/s");
    session("r/SYSTEM VOLUME INFORMATION/s");
    session("r/ok/$x/s");
    // Names starting with a dot or with $ are skipped at any depth, as r/ok/$x shows. System
    // Volume Information is skipped only in that exact case.
    EXPECT_THAT(found("r"), ElementsAre("r/SYSTEM VOLUME INFORMATION/s", "r/system volume information/s"));
}

TEST_F(Discovery, SessionEndsTheDescentAndLinksAreNotFollowed) {
    session("r/outer");
    session("r/outer/inner");
    session("elsewhere/linked");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "r/link");
    fs::create_directory_symlink(dir.path() / "elsewhere/linked", dir.path() / "r/session-link");
    // outer holds a meta file, so its inner folder is never searched. Both symlinks are skipped:
    // one points to a folder holding a session, the other to a session itself.
    EXPECT_THAT(found("r"), ElementsAre("r/outer"));
}

// A bind mount of the root below itself: the walk searches the tree once and ends.
TEST_F(Discovery, MountCycleIsSearchedOnce) {
    session("a/s");
    fs::create_directories(dir.path() / "a" / "loop");
    // Bind mounting needs privilege, so the test is skipped wherever the mount call fails.
    if (::mount(dir.path().c_str(), (dir.path() / "a" / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts are not allowed here (" << std::strerror(errno) << ")";
    // The walk runs before the unmount, and MNT_DETACH detaches the mount lazily.
    const auto sessions = found();
    ::umount2((dir.path() / "a" / "loop").c_str(), MNT_DETACH);
    EXPECT_THAT(sessions, ElementsAre("a/s"));
}

TEST_F(Discovery, RootWithAMetaFileIsTheOnlySession) {
    session("r");
    session("r/sub");
    // The root itself qualifies as a session, and that ends the descent there.
    EXPECT_THAT(found("r"), ElementsAre("r"));
}

TEST_F(Discovery, AbsentRootFindsNothing) {
    EXPECT_THAT(found("absent"), IsEmpty());
    // check_root on a missing root returns an empty list, not an error.
    EXPECT_THAT(check_root(dir.path() / "absent"), IsEmpty());
}

TEST_F(Discovery, CheckRootChecksEachSessionInOrder) {
    using tavik::testing::SessionFixture;
    SessionFixture::write(dir.path() / "drive/day2/KSX_SN0001_20240102120000");
    SessionFixture::write(dir.path() / "drive/day1/KSX_SN0001_20240101120000");
    dir.write("drive/day1/broken/meta_x.json", "not json");
    // day1 sorts before day2, and within day1 the KSX folder comes before broken because
    // upper-case K is a smaller byte than b. A meta file that does not parse still makes a
    // session, which carries an error.
    const std::vector<SessionCheck> checks = check_root(dir.path() / "drive");
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].path, (dir.path() / "drive/day1/KSX_SN0001_20240101120000").string());
    EXPECT_TRUE(checks[0].has_uploadable);
    EXPECT_EQ(checks[1].name, "broken");
    EXPECT_THAT(*checks[1].error, ::testing::StartsWith("解析 "));
    EXPECT_EQ(checks[2].name, "KSX_SN0001_20240102120000");
    EXPECT_TRUE(checks[2].has_uploadable);
}

}  // namespace
}  // namespace tavik::qc
