#pragma once
// Binding recordings to a collection task: each folder gets its storage path and a "bound"
// ledger entry. Every decision about the ledger (same recording, conflicts, a taken path, the
// removal of the old entry and the insertion) is made under one hold of the ledger lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ingestion/ledger.hpp"
#include "ingestion/recording.hpp"
#include "tasks/business_task.hpp"
#include "tasks/path_rules.hpp"

namespace tavik::ingestion {

struct BindRequest {
    std::vector<std::string> recording_paths{};
    tasks::BusinessTask task{};
    std::optional<std::string> volume_id{};

    static json::Expected<BindRequest> from_json(const json::Value& v);
};
std::optional<std::string> read_arg(const json::Value& v, BindRequest& out);

struct BindingPreview {
    std::string business_session_path{};
    std::string session_path{};
    std::string bucket{};
    std::string config_prefix{};
    std::optional<std::string> duplicate_of{};

    nlohmann::ordered_json to_json() const;
};

// One item per path of `bind_recordings` (and per id of registration).
struct EntryResult {
    std::string recording_name{};
    std::optional<std::string> entry_id{};
    bool ok = false;
    std::optional<std::string> error{};
    std::optional<nlohmann::ordered_json> outcome{};

    // {"recordingName","entryId"?,"ok","error"?,"outcome"?}.
    nlohmann::ordered_json to_json() const;
};

// Why the objects of a recording at `session_path` would be misfiled by the upload side: the
// session path is not what `session_path_of_key` makes of its keys.
std::optional<std::string> session_key_problem(const std::string& session_path);

Result<BindingPreview> preview_binding(IngestionLedger& ledger, const BindingContext& context,
                                       const tasks::BusinessTask& task, const std::string& recording_name);

// Runs one inspection on the blocking pool (the runtime's wording on failure).
using RunInspection = std::function<Result<std::expected<RecordingInspection, std::string>>(const std::string& path)>;

// Fails as a whole only when the task snapshot cannot be built; one item per path otherwise.
Result<std::vector<EntryResult>> bind_recordings(IngestionLedger& ledger, const BindingContext& context,
                                                 const BindRequest& request, const RunInspection& inspect);

// The new entry of a recording (registration "bound", nothing sent or uploaded yet).
LedgerEntry new_ledger_entry(const RecordingInspection& inspection, const BindingContext& context,
                             const tasks::BusinessTask& task, const tasks::TaskPathSnapshot& snapshot,
                             const tasks::BusinessPathPlan& plan, std::string session_path,
                             const std::optional<std::string>& volume_id, std::int64_t now);

}  // namespace tavik::ingestion
