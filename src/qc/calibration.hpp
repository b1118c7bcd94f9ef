#pragma once
// Calibration files (OpenCV-style YAML): a file is usable when it holds exactly one YAML document
// whose top level is a mapping with at least one entry. The values themselves are not judged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qc/results.hpp"

namespace tavik::qc {

inline constexpr std::uint64_t kCalibrationFileCap = 4 * 1024 * 1024;

// Collections nested deeper than this make the file invalid; device files nest three deep.
inline constexpr std::size_t kCalibrationNestingLimit = 64;

// `file` is the path as the meta declares it, relative to `session_folder`, "/"-separated.
// nullopt when the file is a valid calibration document, else {file as given, reason}; the reason
// of an unreadable, oversized or non-UTF-8 file is the capped reader's text. Never fails otherwise.
std::optional<InvalidFile> validate_calibration_yaml(const std::filesystem::path& session_folder,
                                                     std::string_view file);

// The reason text already read is no valid calibration document, or nullopt.
std::optional<std::string> validate_calibration_text(std::string_view text);

}  // namespace tavik::qc
