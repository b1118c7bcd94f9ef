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
// relative, no root, and no empty, "." or ".." component. Any other declared path counts as
// missing and is never opened, so a meta cannot make the check read files elsewhere.
bool is_confined_path(std::string_view declared);

// The declared paths, in order and unchanged, that do not name a non-empty regular file below
// `session_folder`: not confined, not there, not examinable (links are followed), not regular
// (a folder, a FIFO, a device) or of length 0. Nothing is opened.
std::vector<std::string> find_missing_files(const std::filesystem::path& session_folder,
                                            std::span<const std::string> declared);

// Checks one part. `part_folder` is `session_folder` / `part_name` and need not exist; it is
// where the timestamp and motion-sensor files are looked up by their file names. `scan` sets the
// cap of those files (tests lower it). Never fails: every problem becomes a code with its text.
PartCheck check_part(const std::filesystem::path& session_folder, const std::filesystem::path& part_folder,
                     std::string_view part_name, std::uint32_t number, const Meta& meta,
                     const ScanOptions& scan = {});

}  // namespace tavik::qc
