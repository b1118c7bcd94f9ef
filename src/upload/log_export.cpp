/*
 * The log folder is listed with POSIX calls and sorted. The destination is checked and emptied,
 * and then written in order: the header, then for each log file a marker line and the file's
 * bytes. Each stage stops at its first error and returns it as an Io error with the export's own
 * text. FdCloser closes whatever descriptor is still held on every early return.
 */
#include "upload/log_export.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"

namespace tavik::upload {

namespace {

namespace fs = std::filesystem;

// Closes the descriptor on scope exit unless it was handed off by setting fd to -1.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole buffer, retrying short writes; the OS error number on failure.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write only drops what was written, and the loop sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

AppError write_failure(int e) { return AppError::io(os_error_text(e)); }

// Copies at most the size the file has now. Read errors come back as (errno, true), write
// errors as (errno, false).
std::pair<int, bool> copy_file(int out, const fs::path& path) {
    // O_NOFOLLOW refuses a file swapped for a link after listing. O_NONBLOCK keeps a FIFO from
    // blocking the open, and the S_ISREG check below then rejects it.
    FdCloser in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (in.fd < 0) return {errno, true};
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) return {errno, true};
    if (!S_ISREG(st.st_mode)) return {EINVAL, true};
    // The size is taken once, so bytes appended while copying are not copied. This includes the
    // export's own output when it lies in the log folder.
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    std::array<char, 64 * 1024> buf{};
    while (left > 0) {
        const ssize_t n = ::read(in.fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, true};
        }
        if (n == 0) break;  // cut short meanwhile (rotation): what was there is exported
        // Write errors are tagged false so the caller reports them as write failures, not as read
        // failures of this log file.
        if (int e = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return {e, false};
        left -= static_cast<std::uint64_t>(n);
    }
    return {0, true};
}

}  // namespace

std::string runtime_log_export_header(UtcTime exported_at) {
    return fmt::format(
        "Tavik Desktop Tool runtime log export\nversion: 1.1.0\nexported_at: {}\n"
        "timestamps: local system time (Windows time zone)\n",
        format_rfc3339_local(exported_at, Fraction::Auto));
}

Status write_runtime_log_export(const fs::path& log_dir, const fs::path& destination, const Clock& clock) {
    // The timestamp is taken before listing, so it marks the start of the export.
    const std::string header = runtime_log_export_header(utc_now(clock));

    std::vector<fs::path> files;
    {
        DIR* dir = ::opendir(log_dir.c_str());
        if (!dir) return fail(AppError::io(fmt::format("cannot read runtime logs: {}", os_error_text(errno))));
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st{};
            // Links and folders stay out, whatever they point to.
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            files.push_back(log_dir / std::string(name));
        }
        ::closedir(dir);
    }
    // Comparing native strings orders the files by raw bytes, not by locale.
    std::ranges::sort(files, [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

    // Opened without blocking and checked before it is emptied: a FIFO or a device fails at once.
    FdCloser out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644)};
    if (out.fd < 0) return fail(AppError::io(fmt::format("cannot create log export: {}", os_error_text(errno))));
    struct stat st{};
    if (::fstat(out.fd, &st) != 0) return fail(AppError::io(fmt::format("cannot create log export: {}", os_error_text(errno))));
    if (!S_ISREG(st.st_mode)) {
        return fail(AppError::io(fmt::format("cannot create log export: {}", "not a regular file")));
    }
    // Truncation comes only after the regular-file check, so an existing non-regular destination
    // is never emptied.
    if (::ftruncate(out.fd, 0) != 0) {
        return fail(AppError::io(fmt::format("cannot create log export: {}", os_error_text(errno))));
    }
    ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) & ~O_NONBLOCK);

    if (int e = write_all(out.fd, header)) return fail(write_failure(e));
    for (const auto& path : files) {
        if (int e = write_all(out.fd, fmt::format("\n===== {} =====\n", path.string()))) return fail(write_failure(e));
        auto [e, reading] = copy_file(out.fd, path);
        // On EINVAL, which copy_file returns for a non-regular file, the text below says "not a
        // regular file" instead of the OS text.
        if (e == 0) continue;
        if (!reading) return fail(write_failure(e));
        return fail(AppError::io(fmt::format("cannot read {}: {}", path.string(),
                                             e == EINVAL ? std::string("not a regular file") : os_error_text(e))));
    }
    // The close result is checked because a deferred write error can surface there. The exchange
    // keeps FdCloser from closing the descriptor a second time.
    if (::close(std::exchange(out.fd, -1)) != 0) return fail(write_failure(errno));
    return {};
}

}  // namespace tavik::upload
