#include "upload/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "upload/manager.hpp"
#include "upload/report.hpp"

namespace tavik::upload {

namespace {

namespace fs = std::filesystem;

const std::string kCleanupTarget = log::target("upload::cleanup");

// The lexical components of a path ("/" first for an absolute one), empty ones dropped.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        if (!c.empty()) out.push_back(c.string());
    }
    return out;
}

// The components of `p` below `base`, when `p` lies inside or at `base` component by component
// and what lies below names real entries (no "." or "..").
std::optional<std::vector<std::string>> below(const std::vector<std::string>& base, const std::vector<std::string>& p) {
    if (p.size() < base.size() || !std::equal(base.begin(), base.end(), p.begin())) return std::nullopt;
    std::vector<std::string> rest(p.begin() + static_cast<std::ptrdiff_t>(base.size()), p.end());
    for (const auto& c : rest) {
        if (c == "." || c == ".." || c == "/") return std::nullopt;
    }
    return rest;
}

int open_dir_at(int at, const std::string& name, bool follow) {
    return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

// The record's source folder, resolved once; every folder below it is reached from this handle.
// A record that kept where its source really was (the links above it resolved when queued) is
// cleaned there, and only while that folder is still the one it was; an older record names its
// path as written, and no link is followed anywhere on it.
struct Source {
    fs::path path;
    std::vector<std::string> parts;  // empty when the source is empty or relative
    std::expected<UniqueFd, PathError> dir = std::unexpected(PathError{ENOENT, {}});
    bool replaced = false;  // the folder at the real path is another one now
    bool usable() const { return !parts.empty(); }

    static Source resolve(const UploadRecord& record) {
        const auto& origin = record.source_origin;
        Source s{.path = fs::path(origin ? origin->real_path : record.source), .parts = {}};
        if (!s.path.is_absolute()) return s;
        s.parts = components(s.path);
        s.dir = open_dir_nofollow(s.path);
        struct stat st{};
        if (origin && s.dir && ::fstat(s.dir->get(), &st) == 0) {
            const FileIdentity now = identity_of(st, s.dir->get());
            s.replaced = now.device != origin->device || now.inode != origin->inode;
        }
        return s;
    }

    // Still there: resolved, still the folder it was, and not removed since.
    bool exists() const {
        struct stat st{};
        return usable() && dir && !replaced && ::fstat(dir->get(), &st) == 0 && st.st_nlink > 0;
    }

    std::expected<UniqueFd, PathError> open_below(std::span<const std::string> rest) const {
        if (!dir) return std::unexpected(dir.error());
        return open_dir_below(dir->get(), path, rest);
    }
};

enum class Deletion { Deleted, Gone, Failed };

struct DeleteOutcome {
    Deletion kind = Deletion::Failed;
    std::string error{};
};

DeleteOutcome failed_errno(int e) { return {Deletion::Failed, os_error_text(e)}; }

// A file or folder not found counts as gone only while the source is still there; a link on the
// way is named as one.
DeleteOutcome missing_or_failed(const Source& source, const PathError& e) {
    if (e.is_link()) return {Deletion::Failed, e.text()};
    if ((e.os_errno == ENOENT || e.os_errno == ENOTDIR) && source.exists()) return {Deletion::Gone, {}};
    return failed_errno(e.os_errno);
}
DeleteOutcome missing_or_failed(const Source& source, int e) { return missing_or_failed(source, PathError{e, {}}); }

// The file where it really was (when the record kept it), deleted only if it is still the file
// that was uploaded: a regular file of the recorded size and, when known, the same device, inode
// and change time.
DeleteOutcome delete_file(const Source& source, const FileRecord& file) {
    const fs::path path(file.origin ? file.origin->real_path : file.path);
    if (!path.is_absolute()) return {Deletion::Failed, "refusing to delete a relative path"};
    // A record written before paths holding U+0000 were refused: the system calls would cut the
    // path there and delete another file than the one uploaded.
    if (path.native().find('\0') != std::string::npos || file.path.find('\0') != std::string::npos)
        return {Deletion::Failed, "refusing to delete a path holding a NUL character"};
    const auto parts = components(path);
    if (parts.size() < 2) return {Deletion::Failed, "not a file path"};
    const std::string& name = parts.back();
    if (name == "." || name == "..") return {Deletion::Failed, "not a file path"};

    std::expected<UniqueFd, PathError> dir = std::unexpected(PathError{});
    const std::vector<std::string> parent_parts(parts.begin(), parts.end() - 1);
    if (auto rest = source.usable() ? below(source.parts, parent_parts) : std::nullopt) {
        if (source.replaced) return {Deletion::Failed, kSourceChangedSinceUpload};
        dir = source.open_below(*rest);
    } else {
        dir = open_dir_nofollow(path.parent_path());
    }
    if (!dir) return missing_or_failed(source, dir.error());

    struct stat st{};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return missing_or_failed(source, errno);
    if (S_ISLNK(st.st_mode)) return {Deletion::Failed, PathError{ELOOP, path.string()}.text()};
    // Another file written to the same path since the upload is not ours to delete.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
        return {Deletion::Failed, kFileChangedSinceUpload};
    }
    if (file.origin && identity_of(st, dir->get()) != file.origin->identity())
        return {Deletion::Failed, kFileChangedSinceUpload};
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return missing_or_failed(source, errno);
    return {Deletion::Deleted, {}};
}

bool folder_is_empty(int parent, const std::string& name) {
    UniqueFd dir(open_dir_at(parent, name, /*follow=*/false));
    if (!dir) return false;
    DIR* stream = ::fdopendir(dir.get());
    if (!stream) return false;
    dir.release();
    bool empty = true;
    errno = 0;
    while (const dirent* e = ::readdir(stream)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        empty = false;
        break;
    }
    if (errno != 0) empty = false;
    ::closedir(stream);
    return empty;
}

// Removes `folder` and then each parent it leaves empty, strictly inside the source.
std::uint64_t remove_empty_folders(const Source& source, const std::vector<std::string>& folder) {
    std::uint64_t removed = 0;
    auto rest = below(source.parts, folder);
    if (!rest || source.replaced) return 0;
    while (!rest->empty()) {
        const std::span<const std::string> parent(rest->data(), rest->size() - 1);
        auto dir = source.open_below(parent);
        if (!dir) break;
        const std::string& name = rest->back();
        if (!folder_is_empty(dir->get(), name)) break;
        if (::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR) != 0) break;
        ++removed;
        rest->pop_back();
    }
    return removed;
}

}  // namespace

nlohmann::ordered_json CleanupReport::to_json() const {
    nlohmann::ordered_json j;
    j["deletedFiles"] = deleted_files;
    j["freedBytes"] = freed_bytes;
    j["removedDirs"] = removed_dirs;
    j["skippedFiles"] = skipped_files;
    auto list = nlohmann::ordered_json::array();
    for (const auto& f : failed) {
        nlohmann::ordered_json e;
        e["path"] = f.path;
        e["error"] = f.error;
        list.push_back(std::move(e));
    }
    j["failed"] = std::move(list);
    j["goneFiles"] = gone_files;
    return j;
}

CleanupReport cleanup_uploaded_files(const UploadRecord& record) {
    const Source source = Source::resolve(record);

    std::set<std::string, std::less<>> reported;
    for (const auto& s : record.sessions) {
        if (s.reported) reported.insert(s.session_path);
    }
    // Two files under one key: the object holds at most one of them.
    std::map<std::string_view, std::size_t> key_count;
    for (const auto& f : record.files) ++key_count[f.key];

    CleanupReport report;
    std::vector<fs::path> folders;  // each once, in order of first sight
    std::vector<std::string> not_uploaded;
    for (const auto& f : record.files) {
        // A skipped file's content never left this machine: the object at its key only has its
        // length, so this copy may be the only one.
        if (f.status == "skipped") {
            ++report.skipped_files;
            not_uploaded.push_back(f.path);
            continue;
        }
        const bool eligible = f.status == "completed" && key_count[f.key] == 1 && is_key_in_sessions(reported, f.key);
        if (!eligible) {
            ++report.skipped_files;
            continue;
        }
        const fs::path path(f.origin ? f.origin->real_path : f.path);
        const DeleteOutcome outcome = delete_file(source, f);
        if (outcome.kind == Deletion::Failed) {
            log::warn(kCleanupTarget, "failed to delete {}: {}", f.path, outcome.error);
            report.failed.push_back({f.path, outcome.error});
            continue;
        }
        ++report.deleted_files;
        if (outcome.kind == Deletion::Deleted) report.freed_bytes += f.size;
        else ++report.gone_files;
        if (path.has_parent_path()) {
            fs::path parent = path.parent_path();
            if (std::ranges::find(folders, parent) == folders.end()) folders.push_back(std::move(parent));
        }
    }

    if (!not_uploaded.empty()) {
        std::string examples;
        for (std::size_t i = 0; i < not_uploaded.size() && i < 3; ++i) examples += (i > 0 ? "; " : "") + not_uploaded[i];
        log::info(kCleanupTarget,
                  "kept {} skipped file(s): this program did not upload them, the bucket only held an object of the "
                  "same length under their key. Examples: {}",
                  not_uploaded.size(), examples);
    }

    if (!source.usable()) return report;
    std::vector<std::vector<std::string>> ordered;
    for (const auto& folder : folders) ordered.push_back(components(folder));
    std::ranges::stable_sort(ordered, std::greater<>{}, &std::vector<std::string>::size);
    for (const auto& folder : ordered) report.removed_dirs += remove_empty_folders(source, folder);
    return report;
}

}  // namespace tavik::upload
