/*
 * Downloads and vets update installers. The checksum, URL-derived file name and extension are
 * checked before any network traffic. DownloadFolder opens one private, owner-only folder and
 * keeps its descriptor, so every later create, unlink and rename is relative to that checked
 * folder. download_installer streams into an exclusive ".partial-<pid>-<uuid>" file, hashing each
 * piece, and renames it to the final name only after the SHA-256 matches. On any failure the
 * partial file is removed.
 */
#include "ota/downloader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace tavik::ota {

namespace {

// Names of files still being downloaded. Installer names never start with ".", so these never
// collide with one.
constexpr std::string_view kPartialPrefix = ".partial-";
// This is a byte limit on the decoded name, not a character limit.
constexpr std::size_t kMaxNameBytes = 255;
// Bounds how much of a rejected value is quoted in an error message.
constexpr std::size_t kQuotedChars = 100;

// Only lower-case digits are accepted, because expected_sha256 lower-cases the digest before this
// check.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_plain_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
}

// Unlike is_hex_digit, this also accepts upper-case letters, so "%2b" and "%2B" both decode.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "%XX" escapes decoded once; anything else, a stray "%" included, kept as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A "%" needs two characters after it. In "a%4" the "%" is at index 1 and 1+2 is not below
        // 3, so it is kept literally.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Example: "%2B" gives 2*16+11 = 43, which is "+". A decoded "%2F" gives "/",
                // which installer_file_name then rejects as a non-plain character.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

AppError io_error(std::string_view what, const std::filesystem::path& path, int e) {
    return AppError::io(fmt::format("{} {}: {}", what, path.string(), os_error_text(e)));
}

// Loops because write may store fewer bytes than asked. A write interrupted by a signal is
// retried.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A partial file's name carries the id of the process writing it: ".partial-<pid>-<uuid>".
std::string partial_name() { return fmt::format("{}{}-{}", kPartialPrefix, ::getpid(), uuid_v4()); }

// Stale: its process has ended (another instance, with a data folder of its own, may be
// downloading into the same cache folder right now). A name without a process id is of no
// running writer.
bool is_stale_partial(std::string_view name) {
    // Callers pass only names that start with the prefix.
    name.remove_prefix(kPartialPrefix.size());
    // Takes the digits up to the first "-"; with no "-", the whole remainder.
    const std::string_view digits = name.substr(0, name.find('-'));
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // An empty, non-numeric, partly numeric, overflowing, zero or negative pid counts as stale, so
    // such files are always cleaned up.
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return true;
    // This process's own partial files are never removed here.
    if (pid == ::getpid()) return false;
    // Signal 0 only probes. EPERM means the process exists under another user, so only ESRCH marks
    // the file stale.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void remove_partial_files(int dir_fd) {
    // The folder is reopened because fdopendir takes ownership of its descriptor and closedir
    // would close it. The caller's dir_fd must stay open.
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    // Names are collected first and unlinked after the directory stream is closed, so entries are
    // not removed while it is still being read.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name.starts_with(kPartialPrefix) && is_stale_partial(name)) names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

Result<std::string> expected_sha256(const std::optional<std::string>& checksum) {
    if (!checksum) return fail(AppError::other("the release has no checksum; an unverified installer is not installed"));
    std::string_view text = *checksum;
    // Only the text after the first ":" is kept. "sha256:ABCD…" and plain "abcd…" give the same
    // digest.
    if (auto colon = text.find(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
    // The digest is trimmed, then lower-cased.
    std::string digest = ascii_lower(trim(text));
    if (digest.size() != 64 || !std::ranges::all_of(digest, is_hex_digit))
        return fail(AppError::other(fmt::format("invalid installer checksum {}: a SHA-256 is 64 hexadecimal digits",
                                                quote_debug(truncate_chars_lossy(*checksum, kQuotedChars)))));
    return digest;
}

Result<std::string> installer_file_name(std::string_view download_url) {
    auto path = api::url_path(download_url);
    if (!path) return fail(std::move(path.error()));
    std::string_view segment = *path;
    // url_path has already removed any query and fragment, so this keeps the last segment only.
    if (auto slash = segment.rfind('/'); slash != std::string_view::npos) segment.remove_prefix(slash + 1);
    // A URL ending in "/" has an empty last segment and falls back to this name.
    if (segment.empty()) return std::string(kFallbackInstallerName);
    std::string name = percent_decode(segment);
    // front() is never called on an empty string, because decoding a non-empty segment always
    // yields at least one character. The check runs after decoding, so escapes cannot slip in
    // separators or a leading dot.
    if (name.size() > kMaxNameBytes || name.front() == '.' || !std::ranges::all_of(name, is_plain_name_char))
        return fail(AppError::other(
            fmt::format("{}: {}", kInvalidInstallerName, quote_debug(truncate_chars_lossy(name, kQuotedChars)))));
    return name;
}

std::optional<std::string> installer_extension(std::string_view name) {
    auto dot = name.rfind('.');
    // A dot at index 0 marks a hidden name, not an extension: ".deb" gives none, and "a." gives an
    // empty extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return ascii_lower(name.substr(dot + 1));
}

Status check_installer_type(std::string_view name) {
    auto ext = installer_extension(name);
    // The extension is lower-cased, so "tool.DEB" passes. A nullopt extension never equals "deb".
    if (ext == "deb") return {};
    return fail(AppError::other(
        fmt::format("unsupported installer file type: {}", ext ? fmt::format("Some({})", quote_debug(*ext)) : "None")));
}

Status verify_installer_checksum(std::string_view expected, std::string_view actual) {
    // An exact comparison; both sides are expected as lower-case hex.
    if (expected == actual) return {};
    return fail(AppError::other(
        fmt::format("downloaded installer failed checksum verification (expected {}, got {})", expected, actual)));
}

// ---- the folder ---------------------------------------------------------------------------------

Result<DownloadFolder> DownloadFolder::open(const std::filesystem::path& cache_dir) {
    // A relative path is rejected before anything is created.
    if (!cache_dir.is_absolute())
        return fail(AppError::io(fmt::format("cache folder {} is not an absolute path", cache_dir.string())));
    if (auto made = ensure_dir(cache_dir); !made) return fail(made.error().to_app_error());
    const std::filesystem::path path = cache_dir / kDownloadFolderName;
    // An existing entry is tolerated here; it is verified below through the open and fstat.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error("cannot create", path, errno));
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_DIRECTORY makes a non-directory fail
    // with ENOTDIR. Both cases get the "not a real folder" message.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP || e == ENOTDIR)
            return fail(AppError::io(fmt::format("download folder {} is not a real folder", path.string())));
        return fail(io_error("cannot open", path, e));
    }
    // The folder takes ownership of fd before the checks below, so its destructor closes the
    // descriptor on each early return.
    DownloadFolder folder(path, fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(io_error("cannot inspect", path, errno));
    if (st.st_uid != ::geteuid())
        return fail(AppError::io(fmt::format("download folder {} belongs to another user", path.string())));
    // The mode is changed only when group or other bits are set. Example: 0755 becomes 0700, while
    // 0700 is left alone.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) return fail(io_error("cannot restrict", path, errno));
    return folder;
}

// The source's descriptor is set to -1 so its destructor does not close the descriptor now held
// here.
DownloadFolder::DownloadFolder(DownloadFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

DownloadFolder::~DownloadFolder() {
    if (fd_ >= 0) ::close(fd_);
}

// ---- the download -------------------------------------------------------------------------------

Result<std::filesystem::path> download_installer(const api::HttpClient& http, const ProgressSink& progress,
                                                 std::string_view url, const DownloadFolder& folder,
                                                 std::string_view name, std::string_view expected_sha256,
                                                 const api::DownloadLimits& limits) {
    // Removes leftovers of ended processes before this download's own partial file is named.
    remove_partial_files(folder.fd());
    const std::string partial = partial_name();
    const std::filesystem::path partial_path = folder.path() / partial;
    int fd = -1;
    std::optional<AppError> file_error;
    Sha256 hasher;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;

    api::DownloadHandler handler{
        .on_head =
            [&](const api::DownloadHead& head) {
                // A non-2xx final response is refused before the partial file exists.
                if (head.status < 200 || head.status > 299) return false;
                total = head.content_length;
                // Created only now, so a refused download leaves nothing behind.
                fd = ::openat(folder.fd(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (fd < 0) {
                    file_error = io_error("cannot create", partial_path, errno);
                    return false;
                }
                return true;
            },
        .on_chunk =
            [&](std::string_view piece) {
                // A failed write records its errno-based error and stops the download by returning
                // false.
                if (!write_all(fd, piece)) {
                    file_error = io_error("cannot write", partial_path, errno);
                    return false;
                }
                hasher.update(piece);
                downloaded += piece.size();
                // The sink is optional; an empty std::function is skipped. Example: after pieces
                // of 4096 and 100 bytes, it reports 4196.
                if (progress) progress(downloaded, total);
                return true;
            },
    };
    auto head = api::download(http, url, handler, limits);

    // Closes the file if it is open and unlinks the partial name. If the file was never created,
    // the unlink simply fails.
    auto discard = [&](AppError e) -> Result<std::filesystem::path> {
        if (fd >= 0) ::close(std::exchange(fd, -1));
        ::unlinkat(folder.fd(), partial.c_str(), 0);
        return fail(std::move(e));
    };
    // A recorded file error takes precedence, so the file's own cause is reported rather than the
    // aborted download's.
    if (file_error) return discard(std::move(*file_error));
    if (!head) return discard(std::move(head.error()));
    // Reaching this line means on_head refused before creating the file, so there is nothing to
    // discard.
    if (head->status < 200 || head->status > 299)
        return fail(AppError::network(fmt::format("download failed with HTTP {}", api::status_text(head->status))));
    // The contents are flushed to disk before the close and the rename, so the final name never
    // points at unsynced data.
    if (::fsync(fd) != 0) return discard(io_error("cannot flush", partial_path, errno));
    if (::close(std::exchange(fd, -1)) != 0) return discard(io_error("cannot close", partial_path, errno));

    // The hash covers exactly the bytes written. A mismatch deletes the file and leaves any older
    // installer untouched.
    if (auto ok = verify_installer_checksum(expected_sha256, hasher.finish_hex()); !ok) return discard(ok.error());
    const std::string final_name(name);
    // Both names are in the same folder, so renameat replaces an existing installer of that name
    // in one step.
    if (::renameat(folder.fd(), partial.c_str(), folder.fd(), final_name.c_str()) != 0)
        return discard(io_error("cannot move the installer to", folder.path() / final_name, errno));
    return folder.path() / final_name;
}

}  // namespace tavik::ota
