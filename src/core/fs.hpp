#pragma once
// File helpers: OS error texts, safe reads of files from outside, atomic replace of our own files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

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

// mkdir -p; existing folders are fine. Error step CreateDir.
FileResult<void> ensure_dir(const std::filesystem::path& path);

}  // namespace tavik
