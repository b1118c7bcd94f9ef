// The Linux installer launcher with a recording program in pkexec's place: the argument list it
// receives, what it inherits, and how its exit is read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/installer_launcher.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using tavik::testing::read_file;

namespace {

class Launcher : public ::testing::Test {
protected:
    // A program that records its arguments (one a line) and what its descriptors point at,
    // writes to stdout and stderr, then runs `tail` (e.g. "exit 126").
    fs::path recorder(const std::string& tail) {
        const fs::path p = tmp.path() / "recorder";
        tavik::testing::write_file(p, "#!/bin/sh\n"
                                      "printf '%s\\n' \"$@\" > '" + (tmp.path() / "args").string() + "'\n"
                                      "ls -l /proc/$$/fd > '" + (tmp.path() / "fds").string() + "'\n"
                                      "echo 'to stdout'\n"
                                      "echo 'to stderr' >&2\n" + tail + "\n");
        ::chmod(p.c_str(), 0755);
        return p;
    }
    std::string args() const { return read_file(tmp.path() / "args"); }

    tavik::testing::TempFolder tmp{"tavik-ota-launcher"};
    fs::path package = tmp.path() / "cache" / "tavik_1.2.0_amd64.deb";
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
};

}  // namespace

// pkexec runs the package tool on the absolute path; nothing beyond the standard streams is inherited.
TEST_F(Launcher, ArgumentsAndDescriptors) {
    const fs::path secret = tmp.write("leak-check", "not for the installer");
    int leaked = ::open(secret.c_str(), O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);
    platform::PkexecLauncher launcher(recorder("exit 0"));
    auto r = launcher.install(package);
    ::close(leaked);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(args(), "/usr/bin/dpkg\n--install\n" + package.string() + "\n");
    const std::string fds = read_file(tmp.path() / "fds");
    EXPECT_NE(fds.find("0 -> /dev/null"), std::string::npos) << fds;
    EXPECT_NE(fds.find("1 -> /dev/null"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("leak-check"), std::string::npos) << fds;
}

TEST_F(Launcher, ExitTable) {
    struct Case {
        std::string tail;
        std::string message;
    };
    const std::vector<Case> cases{
        {"exit 126", "failed to launch installer: the authorisation prompt was dismissed (pkexec exit code 126)"},
        {"exit 127",
         "failed to launch installer: not authorised, or no authentication agent is running (pkexec exit code 127)"},
        {"exit 1", "failed to launch installer: the package tool failed with exit code 1 installing " + package.string()},
        {"kill -TERM $$", "failed to launch installer: the installer was ended by signal 15"},
    };
    for (const auto& c : cases) {
        platform::PkexecLauncher launcher(recorder(c.tail));
        auto r = launcher.install(package);
        ASSERT_FALSE(r) << c.tail;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
        EXPECT_EQ(r.error().text(), c.message);
    }
    EXPECT_NE(logs.text().find("to stderr"), std::string::npos);
}

// Without pkexec the operator is told which file to install by hand; it is not touched.
TEST_F(Launcher, WithoutPkexec) {
    tavik::testing::write_file(package, "deb");
    platform::PkexecLauncher launcher(tmp.path() / "no-such-pkexec");
    auto r = launcher.install(package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to launch installer: no-such-pkexec is not available; install " +
                                    package.string() + " with the system package manager");
    EXPECT_EQ(read_file(package), "deb");
}

TEST_F(Launcher, RelativePathIsRefused) {
    platform::PkexecLauncher launcher(recorder("exit 0"));
    EXPECT_FALSE(launcher.install("tavik.deb"));
    EXPECT_FALSE(fs::exists(tmp.path() / "args"));
}
