#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "upload/cleanup.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::upload;

namespace {

class CleanupTest : public ::testing::Test {
protected:
    tavik::testing::TempFolder tmp{"tavik-cleanup"};
    fs::path src = tmp.path() / "card";
    tavik::testing::LogCapture logs{tmp.path() / "logs"};

    // A file of `size` bytes at src/rel, recorded under key "p/<rel>".
    FileRecord file(const std::string& rel, std::size_t size, std::string status = "completed") {
        tmp.write("card/" + rel, std::string(size, 'x'));
        return FileRecord{(src / rel).string(), "p/" + rel, size, std::move(status), std::nullopt};
    }
    UploadRecord record(std::vector<FileRecord> files, std::vector<std::string> reported) {
        UploadRecord r;
        r.id = "r1";
        r.source = src.string();
        r.bucket = "b";
        for (auto& s : reported) r.sessions.push_back({std::move(s), 0, true, std::nullopt});
        r.files = std::move(files);
        return r;
    }
    static void expect_sum(const CleanupReport& rep, const UploadRecord& r) {
        EXPECT_EQ(rep.deleted_files + rep.skipped_files + rep.failed.size(), r.files.size());
    }
};

}  // namespace

TEST_F(CleanupTest, ReportedSessionsAreDeletedAndEmptyFoldersRemovedUpToTheSource) {
    auto r = record({file("session_1/part1/a.mp4", 10), file("session_1/part2/b.mp4", 20),
                     file("session_2/part1/c.mp4", 5), file("session_1/part1/d.mp4", 3, "Completed")},
                    {"p/session_1"});
    // d.mp4 stays ("Completed" is not "completed"), so part1 stays, and so does session_1.
    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 2u);
    EXPECT_EQ(rep.freed_bytes, 30u);
    EXPECT_EQ(rep.removed_dirs, 1u);  // part2
    EXPECT_EQ(rep.skipped_files, 2u);
    EXPECT_TRUE(rep.failed.empty());
    expect_sum(rep, r);
    EXPECT_FALSE(fs::exists(src / "session_1/part2"));
    EXPECT_TRUE(fs::exists(src / "session_1/part1/d.mp4"));
    EXPECT_TRUE(fs::exists(src / "session_2/part1/c.mp4"));

    // Second run: the deleted files count as already gone, nothing freed.
    fs::remove(src / "session_1/part1/d.mp4");
    auto again = cleanup_uploaded_files(r);
    EXPECT_EQ(again.deleted_files, 2u);
    EXPECT_EQ(again.freed_bytes, 0u);
    EXPECT_EQ(again.removed_dirs, 2u);  // part1, then session_1
    EXPECT_TRUE(fs::exists(src));
    EXPECT_FALSE(fs::exists(src / "session_1"));
}

TEST_F(CleanupTest, WholeSessionFolderGoesButNeverTheSource) {
    auto r = record({file("session_1/part1/a", 1), file("session_1/part2/b", 1)}, {"p/session_1"});
    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.removed_dirs, 3u);
    EXPECT_TRUE(fs::is_directory(src));
    EXPECT_TRUE(fs::is_empty(src));
}

TEST_F(CleanupTest, ChangedFilesLinksAndDuplicateKeysStay) {
    auto grown = file("session_1/grown.mp4", 10);
    tmp.write("card/session_1/grown.mp4", std::string(11, 'y'));  // another recording at the same path
    tmp.write("private/secret.txt", "secret");
    fs::create_symlink(tmp.path() / "private" / "secret.txt", src / "session_1" / "link.txt");
    FileRecord link{(src / "session_1/link.txt").string(), "p/session_1/link.txt", 6, "completed", std::nullopt};
    auto dup1 = file("session_1/d1", 2);
    auto dup2 = file("session_1/d2", 2);
    dup2.key = dup1.key;
    auto r = record({grown, link, dup1, dup2}, {"p/session_1"});

    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 0u);
    EXPECT_EQ(rep.skipped_files, 2u);  // the two files sharing a key
    ASSERT_EQ(rep.failed.size(), 2u);
    EXPECT_EQ(rep.failed[0], (CleanupFailure{grown.path, "file changed since upload"}));
    EXPECT_EQ(rep.failed[1], (CleanupFailure{link.path, "file changed since upload"}));
    expect_sum(rep, r);
    EXPECT_TRUE(fs::exists(tmp.path() / "private" / "secret.txt"));
    EXPECT_TRUE(fs::is_symlink(src / "session_1" / "link.txt"));
    EXPECT_TRUE(fs::exists(src / "session_1" / "grown.mp4"));
    EXPECT_NE(logs.text().find("[WARN][tavik_desktop_tool_lib::upload::cleanup] failed to delete " + grown.path +
                               ": file changed since upload"),
              std::string::npos);
}

TEST_F(CleanupTest, LinkedFolderInsideTheSourceIsNotFollowed) {
    tmp.write("outside/session_1/a.mp4", "abc");
    fs::create_directories(src);
    fs::create_directory_symlink(tmp.path() / "outside" / "session_1", src / "session_1");
    FileRecord f{(src / "session_1/a.mp4").string(), "p/session_1/a.mp4", 3, "completed", std::nullopt};
    auto r = record({f}, {"p/session_1"});
    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 0u);
    ASSERT_EQ(rep.failed.size(), 1u);
    EXPECT_EQ(rep.failed[0].error, "Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(fs::exists(tmp.path() / "outside/session_1/a.mp4"));
}

TEST_F(CleanupTest, EmptyOrRelativeSourceRemovesNoFolder) {
    for (const std::string source : {"", "card"}) {
        auto f = file("session_1/part1/a", 4);
        auto r = record({f}, {"p/session_1"});
        r.source = source;
        auto rep = cleanup_uploaded_files(r);
        EXPECT_EQ(rep.deleted_files, 1u) << source;
        EXPECT_EQ(rep.removed_dirs, 0u) << source;
        EXPECT_TRUE(fs::is_directory(src / "session_1/part1")) << source;
    }
    // A relative file path is never deleted.
    FileRecord rel{"card/session_1/x", "p/session_1/x", 1, "completed", std::nullopt};
    auto rep = cleanup_uploaded_files(record({rel}, {"p/session_1"}));
    ASSERT_EQ(rep.failed.size(), 1u);
    EXPECT_EQ(rep.failed[0].error, "refusing to delete a relative path");
}

TEST_F(CleanupTest, VanishedDriveFailsInsteadOfCountingFilesAsDeleted) {
    auto f = file("session_1/a", 4);
    auto r = record({f}, {"p/session_1"});
    fs::remove_all(src);
    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 0u);
    ASSERT_EQ(rep.failed.size(), 1u);
    EXPECT_EQ(rep.failed[0].error, "No such file or directory (os error 2)");

    // With the source still there, a file removed by hand counts as deleted.
    fs::create_directories(src / "session_1");
    auto present = cleanup_uploaded_files(r);
    EXPECT_EQ(present.deleted_files, 1u);
    EXPECT_EQ(present.freed_bytes, 0u);
    EXPECT_EQ(present.removed_dirs, 1u);
}

TEST_F(CleanupTest, ExtraFileKeepsItsFolderAndFilesOutsideTheSourceRemoveNoFolder) {
    auto a = file("session_1/part1/a", 1);
    tmp.write("card/session_1/part1/not-recorded.txt", "k");
    tmp.write("elsewhere/session_1/b", "b");
    FileRecord b{(tmp.path() / "elsewhere/session_1/b").string(), "p/session_1/b", 1, "completed", std::nullopt};
    auto r = record({a, b}, {"p/session_1"});
    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 2u);
    EXPECT_EQ(rep.removed_dirs, 0u);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "elsewhere/session_1"));
    EXPECT_TRUE(fs::exists(src / "session_1/part1/not-recorded.txt"));
}

TEST_F(CleanupTest, UnreportedSessionsAndEmptyRecordsDeleteNothing) {
    auto r = record({file("session_1/a", 1), file("session_2/b", 1, "failed")}, {});
    r.sessions.push_back({"p/session_1", 1, false, std::string("credentials expired")});
    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 0u);
    EXPECT_EQ(rep.skipped_files, 2u);
    EXPECT_EQ(rep.to_json().dump(),
              R"({"deletedFiles":0,"freedBytes":0,"removedDirs":0,"skippedFiles":2,"failed":[]})");

    auto none = cleanup_uploaded_files(record({}, {"p/session_1"}));
    EXPECT_EQ(none.to_json().dump(),
              R"({"deletedFiles":0,"freedBytes":0,"removedDirs":0,"skippedFiles":0,"failed":[]})");
}

// A skipped file was never sent: the object at its key only had its length. Whatever its
// session's report says, the local copy stays, and the log says why.
TEST_F(CleanupTest, SkippedFilesAreNeverDeleted) {
    auto skipped = file("session_1/part1/skipped.mp4", 7, "skipped");
    auto r = record({file("session_1/part1/a.mp4", 3), skipped}, {"p/session_1"});
    for (int run = 0; run < 2; ++run) {
        auto rep = cleanup_uploaded_files(r);
        EXPECT_EQ(rep.skipped_files, 1u) << run;
        EXPECT_EQ(rep.removed_dirs, 0u) << run;
        EXPECT_TRUE(rep.failed.empty()) << run;
        expect_sum(rep, r);
        EXPECT_TRUE(fs::exists(skipped.path)) << run;
    }
    EXPECT_FALSE(fs::exists(src / "session_1/part1/a.mp4"));
    EXPECT_NE(logs.text().find("[INFO][tavik_desktop_tool_lib::upload::cleanup] kept 1 skipped file(s): this program "
                               "did not upload them, the bucket only held an object of the same length under their "
                               "key. Examples: " + skipped.path),
              std::string::npos)
        << logs.text();
}

// The source folder, or a folder above it, replaced by a link to another folder holding the
// same names and sizes: nothing there is deleted and no folder is removed.
TEST_F(CleanupTest, ALinkAtOrAboveTheSourceIsNotFollowed) {
    const struct {
        const char* name;
        fs::path link;    // replaced by a link to the same place under "other"
        fs::path target;
    } cases[] = {
        {"source", "mount/card", "other/card"},
        {"ancestor", "mount", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path() / "mount");
        fs::remove_all(tmp.path() / "other");
        const fs::path source = tmp.path() / "mount" / "card";
        UploadRecord r = record({}, {"p/session_1"});
        r.source = source.string();
        for (const std::string rel : {"session_1/part1/a.mp4", "session_1/part2/b.mp4"}) {
            tmp.write("other/card/" + rel, std::string(5, 'o'));
            r.files.push_back({(source / rel).string(), "p/" + rel, 5, "completed", std::nullopt});
        }
        fs::create_directories((tmp.path() / c.link).parent_path());
        fs::create_directory_symlink(tmp.path() / c.target, tmp.path() / c.link);

        auto rep = cleanup_uploaded_files(r);
        EXPECT_EQ(rep.deleted_files, 0u);
        EXPECT_EQ(rep.removed_dirs, 0u);
        EXPECT_EQ(rep.failed.size(), 2u);
        for (const auto& f : rep.failed) EXPECT_EQ(f.error, "Too many levels of symbolic links (os error 40)");
        EXPECT_TRUE(fs::exists(tmp.path() / "other/card/session_1/part1/a.mp4"));
        EXPECT_TRUE(fs::exists(tmp.path() / "other/card/session_1/part2/b.mp4"));
    }
}
