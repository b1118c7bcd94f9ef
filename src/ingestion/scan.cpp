/*
 * Scans a folder for recordings and matches each one with the ledger. `discover_recordings`
 * inspects each session folder and drops, with a warning, any that cannot be inspected.
 * `scan_recordings` checks the root, runs the injected discovery, and adds each recording's
 * content digest and its path from "all_raw_data" on. When a binding context is given, it looks
 * each recording up in the ledger under one lock. Known recordings found at a new path or volume
 * have their entries rewritten in one save, which is undone as a whole if the save fails.
 */
#include "ingestion/scan.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "qc/discovery.hpp"

namespace tavik::ingestion {

namespace {

using ojson = nlohmann::ordered_json;

const std::string kLogTarget = log::target("ingestion::commands");

// Writes a sourced value as {"value","source","conflict"?}; `show` turns the value into JSON, so
// one template serves strings, times and counts.
template <class T, class Show>
ojson sourced_json(const SourcedValue<T>& v, Show show) {
    ojson j = ojson::object();
    j["value"] = show(v.value);
    j["source"] = std::string(json::variant_name(v.source));
    if (v.conflict) j["conflict"] = *v.conflict;
    return j;
}

// A recording counts as moved when its folder path differs, or when the scan knows a volume id and
// it is not the stored one; without a volume id only the path is compared.
bool moved(const LedgerEntry& entry, const RecordingInspection& inspection,
           const std::optional<std::string>& volume_id) {
    if (entry.local_path != inspection.local_path) return true;
    return volume_id && entry.volume_id != volume_id;
}

}  // namespace

// Joins the pieces from the marker component on with "/"; fewer than two pieces means the marker
// is missing or ends the path. For example "/mnt/card/ALL_RAW_DATA/s1/r2" gives
// "ALL_RAW_DATA/s1/r2".
std::optional<std::string> existing_session_path(std::string_view local_path) {
    const auto segments = segments_from(local_path, "/", "all_raw_data");
    if (segments.size() < 2) return std::nullopt;
    std::string out(segments[0]);
    for (std::size_t k = 1; k < segments.size(); ++k) (out += '/') += segments[k];
    return out;
}

ojson ScannedRecording::to_json() const {
    const RecordingInspection& r = inspection;
    ojson j = ojson::object();
    j["localPath"] = r.local_path;
    j["name"] = r.name;
    if (r.device_sn) j["deviceSn"] = sourced_json(*r.device_sn, [](const std::string& s) { return s; });
    if (r.collect_at) j["collectAt"] = sourced_json(*r.collect_at, format_inspection_time);
    if (r.duration_seconds) j["durationSeconds"] = sourced_json(*r.duration_seconds, [](std::uint64_t n) { return n; });
    ojson parts = ojson::array();
    for (const auto& p : r.parts) parts.push_back(p.to_json());
    j["parts"] = std::move(parts);
    ojson files = ojson::object();
    for (const auto& [path, size] : r.files) files[path] = size;
    j["files"] = std::move(files);
    j["totalBytes"] = r.total_bytes;
    if (r.meta_file) j["metaFile"] = *r.meta_file;
    if (r.meta_digest) j["metaDigest"] = *r.meta_digest;
    j["diagnostics"] = r.diagnostics;
    j["contentDigest"] = content_digest;
    if (entry) j["entry"] = entry->to_json();
    if (conflict) j["conflict"] = conflict->to_json();
    j["hasExistingTaskPath"] = existing_session_path.has_value();
    if (existing_session_path) j["existingSessionPath"] = *existing_session_path;
    return j;
}

std::optional<RecordingInspection> try_inspect_recording(const std::filesystem::path& path) {
    auto r = inspect_recording(path);
    if (r) return std::move(*r);
    // The path is converted lossily so a name that is not valid UTF-8 still shows in the warning.
    log::warn(kLogTarget, "skipping recording at {}: {}", from_utf8_lossy(path.native()), r.error());
    return std::nullopt;
}

std::vector<RecordingInspection> discover_recordings(const std::filesystem::path& root) {
    std::vector<RecordingInspection> out;
    // A folder that fails inspection is left out, so the result can be shorter than the folder
    // list.
    for (const auto& folder : qc::session_folders(root))
        if (auto r = try_inspect_recording(folder)) out.push_back(std::move(*r));
    return out;
}

Result<std::vector<ScannedRecording>> scan_recordings(IngestionLedger& ledger,
                                                      const std::optional<BindingContext>& context,
                                                      const std::string& root,
                                                      const std::optional<std::string>& volume_id,
                                                      const RunDiscovery& discover) {
    // Stored paths must not depend on the working folder: a relative (or empty) root names no device.
    if (!root.starts_with('/')) return fail(AppError::device_not_found(root));
    struct stat st {};
    // An embedded NUL would cut the path short at c_str and stat another path, so such a root is
    // refused before the stat.
    if (root.find('\0') != std::string::npos || ::stat(root.c_str(), &st) != 0)
        return fail(AppError::device_not_found(root));

    // Discovery is injected, so the caller decides where the blocking walk runs; its error is
    // passed on unchanged.
    auto inspections = discover(root);
    if (!inspections) return fail(std::move(inspections.error()));

    std::vector<ScannedRecording> out;
    out.reserve(inspections->size());
    for (auto& inspection : *inspections) {
        ScannedRecording item{.inspection = std::move(inspection)};
        item.content_digest = content_digest(item.inspection.files);
        item.existing_session_path = existing_session_path(item.inspection.local_path);
        out.push_back(std::move(item));
    }
    inspections->clear();
    // Without a context the items carry no entry or conflict and the ledger is not touched.
    if (!context) return out;

    // Lookups and location updates under one hold of the lock, with one save at the end: a card
    // back under another mount point or volume id moves every entry at the cost of one write.
    // When that save fails, every location goes back to what the file holds and each item shows
    // its entry as it was found before the scan.
    auto locked = ledger.lock();
    const std::int64_t now = unix_seconds_now(ledger.clock());
    std::vector<ScannedRecording*> updated;
    for (auto& item : out) {
        const RecordingInspection& r = item.inspection;
        // A conflict is looked up separately from the matching entry and kept even when no
        // matching entry exists.
        const LedgerEntry* found = locked.find_same(*context, r.name, item.content_digest);
        if (const LedgerEntry* conflict = locked.find_conflicting(*context, r.name, item.content_digest))
            item.conflict = *conflict;
        if (found == nullptr) continue;
        if (!moved(*found, r, volume_id)) {
            item.entry = *found;
            continue;
        }
        // The change happens in memory under the lock; `updated` remembers which items hold a copy
        // that the save below must confirm.
        item.entry = locked.change(*found, [&](LedgerEntry& e) {
            e.local_path = r.local_path;
            if (volume_id) e.volume_id = volume_id;
            e.updated_at = now;
        });
        updated.push_back(&item);
    }
    if (updated.empty()) return out;
    if (auto saved = locked.save(); !saved) {
        locked.roll_back();
        for (ScannedRecording* item : updated) {
            log::warn(kLogTarget, "could not update the location of {}: {}", item->inspection.name,
                      saved.error().display());
            // After the roll-back the ledger holds the file's version, so each moved item gets its
            // entry as stored, old path included.
            item->entry = copy_of(locked.find(item->entry->id));
        }
        // A conflict copy may be another item's entry with its new, unsaved location.
        for (auto& item : out)
            if (item.conflict) item.conflict = copy_of(locked.find(item.conflict->id));
    }
    return out;
}

}  // namespace tavik::ingestion
