/*
 * Tests `cleanup_uploaded_files`, which takes an `UploadRecord` and deletes the local copies of
 * completed files whose session was reported, returning a `CleanupReport` of counts and per-file
 * failures. The fixture writes real files under a temporary card folder and builds matching
 * records. Each test then checks the counts, what is left on disk and what the log says. The later
 * tests add origins to the record: the real path, device, inode and change time, captured with
 * `stat`/`lstat`. These show that cleanup refuses folders swapped since the upload and files
 * rewritten in place.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "upload/cleanup.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::upload;

namespace {

// Each test builds its own card under `tmp`; `src` is the source every record points at unless a
// test overrides it.
class CleanupTest : public ::testing::Test {
protected:
    tavik::testing::TempFolder tmp{"tavik-cleanup"};
    fs::path src = tmp.path() / "card";
    // Captures the log under the temp folder so tests can search `text()` for the cleanup's WARN
    // and INFO lines.
    tavik::testing::LogCapture logs{tmp.path() / "logs"};

    // A file of `size` bytes at src/rel, recorded under key "p/<rel>".
    FileRecord file(const std::string& rel, std::size_t size, std::string status = "completed") {
        // Writes exactly `size` bytes so the recorded size matches the disk; a mismatch makes
        // cleanup fail the file as changed, as the grown file further down shows.
        tmp.write("card/" + rel, std::string(size, 'x'));
        // The key prefix "p/" lets a session named "p/session_1" cover every key beneath it, which
        // is how files are matched to reported sessions.
        return FileRecord{(src / rel).string(), "p/" + rel, size, std::move(status), std::nullopt};
    }
    UploadRecord record(std::vector<FileRecord> files, std::vector<std::string> reported) {
        UploadRecord r;
        r.id = "r1";
        r.source = src.string();
        r.bucket = "b";
        // Every name passed in becomes a session marked reported (third field true, no error);
        // unreported sessions are added by hand, as in the test with "credentials expired".
        for (auto& s : reported) r.sessions.push_back({std::move(s), 0, true, std::nullopt});
        r.files = std::move(files);
        return r;
    }
    // Each recorded file lands in exactly one of deleted, skipped or failed; files found already
    // gone are counted inside `deleted_files`, not beside it.
    static void expect_sum(const CleanupReport& rep, const UploadRecord& r) {
        EXPECT_EQ(rep.deleted_files + rep.skipped_files + rep.failed.size(), r.files.size());
    }
};

}  // namespace

// Worked numbers: a (10) and b (20) are deleted, so 30 bytes are freed; c is in an unreported
// session and d has status "Completed", so both are skipped (2). Emptying part2 removes one
// folder.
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
    // On the second run a and b are missing, so they count as deleted and gone with 0 bytes freed.
    // d is still skipped by its status, and since its file was removed by hand, part1 and then
    // session_1 are empty and go (2 folders), but `src` stays.
    auto again = cleanup_uploaded_files(r);
    EXPECT_EQ(again.deleted_files, 2u);
    EXPECT_EQ(again.gone_files, 2u);
    EXPECT_EQ(again.freed_bytes, 0u);
    EXPECT_EQ(again.removed_dirs, 2u);  // part1, then session_1
    EXPECT_TRUE(fs::exists(src));
    EXPECT_FALSE(fs::exists(src / "session_1"));
}

TEST_F(CleanupTest, WholeSessionFolderGoesButNeverTheSource) {
    auto r = record({file("session_1/part1/a", 1), file("session_1/part2/b", 1)}, {"p/session_1"});
    auto rep = cleanup_uploaded_files(r);
    // part1, part2 and then session_1 empty out and are removed; removal climbs upward but stops
    // at the source.
    EXPECT_EQ(rep.removed_dirs, 3u);
    EXPECT_TRUE(fs::is_directory(src));
    EXPECT_TRUE(fs::is_empty(src));
}

TEST_F(CleanupTest, ChangedFilesLinksAndDuplicateKeysStay) {
    // The record says 10 bytes, but the file at that path now has 11, so it fails as changed
    // rather than being deleted.
    auto grown = file("session_1/grown.mp4", 10);
    tmp.write("card/session_1/grown.mp4", std::string(11, 'y'));  // another recording at the same path
    tmp.write("private/secret.txt", "secret");
    fs::create_symlink(tmp.path() / "private" / "secret.txt", src / "session_1" / "link.txt");
    // A link inside the session whose target lies outside the card; cleanup must fail it and leave
    // the target in place.
    FileRecord link{(src / "session_1/link.txt").string(), "p/session_1/link.txt", 6, "completed", std::nullopt};
    auto dup1 = file("session_1/d1", 2);
    auto dup2 = file("session_1/d2", 2);
    // Two files sharing one key are both skipped, not failed, so they still satisfy the sum
    // checked by `expect_sum`.
    dup2.key = dup1.key;
    auto r = record({grown, link, dup1, dup2}, {"p/session_1"});

    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 0u);
    EXPECT_EQ(rep.skipped_files, 2u);  // the two files sharing a key
    ASSERT_EQ(rep.failed.size(), 2u);
    // Failures come out in record order: the grown file first, then the link.
    EXPECT_EQ(rep.failed[0], (CleanupFailure{grown.path, "file changed since upload"}));
    EXPECT_EQ(rep.failed[1], (CleanupFailure{link.path, link.path + " is a symbolic link"}));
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
    // The session folder itself is a link to a folder outside the source; the failure names the
    // linked folder, not the file.
    fs::create_directory_symlink(tmp.path() / "outside" / "session_1", src / "session_1");
    FileRecord f{(src / "session_1/a.mp4").string(), "p/session_1/a.mp4", 3, "completed", std::nullopt};
    auto r = record({f}, {"p/session_1"});
    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 0u);
    ASSERT_EQ(rep.failed.size(), 1u);
    EXPECT_EQ(rep.failed[0].error, (src / "session_1").string() + " is a symbolic link");
    EXPECT_TRUE(fs::exists(tmp.path() / "outside/session_1/a.mp4"));
}

TEST_F(CleanupTest, EmptyOrRelativeSourceRemovesNoFolder) {
    // With an empty or relative source there is no anchor for folder removal, so the absolute file
    // is still deleted but no folder is removed.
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
    // A relative file path fails outright instead of being resolved against the working directory.
    auto rep = cleanup_uploaded_files(record({rel}, {"p/session_1"}));
    ASSERT_EQ(rep.failed.size(), 1u);
    EXPECT_EQ(rep.failed[0].error, "refusing to delete a relative path");
}

TEST_F(CleanupTest, VanishedDriveFailsInsteadOfCountingFilesAsDeleted) {
    auto f = file("session_1/a", 4);
    auto r = record({f}, {"p/session_1"});
    // The whole source is gone, as when a card is pulled out; the lookup error becomes a failure
    // instead of the file counting as already deleted.
    fs::remove_all(src);
    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 0u);
    ASSERT_EQ(rep.failed.size(), 1u);
    EXPECT_EQ(rep.failed[0].error, "No such file or directory (os error 2)");

    // With the source still there, a file removed by hand counts as deleted.
    fs::create_directories(src / "session_1");
    // With the source back, the missing file counts as deleted, freeing 0 bytes, and the now-empty
    // session_1 is removed as one folder.
    auto present = cleanup_uploaded_files(r);
    EXPECT_EQ(present.deleted_files, 1u);
    EXPECT_EQ(present.freed_bytes, 0u);
    EXPECT_EQ(present.removed_dirs, 1u);
}

TEST_F(CleanupTest, ExtraFileKeepsItsFolderAndFilesOutsideTheSourceRemoveNoFolder) {
    auto a = file("session_1/part1/a", 1);
    // An unrecorded file keeps part1, and so session_1, from being removed.
    tmp.write("card/session_1/part1/not-recorded.txt", "k");
    tmp.write("elsewhere/session_1/b", "b");
    // This file lies outside the source: it is still deleted, but its folder is not removed.
    FileRecord b{(tmp.path() / "elsewhere/session_1/b").string(), "p/session_1/b", 1, "completed", std::nullopt};
    auto r = record({a, b}, {"p/session_1"});
    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 2u);
    EXPECT_EQ(rep.removed_dirs, 0u);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "elsewhere/session_1"));
    EXPECT_TRUE(fs::exists(src / "session_1/part1/not-recorded.txt"));
}

TEST_F(CleanupTest, UnreportedSessionsAndEmptyRecordsDeleteNothing) {
    // No session is reported, so both files are skipped, whatever their status.
    auto r = record({file("session_1/a", 1), file("session_2/b", 1, "failed")}, {});
    r.sessions.push_back({"p/session_1", 1, false, std::string("credentials expired")});
    auto rep = cleanup_uploaded_files(r);
    EXPECT_EQ(rep.deleted_files, 0u);
    EXPECT_EQ(rep.skipped_files, 2u);
    // The JSON keys appear in this fixed order: deletedFiles, freedBytes, removedDirs,
    // skippedFiles, failed, goneFiles.
    EXPECT_EQ(rep.to_json().dump(),
              R"({"deletedFiles":0,"freedBytes":0,"removedDirs":0,"skippedFiles":2,"failed":[],"goneFiles":0})");

    // An empty record gives an all-zero report, without errors.
    auto none = cleanup_uploaded_files(record({}, {"p/session_1"}));
    EXPECT_EQ(none.to_json().dump(),
              R"({"deletedFiles":0,"freedBytes":0,"removedDirs":0,"skippedFiles":0,"failed":[],"goneFiles":0})");
}

// A skipped file was never sent: the object at its key only had its length. Whatever its
// session's report says, the local copy stays, and the log says why.
TEST_F(CleanupTest, SkippedFilesAreNeverDeleted) {
    // Status "skipped" counts under `skipped_files`, and the file is kept even though its session
    // is reported.
    auto skipped = file("session_1/part1/skipped.mp4", 7, "skipped");
    auto r = record({file("session_1/part1/a.mp4", 3), skipped}, {"p/session_1"});
    for (int run = 0; run < 2; ++run) {
        auto rep = cleanup_uploaded_files(r);
        EXPECT_EQ(rep.skipped_files, 1u) << run;
        // No folder is removed in either run, because part1 still holds the skipped file.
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

// A record that did not keep where its source really was: the source folder, or a folder above
// it, replaced by a link to another folder holding the same names and sizes: nothing there is
// deleted, no folder is removed, and the reason names the link.
TEST_F(CleanupTest, ALinkAtOrAboveTheSourceIsNotFollowed) {
    // The record has no `source_origin`, so only the link check protects these files; each case
    // puts the link at a different level above them.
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
        // Each case starts from a clean "mount" and "other" so the previous case's link does not
        // remain.
        fs::remove_all(tmp.path() / "mount");
        fs::remove_all(tmp.path() / "other");
        const fs::path source = tmp.path() / "mount" / "card";
        UploadRecord r = record({}, {"p/session_1"});
        r.source = source.string();
        for (const std::string rel : {"session_1/part1/a.mp4", "session_1/part2/b.mp4"}) {
            tmp.write("other/card/" + rel, std::string(5, 'o'));
            r.files.push_back({(source / rel).string(), "p/" + rel, 5, "completed", std::nullopt});
        }
        // Creates "mount" for the source case, so that only "card" itself is the link.
        fs::create_directories((tmp.path() / c.link).parent_path());
        fs::create_directory_symlink(tmp.path() / c.target, tmp.path() / c.link);

        auto rep = cleanup_uploaded_files(r);
        EXPECT_EQ(rep.deleted_files, 0u);
        EXPECT_EQ(rep.removed_dirs, 0u);
        EXPECT_EQ(rep.failed.size(), 2u);
        // The error names the link component exactly, whichever level it is at.
        for (const auto& f : rep.failed) EXPECT_EQ(f.error, (tmp.path() / c.link).string() + " is a symbolic link");
        EXPECT_TRUE(fs::exists(tmp.path() / "other/card/session_1/part1/a.mp4"));
        EXPECT_TRUE(fs::exists(tmp.path() / "other/card/session_1/part2/b.mp4"));
    }
}

namespace {

// Where a path really is and which file or folder it is, as queueing keeps it.
std::string real_of(const fs::path& p) { return fs::canonical(p).string(); }
// `lstat` does not follow the final component, so a link at the file's own path is recorded as
// itself; the change time is kept to the nanosecond.
FileOrigin file_origin(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return FileOrigin{real_of(p), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}
// `stat` follows links, so for a linked source this captures the real folder's device and inode.
SourceOrigin source_origin(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return SourceOrigin{real_of(p), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// Records that kept where their files really were: a source reached through a link above it is
// cleaned like any other; a folder swapped since, by another folder or by a link, keeps its files
// and says why; files already gone are counted apart from the ones deleted.
TEST_F(CleanupTest, RecordsWithOriginsCleanWhereTheFilesReallyWere) {
    const fs::path real = tmp.path() / "real" / "card";
    // The record is built through this linked path, while the files are written and later checked
    // under `real`.
    const fs::path linked = tmp.path() / "mnt" / "card";  // "mnt" is a link to "real"
    const std::vector<std::string> rels{"session_1/part1/a.mp4", "session_1/part1/b.csv"};
    struct Case {
        const char* name;
        std::function<void()> after_upload;
        // Expected counts for each case; in "plain source", 9 freed bytes are "mp4!" (4) plus
        // "t,x\n1" (5), and the 2 removed folders are part1 and session_1.
        std::uint64_t deleted, gone, freed, removed_dirs;
        std::vector<std::string> errors;  // per failed file, in record order
        bool files_stay;                  // the files now at the recorded places are untouched
    } cases[] = {
        {"plain source", [] {}, 2, 0, 9, 2, {}, false},
        {"files already gone", [&] { for (const auto& r : rels) fs::remove(real / r); }, 2, 2, 0, 2, {}, false},
        {"parent swapped for another folder", [&] {
             fs::rename(real / "session_1/part1", tmp.path() / "moved-away");
             // The new files have the original sizes (4 and 5), so only their device, inode or
             // change time can tell them apart.
             for (const auto& r : rels) tavik::testing::write_file(real / r, std::string(r.ends_with(".mp4") ? 4 : 5, 'z'));
         },
         0, 0, 0, 0, {kFileChangedSinceUpload, kFileChangedSinceUpload}, true},
        {"parent swapped for a link", [&] {
             fs::rename(real / "session_1/part1", tmp.path() / "moved-away");
             for (const auto& r : rels)
                 tavik::testing::write_file(tmp.path() / "decoy" / fs::path(r).filename(), std::string(r.ends_with(".mp4") ? 4 : 5, 'z'));
             fs::create_directory_symlink(tmp.path() / "decoy", real / "session_1/part1");
         },
         0, 0, 0, 0, {(real / "session_1/part1").string() + " is a symbolic link", (real / "session_1/part1").string() + " is a symbolic link"}, true},
        {"source swapped for another folder", [&] {
             fs::rename(real, tmp.path() / "moved-away");
             for (const auto& r : rels) tavik::testing::write_file(real / r, std::string(r.ends_with(".mp4") ? 4 : 5, 'z'));
         },
         0, 0, 0, 0, {kSourceChangedSinceUpload, kSourceChangedSinceUpload}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes every folder any case creates, so each case starts from the same tree.
        for (const char* d : {"real", "mnt", "moved-away", "decoy"}) fs::remove_all(tmp.path() / d);
        tavik::testing::write_file(real / rels[0], "mp4!");
        tavik::testing::write_file(real / rels[1], "t,x\n1");
        fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "mnt");
        UploadRecord r = record({}, {"p/session_1"});
        r.source = linked.string();
        r.source_origin = source_origin(linked);
        for (const auto& rel : rels)
            r.files.push_back({(linked / rel).string(), "p/" + rel, fs::file_size(real / rel), "completed", std::nullopt,
                               file_origin(linked / rel)});
        // Mutates the tree as a later event would, after the origins were captured.
        c.after_upload();
        // Reads the contents after the mutation, so that `files_stay` cases can prove cleanup left
        // them untouched.
        const std::vector<std::string> before = [&] {
            std::vector<std::string> out;
            for (const auto& rel : rels) out.push_back(tavik::testing::read_file(real / rel));
            return out;
        }();

        auto rep = cleanup_uploaded_files(r);
        EXPECT_EQ(rep.deleted_files, c.deleted);
        EXPECT_EQ(rep.gone_files, c.gone);
        EXPECT_EQ(rep.freed_bytes, c.freed);
        EXPECT_EQ(rep.removed_dirs, c.removed_dirs);
        std::vector<std::string> errors;
        for (const auto& f : rep.failed) errors.push_back(f.error);
        EXPECT_EQ(errors, c.errors);
        // Each failure lines up with the file at the same index of the record.
        for (std::size_t i = 0; i < rep.failed.size(); ++i) EXPECT_EQ(rep.failed[i].path, r.files[i].path);
        expect_sum(rep, r);
        EXPECT_TRUE(fs::is_directory(real));  // the source itself stays
        for (std::size_t i = 0; i < rels.size(); ++i)
            EXPECT_EQ(tavik::testing::read_file(real / rels[i]), c.files_stay ? before[i] : std::string()) << rels[i];
        if (c.files_stay) {
            EXPECT_TRUE(fs::exists(tmp.path() / "moved-away"));
        }
    }
}

// A file rewritten in place with its size and mtime put back is another file now.
TEST_F(CleanupTest, AFileRewrittenInPlaceWithAForgedMtimeStays) {
    auto f = file("session_1/a.mp4", 6);
    // The origin is captured before the rewrite, as when the file was queued.
    f.origin = file_origin(f.path);
    auto r = record({f}, {"p/session_1"});
    r.source_origin = source_origin(src);
    const auto mtime = fs::last_write_time(f.path);
    // The change time ticks at the clock's granularity: wait until it moved on.
    for (int i = 0; i < 200 && file_origin(f.path) == *f.origin; ++i) {
        tavik::testing::write_file(f.path, "yyyyyy");
        fs::last_write_time(f.path, mtime);
        if (file_origin(f.path) == *f.origin) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(file_origin(f.path), *f.origin);
    auto rep = cleanup_uploaded_files(r);
    ASSERT_EQ(rep.failed.size(), 1u);
    // Only the change time differs here, and that alone is enough to refuse the deletion.
    EXPECT_EQ(rep.failed[0], (CleanupFailure{f.path, kFileChangedSinceUpload}));
    EXPECT_EQ(tavik::testing::read_file(f.path), "yyyyyy");
}
