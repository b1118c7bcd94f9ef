#pragma once
// The installer download: what is accepted before anything is fetched (checksum, file name,
// type), the private download folder, and the streamed, hashed download itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/download.hpp"
#include "api/http_client.hpp"
#include "core/error.hpp"

namespace tavik::ota {

inline constexpr std::string_view kDownloadFolderName = "tavik-upload-tool-update";
inline constexpr std::string_view kFallbackInstallerName = "update-installer";
inline constexpr std::string_view kInvalidInstallerName = "invalid installer name";

// The expected SHA-256: the text after the first ":" (what precedes it is not examined), trimmed,
// lower-cased. Absent, or not 64 hexadecimal digits then: refused (`Other`).
Result<std::string> expected_sha256(const std::optional<std::string>& checksum);

// The last path segment of `download_url` without query or fragment, percent-decoded once;
// "update-installer" when it is empty. Refused ("invalid installer name: …") unless a plain file
// name: letters, digits, ".", "_", "+", "-", not starting with ".", at most 255 bytes. A URL that
// cannot be parsed is `Network` with the parser's text.
Result<std::string> installer_file_name(std::string_view download_url);

// The lower-cased text after the name's last "." (empty for a name ending in "."); none when the
// name has no "." or its only "." is the first character.
std::optional<std::string> installer_extension(std::string_view name);

// Only ".deb" packages are installed here; anything else is
// `Other` "unsupported installer file type: None" / "…: Some(\"zip\")".
Status check_installer_type(std::string_view name);

// `Other` "downloaded installer failed checksum verification (expected {}, got {})" on a difference.
Status verify_installer_checksum(std::string_view expected, std::string_view actual);

// The private folder installers are downloaded into, kept open so every file operation in it is
// relative to the folder that was checked.
class DownloadFolder {
public:
    // `cache_dir`/"tavik-upload-tool-update": created 0700 when missing (the cache folder with
    // it); must be a real folder (not a link) owned by this user; group and other access is
    // taken away. `Io` otherwise.
    static Result<DownloadFolder> open(const std::filesystem::path& cache_dir);

    DownloadFolder(DownloadFolder&& other) noexcept;
    DownloadFolder& operator=(DownloadFolder&&) = delete;
    ~DownloadFolder();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }

private:
    DownloadFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// Bytes written so far, and the final response's announced length.
using ProgressSink = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// Fetches `url` into a new hidden file of the folder (created exclusively, links not followed),
// hashing as it streams and reporting progress after every piece; renames it to `name` only when
// its SHA-256 equals `expected_sha256`. Partial files of processes that have ended are removed
// first (those of another running instance stay); on any failure the new one is removed too, so
// an older installer of that name stays as it was.
// Failures: `Network` (transport, "download failed with HTTP {}", limits), `Io` (the file),
// `Other` (checksum).
Result<std::filesystem::path> download_installer(const api::HttpClient& http, const ProgressSink& progress,
                                                 std::string_view url, const DownloadFolder& folder,
                                                 std::string_view name, std::string_view expected_sha256,
                                                 const api::DownloadLimits& limits = {});

}  // namespace tavik::ota
