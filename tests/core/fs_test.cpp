/*
 * Exercises the file helpers inside a fresh temporary folder for each test. Covered are capped
 * whole-file reads, chunked streaming, atomic replacement through a temporary file, recursive
 * folder creation, and opening paths without following symbolic links. Errors are checked by kind,
 * step, errno and text. The tests use procfs files whose reported size is zero, a FIFO with no
 * writer, a lowered file size limit, and a child process that switches user.
 */
#include "core/fs.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tavik {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class FsTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the template string becomes the folder path.
    // A failure stops the test before any file is made.
    void SetUp() override {
        std::string tmpl = (stdfs::temp_directory_path() / "tavik-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    // The error_code overload does not throw, so leftovers such as FIFOs or links cannot fail
    // teardown.
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
    }

    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // path is returned.
    stdfs::path make_file(const std::string& name, const std::string& content) {
        const stdfs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Reads raw bytes; a file that cannot be opened yields an empty string.
    static std::string slurp(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    stdfs::path dir_;
};

// ---- read_file_capped -----------------------------------------------------------------------

TEST_F(FsTest, CappedReadAcceptsUpToTheCap) {
    const auto p = make_file("meta.json", "hello");
    // The cap is inclusive. Five bytes against a cap of five succeeds, while a cap of four fails
    // and reports the real size, 5.
    auto exact = read_file_capped(p, 5);
    ASSERT_TRUE(exact.has_value()) << exact.error().text;
    EXPECT_EQ(*exact, "hello");

    auto over = read_file_capped(p, 4);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().too_large());
    EXPECT_EQ(over.error().size, 5u);

    // A zero cap with an empty file is accepted.
    auto empty = read_file_capped(make_file("empty", ""), 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
}

TEST_F(FsTest, CappedReadSpansManyChunks) {
    std::string big(300'000, '\0');
    // Varied bytes, zeros included, so a dropped or reordered chunk would change the result.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    const auto p = make_file("big.bin", big);
    auto all = read_file_capped(p, big.size());
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, big);

    // The reported size is the whole file, 300000, not the cap.
    auto over = read_file_capped(p, 100'000);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().too_large());
    EXPECT_EQ(over.error().size, big.size());
}

// A file whose stat size understates its content (procfs says 0) is still held to the cap.
TEST_F(FsTest, CappedReadEnforcesTheCapOnBytesRead) {
    // procfs reports size zero, so only counting the bytes read can trip the cap. The reported
    // size is then only known to exceed it.
    auto small = read_file_capped("/proc/self/status", 10);
    ASSERT_FALSE(small.has_value());
    EXPECT_TRUE(small.error().too_large());
    EXPECT_GT(small.error().size, 10u);

    auto whole = read_file_capped("/proc/self/status", 1 << 20);
    ASSERT_TRUE(whole.has_value()) << whole.error().text;
    EXPECT_NE(whole->find("Name:"), std::string::npos);
}

TEST_F(FsTest, CappedReadRefusesWhatIsNotARegularFile) {
    const auto target = make_file("real.json", "{}");
    const auto link = dir_ / "link.json";
    stdfs::create_symlink(target, link);
    const auto sub = dir_ / "folder";
    stdfs::create_directory(sub);

    struct Case {
        stdfs::path path;
        FileErrorKind kind;
        int os_errno;
        std::string text;
    };
    // A link as the last component fails with ELOOP instead of reading its target. A folder is
    // NotRegular but keeps EISDIR, while /dev/null is NotRegular with no errno and fixed text.
    const Case cases[] = {
        {link, FileErrorKind::Os, ELOOP, os_error_text(ELOOP)},
        {sub, FileErrorKind::NotRegular, EISDIR, "Is a directory (os error 21)"},
        {"/dev/null", FileErrorKind::NotRegular, 0, "not a regular file"},
        {dir_ / "missing.json", FileErrorKind::Os, ENOENT, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = read_file_capped(c.path, 1024);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().os_errno, c.os_errno);
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_FALSE(r.error().too_large());
        // Converting gives an Io AppError carrying exactly the same text.
        EXPECT_EQ(r.error().to_app_error(), AppError::io(c.text));

        // Chunked reading refuses each path with the same text.
        auto s = for_each_chunk(c.path, 16, [](std::string_view) { return true; });
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().text, c.text);
    }
    // not_found holds for the missing file but not for a folder.
    auto missing = read_file_capped(dir_ / "missing.json", 1);
    EXPECT_TRUE(missing.error().not_found());
    auto folder = read_file_capped(sub, 1);
    EXPECT_FALSE(folder.error().not_found());
}

// A FIFO without a writer would block a plain open or read forever.
TEST_F(FsTest, FifoIsRefusedWithoutBlocking) {
    const auto fifo = dir_ / "pipe_pts.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Runs on another thread, so a blocking open is caught by the timeout below instead of hanging
    // the test.
    auto pending = std::async(std::launch::async, [&] {
        auto whole = read_file_capped(fifo, 1024);
        auto streamed = for_each_chunk(fifo, 16, [](std::string_view) { return true; });
        return std::pair(std::move(whole), std::move(streamed));
    });
    if (pending.wait_for(10s) != std::future_status::ready) {
        // Unblock the reader so the test fails instead of hanging.
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        FAIL() << "reading a FIFO blocked";
    }
    // Reached only when the worker finished in time, since FAIL returns from the test.
    auto [whole, streamed] = pending.get();
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind, FileErrorKind::NotRegular);
    EXPECT_EQ(whole.error().text, "not a regular file");
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().kind, FileErrorKind::NotRegular);
}

// ---- for_each_chunk -------------------------------------------------------------------------

TEST_F(FsTest, ChunksCoverTheFileInOrder) {
    std::string data(10'000, '\0');
    // Repeating letters a to z, so any misordered chunk shows up in joined.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    const auto p = make_file("imu.csv", data);

    std::vector<std::size_t> sizes;
    std::string joined;
    auto r = for_each_chunk(p, 4096, [&](std::string_view chunk) {
        sizes.push_back(chunk.size());
        joined += chunk;
        return true;
    });
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, data.size());
    EXPECT_EQ(joined, data);
    // 10000 bytes in 4096-byte chunks gives two full chunks and 10000 - 8192 = 1808 left over.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));

    int calls = 0;
    // A false return stops the walk. The callback says stop on its second call, so the count is
    // two chunks, 8192 bytes.
    auto stopped = for_each_chunk(p, 4096, [&](std::string_view) { return ++calls < 2; });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(*stopped, 8192u);

    // An empty file produces no callback and a count of zero.
    auto empty = for_each_chunk(make_file("empty", ""), 64, [&](std::string_view) {
        ADD_FAILURE() << "no chunk for an empty file";
        return true;
    });
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 0u);
}

TEST_F(FsTest, ChunksRespectTheCap) {
    const auto p = make_file("big.csv", std::string(5000, 'x'));
    int calls = 0;
    // One byte over the cap: the callback never runs, because the file is refused by its size
    // alone.
    auto over = for_each_chunk(p, 1024, [&](std::string_view) { return ++calls > 0; }, 4999);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().too_large());
    EXPECT_EQ(over.error().size, 5000u);
    EXPECT_EQ(calls, 0);  // refused by its size before any reading

    auto exact = for_each_chunk(p, 1024, [](std::string_view) { return true; }, 5000);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(*exact, 5000u);

    // procfs reports size 0: the cap trips while reading, before the chunk that crosses it.
    std::string seen;
    // With 8-byte chunks and a cap of 20, the callback receives at most 20 bytes in total, however
    // the reads split.
    auto proc = for_each_chunk("/proc/self/status", 8,
                               [&](std::string_view c) { seen += c; return true; }, 20);
    ASSERT_FALSE(proc.has_value());
    EXPECT_TRUE(proc.error().too_large());
    EXPECT_LE(seen.size(), 20u);
}

// ---- write_file_atomic ----------------------------------------------------------------------

TEST_F(FsTest, TmpPathAppendsTmpToTheExtension) {
    // .tmp is appended after any existing extension, and also to names without one.
    EXPECT_EQ(default_tmp_path("/d/upload-history.json"), stdfs::path("/d/upload-history.json.tmp"));
    EXPECT_EQ(default_tmp_path("ingestion-ledger.json"), stdfs::path("ingestion-ledger.json.tmp"));
    EXPECT_EQ(default_tmp_path("/d/state"), stdfs::path("/d/state.tmp"));
}

TEST_F(FsTest, AtomicWriteReplacesAndLeavesNoTmp) {
    const auto target = make_file("upload-history.json", "old content that is longer");
    // A stale temporary file from an earlier failed save is truncated, not appended to.
    make_file("upload-history.json.tmp", std::string(4096, 'z'));

    // The stale 4096-byte file must be truncated, or the target would end with leftover z
    // characters after the new content.
    auto r = write_file_atomic(target, "[]");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(slurp(target), "[]");
    EXPECT_FALSE(stdfs::exists(dir_ / "upload-history.json.tmp"));

    // A new file, through a caller-chosen temporary name.
    const auto fresh = dir_ / "ingestion-ledger.json";
    auto r2 = write_file_atomic(fresh, "{\"version\":1}", dir_ / "custom.tmp");
    ASSERT_TRUE(r2.has_value()) << r2.error().text;
    EXPECT_EQ(slurp(fresh), "{\"version\":1}");
    EXPECT_FALSE(stdfs::exists(dir_ / "custom.tmp"));
    // Only the two targets remain in the folder; no temporary file of either name survives.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), {}), 2);
}

TEST_F(FsTest, AtomicWriteFailureKeepsTheOldFile) {
    const auto target = make_file("upload-history.json", "previous good");

    // The temporary name is taken by a folder: the write step fails.
    stdfs::create_directory(dir_ / "upload-history.json.tmp");
    // Opening the temporary path fails with EISDIR before the target is touched.
    auto w = write_file_atomic(target, "new");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().step, FileStep::Write);
    EXPECT_EQ(w.error().os_errno, EISDIR);
    EXPECT_EQ(w.error().text, os_error_text(EISDIR));
    EXPECT_EQ(slurp(target), "previous good");
    EXPECT_TRUE(stdfs::is_directory(dir_ / "upload-history.json.tmp"));  // not ours to delete

    // The target is a non-empty folder: the rename fails and the temporary file is removed.
    const auto busy = dir_ / "busy.json";
    stdfs::create_directories(busy / "inside");
    // Renaming a file over a non-empty folder fails. The temporary file is then removed and the
    // folder's contents are left in place.
    auto rn = write_file_atomic(busy, "new");
    ASSERT_FALSE(rn.has_value());
    EXPECT_EQ(rn.error().step, FileStep::Rename);
    EXPECT_EQ(rn.error().kind, FileErrorKind::Os);
    EXPECT_FALSE(rn.error().text.empty());
    EXPECT_FALSE(stdfs::exists(dir_ / "busy.json.tmp"));
    EXPECT_TRUE(stdfs::is_directory(busy / "inside"));

    // The folder does not exist.
    auto nf = write_file_atomic(dir_ / "nope" / "x.json", "new");
    ASSERT_FALSE(nf.has_value());
    // A missing parent folder reports as not_found.
    EXPECT_TRUE(nf.error().not_found());
}

// Content made in pieces: written in order; a producer that throws or a write that fails leaves
// the old file and no temporary one.
TEST_F(FsTest, AtomicWriteInPieces) {
    const auto target = make_file("ingestion-ledger.json", "previous good");
    const auto tmp = dir_ / "ingestion-ledger.json.tmp";
    // The sink reports whether each piece was written. An empty piece is accepted and does not
    // stop the producer.
    auto r = write_file_atomic(target, tmp, [](const ByteSink& sink) {
        for (std::string_view piece : {"{\"version\":", "", "2}"})
            if (!sink(piece)) return;
    });
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(slurp(target), "{\"version\":2}");
    EXPECT_FALSE(stdfs::exists(tmp));

    make_file("ingestion-ledger.json", "previous good");
    EXPECT_THROW((void)write_file_atomic(target, tmp,
                                         [](const ByteSink& sink) {
                                             // These bytes reach only the temporary file, which is
                                             // gone once the exception has propagated out.
                                             sink("half");
                                             throw std::runtime_error("cannot serialise");
                                         }),
                 std::runtime_error);
    EXPECT_EQ(slurp(target), "previous good");
    EXPECT_FALSE(stdfs::exists(tmp));

    // A write refused part way (the file size limit, its signal ignored): the sink says stop, the
    // producer's later pieces are refused, and the step is Write with the write's errno.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the limit normally raises SIGXFSZ, which ends the process. Ignoring it makes the
    // write fail with EFBIG instead.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // With an 8-byte limit the first piece fits exactly and the ninth byte is refused.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<bool> accepted;
    auto big = write_file_atomic(target, tmp, [&](const ByteSink& sink) {
        accepted.push_back(sink("12345678"));
        accepted.push_back(sink("9"));
        accepted.push_back(sink("0"));
    });
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().step, FileStep::Write);
    EXPECT_EQ(big.error().os_errno, EFBIG);
    // After the first refusal, every later piece is refused too.
    EXPECT_EQ(accepted, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(slurp(target), "previous good");
    EXPECT_FALSE(stdfs::exists(tmp));
}

// ---- ensure_dir -----------------------------------------------------------------------------

TEST_F(FsTest, EnsureDirCreatesParentsAndReportsOsText) {
    const auto deep = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(ensure_dir(deep).has_value());
    EXPECT_TRUE(stdfs::is_directory(deep));
    // A folder that already exists counts as success.
    EXPECT_TRUE(ensure_dir(deep).has_value());  // existing is fine

    const auto file = make_file("plain", "x");
    // A regular file in the path makes creation fail. The text must be os_error_text of whatever
    // errno was recorded.
    auto r = ensure_dir(file / "sub");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, FileStep::CreateDir);
    EXPECT_NE(r.error().os_errno, 0);
    EXPECT_EQ(r.error().text, os_error_text(r.error().os_errno));
}

// ---- files reached without following links ----

// A folder is resolved with the links above it followed and none at it; a file is opened along
// its path with none anywhere. A link met is named as a link, not as a loop.
TEST_F(FsTest, LinksAboveAreResolvedAndLinksMetOnTheWayAreNamed) {
    stdfs::create_directories(dir_ / "real" / "card" / "session");
    make_file("real/card/session/a.csv", "a");
    stdfs::create_directory_symlink(dir_ / "real", dir_ / "mnt");
    stdfs::create_directory_symlink(dir_ / "real" / "card", dir_ / "card-link");
    stdfs::create_directory_symlink(dir_ / "real" / "card" / "session", dir_ / "real" / "card" / "linked-session");
    stdfs::create_symlink(dir_ / "real" / "card" / "session" / "a.csv", dir_ / "real" / "card" / "session" / "b.csv");
    const stdfs::path real = stdfs::canonical(dir_ / "real" / "card");

    // The link mnt lies above the folder and is followed. The result carries the canonical path
    // and the stat identity of the real folder.
    auto through_parent = resolve_dir(dir_ / "mnt" / "card");
    ASSERT_TRUE(through_parent) << through_parent.error().text();
    EXPECT_EQ(through_parent->real_path, real);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(through_parent->identity, identity_of(st));

    // A link that is the folder itself is refused and named as a link.
    auto itself = resolve_dir(dir_ / "card-link");
    ASSERT_FALSE(itself);
    EXPECT_EQ(itself.error().text(), (dir_ / "card-link").string() + " is a symbolic link");

    const struct {
        stdfs::path path;
        std::string error;  // empty: opened
    } files[] = {
        {real / "session" / "a.csv", ""},
        {real / "linked-session" / "a.csv", (real / "linked-session").string() + " is a symbolic link"},
        {real / "session" / "b.csv", (real / "session" / "b.csv").string() + " is a symbolic link"},
        {dir_ / "mnt" / "card" / "session" / "a.csv", (dir_ / "mnt").string() + " is a symbolic link"},
        {real / "session" / "none.csv", os_error_text(ENOENT)},
        {"relative/a.csv", os_error_text(EINVAL)},
    };
    // The expected text names the first link met on the way. A missing file gives ENOENT text, and
    // a relative path is refused with EINVAL text.
    for (const auto& f : files) {
        auto fd = open_file_nofollow(f.path);
        // Success maps to empty text, so opened and refused cases compare in one expectation.
        EXPECT_EQ(fd ? std::string() : fd.error().text(), f.error) << f.path;
    }
}

// A folder that may be passed through but not listed (mode 0711, as many home folders) is walked
// as a plain path lookup walks it: reading a folder is not needed to reach what lies below.
TEST_F(FsTest, FoldersThatMayOnlyBePassedThroughAreWalked) {
    // Switching to another user needs root, so runs without it are skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    stdfs::create_directories(dir_ / "pass" / "card");
    const stdfs::path file = make_file("pass/card/a.csv", "a");
    ::chmod(dir_.c_str(), 0711);
    ::chmod((dir_ / "pass").c_str(), 0711);
    ::chmod((dir_ / "pass" / "card").c_str(), 0755);
    ::chmod(file.c_str(), 0644);

    // The switch to id 65534 happens only in the child, so the parent keeps its identity. Results
    // come back as exit status bits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 100 marks a failed switch, outside the 0 to 7 range that the three checks can
        // produce.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        int failed = 0;
        if (!open_file_nofollow(file)) failed |= 1;
        if (!open_dir_nofollow(dir_ / "pass" / "card")) failed |= 2;
        if (!resolve_dir(dir_ / "pass" / "card")) failed |= 4;
        ::_exit(failed);
    }
    int status = 0;
    // Waiting reaps the child; a death by signal fails the WIFEXITED check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the file, 2: the folder, 4: the resolved folder could not be opened";
}

}  // namespace
}  // namespace tavik
