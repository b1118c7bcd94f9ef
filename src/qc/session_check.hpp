#pragma once
// The check of one recording session folder: its meta file, the calibration files the meta
// declares, every part (from the part folders and the meta), and the file safety of the whole
// folder. Verdicts are data: the check never fails and writes nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "qc/meta.hpp"
#include "qc/results.hpp"
#include "qc/timestamps.hpp"

namespace tavik::qc {

inline constexpr std::uint64_t kMetaFileCap = 16 * kMiB;

// A session with more parts than this fails with an error instead of a part list: a meta or a
// folder naming part 4294967295 must not make billions of parts (nor their records and history).
inline constexpr std::uint32_t kMaxSessionParts = 10000;

// Only tests change these.
struct CheckOptions {
    std::uint64_t meta_cap = kMetaFileCap;
    ScanOptions timestamps{};      // cap of camera timestamp and motion-sensor files
    const Clock* clock = nullptr;  // for `checkedAt`; the real clock when null
};

// Blocking; run it in the blocking pool. Never fails.
SessionCheck check_session(const std::filesystem::path& session_folder, const CheckOptions& options = {});

// Names of the direct sub-folders (not links to folders) that `part_number` accepts, in listing
// order. An unlistable folder gives none; unreadable entries are skipped.
std::vector<std::string> list_part_folders(const std::filesystem::path& folder);

// The session's parts, sorted by bytes: the folder names, plus "part{:04}" (unless a folder bears
// exactly that name) for every number from 1 up to the largest that a folder or a segment of any
// stream (disabled ones too) names. None when that makes more than kMaxSessionParts parts.
std::optional<std::vector<std::string>> make_part_list(std::vector<std::string> folder_names, const Meta& meta);

}  // namespace tavik::qc
