/*
 * Checks the runtime log export. The export writes a header built from the clock's time, then each
 * regular file found directly in the log folder, in byte order of its name, each behind a marker
 * line with its full path. The fixture gives each test a temporary folder, one fixed manual clock
 * and the header expected from that clock, so each expected body is plain concatenation. Failures
 * are checked by their displayed error text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/files.hpp"
#include "upload/log_export.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::upload;
using tavik::testing::read_file;

namespace {

class LogExportTest : public ::testing::Test {
protected:
    tavik::testing::TempFolder tmp{"tavik-log-export"};
    fs::path logs = tmp.path() / "logs";
    fs::path out = tmp.path() / "export.txt";
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1714552200))};
    // Built from the same clock the export is given, so the expected and written headers carry the
    // same time.
    std::string header = runtime_log_export_header(utc_now(clock));
};

}  // namespace

// Uppercase sorts before lowercase by byte, so B.log comes first. The subfolder's file and the
// symbolic link are left out. app.log is copied with no newline added, which is why each marker
// begins with its own.
TEST_F(LogExportTest, HeaderThenFilesInByteOrderBehindMarkers) {
    tmp.write("logs/app_2024-05-01.log", "old\n");
    tmp.write("logs/app.log", "new\nno final newline");
    tmp.write("logs/B.log", "");
    tmp.write("logs/sub/inner.log", "never");
    fs::create_symlink(tmp.path() / "logs" / "app.log", logs / "link.log");

    ASSERT_TRUE(write_runtime_log_export(logs, out, clock));
    EXPECT_TRUE(header.starts_with("Tavik Desktop Tool runtime log export\nversion: 1.1.0\nexported_at: 2024-05-01T"));
    EXPECT_TRUE(header.ends_with("\ntimestamps: local system time (Windows time zone)\n"));
    const std::string want = header + "\n===== " + (logs / "B.log").string() + " =====\n" + "\n===== " +
                             (logs / "app.log").string() + " =====\nnew\nno final newline" + "\n===== " +
                             (logs / "app_2024-05-01.log").string() + " =====\nold\n";
    EXPECT_EQ(read_file(out), want);
}

TEST_F(LogExportTest, EmptyFolderGivesTheHeaderOnly) {
    fs::create_directories(logs);
    // Longer than the header, so any leftover tail would show that the destination was not
    // truncated.
    tmp.write("export.txt", "previous content that is longer than the header ........................................");
    ASSERT_TRUE(write_runtime_log_export(logs, out, clock));
    EXPECT_EQ(read_file(out), header);
}

TEST_F(LogExportTest, DestinationInsideTheLogFolderDoesNotFeedItself) {
    tmp.write("logs/a.log", std::string(300'000, 'x'));
    const fs::path inside = logs / "z-export.txt";
    tmp.write("logs/z-export.txt", "stale");
    ASSERT_TRUE(write_runtime_log_export(logs, inside, clock));
    const std::string got = read_file(inside);
    // The destination was listed, emptied, then copied up to the size it had when opened.
    const std::string prefix = header + "\n===== " + (logs / "a.log").string() + " =====\n" + std::string(300'000, 'x') +
                               "\n===== " + inside.string() + " =====\n";
    ASSERT_TRUE(got.starts_with(prefix));
    // Equality here also bounds the copy: a section that kept reading its own growing output would
    // be longer than the prefix.
    EXPECT_EQ(got.substr(prefix.size()), prefix);
}

TEST_F(LogExportTest, Failures) {
    fs::create_directories(logs);
    auto missing = write_runtime_log_export(tmp.path() / "nope", out, clock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "io error: cannot read runtime logs: No such file or directory (os error 2)");
    // No destination file is left behind when the log folder cannot be read.
    EXPECT_FALSE(fs::exists(out));

    auto no_parent = write_runtime_log_export(logs, tmp.path() / "no" / "x.txt", clock);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().display(), "io error: cannot create log export: No such file or directory (os error 2)");

    // A FIFO as destination fails at once instead of waiting for a reader.
    const fs::path fifo = tmp.path() / "fifo";
    // Nothing ever opens this FIFO for reading, so an open for writing that blocked would hang the
    // test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto to_fifo = write_runtime_log_export(logs, fifo, clock);
    ASSERT_FALSE(to_fifo);
    EXPECT_TRUE(to_fifo.error().display().starts_with("io error: cannot create log export: ")) << to_fifo.error().display();
}
