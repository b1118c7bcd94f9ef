#pragma once
// The recording scan: which recordings lie at or below a folder, what the ledger knows of each
// under the current account, and the new place of a known recording that moved.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "ingestion/ledger.hpp"
#include "ingestion/recording.hpp"

namespace tavik::ingestion {

struct ScannedRecording {
    RecordingInspection inspection{};
    std::string content_digest{};
    std::optional<LedgerEntry> entry{};
    std::optional<LedgerEntry> conflict{};
    std::optional<std::string> existing_session_path{};

    // {"localPath","name","deviceSn"?,"collectAt"?,"durationSeconds"?,"parts","files","totalBytes",
    //  "metaFile"?,"metaDigest"?,"diagnostics","contentDigest","entry"?,"conflict"?,
    //  "hasExistingTaskPath","existingSessionPath"?}.
    nlohmann::ordered_json to_json() const;
};

// The local path from its first "all_raw_data" component (any ASCII case) on, as written; none
// when there is none or nothing follows it. Only "/" separates.
std::optional<std::string> existing_session_path(std::string_view local_path);

// `inspect_recording`, or none with the warning "skipping recording at {}: {}".
std::optional<RecordingInspection> try_inspect_recording(const std::filesystem::path& path);

// The root alone when it holds a meta file, else the recording folders 1 to 6 levels below it in
// path order; each inspected. Blocking.
std::vector<RecordingInspection> discover_recordings(const std::filesystem::path& root);

// Runs `discover_recordings` on the blocking pool (the runtime's error when that job fails).
using RunDiscovery = std::function<Result<std::vector<RecordingInspection>>(const std::string& root)>;

// `DeviceNotFound` with the root when it cannot be reached; `Other` for a relative root. Without
// `context` (signed out, no organisation or storage configuration) nothing is looked up in the
// ledger and nothing is moved.
Result<std::vector<ScannedRecording>> scan_recordings(IngestionLedger& ledger,
                                                      const std::optional<BindingContext>& context,
                                                      const std::string& root,
                                                      const std::optional<std::string>& volume_id,
                                                      const RunDiscovery& discover);

}  // namespace tavik::ingestion
