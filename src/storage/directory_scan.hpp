#pragma once
// Listing the files below a folder with their size, kind, MIME type and modification time.
// Reads directory listings and entry metadata only, never file contents, and changes nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavik::storage {

enum class FileKind : std::uint8_t { Image, Video, Audio, Document, Other };

inline constexpr json::VariantName<FileKind> kFileKindNames[] = {
    {"image", FileKind::Image}, {"video", FileKind::Video},   {"audio", FileKind::Audio},
    {"document", FileKind::Document}, {"other", FileKind::Other},
};
constexpr std::span<const json::VariantName<FileKind>> json_variants(FileKind) { return kFileKindNames; }

// From the lower-cased extension alone (without the dot).
FileKind file_kind_for(std::string_view lower_extension);
// "Image", "Video", …: how log lines write a kind.
std::string_view file_kind_log_name(FileKind kind);

struct ScanOptions {
    std::vector<FileKind> kinds{};
    std::vector<std::string> extensions{};
    std::optional<std::uint64_t> min_size{};
    std::optional<std::uint64_t> max_size{};
    std::optional<std::int64_t> modified_after{};
    bool include_hidden = false;
    std::optional<std::uint64_t> max_depth{};

    static json::Expected<ScanOptions> from_json(const json::Value& v);
    // ScanOptions { kinds: [Image], extensions: ["mp4"], min_size: None, … } for the log.
    std::string debug() const;
};

// One listed file with every field the answer gives it.
struct ScannedFile {
    std::string path;
    std::string name;
    std::string relative_path;
    std::uint64_t size = 0;
    std::string extension;
    std::string mime_type;
    FileKind kind = FileKind::Other;
    std::int64_t modified_at = 0;

    nlohmann::ordered_json to_json() const;
};

// The listed files as the walk keeps them: their names back to back in one text, each run of files
// from one folder after that folder's relative path, beside a fixed record per file. Path,
// extension, MIME type and kind follow from the folder and the name, so a file costs its name and
// 25 bytes; a ScannedFile is made only when one is asked for.
class ScannedFiles {
public:
    class const_iterator {
    public:
        using value_type = ScannedFile;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const ScannedFiles* files, std::size_t index) : files_(files), index_(index) {}
        ScannedFile operator*() const { return (*files_)[index_]; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++index_;
            return old;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        const ScannedFiles* files_ = nullptr;
        std::size_t index_ = 0;
    };

    ScannedFiles() = default;
    // A file's path is `path_prefix` (the scanned folder and its slash) followed by its relative path.
    explicit ScannedFiles(std::string path_prefix) : prefix_(std::move(path_prefix)) {}

    // Appended in walk order; `folder` is the file's folder below the scanned one ("" for that one).
    void add(std::string_view folder, std::string_view name, std::uint64_t size, std::int64_t modified_at);
    // The scanned path is itself the one file: its relative path is empty.
    void add_scanned_file(std::string_view path, std::uint64_t size, std::int64_t modified_at);
    // Newest first; equal times keep the order they were added in.
    void sort_newest_first();

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    ScannedFile operator[](std::size_t i) const;
    ScannedFile back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    friend struct DirectoryScan;

    // A folder's relative path in `text_`, followed by the names of a run of its files.
    struct Run {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    struct Record {
        std::uint64_t size = 0;
        std::int64_t modified_at = 0;
        std::uint32_t run = 0;
        std::uint32_t name_at = 0;  // from the run's offset; the name ends at a NUL
    };
    std::string_view folder(const Record& r) const {
        return std::string_view(text_).substr(runs_[r.run].offset, runs_[r.run].length);
    }
    std::string_view stored_name(const Record& r) const { return text_.data() + runs_[r.run].offset + r.name_at; }
    // The file's path into `out`; returns where its relative path starts.
    std::size_t write_path(const Record& r, std::string& out) const;

    std::string prefix_;
    std::string text_;
    std::vector<Run> runs_;
    std::vector<Record> records_;
    bool whole_path_ = false;  // the one name is the scanned path itself
};

struct DirectoryScan {
    std::string root;
    ScannedFiles files;
    std::uint64_t total_size = 0;
    std::uint64_t skipped = 0;

    nlohmann::ordered_json to_json() const;
    // The same as compact text, written without the tree: the command's answer.
    std::string to_json_text() const;
};

// After the last dot, ASCII-lower-cased; empty without a dot or when the only dot leads the name.
std::string file_extension(std::string_view name);

// Hidden on Linux: a name beginning with "." (files and folders), and the system folders that
// Windows leaves on cards ("System Volume Information", "$RECYCLE.BIN", ASCII case ignored).
bool is_hidden_entry(std::string_view name, bool is_folder);

// The tool's own quality-report exports and timestamp analyses, when they sit in the scanned
// folder itself or in a folder named "all_raw_data".
bool is_generated_report(std::string_view name, std::string_view extension, bool parent_is_root,
                         std::string_view parent_name);

// The walk: depth-first in directory order, links not followed below the root, each folder
// entered once (bind mounts cannot loop it) and no deeper than maxDepth or the walk guard's bound.
// Never fails: whatever cannot be read counts in `skipped`. Blocking.
DirectoryScan walk_directory(const std::string& root, const ScanOptions& options);

}  // namespace tavik::storage
