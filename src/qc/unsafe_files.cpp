#include "qc/unsafe_files.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/walk_guard.hpp"
#include "guard/screen.hpp"
#include "qc/part_check.hpp"

namespace tavik::qc {

namespace {

namespace fs = std::filesystem;

enum class EntryKind { Link, Folder, File };

struct Entry {
    fs::path path;
    std::string rel;   // relative path text, "/"-joined
    std::string name;  // last component as text
    EntryKind kind;
};

struct Walk {
    std::vector<Entry> entries;
    std::vector<UnsafeFile> failures;  // folders that could not be walked: the check fails closed
};

// A folder that is gone or refused is passed over, as the device never writes either; any other
// failure (descriptors or memory run short, an I/O error) would hide what lies below, so it
// becomes an unsafe entry instead of a silent gap.
bool passed_over(int err) { return err == ENOENT || err == EACCES || err == EPERM; }

std::string folder_failure(int err) { return fmt::format("文件夹读取失败: {}", os_error_text(err)); }

// Each folder is listed whole and closed before its sub-folders are entered, so the walk holds
// one descriptor at a time whatever the depth. Links are reported but not followed (the session
// folder itself is entered even when given through a link). A folder met a second time (a bind
// mount of an ancestor) or deeper than the walk bound is not entered and fails the check.
Walk walk(const fs::path& root) {
    Walk out;
    WalkGuard guard;
    struct Pending {
        fs::path path;
        std::string rel;
        std::size_t depth;
    };
    std::vector<Pending> pending;
    pending.push_back({root, {}, 0});
    while (!pending.empty()) {
        Pending folder = std::move(pending.back());
        pending.pop_back();
        const std::string shown = folder.rel.empty() ? "." : folder.rel;
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.depth > 0 ? O_NOFOLLOW : 0);
        const int fd = ::open(folder.path.c_str(), flags);
        if (fd < 0) {
            // A session "folder" that is no folder has nothing below it to hide.
            const bool no_folder = folder.depth == 0 && errno == ENOTDIR;
            if (!passed_over(errno) && !no_folder) out.failures.push_back({shown, folder_failure(errno)});
            continue;
        }
        switch (guard.enter_fd(fd, folder.depth)) {
            case WalkDecision::Enter: break;
            case WalkDecision::AlreadyVisited:
                ::close(fd);
                out.failures.push_back({shown, "文件夹在本会话中重复出现（挂载循环）"});
                continue;
            case WalkDecision::TooDeep:
                ::close(fd);
                out.failures.push_back({shown, fmt::format("文件夹嵌套超过 {} 层", guard.depth_limit())});
                continue;
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            const int err = errno;
            ::close(fd);
            out.failures.push_back({shown, folder_failure(err)});
            continue;
        }
        std::vector<Pending> subfolders;
        for (;;) {
            errno = 0;
            const dirent* d = ::readdir(dir);
            if (d == nullptr) {
                if (errno != 0) out.failures.push_back({shown, folder_failure(errno)});
                break;
            }
            const std::string_view raw = d->d_name;
            if (raw == "." || raw == "..") continue;
            std::string name = from_utf8_lossy(raw);
            std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) out.failures.push_back({rel, folder_failure(errno)});
                    continue;
                }
                type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            const EntryKind kind = type == DT_LNK ? EntryKind::Link : type == DT_DIR ? EntryKind::Folder : EntryKind::File;
            fs::path path = folder.path / std::string(raw);
            if (kind == EntryKind::Folder) subfolders.push_back({path, rel, folder.depth + 1});
            out.entries.push_back({std::move(path), std::move(rel), std::move(name), kind});
        }
        ::closedir(dir);
        // Reversed onto the stack: sub-folders are walked in listing order.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
    }
    return out;
}

bool named_like_device_file(std::string_view rel) {
    const std::size_t slash = rel.find('/');
    if (slash == std::string_view::npos) {
        return (rel.starts_with("meta_") && rel.ends_with(".json")) || rel.ends_with("_calibration_camera.yaml") ||
               rel.ends_with("_calibration_imu.yaml");
    }
    const std::string_view folder = rel.substr(0, slash);
    const std::string_view name = rel.substr(slash + 1);
    if (name.find('/') != std::string_view::npos || !part_number(folder)) return false;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view stem = name.substr(0, dot);
    const auto ends_with_part = [&](std::string_view s) {
        return s.size() > folder.size() && s.ends_with(folder) && s[s.size() - folder.size() - 1] == '_';
    };
    return ends_with_part(stem) || (stem.ends_with("_pts") && ends_with_part(stem.substr(0, stem.size() - 4)));
}

// Every file the meta declares, each backslash turned into "/": the values of "files" and the
// "file" and "pts_file" of every segment of every stream, enabled or not.
std::unordered_set<std::string> declared_files(const Meta* meta) {
    std::unordered_set<std::string> out;
    if (!meta) return out;
    const auto add = [&](const std::optional<std::string>& path) {
        if (!path || path->empty()) return;
        std::string p = *path;
        std::replace(p.begin(), p.end(), '\\', '/');
        out.insert(std::move(p));
    };
    for (const auto& [role, path] : meta->files) add(path);
    for (const auto& [name, stream] : meta->streams) {
        for (const Segment& seg : stream.segments) {
            add(seg.file);
            add(seg.pts_file);
        }
    }
    return out;
}

std::vector<UnsafeFile> unknown_in(const std::vector<Entry>& entries, const Meta* meta) {
    const std::unordered_set<std::string> declared_set = declared_files(meta);
    std::vector<UnsafeFile> out;
    for (const Entry& e : entries) {
        if (e.kind != EntryKind::File || guard::is_junk_file_name(e.name)) continue;
        if (declared_set.contains(e.rel) || named_like_device_file(e.rel)) continue;
        out.push_back({e.rel, std::string(kReasonUnrecognised)});
    }
    return out;
}

}  // namespace

std::vector<UnsafeFile> unknown_device_files(const fs::path& session_folder, const Meta* meta) {
    return unknown_in(walk(session_folder).entries, meta);
}

std::vector<UnsafeFile> collect_unsafe_files(const fs::path& session_folder, const Meta* meta) {
    Walk walked = walk(session_folder);
    const std::vector<Entry>& entries = walked.entries;
    std::vector<UnsafeFile> out = std::move(walked.failures);
    for (const Entry& e : entries) {
        if (e.kind == EntryKind::Link) {
            out.push_back({e.rel, std::string(kReasonSymlink)});
        } else if (e.kind == EntryKind::File && !guard::is_junk_file_name(e.name)) {
            if (auto reason = guard::screen_file(e.path, e.rel)) out.push_back({e.rel, std::move(*reason)});
        }
    }
    std::unordered_set<std::string> listed;
    for (const auto& f : out) listed.insert(f.file);
    for (auto& f : unknown_in(entries, meta))
        if (!listed.contains(f.file)) out.push_back(std::move(f));
    std::stable_sort(out.begin(), out.end(),
                     [](const UnsafeFile& a, const UnsafeFile& b) { return a.file < b.file; });
    return out;
}

}  // namespace tavik::qc
