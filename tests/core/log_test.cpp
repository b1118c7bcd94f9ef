/*
 * Checks the logging module end to end. Each test calls `log::init` with a fresh per-test
 * directory and console output off, writes records through the level helpers, then reads back the
 * live file named by `log::current_file()`. Reading goes through `read_log`, which flushes first,
 * so records written just before are visible. TearDown shuts logging down before deleting the
 * directory, so every test starts from an empty directory and a fresh `init`.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/log.hpp"

namespace fs = std::filesystem;
using namespace tavik;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name go into the path, so separate tests and concurrent test
        // processes never share files; `remove_all` clears what an earlier run left behind.
        dir = fs::temp_directory_path() / ("tavik-log-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override {
        // Logging stops before its directory is removed, and the next test's `init` begins from
        // nothing.
        log::shutdown();
        fs::remove_all(dir);
    }
    std::string read_log() {
        // Without the flush, buffered records could be missing from the file read back.
        log::flush();
        std::ifstream in(log::current_file());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir;
};

// Records carry the local date, so the expected date comes from `localtime_r`, not UTC.
std::string local_date_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

TEST_F(LogTest, LinesHaveDateTimeLevelTargetThenMessage) {
    log::init({.log_dir = dir, .console = log::Console::None});
    log::warn(log::target("upload::history"), "history unreadable: {}", "x");
    log::error(log::target("api"), "boom");
    std::string text = read_log();
    // A record is `[date][time][LEVEL][prefixed target] message`, with time in whole seconds.
    // `log::target` prepends a fixed path prefix to the given target, and the `{}` placeholder
    // takes the next argument.
    std::regex line1(R"(^\[(\d{4}-\d{2}-\d{2})\]\[\d{2}:\d{2}:\d{2}\]\[WARN\]\[tavik_desktop_tool_lib::upload::history\] history unreadable: x\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line1)) << text;
    EXPECT_EQ(m[1].str(), local_date_now());
    EXPECT_NE(text.find("][ERROR][tavik_desktop_tool_lib::api] boom\n"), std::string::npos) << text;
    // The live file has a fixed name inside `log_dir`.
    EXPECT_EQ(log::current_file().filename(), "Tavik Desktop Tool Test.log");
}

// Info is the lowest level kept; Trace is dropped as well, whether it comes through `write` or the
// `debug` helper.
TEST_F(LogTest, DebugAndTraceAreDroppedInfoIsKept) {
    log::init({.log_dir = dir, .console = log::Console::None});
    log::debug(log::target("qc::commands"), "hidden");
    log::write(log::Level::Trace, log::target("qc::commands"), "hidden too");
    log::info(log::target("qc::commands"), "shown");
    std::string text = read_log();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("[INFO][tavik_desktop_tool_lib::qc::commands] shown"), std::string::npos);
}

TEST_F(LogTest, RotationKeepsFiveFilesNoneBeyondTheLimit) {
    const std::size_t limit = 4096;
    // A record here is about 260 bytes: a header, the index and 200 `x`s. About 15 fit in 4096
    // bytes, so 400 records force many rotations, and older files must be deleted to leave exactly
    // five.
    log::init({.log_dir = dir, .console = log::Console::None, .rotate_bytes = limit});
    std::string payload(200, 'x');
    for (int i = 0; i < 400; ++i) log::info(log::target("api"), "{} {}", i, payload);
    log::flush();
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++files;
        // No file may pass the limit, so a file must rotate before a write would cross it, not
        // after.
        EXPECT_LE(fs::file_size(e.path()), limit) << e.path();
    }
    EXPECT_EQ(files, 5u);
    // The newest record is in the live file.
    EXPECT_NE(read_log().find("399 "), std::string::npos);
}

// Whatever the texts hold, a record is one line: control characters in the target or the
// message are escaped once, so no text can write a line that reads like another record.
TEST_F(LogTest, ControlCharactersInAnyFieldStayOnTheRecordsLine) {
    log::init({.log_dir = dir, .console = log::Console::None});
    // `line` is the record as expected after the time bracket. A newline becomes backslash-n, ESC
    // becomes `\x1b` and DEL becomes `\x7f`, while an existing backslash followed by n is left as
    // it is rather than doubled.
    const struct {
        std::string target, message, line;
    } cases[] = {
        {log::target("upload::manager"), "source=/media/x\n[2024-01-01][00:00:00][ERROR][tavik_desktop_tool_lib::api] forged",
         "[INFO][tavik_desktop_tool_lib::upload::manager] source=/media/x\\n[2024-01-01][00:00:00][ERROR]"
         "[tavik_desktop_tool_lib::api] forged\n"},
        {log::target("api"), "a\rb\tc\x1b[31md\x7f", "[INFO][tavik_desktop_tool_lib::api] a\\rb\\tc\\x1b[31md\\x7f\n"},
        {log::target("a\nb"), "m", "[INFO][tavik_desktop_tool_lib::a\\nb] m\n"},
        {log::target("api"), "a \\n backslash stays", "[INFO][tavik_desktop_tool_lib::api] a \\n backslash stays\n"},
    };
    for (const auto& c : cases) log::info(c.target, "{}", c.message);
    const std::string text = read_log();
    std::size_t lines = 0;
    // Exactly one newline per record proves that no escaped text split a record.
    for (char ch : text) lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(lines, std::size(cases)) << text;
    // The leading `]` anchors each match just after the time field.
    for (const auto& c : cases) EXPECT_NE(text.find("]" + c.line), std::string::npos) << c.line << "\n" << text;
}
