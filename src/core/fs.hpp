#pragma once
// File helpers: OS error texts, safe reads of files from outside, atomic replace of our own files.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tavik {

// "No such file or directory (os error 2)": the OS's text with its number.
std::string os_error_text(int errno_value);

enum class FileErrorKind : std::uint8_t {
    Os,          // an OS call failed; `os_errno` says why
    NotRegular,  // a FIFO, socket, device or directory (a directory also has EISDIR)
    TooLarge,    // more bytes than the cap; `size` is the size seen
};

// The step that failed, so callers can word "cannot write" apart from "cannot save".
enum class FileStep : std::uint8_t { Open, Read, Write, Rename, CreateDir };

struct FileError {
    FileErrorKind kind = FileErrorKind::Os;
    FileStep step = FileStep::Open;
    int os_errno = 0;        // 0 when no OS error is behind it
    std::uint64_t size = 0;  // TooLarge: the file's size as far as seen (> cap)
    std::string text;        // OS-style text, e.g. "Is a directory (os error 21)"

    bool too_large() const noexcept { return kind == FileErrorKind::TooLarge; }
    bool not_found() const noexcept;  // ENOENT
    AppError to_app_error() const { return AppError::io(text); }
};

template <class T>
using FileResult = std::expected<T, FileError>;

inline constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();

// A whole file from outside (drives): opened with O_NOFOLLOW|O_NONBLOCK (a symlink fails with
// ELOOP, a FIFO never blocks), must be a regular file, read in chunks up to `cap` bytes; a file
// of exactly `cap` bytes is accepted, a longer one fails as TooLarge without being read whole.
FileResult<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t cap);

// Same opening rules; hands the file to `on_chunk` in pieces of at most `chunk_size` bytes
// (never empty). `on_chunk` returns false to stop early. A file over `cap` fails as TooLarge:
// at once when its size says so, else when the reading passes the cap (earlier chunks have
// then been delivered). Returns the number of bytes delivered.
FileResult<std::uint64_t> for_each_chunk(const std::filesystem::path& path, std::size_t chunk_size,
                                         const std::function<bool(std::string_view)>& on_chunk,
                                         std::uint64_t cap = kNoCap);

// "<path>.tmp": the extension replaced by itself plus ".tmp" ("a/upload-history.json" gives
// "a/upload-history.json.tmp").
std::filesystem::path default_tmp_path(const std::filesystem::path& path);

// Replaces `path` with `bytes` so a crash leaves the old or the new content, never a mix:
// write `tmp_path` (created or truncated), fsync it, rename it over `path`, fsync the folder.
// On failure the temporary file is removed and `path` is left as it was. Errors: step Write
// (creating, writing or syncing the temporary file) or Rename. The folder must exist.
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   const std::filesystem::path& tmp_path);
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Takes the bytes `write_file_atomic` writes, a piece at a time. False once a write has failed:
// the producer should stop, the error is reported when it returns.
using ByteSink = std::function<bool(std::string_view)>;

// The same replacement for content made in pieces: `produce` hands them to the sink in order.
// Same steps, errors and crash safety as above. If `produce` throws, the temporary file is
// removed and the exception passes on with `path` left as it was.
FileResult<void> write_file_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp_path,
                                   const std::function<void(const ByteSink&)>& produce);

// mkdir -p; existing folders are fine. Error step CreateDir.
FileResult<void> ensure_dir(const std::filesystem::path& path);

// ---- files reached without following links ----

// Which file a path led to and when its metadata last changed: a file put in another's place (a
// swap, a folder exchanged for a link) has another device or inode, and one rewritten in place
// with a forged mtime still has a new change time.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct ::stat& st);
// As above, for a file on the file system that holds `fd`. FAT and exFAT number inodes as the
// kernel loads them, so an unchanged file comes back under another number once it has left the
// inode cache or the card was mounted again: there the inode is 0 and the identity rests on the
// device and the change time.
FileIdentity identity_of(const struct ::stat& st, int fd);

// An owned descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    void reset();
    int fd_ = -1;
};

// Why a walk down a path stopped. A symbolic link met on the way is named as a link (opening it
// with O_NOFOLLOW says ELOOP, "too many levels of symbolic links", which reads as a loop).
struct PathError {
    int os_errno = 0;
    std::string link{};  // the link's path, when a component was one
    bool is_link() const { return !link.empty(); }
    // "{link} is a symbolic link", else the OS's text.
    std::string text() const;
};

// The folder `names` below the open folder `dir` (named `dir_path` in errors), opened one
// component at a time without following a link. The handle is a place (O_PATH): for the *at calls
// and fstat, not for listing.
std::expected<UniqueFd, PathError> open_dir_below(int dir, const std::filesystem::path& dir_path,
                                                  std::span<const std::string> names);
// An absolute folder opened from "/" the same way; a relative path is EINVAL.
std::expected<UniqueFd, PathError> open_dir_nofollow(const std::filesystem::path& path);
// An absolute file opened for reading from "/", no link followed at any step
// (O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC); what it is (regular or not) is the caller's to check.
std::expected<UniqueFd, PathError> open_file_nofollow(const std::filesystem::path& path);

// The names a path walks through: "/" and "." dropped.
std::vector<std::string> path_names(const std::filesystem::path& path);

// A folder resolved once: links above its last component are followed, the folder itself must
// not be one. `real_path` holds no link (as it was when resolved).
struct ResolvedDir {
    std::filesystem::path real_path;
    UniqueFd fd;
    FileIdentity identity;
};
std::expected<ResolvedDir, PathError> resolve_dir(const std::filesystem::path& path);

}  // namespace tavik
