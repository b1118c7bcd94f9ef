#include "core/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tavik {

std::string os_error_text(int errno_value) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errno_value, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errno_value);
}

bool FileError::not_found() const noexcept {
    return kind == FileErrorKind::Os && os_errno == ENOENT;
}

namespace {

constexpr std::size_t kDefaultChunk = 64 * 1024;

FileError os_error(FileStep step, int e) {
    return FileError{FileErrorKind::Os, step, e, 0, os_error_text(e)};
}

FileError too_large(std::uint64_t size) {
    return FileError{FileErrorKind::TooLarge, FileStep::Read, 0, size,
                     fmt::format("file is larger than allowed ({} bytes or more)", size)};
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now so the caller sees close's error (it can report a failed write-back).
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t read_retry(int fd, char* buf, std::size_t n) {
    ssize_t r;
    do r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

// Opens a file from outside without following a final symlink and without blocking on a FIFO,
// and insists on a regular file.
FileResult<int> open_outside(const std::filesystem::path& path, struct stat& st) {
    const int fd = open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(FileStep::Open, errno));
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(os_error(FileStep::Open, e));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(
            FileError{FileErrorKind::NotRegular, FileStep::Open, EISDIR, 0, os_error_text(EISDIR)});
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(
            FileError{FileErrorKind::NotRegular, FileStep::Open, 0, 0, "not a regular file"});
    }
    return fd;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

}  // namespace

FileResult<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t cap) {
    struct stat st {};
    auto opened = open_outside(path, st);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Fd fd(*opened);

    const auto stat_size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    if (stat_size > cap) return std::unexpected(too_large(stat_size));

    // The size may change while we read; the cap is enforced on what is actually read.
    const std::uint64_t limit = cap == kNoCap ? cap : cap + 1;
    std::string out;
    out.reserve(static_cast<std::size_t>(stat_size) + 1);
    for (;;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kDefaultChunk, limit - out.size()));
        // Within the reserved room while there is some: the read that finds the end of a file of
        // the size stat gave then needs no regrowth (a copy of the whole file).
        if (out.capacity() > out.size()) want = std::min(want, out.capacity() - out.size());
        const std::size_t old = out.size();
        ssize_t n = 0;
        // Bytes the read fills need no zeroing first.
        out.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
            n = read_retry(fd.get(), data + old, want);
            return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0) return std::unexpected(os_error(FileStep::Read, errno));
        if (out.size() > cap) return std::unexpected(too_large(std::max<std::uint64_t>(out.size(), stat_size)));
        if (n == 0) break;
    }
    return out;
}

FileResult<std::uint64_t> for_each_chunk(const std::filesystem::path& path, std::size_t chunk_size,
                                         const std::function<bool(std::string_view)>& on_chunk,
                                         std::uint64_t cap) {
    struct stat st {};
    auto opened = open_outside(path, st);
    if (!opened) return std::unexpected(std::move(opened.error()));
    Fd fd(*opened);

    const auto stat_size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    if (stat_size > cap) return std::unexpected(too_large(stat_size));

    // Not zeroed: a small file touches only the pages its bytes are read into.
    const std::size_t size = chunk_size == 0 ? kDefaultChunk : chunk_size;
    const auto buf = std::make_unique_for_overwrite<char[]>(size);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = read_retry(fd.get(), buf.get(), size);
        if (n < 0) return std::unexpected(os_error(FileStep::Read, errno));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > cap) return std::unexpected(too_large(total));
        if (!on_chunk(std::string_view(buf.get(), static_cast<std::size_t>(n)))) break;
    }
    return total;
}

std::filesystem::path default_tmp_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

FileResult<void> write_file_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp_path,
                                   const std::function<void(const ByteSink&)>& produce) {
    const int raw = open_retry(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                               0666);
    if (raw < 0) return std::unexpected(os_error(FileStep::Write, errno));
    Fd fd(raw);

    auto fail = [&](FileStep step, int e) -> FileResult<void> {
        ::unlink(tmp_path.c_str());
        return std::unexpected(os_error(step, e));
    };
    int write_error = 0;
    const ByteSink sink = [&](std::string_view piece) {
        if (write_error != 0) return false;
        if (write_all(fd.get(), piece)) return true;
        write_error = errno;
        return false;
    };
    try {
        produce(sink);
    } catch (...) {
        ::unlink(tmp_path.c_str());
        throw;
    }
    if (write_error != 0) return fail(FileStep::Write, write_error);
    if (::fsync(fd.get()) != 0) return fail(FileStep::Write, errno);
    if (fd.close() != 0) return fail(FileStep::Write, errno);
    if (::rename(tmp_path.c_str(), path.c_str()) != 0) return fail(FileStep::Rename, errno);

    // Make the rename itself durable. The new content is already in place, so a folder that
    // cannot be synced (some file systems refuse) is not reported as a failed write.
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const int dfd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   const std::filesystem::path& tmp_path) {
    return write_file_atomic(path, tmp_path, [bytes](const ByteSink& sink) { sink(bytes); });
}

FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_atomic(path, bytes, default_tmp_path(path));
}

FileResult<void> ensure_dir(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(os_error(FileStep::CreateDir, ec.value()));
    return {};
}

// ---- files reached without following links ----

FileIdentity identity_of(const struct ::stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

FileIdentity identity_of(const struct ::stat& st, int fd) {
    constexpr decltype(statfs::f_type) kFat = 0x4d44;        // MSDOS_SUPER_MAGIC
    constexpr decltype(statfs::f_type) kExfat = 0x2011BAB0;  // EXFAT_SUPER_MAGIC
    FileIdentity id = identity_of(st);
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0 && (fs.f_type == kFat || fs.f_type == kExfat)) id.inode = 0;
    return id;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string PathError::text() const {
    if (is_link()) return fmt::format("{} is a symbolic link", link);
    return os_error_text(os_errno);
}

std::vector<std::string> path_names(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& c : path) {
        const std::string& s = c.native();
        if (s.empty() || s == "/" || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

namespace {

int openat_retry(int dir, const char* name, int flags) {
    int fd;
    do fd = ::openat(dir, name, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The error of a failed no-follow open of `name` in `dir`: a link is named as one, whether the
// call said ELOOP (the last component) or ENOTDIR (a folder expected).
PathError open_error(int dir, const std::string& name, const std::filesystem::path& path, int e) {
    if (e == ELOOP || e == ENOTDIR) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return PathError{e, path.string()};
    }
    return PathError{e, {}};
}

// Folders on a walk are held as places (O_PATH), not opened for reading: as with a plain path
// lookup, passing through a folder needs only the right to search it, not to list it.
constexpr int kWalkFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::expected<UniqueFd, PathError> open_root() {
    UniqueFd root(openat_retry(AT_FDCWD, "/", kWalkFolder));
    if (!root) return std::unexpected(PathError{errno, {}});
    return root;
}

}  // namespace

std::expected<UniqueFd, PathError> open_dir_below(int dir, const std::filesystem::path& dir_path,
                                                  std::span<const std::string> names) {
    UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!cur) return std::unexpected(PathError{errno, {}});
    std::filesystem::path at = dir_path;
    for (const auto& name : names) {
        // The system call would stop at a NUL and open another folder than the one named.
        if (name.find('\0') != std::string::npos || name.empty()) return std::unexpected(PathError{EINVAL, {}});
        at /= name;
        UniqueFd next(openat_retry(cur.get(), name.c_str(), kWalkFolder | O_NOFOLLOW));
        if (!next) return std::unexpected(open_error(cur.get(), name, at, errno));
        cur = std::move(next);
    }
    return cur;
}

std::expected<UniqueFd, PathError> open_dir_nofollow(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::unexpected(PathError{EINVAL, {}});
    auto root = open_root();
    if (!root) return root;
    const auto names = path_names(path);
    return open_dir_below(root->get(), "/", names);
}

std::expected<UniqueFd, PathError> open_file_nofollow(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::unexpected(PathError{EINVAL, {}});
    auto names = path_names(path);
    if (names.empty()) return std::unexpected(PathError{EISDIR, {}});
    const std::string name = std::move(names.back());
    names.pop_back();
    auto root = open_root();
    if (!root) return root;
    auto dir = open_dir_below(root->get(), "/", names);
    if (!dir) return dir;
    if (name.find('\0') != std::string::npos) return std::unexpected(PathError{EINVAL, {}});
    UniqueFd fd(openat_retry(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(open_error(dir->get(), name, path, errno));
    return fd;
}

std::expected<ResolvedDir, PathError> resolve_dir(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) return std::unexpected(PathError{EINVAL, {}});
    std::error_code ec;
    const std::filesystem::path abs = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(PathError{ec.value(), {}});
    auto names = path_names(abs);
    // "." and ".." at the end: the folder they name has no last component of its own to check.
    std::filesystem::path real_parent;
    std::string name;
    if (!names.empty() && names.back() != "..") {
        name = names.back();
        names.pop_back();
    }
    std::string parent = "/";
    for (const auto& n : names) parent += n + "/";
    {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
        if (!real) return std::unexpected(PathError{errno, {}});
        real_parent = real.get();
    }
    ResolvedDir out;
    auto dir = open_dir_nofollow(real_parent);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (name.empty()) {
        out.real_path = real_parent;
        out.fd = std::move(*dir);
    } else {
        auto below = open_dir_below(dir->get(), real_parent, std::span<const std::string>(&name, 1));
        // Named as the caller wrote it: the folder itself is the link.
        if (!below) return std::unexpected(PathError{below.error().os_errno, below.error().is_link() ? abs.string() : ""});
        out.real_path = real_parent / name;
        out.fd = std::move(*below);
    }
    struct stat st {};
    if (::fstat(out.fd.get(), &st) != 0) return std::unexpected(PathError{errno, {}});
    out.identity = identity_of(st, out.fd.get());
    return out;
}

}  // namespace tavik
