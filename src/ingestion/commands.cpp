/*
 * Implements the ingestion commands of the page. Each command reads the states it needs and any
 * arguments through TAVIK_STATE and TAVIK_ARG, passes the work to the ingestion functions and
 * turns their result or error into a reply. Scan, preview, bind, register and submit first build a
 * binding context from the sign-in, the API configuration and the upload manager. Folder work
 * (discovery, inspection, the folder check) is wrapped in lambdas that run it through
 * command::run_blocking on the call's context. Lists of results become JSON arrays of each item's
 * to_json.
 */
#include "ingestion/commands.hpp"

#include "api/pipeline.hpp"
#include "auth/store.hpp"
#include "ingestion/binding.hpp"
#include "ingestion/context.hpp"
#include "ingestion/ledger.hpp"
#include "ingestion/listing.hpp"
#include "ingestion/register.hpp"
#include "ingestion/submit.hpp"
#include "ingestion/scan.hpp"
#include "ingestion/unbind.hpp"
#include "qc/history.hpp"
#include "tasks/business_task.hpp"
#include "upload/manager.hpp"
#include "upload/tasks.hpp"

namespace tavik::ingestion {

namespace {

using ojson = nlohmann::ordered_json;

// Keeps the input order, and needs each item to have to_json; an empty vector gives an empty JSON
// array.
template <class T>
ojson json_list(const std::vector<T>& items) {
    ojson a = ojson::array();
    for (const auto& item : items) a.push_back(item.to_json());
    return a;
}

// The ids of upload tasks that are still pending, running or paused.
std::set<std::string, std::less<>> live_upload_task_ids(const upload::UploadManager& manager) {
    // The std::less<> comparator makes lookups work with string views without building a
    // std::string.
    std::set<std::string, std::less<>> live;
    for (const auto& task : manager.list_upload_tasks())
        if (!upload::is_finished(task.status)) live.insert(task.id);
    return live;
}

}  // namespace

command::Reply scan_recordings_command(command::Call& call) {
    // A root that cannot be examined (a NUL inside included) answers DEVICE_NOT_FOUND from the scan itself.
    TAVIK_ARG(root, call.arg<std::string>("root"));
    TAVIK_ARG(volume_id, call.opt_arg<std::string>("volumeId"));
    TAVIK_STATE(ledger, call.state<IngestionLedger>("ledger"));
    TAVIK_STATE(auth, call.state<auth::AuthStore>("auth"));
    TAVIK_STATE(config, call.state<api::ApiConfig>("config"));
    TAVIK_STATE(manager, call.state<upload::UploadManager>("manager"));

    auto& ctx = call.context();
    // Only `from` is copied into the blocking task; the call context is captured by reference and
    // must outlive each discovery run.
    RunDiscovery discover = [&ctx](const std::string& from) {
        return command::run_blocking(ctx, [from] { return discover_recordings(from); });
    };
    // Without a context the scan still lists the recordings, only without what the ledger knows.
    std::optional<BindingContext> context;
    // A failure to build the context (expired sign-in, no tenant, no storage config) is dropped
    // here, while the other commands reply with it.
    if (auto built = build_binding_context(*auth, *config, *manager)) context = std::move(*built);
    auto scanned = scan_recordings(*ledger, context, root, volume_id, discover);
    // Only a failure of the scan as a whole ends the command here.
    if (!scanned) return command::Reply(scanned.error());
    return command::Reply(json_list(*scanned));
}

command::Reply preview_binding_command(command::Call& call) {
    TAVIK_ARG(recording_name, call.arg<std::string>("recordingName"));
    TAVIK_ARG(task, call.arg<tasks::BusinessTask>("task"));
    TAVIK_STATE(ledger, call.state<IngestionLedger>("ledger"));
    TAVIK_STATE(auth, call.state<auth::AuthStore>("auth"));
    TAVIK_STATE(config, call.state<api::ApiConfig>("config"));
    TAVIK_STATE(manager, call.state<upload::UploadManager>("manager"));

    // Unlike the scan, a preview cannot go ahead without a full context, because the storage paths
    // come from it.
    auto context = build_binding_context(*auth, *config, *manager);
    if (!context) return command::Reply(context.error());
    auto preview = preview_binding(*ledger, *context, task, recording_name);
    if (!preview) return command::Reply(preview.error());
    return command::Reply(preview->to_json());
}

command::Reply bind_recordings_command(command::Call& call) {
    TAVIK_ARG(request, call.arg<BindRequest>("request"));
    TAVIK_STATE(ledger, call.state<IngestionLedger>("ledger"));
    TAVIK_STATE(auth, call.state<auth::AuthStore>("auth"));
    TAVIK_STATE(config, call.state<api::ApiConfig>("config"));
    TAVIK_STATE(manager, call.state<upload::UploadManager>("manager"));

    auto context = build_binding_context(*auth, *config, *manager);
    if (!context) return command::Reply(context.error());
    auto& ctx = call.context();
    // The outer Result carries a failure of the blocking run itself; the inner expected carries
    // the inspection's own wording.
    RunInspection inspect = [&ctx](const std::string& path) {
        return command::run_blocking(ctx, [path] {
            return std::expected<RecordingInspection, std::string>(inspect_recording(path));
        });
    };
    // The reply lists one item per requested path; it is an error only when the task snapshot
    // cannot be built.
    auto items = bind_recordings(*ledger, *context, request, inspect);
    if (!items) return command::Reply(items.error());
    return command::Reply(json_list(*items));
}

command::Reply unbind_recording_command(command::Call& call) {
    TAVIK_ARG(entry_id, call.arg<std::string>("entryId"));
    TAVIK_STATE(ledger, call.state<IngestionLedger>("ledger"));
    auto removed = unbind_recording(*ledger, entry_id);
    if (!removed) return command::Reply(removed.error());
    // The unbind result is turned into JSON directly, not through a to_json.
    return command::Reply(nlohmann::ordered_json(*removed));
}

command::Reply unlock_recording_command(command::Call& call) {
    TAVIK_ARG(entry_id, call.arg<std::string>("entryId"));
    TAVIK_STATE(ledger, call.state<IngestionLedger>("ledger"));
    // The task map is read before the ledger lock is taken (task map before ledger, always).
    std::set<std::string, std::less<>> live;
    // When no upload manager is registered, the set stays empty and unlock_recording sees no live
    // upload tasks.
    if (auto manager = call.context().states.try_get<upload::UploadManager>()) live = live_upload_task_ids(*manager);
    auto entry = unlock_recording(*ledger, entry_id, live);
    if (!entry) return command::Reply(entry.error());
    return command::Reply(entry->to_json());
}

command::Reply register_recordings_command(command::Call& call) {
    TAVIK_ARG(entry_ids, call.arg<std::vector<std::string>>("entryIds"));
    TAVIK_STATE(ledger, call.state<IngestionLedger>("ledger"));
    TAVIK_STATE(auth, call.state<auth::AuthStore>("auth"));
    TAVIK_STATE(config, call.state<api::ApiConfig>("config"));
    TAVIK_STATE(http, call.state<api::HttpClient>("http"));
    TAVIK_STATE(manager, call.state<upload::UploadManager>("manager"));

    auto context = build_binding_context(*auth, *config, *manager);
    if (!context) return command::Reply(context.error());
    // register_recordings returns its per-id items directly, so apart from a missing context no
    // whole-command failure is replied here.
    return command::Reply(json_list(register_recordings(entry_ids, *context, *ledger, *http, *config, *auth)));
}

command::Reply list_ingestion_entries_command(command::Call& call) {
    TAVIK_STATE(ledger, call.state<IngestionLedger>("ledger"));
    TAVIK_STATE(manager, call.state<upload::UploadManager>("manager"));
    // The listing arrives already serialised and is passed through as text.
    return command::Reply::json_text(list_ingestion_entries_text(*manager, *ledger));
}

command::Reply submit_recordings_command(command::Call& call) {
    TAVIK_ARG(entry_ids, call.arg<std::vector<std::string>>("entryIds"));
    TAVIK_STATE(ledger, call.state<IngestionLedger>("ledger"));
    TAVIK_STATE(auth, call.state<auth::AuthStore>("auth"));
    TAVIK_STATE(config, call.state<api::ApiConfig>("config"));
    TAVIK_STATE(http, call.state<api::HttpClient>("http"));
    TAVIK_STATE(manager, call.state<upload::UploadManager>("manager"));
    TAVIK_STATE(qc_history, call.state<qc::QcHistoryStore>("qcHistory"));

    auto context = build_binding_context(*auth, *config, *manager);
    if (!context) return command::Reply(context.error());
    auto& ctx = call.context();
    // The services bundle lends the submit step the shared states by reference, together with the
    // folder check and the progress callback.
    SubmitServices services{
        .ledger = *ledger,
        .http = *http,
        .config = *config,
        .auth = *auth,
        .manager = *manager,
        .qc_history = *qc_history,
        .check = [&ctx](const std::string& path, const FileMap& files) {
            // The path and file map are copied into the blocking task, so the check does not
            // depend on the caller's arguments staying alive.
            return command::run_blocking(ctx, [path, files] { return check_recording_folder(path, files); });
        },
        .emit = [&ctx](const SubmitProgress& progress) { emit_submit_progress(ctx.shell, progress); },
    };
    return command::Reply(json_list(submit_recordings(entry_ids, *context, services)));
}

}  // namespace tavik::ingestion
