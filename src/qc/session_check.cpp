/*
 * Checks one session folder and returns the verdicts as data. It finds and parses the meta file,
 * builds the part list from the part folders and the segment indexes in the meta, and validates
 * the calibration files that the meta declares. Then it checks each part and adds session-level
 * failures to every part. The unsafe-file scan runs last, so it can fail every part and clear
 * `has_uploadable`. When anything goes wrong before the part list exists, the check stops early
 * with an error and with unsafe files collected by naming alone.
 */
#include "qc/session_check.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "qc/calibration.hpp"
#include "qc/discovery.hpp"
#include "qc/part_check.hpp"
#include "qc/unsafe_files.hpp"

namespace tavik::qc {

namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return from_utf8_lossy(p.native()); }

// The folder's own name: trailing separators and "." components are passed over; a root, "."
// alone or a path ending in ".." has none.
std::string last_component_text(const fs::path& p) {
    std::string_view s = p.native();
    // Components are taken from the end. For example, "/data/s1/./" skips "" and "." and returns
    // "s1", while "/" runs out and gives an empty name.
    while (!s.empty()) {
        const std::size_t slash = s.rfind('/');
        const std::string_view c = slash == std::string_view::npos ? s : s.substr(slash + 1);
        s = slash == std::string_view::npos ? std::string_view() : s.substr(0, slash);
        if (c.empty() || c == ".") continue;
        return c == ".." ? std::string() : from_utf8_lossy(c);
    }
    return {};
}

// Keeps each failure code at most once and leaves the existing order unchanged.
void add_once(std::vector<QcFailureCode>& failures, QcFailureCode code) {
    if (std::ranges::find(failures, code) == failures.end()) failures.push_back(code);
}

}  // namespace

std::vector<std::string> list_part_folders(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::path& sub : real_subfolders(folder)) {
        std::string name = from_utf8_lossy(sub.filename().native());
        if (part_number(name)) names.push_back(std::move(name));
    }
    return names;
}

std::optional<std::vector<std::string>> make_part_list(std::vector<std::string> folder_names, const Meta& meta) {
    std::uint32_t largest = 0;
    for (const auto& [name, stream] : meta.streams)
        for (const Segment& seg : stream.segments)
            if (seg.index) largest = std::max(largest, *seg.index);
    // The bound is tested before any part name is generated, so a segment index of 4294967295
    // returns early instead of looping billions of times.
    for (const std::string& name : folder_names) largest = std::max(largest, part_number(name).value_or(0));
    // Every number up to the largest gets a part, so a larger number alone breaks the bound.
    if (largest > kMaxSessionParts || folder_names.size() > kMaxSessionParts) return std::nullopt;

    std::vector<std::string> parts = std::move(folder_names);
    // A generated name that equals a folder name is not added twice. For example, folders
    // {"part0003"} with a largest segment index of 2 give part0001, part0002 and part0003.
    std::unordered_set<std::string> listed(parts.begin(), parts.end());
    for (std::uint32_t n = 1; n <= largest; ++n) {
        std::string name = fmt::format("part{:04}", n);
        if (listed.insert(name).second) parts.push_back(std::move(name));
    }
    // Folder names that differ from the generated form still add to the count, so the total can
    // pass the bound even when the largest number does not.
    if (parts.size() > kMaxSessionParts) return std::nullopt;
    std::ranges::stable_sort(parts);
    return parts;
}

SessionCheck check_session(const fs::path& folder, const CheckOptions& options) {
    SessionCheck out;
    out.path = path_text(folder);
    out.name = last_component_text(folder);
    out.checked_at = unix_seconds_now(options.clock ? *options.clock : real_clock());

    // Without a usable meta only the file safety rules still run, by naming alone.
    const auto stop = [&](std::string error) {
        out.error = std::move(error);
        out.unsafe_files = collect_unsafe_files(folder, nullptr);
        return out;
    };
    const auto meta_path = find_meta_file(folder);
    if (!meta_path) return stop("未找到 meta_*.json");
    auto text = read_text_capped(*meta_path, options.meta_cap);
    if (!text) return stop(text.error().text());
    const auto meta = parse_meta(std::move(*text));
    if (!meta) return stop(fmt::format("解析 {} 失败: {}", path_text(*meta_path), meta.error().full()));

    const auto parts = make_part_list(list_part_folders(folder), *meta);
    if (!parts) return stop(fmt::format("{} 的分片超过 {} 个上限，不像设备写出的会话", out.path, kMaxSessionParts));

    std::vector<std::string> session_files;
    // Only the camera and motion-sensor calibration roles count as session-level files.
    for (std::string_view role : {kRoleCalibrationCamera, kRoleCalibrationImu}) {
        const auto it = meta->files.find(std::string(role));
        if (it != meta->files.end()) push_declared_file(session_files, it->second);
    }
    out.missing_files = find_missing_files(folder, session_files);
    // A second lookup reports the meta as missing if it is no longer found after it was read.
    if (!find_meta_file(folder)) out.missing_files.emplace_back("meta_*.json");

    for (const std::string& file : session_files) {
        // A missing file is already reported, so only files that exist are validated.
        if (std::ranges::find(out.missing_files, file) != out.missing_files.end()) continue;
        if (auto invalid = validate_calibration_yaml(folder, file)) out.invalid_files.push_back(std::move(*invalid));
    }

    const PartFiles part_files(*meta);
    for (const std::string& name : *parts) {
        PartCheck part = check_part(folder, folder / name, name, *part_number(name), part_files, options.timestamps);
        // Session-level problems fail every part, so `passed` is worked out only after they are
        // added.
        if (!out.missing_files.empty()) add_once(part.failures, QcFailureCode::MISSING_FILES);
        if (!out.invalid_files.empty()) part.failures.push_back(QcFailureCode::CALIBRATION_INVALID);
        part.passed = part.failures.empty();
        out.parts.push_back(std::move(part));
    }
    out.has_uploadable = std::ranges::any_of(out.parts, &PartCheck::passed);

    // This scan uses the meta and overrides the earlier verdicts: any unsafe file fails all parts
    // and leaves nothing uploadable.
    out.unsafe_files = collect_unsafe_files(folder, &*meta);
    if (!out.unsafe_files.empty()) {
        for (PartCheck& part : out.parts) {
            add_once(part.failures, QcFailureCode::UNSAFE_FILE);
            part.passed = false;
        }
        out.has_uploadable = false;
    }
    return out;
}

}  // namespace tavik::qc
