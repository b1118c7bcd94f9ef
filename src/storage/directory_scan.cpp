#include "storage/directory_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/huge_pages.hpp"
#include "core/mime.hpp"
#include "core/text.hpp"
#include "core/walk_guard.hpp"

namespace tavik::storage {

namespace {

constexpr std::array<std::string_view, 18> kImage = {"jpg", "jpeg", "png", "gif", "bmp", "webp", "heic", "heif", "tif",
                                                     "tiff", "raw", "cr2", "cr3", "nef", "arw", "dng", "orf", "rw2"};
constexpr std::array<std::string_view, 14> kVideo = {"mp4", "mov", "avi",  "mkv", "wmv", "flv",  "webm",
                                                     "m4v", "mts", "m2ts", "mpg", "mpeg", "insv", "lrv"};
constexpr std::array<std::string_view, 8> kAudio = {"mp3", "wav", "flac", "aac", "ogg", "m4a", "wma", "opus"};
constexpr std::array<std::string_view, 12> kDocument = {"pdf", "doc", "docx", "xls", "xlsx", "ppt",
                                                        "pptx", "txt", "md", "csv", "json", "xml"};

template <std::size_t N>
bool holds(const std::array<std::string_view, N>& set, std::string_view ext) {
    return std::ranges::find(set, ext) != set.end();
}

std::string debug_option(const auto& v) {
    if (!v) return "None";
    return fmt::format("Some({})", *v);
}

// Extensions as the filter compares them: leading dots removed, lower case.
std::vector<std::string> normalized_extensions(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& e : list) {
        const auto first = e.find_first_not_of('.');
        out.push_back(ascii_lower(first == std::string::npos ? std::string_view{} : std::string_view(e).substr(first)));
    }
    return out;
}

std::string_view name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

// Folders this deep keep their descriptor. Deeper ones are listed whole and let go; the walk keeps
// one descriptor for the deep folder it is in and opens it again, by name from the deepest held
// folder, when it comes back to it. Every open is relative to a descriptor: a full path stops
// working past PATH_MAX bytes, and a deep tree cannot run the process out of descriptors.
constexpr std::size_t kHeldFolderDescriptors = 64;

struct Folder {
    DIR* dir = nullptr;    // held folders only
    std::string raw_name;  // its own name in the file system's bytes (the scanned path for the root)
    std::string rel;       // below the scanned folder, "/"-joined
    std::string name;      // its own name, for the all_raw_data rule
    std::size_t depth = 0;
    FolderId id{};  // what a reopened deep folder must still be
    // Each entry as its d_type byte, its raw name and a NUL: one buffer, not a string per entry.
    std::string listing{};
    std::size_t next = 0;  // offset of the next entry in `listing`
};

class Walker {
public:
    Walker(std::string root, const ScanOptions& options)
        : options_(options), extensions_(normalized_extensions(options.extensions)), root_(std::move(root)) {
        scan_.root = from_utf8_lossy(root_);
        std::string prefix = scan_.root;
        if (!prefix.empty() && prefix.back() != '/') prefix += '/';
        scan_.files = ScannedFiles(std::move(prefix));
    }
    ~Walker() {
        for (auto& f : stack_)
            if (f.dir) ::closedir(f.dir);
        set_deep(-1, 0);
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    DirectoryScan run() {
        struct stat st {};
        if (root_.empty() || ::stat(root_.c_str(), &st) != 0) {
            ++scan_.skipped;  // the walker's error for its root
            return finish();
        }
        if (!S_ISDIR(st.st_mode)) {
            // The scanned path is itself the one entry (depth 0).
            // A regular file's path has no trailing slash: its name is what follows the last one.
            if (S_ISREG(st.st_mode))
                consider_file({}, name_of(scan_.root), st, false, from_utf8_lossy(last_component(parent_of(root_))),
                              /*whole_path=*/true);
            return finish();
        }
        if (options_.max_depth && *options_.max_depth == 0) return finish();
        push_folder(AT_FDCWD, root_.c_str(),
                    Folder{.raw_name = root_,
                           .rel = {},
                           .name = from_utf8_lossy(last_component(root_)),
                           .depth = 0},
                    /*follow=*/true);
        while (!stack_.empty()) step();
        return finish();
    }

private:
    void step() {
        Folder& f = stack_.back();
        if (f.next == f.listing.size()) {
            if (f.dir) ::closedir(f.dir);
            stack_.pop_back();
            back_to_parent();
            return;
        }
        const auto listed_type = static_cast<unsigned char>(f.listing[f.next]);
        const char* raw = f.listing.data() + f.next + 1;
        const std::string_view raw_name(raw, std::char_traits<char>::length(raw));
        f.next += raw_name.size() + 2;
        const std::size_t depth = f.depth + 1;
        // -1 when the deep folder cannot be opened again: each entry then fails and counts.
        const int at = f.dir ? ::dirfd(f.dir) : deep_fd();

        struct stat st {};
        bool have_stat = false;
        unsigned char type = listed_type;
        if (type == DT_UNKNOWN) {
            if (::fstatat(at, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ++scan_.skipped;  // an entry that cannot be examined
                return;
            }
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        // The raw name answers as its repaired form would: the rule's names are ASCII, and a
        // repair changes only bytes that are not.
        if (!options_.include_hidden && is_hidden_entry(raw_name, type == DT_DIR)) return;

        if (type == DT_DIR) {
            if (options_.max_depth && depth >= *options_.max_depth) return;
            std::string name = from_utf8_lossy(raw_name);
            Folder child{.raw_name = std::string(raw_name),
                         .rel = f.rel.empty() ? name : f.rel + "/" + name,
                         .name = std::move(name),
                         .depth = depth};
            // `f` and `raw_name` are not used after this: the push may move them.
            push_folder(at, nullptr, std::move(child), /*follow=*/false);
            return;
        }
        if (type != DT_REG) return;  // links and special files are passed over
        if (!have_stat && ::fstatat(at, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ++scan_.skipped;
            return;
        }
        if (!S_ISREG(st.st_mode)) return;  // replaced since it was listed
        std::string_view name = raw_name;
        if (!is_valid_utf8(raw_name)) name = repaired_ = from_utf8_lossy(raw_name);
        consider_file(f.rel, name, st, f.depth == 0, f.name, /*whole_path=*/false);
    }

    // Opens a folder (`at_name`, or its own raw name when null, relative to `at`), lists it whole
    // and pushes it; a folder that cannot be walked counts once.
    void push_folder(int at, const char* at_name, Folder folder, bool follow) {
        if (at_name == nullptr) at_name = folder.raw_name.c_str();
        if (folder.depth > guard_.depth_limit()) {
            ++scan_.skipped;
            return;
        }
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
        const int fd = ::openat(at, at_name, flags);
        if (fd < 0) {
            ++scan_.skipped;
            return;
        }
        // A folder whose identity cannot be read is let through: its listing meets the error.
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            folder.id = FolderId{st.st_dev, st.st_ino};
            if (guard_.enter(folder.id, folder.depth) != WalkDecision::Enter) {
                ::close(fd);
                ++scan_.skipped;  // met before: a bind mount of an ancestor, or a second mount
                return;
            }
        }
        const bool deep = folder.depth >= kHeldFolderDescriptors;
        const int kept = deep ? ::dup(fd) : -1;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            if (kept >= 0) ::close(kept);
            ++scan_.skipped;
            return;
        }
        for (;;) {
            errno = 0;
            const dirent* d = ::readdir(dir);
            if (d == nullptr) {
                if (errno != 0) ++scan_.skipped;  // the listing broke off; what was read stands
                break;
            }
            const std::string_view n = d->d_name;
            if (n == "." || n == "..") continue;
            folder.listing += static_cast<char>(d->d_type);
            folder.listing += n;
            folder.listing += '\0';
        }
        if (deep) {
            ::closedir(dir);
            dir = nullptr;
            // Replaces the parent's descriptor (when it was the deep one): `at` is not used again.
            set_deep(kept, stack_.size());
        }
        folder.dir = dir;
        stack_.push_back(std::move(folder));
    }

    // The descriptor of the deep folder on top of the stack, opened again by name from the
    // deepest held folder when it was let go; -1 when that is no longer the same folder.
    int deep_fd() {
        const std::size_t top = stack_.size() - 1;
        if (deep_fd_ >= 0 && deep_index_ == top) return deep_fd_;
        std::size_t held = top;
        while (held > 0 && stack_[held].dir == nullptr) --held;
        int fd = ::dup(::dirfd(stack_[held].dir));
        for (std::size_t i = held + 1; fd >= 0 && i <= top; ++i) {
            const int next = ::openat(fd, stack_[i].raw_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            ::close(fd);
            fd = next;
        }
        set_deep(same_folder(fd, top) ? fd : -1, top);
        if (deep_fd_ < 0 && fd >= 0) ::close(fd);
        return deep_fd_;
    }

    // After a pop: a deep folder's parent, when deep too, is reached through its "..".
    void back_to_parent() {
        if (deep_fd_ < 0 || deep_index_ != stack_.size()) return;
        if (stack_.empty() || stack_.back().dir != nullptr) {
            set_deep(-1, 0);
            return;
        }
        const std::size_t parent = stack_.size() - 1;
        const int fd = ::openat(deep_fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Anything else there (the tree moved meanwhile) is opened by name when it is needed.
        if (same_folder(fd, parent)) {
            set_deep(fd, parent);
        } else {
            if (fd >= 0) ::close(fd);
            set_deep(-1, 0);
        }
    }

    bool same_folder(int fd, std::size_t index) const {
        struct stat st {};
        return fd >= 0 && ::fstat(fd, &st) == 0 && FolderId{st.st_dev, st.st_ino} == stack_[index].id;
    }

    void set_deep(int fd, std::size_t index) {
        if (deep_fd_ >= 0) ::close(deep_fd_);
        deep_fd_ = fd;
        deep_index_ = index;
    }

    // `folder` is the file's folder below the scanned one; `whole_path` when the scanned path is
    // the file itself.
    void consider_file(std::string_view folder, std::string_view name, const struct stat& st, bool parent_is_root,
                       std::string_view parent_name, bool whole_path) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::int64_t modified_at = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
        const std::string extension = file_extension(name);
        if (is_generated_report(name, extension, parent_is_root, parent_name) ||
            !passes_filters(extension, size, modified_at)) {
            ++scan_.skipped;
            return;
        }
        scan_.total_size += size;
        if (whole_path) scan_.files.add_scanned_file(scan_.root, size, modified_at);
        else scan_.files.add(folder, name, size, modified_at);
    }

    bool passes_filters(std::string_view extension, std::uint64_t size, std::int64_t modified_at) const {
        if (!options_.kinds.empty() && std::ranges::find(options_.kinds, file_kind_for(extension)) == options_.kinds.end())
            return false;
        if (!extensions_.empty() && std::ranges::find(extensions_, extension) == extensions_.end()) return false;
        if (options_.min_size && size < *options_.min_size) return false;
        if (options_.max_size && size > *options_.max_size) return false;
        if (options_.modified_after && modified_at < *options_.modified_after) return false;
        return true;
    }

    DirectoryScan finish() {
        scan_.files.sort_newest_first();
        return std::move(scan_);
    }

    const ScanOptions& options_;
    std::vector<std::string> extensions_;
    std::string root_;
    DirectoryScan scan_;
    WalkGuard guard_;
    std::vector<Folder> stack_;
    std::string repaired_;  // the name of the file being looked at, when its bytes needed repair
    int deep_fd_ = -1;  // the one deep folder held open, stack_[deep_index_]
    std::size_t deep_index_ = 0;
};

}  // namespace

FileKind file_kind_for(std::string_view ext) {
    if (holds(kImage, ext)) return FileKind::Image;
    if (holds(kVideo, ext)) return FileKind::Video;
    if (holds(kAudio, ext)) return FileKind::Audio;
    if (holds(kDocument, ext)) return FileKind::Document;
    return FileKind::Other;
}

std::string_view file_kind_log_name(FileKind kind) {
    switch (kind) {
        case FileKind::Image: return "Image";
        case FileKind::Video: return "Video";
        case FileKind::Audio: return "Audio";
        case FileKind::Document: return "Document";
        case FileKind::Other: break;
    }
    return "Other";
}

json::Expected<ScanOptions> ScanOptions::from_json(const json::Value& v) {
    json::ObjectReader r(v, "ScanOptions");
    ScanOptions o{
        .kinds = r.list<FileKind>("kinds"),
        .extensions = r.list<std::string>("extensions"),
        .min_size = r.opt<std::uint64_t>("minSize"),
        .max_size = r.opt<std::uint64_t>("maxSize"),
        .modified_after = r.opt<std::int64_t>("modifiedAfter"),
        .include_hidden = r.opt_or<bool>("includeHidden", false),
        .max_depth = r.opt<std::uint64_t>("maxDepth"),
    };
    return r.finish(std::move(o));
}

std::string ScanOptions::debug() const {
    std::string k;
    for (FileKind kind : kinds) k += fmt::format("{}{}", k.empty() ? "" : ", ", file_kind_log_name(kind));
    std::string e;
    for (const auto& ext : extensions) e += fmt::format("{}{}", e.empty() ? "" : ", ", quote_debug(ext));
    return fmt::format(
        "ScanOptions {{ kinds: [{}], extensions: [{}], min_size: {}, max_size: {}, modified_after: {}, "
        "include_hidden: {}, max_depth: {} }}",
        k, e, debug_option(min_size), debug_option(max_size), debug_option(modified_after), include_hidden,
        debug_option(max_depth));
}

nlohmann::ordered_json ScannedFile::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = path;
    j["name"] = name;
    j["relativePath"] = relative_path;
    j["size"] = size;
    j["extension"] = extension;
    j["mimeType"] = mime_type;
    j["kind"] = json::variant_name(kind);
    j["modifiedAt"] = modified_at;
    return j;
}

void ScannedFiles::add(std::string_view folder, std::string_view name, std::uint64_t size, std::int64_t modified_at) {
    // A new run when the walk comes from another folder, or before offsets outgrow 32 bits.
    if (runs_.empty() || std::string_view(text_).substr(runs_.back().offset, runs_.back().length) != folder ||
        text_.size() + name.size() - runs_.back().offset >= std::numeric_limits<std::uint32_t>::max()) {
        runs_.push_back({.offset = text_.size(), .length = folder.size()});
        text_ += folder;
    }
    records_.push_back({.size = size,
                        .modified_at = modified_at,
                        .run = static_cast<std::uint32_t>(runs_.size() - 1),
                        .name_at = static_cast<std::uint32_t>(text_.size() - runs_.back().offset)});
    text_ += name;  // file names hold no NUL
    text_ += '\0';
}

void ScannedFiles::add_scanned_file(std::string_view path, std::uint64_t size, std::int64_t modified_at) {
    prefix_.clear();
    whole_path_ = true;
    add({}, path, size, modified_at);
}

void ScannedFiles::sort_newest_first() {
    // (time, index) pairs sort faster than the records, and the index keeps equal times in order.
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) order.emplace_back(records_[i].modified_at, i);
    std::ranges::sort(order, [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<Record> sorted;
    sorted.reserve(records_.size());
    for (const auto& [time, index] : order) sorted.push_back(records_[index]);
    records_ = std::move(sorted);
}

std::size_t ScannedFiles::write_path(const Record& r, std::string& out) const {
    if (whole_path_) {
        out.assign(stored_name(r));
        return out.size();
    }
    out.assign(prefix_);
    const std::size_t relative_at = out.size();
    out += folder(r);
    if (out.size() > relative_at) out += '/';
    out += stored_name(r);
    return relative_at;
}

ScannedFile ScannedFiles::operator[](std::size_t i) const {
    const Record& r = records_[i];
    ScannedFile f{.path = {},
                  .name = {},
                  .relative_path = {},
                  .size = r.size,
                  .extension = {},
                  .mime_type = {},
                  .kind = FileKind::Other,
                  .modified_at = r.modified_at};
    const std::size_t relative_at = write_path(r, f.path);
    f.relative_path = f.path.substr(relative_at);
    f.name = std::string(name_of(f.path));
    f.extension = file_extension(f.name);
    f.mime_type = std::string(mime_type_for_extension(f.extension));
    f.kind = file_kind_for(f.extension);
    return f;
}

nlohmann::ordered_json DirectoryScan::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["root"] = root;
    auto list = nlohmann::ordered_json::array();
    for (const auto& f : files) list.push_back(f.to_json());
    j["files"] = std::move(list);
    j["totalSize"] = total_size;
    j["skipped"] = skipped;
    return j;
}

std::string DirectoryScan::to_json_text() const {
    // Room for the whole answer at once: a regrowth would copy tens of MiB and hold both copies,
    // and the pages of a large answer fault in two MiB at a time rather than four KiB. A record is
    // its path twice (folder, slash, name), the name, the extension (no longer than the name) and at
    // most 224 bytes of keys, numbers, kind and MIME type (the longest is 73); an eighth more for
    // escapes. Pages reserved and never written cost no memory.
    std::size_t size = 64 + root.size() + files.text_.size() * 4;
    for (const auto& r : files.records_) size += 226 + files.prefix_.size() + 2 * files.runs_[r.run].length;
    std::string out;
    out.reserve(size + size / 8);
    advise_huge_pages(out.data(), out.capacity());
    json::TextWriter w(out);
    w.begin_object().member("root", root).key("files").begin_array();
    std::string path;  // reused: one allocation for every path
    for (const auto& r : files.records_) {
        const std::size_t relative_at = files.write_path(r, path);
        const std::string_view relative = std::string_view(path).substr(relative_at);
        const std::string_view name = name_of(path);
        const std::string extension = file_extension(name);
        w.begin_object().member("path", path).member("name", name).member("relativePath", relative);
        w.member("size", r.size).member("extension", extension);
        w.member("mimeType", mime_type_for_extension(extension));
        w.member("kind", json::variant_name(file_kind_for(extension))).member("modifiedAt", r.modified_at).end_object();
    }
    w.end_array().member("totalSize", total_size).member("skipped", skipped).end_object();
    return out;
}

std::string file_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return ascii_lower(name.substr(dot + 1));
}

bool is_hidden_entry(std::string_view name, bool is_folder) {
    if (name.starts_with('.')) return true;
    return is_folder && (ascii_iequals(name, "System Volume Information") || ascii_iequals(name, "$RECYCLE.BIN"));
}

bool is_generated_report(std::string_view name, std::string_view extension, bool parent_is_root,
                         std::string_view parent_name) {
    if (!parent_is_root && !ascii_iequals(parent_name, "all_raw_data")) return false;
    if (extension != "csv" && extension != "html" && extension != "json") return false;
    const std::string lower = ascii_lower(name);
    return lower.starts_with("quality-report-") || lower.find("_timestamp_analysis_") != std::string::npos;
}

DirectoryScan walk_directory(const std::string& root, const ScanOptions& options) {
    return Walker(root, options).run();
}

}  // namespace tavik::storage
