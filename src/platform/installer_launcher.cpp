/*
 * Runs the package tool under an elevation program as a child process and maps its outcome to a
 * Status. PkexecLauncher::install first checks that the package path is absolute and the elevator
 * is executable. It then spawns the elevator with posix_spawn, with a pipe on the child's stderr.
 * wait_child drains that pipe while polling waitpid until the child ends, and the exit status
 * selects one of several error texts. make_installer_launcher builds the launcher; a test build
 * may replace the elevator.
 */
#include "platform/installer_launcher.hpp"

#include <cerrno>
#include <optional>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"

extern char** environ;

namespace tavik::platform {

namespace {

const std::string kLogTarget = log::target("platform::installer_launcher");

// Kept of what the child writes to stderr, for the log.
constexpr std::size_t kStderrTail = 2048;

AppError launch_error(std::string_view why) { return AppError::other(fmt::format("failed to launch installer: {}", why)); }

// Owns the spawn file actions and attributes, so they are destroyed on every return path of
// install.
struct SpawnActions {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    SpawnActions() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
};

// Reads the child's stderr (keeping its tail) until the child has ended; its wait status, or
// nullopt when it cannot be waited for. A grandchild that keeps stderr open does not hold us.
std::optional<int> wait_child(pid_t pid, int err_fd, std::string& tail) {
    bool open = true;
    // Returns true when bytes were read and false on a poll timeout. End of file, or a read error
    // other than EINTR, marks the pipe closed and returns false.
    auto read_some = [&](int timeout_ms) {
        pollfd p{err_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[1024];
        ssize_t n = ::read(err_fd, buf, sizeof buf);
        if (n > 0) {
            tail.append(buf, static_cast<std::size_t>(n));
            // Keeps only the last kStderrTail bytes. For example, 1500 bytes held plus 1024 read
            // gives 2524, so the first 476 are erased.
            if (tail.size() > kStderrTail) tail.erase(0, tail.size() - kStderrTail);
            return true;
        }
        if (n == 0 || errno != EINTR) open = false;
        return open;
    };
    for (;;) {
        // While the pipe is open, each turn waits up to 200 ms for output and then checks the
        // child without blocking. Once the pipe has closed, waitpid blocks.
        if (open) read_some(200);
        int status = 0;
        pid_t r = ::waitpid(pid, &status, open ? WNOHANG : 0);
        if (r == pid) {
            // After the child has ended, at most 64 immediate reads collect what is left, so a
            // grandchild still holding stderr cannot keep this loop going.
            for (int i = 0; open && i < 64 && read_some(0); ++i) {
            }
            return status;
        }
        // A result of 0 from WNOHANG, or EINTR, loops again; any other failure leaves errno for
        // the caller's message.
        if (r < 0 && errno != EINTR) return std::nullopt;
    }
}

}  // namespace

Status PkexecLauncher::install(const std::filesystem::path& package) const {
    if (!package.is_absolute()) return fail(launch_error(fmt::format("installer path {} is not absolute", package.string())));
    if (::access(elevator_.c_str(), X_OK) != 0) {
        return fail(launch_error(fmt::format("{} is not available; install {} with the system package manager",
                                             elevator_.filename().string(), package.string())));
    }

    int err_pipe[2];
    // Both ends are close-on-exec; only the write end reaches the child, because dup2 places it on
    // descriptor 2.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(launch_error(os_error_text(errno)));
    SpawnActions sp;
    posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&sp.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&sp.fa, err_pipe[1], 2);
    // Nothing of ours beyond the three standard streams reaches the installer.
    posix_spawn_file_actions_addclosefrom_np(&sp.fa, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored dispositions and the signal mask survive exec, so the child gets these signals back
    // at their defaults and blocks none.
    for (int s : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&sp.attr, &none);
    posix_spawnattr_setsigdefault(&sp.attr, &defaults);
    posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string elevator = elevator_.string(), tool = tool_.string(), file = package.string(), install = "--install";
    std::vector<char*> argv{elevator.data(), tool.data(), install.data(), file.data(), nullptr};
    pid_t pid = -1;
    // The parent closes its write end right after the spawn, so end of file on the read end
    // depends only on the child's side.
    int rc = ::posix_spawn(&pid, elevator.c_str(), &sp.fa, &sp.attr, argv.data(), environ);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(err_pipe[0]);
        // posix_spawn can still report a missing elevator even after the access check passed.
        if (rc == ENOENT)
            return fail(launch_error(fmt::format("{} is not available; install {} with the system package manager",
                                                 elevator_.filename().string(), package.string())));
        return fail(launch_error(os_error_text(rc)));
    }
    log::info(kLogTarget, "installing {} through {}", file, elevator);
    std::string tail;
    std::optional<int> waited = wait_child(pid, err_pipe[0], tail);
    ::close(err_pipe[0]);
    if (!waited) return fail(launch_error(fmt::format("cannot wait for {}: {}", elevator, os_error_text(errno))));
    int status = *waited;

    // Success returns without logging the captured stderr.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (!tail.empty()) log::warn(kLogTarget, "installer output: {}", tail);
    if (WIFSIGNALED(status)) return fail(launch_error(fmt::format("the installer was ended by signal {}", WTERMSIG(status))));
    // A status that is not a normal exit maps to -1, which is reported through the default text.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    switch (code) {
        case 126: return fail(launch_error("the authorisation prompt was dismissed (pkexec exit code 126)"));
        case 127:
            return fail(launch_error("not authorised, or no authentication agent is running (pkexec exit code 127)"));
        default:
            return fail(launch_error(fmt::format("the package tool failed with exit code {} installing {}", code, file)));
    }
}

std::shared_ptr<InstallerLauncher> make_installer_launcher([[maybe_unused]] const std::optional<std::string>& elevator_override) {
#ifdef TAVIK_TEST_BUILD
    // Only a test build uses the override.
    if (elevator_override) return std::make_shared<PkexecLauncher>(*elevator_override);
#endif
    return std::make_shared<PkexecLauncher>();
}

}  // namespace tavik::platform
