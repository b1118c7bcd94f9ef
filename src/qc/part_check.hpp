#pragma once
// The check of one part of a recording session: which files the meta declares for it, whether
// they are there, and what the camera timestamp and motion-sensor files say about the recording.
// Also the helpers that name part folders and turn declared paths into checked file lists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qc/meta.hpp"
#include "qc/results.hpp"
#include "qc/timestamps.hpp"

namespace tavik::qc {

// The number of a part folder name: "part" (lower case) and one or more ASCII digits whose value
// fits 32 bits, leading zeros allowed ("part0001" gives 1, "part0" gives 0). Anything else: none.
std::optional<std::uint32_t> part_number(std::string_view name);

// Appends `value` with every "\" turned into "/", unless it is absent, empty or already listed.
void push_declared_file(std::vector<std::string>& files, const std::optional<std::string>& value);

// Whether a declared path (slashes only) stays inside the session folder when joined to it:
// relative, no root, no ".." component, and something left once "." and empty components are
// passed over ("./cam.yaml" and "a//b.yaml" name files inside; ".", "./" and "" do not). Any other declared path counts as
// missing and is never opened, so a meta cannot make the check read files elsewhere.
bool is_confined_path(std::string_view declared);

// The declared paths, in order and unchanged, that do not name a non-empty regular file below
// `session_folder`: not confined, not there, not examinable (links are followed), not regular
// (a folder, a FIFO, a device) or of length 0. Nothing is opened.
std::vector<std::string> find_missing_files(const std::filesystem::path& session_folder,
                                            std::span<const std::string> declared);

// Which files the meta declares for each part number: for every expected stream ("color_left",
// "color_right", "imu", then the other enabled streams by name) that is listed and not disabled,
// the "file" and "pts_file" of its first segment of that index, or for part 1 of a stream without
// segments its fall-back roles of "files". Indexed once, so checking every part of a session
// costs one pass over the segments, not one per part.
class PartFiles {
public:
    explicit PartFiles(const Meta& meta);
    // Normalised and de-duplicated by `push_declared_file`, in stream order.
    std::vector<std::string> of(std::uint32_t number) const;

private:
    struct StreamFiles {
        std::unordered_map<std::uint32_t, Segment> first_segment;
        std::vector<std::string> part1_fallback;
    };
    std::vector<StreamFiles> streams_;
};

// Checks one part. `part_folder` is `session_folder` / `part_name` and need not exist; it is
// where the timestamp and motion-sensor files are looked up by their file names. `scan` sets the
// cap of those files (tests lower it). Never fails: every problem becomes a code with its text.
PartCheck check_part(const std::filesystem::path& session_folder, const std::filesystem::path& part_folder,
                     std::string_view part_name, std::uint32_t number, const Meta& meta,
                     const ScanOptions& scan = {});
// The same with the meta's files already indexed, for checking many parts of one session.
PartCheck check_part(const std::filesystem::path& session_folder, const std::filesystem::path& part_folder,
                     std::string_view part_name, std::uint32_t number, const PartFiles& files,
                     const ScanOptions& scan = {});

}  // namespace tavik::qc
