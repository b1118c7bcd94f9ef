#include "qc/unsafe_files.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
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

// Depth-first, each folder before its contents; links are reported but not followed (the session
// folder itself is entered even when given through a link). Open folders are kept on an explicit
// stack, so a deep tree cannot exhaust the thread's stack.
std::vector<Entry> walk(const fs::path& root) {
    std::vector<Entry> out;
    struct Level {
        fs::directory_iterator it;
        std::string rel;
    };
    std::vector<Level> stack;
    std::error_code ec;
    fs::directory_iterator top(root, ec);
    if (ec) return out;
    stack.push_back({std::move(top), {}});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *level.it;
        level.it.increment(ec);
        if (ec) level.it = fs::directory_iterator();  // a folder that fails mid-listing ends there
        std::error_code st_ec;
        const fs::file_status st = entry.symlink_status(st_ec);
        if (st_ec) continue;

        std::string name = from_utf8_lossy(entry.path().filename().native());
        std::string rel = level.rel.empty() ? name : level.rel + "/" + name;
        EntryKind kind = fs::is_symlink(st) ? EntryKind::Link : fs::is_directory(st) ? EntryKind::Folder : EntryKind::File;
        out.push_back({entry.path(), rel, std::move(name), kind});
        if (kind == EntryKind::Folder) {
            std::error_code sub_ec;
            fs::directory_iterator sub(entry.path(), sub_ec);
            if (!sub_ec) stack.push_back({std::move(sub), std::move(rel)});  // `level` is not used after this
        }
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
    return unknown_in(walk(session_folder), meta);
}

std::vector<UnsafeFile> collect_unsafe_files(const fs::path& session_folder, const Meta* meta) {
    const std::vector<Entry> entries = walk(session_folder);
    std::vector<UnsafeFile> out;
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
