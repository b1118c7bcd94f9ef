/*
 * Adapts the page's upload commands to the shared UploadManager. Each handler reads its arguments
 * and the `manager` state through TAVIK_ARG and TAVIK_STATE, then calls one manager or
 * storage-config operation. A failure becomes an error reply; a success becomes JSON, or null
 * where nothing is returned. Cancel, pause and resume share one helper that takes the manager
 * method as a member pointer. The log export is the only command that does not use the manager: it
 * runs on the runtime's blocking pool when a runtime exists, and inline otherwise.
 */
#include "upload/commands.hpp"

#include <fmt/format.h>

#include "upload/config.hpp"
#include "upload/log_export.hpp"
#include "upload/manager.hpp"
#include "upload/queue.hpp"
#include "upload/storage_configs.hpp"
#include "upload/tos_client.hpp"

namespace tavik::upload {

namespace {

using Control = Status (UploadManager::*)(std::string_view);

// Cancel, pause and resume each take one taskId and return only a Status, so they differ only in
// the member pointer `op`. The call `((*manager).*op)(task_id)` dispatches to it, and a success
// replies with null.
command::Reply control(command::Call& call, Control op) {
    TAVIK_ARG(task_id, call.arg<std::string>("taskId"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    if (auto st = ((*manager).*op)(task_id); !st) return command::Reply(st.error());
    return command::Reply(nullptr);
}

}  // namespace

// Queuing returns the new task's id, which is sent back as a JSON string. A refused request
// becomes the error reply instead.
command::Reply start_upload_command(command::Call& call) {
    TAVIK_ARG(request, call.arg<UploadRequest>("request"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto id = queue_upload_task(*manager, std::move(request));
    if (!id) return command::Reply(id.error());
    return command::Reply(nlohmann::ordered_json(*id));
}

command::Reply cancel_upload_command(command::Call& call) { return control(call, &UploadManager::cancel_upload); }
command::Reply pause_upload_command(command::Call& call) { return control(call, &UploadManager::pause_upload); }
command::Reply resume_upload_command(command::Call& call) { return control(call, &UploadManager::resume_upload); }

// Replies with a snapshot of the task taken at this moment, not the live task. An unknown id gives
// find_upload_task's error.
command::Reply get_upload_task_command(command::Call& call) {
    TAVIK_ARG(task_id, call.arg<std::string>("taskId"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto task = manager->find_upload_task(task_id);
    if (!task) return command::Reply(task.error());
    return command::Reply(snapshot_upload_task(**task).to_json());
}

command::Reply list_upload_tasks_command(command::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto list = nlohmann::ordered_json::array();
    for (const auto& v : manager->list_upload_tasks()) list.push_back(v.to_json());
    return command::Reply(std::move(list));
}

command::Reply clear_finished_tasks_command(command::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    return command::Reply(nlohmann::ordered_json(manager->clear_finished_tasks()));
}

command::Reply get_upload_config_command(command::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    return command::Reply(manager->read_upload_config().to_json());
}

// The manager's refusal is returned as the error reply. On success the reply is null.
command::Reply set_upload_config_command(command::Call& call) {
    TAVIK_ARG(config, call.arg<UploadConfig>("config"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    if (auto st = manager->set_upload_config(config); !st) return command::Reply(st.error());
    return command::Reply(nullptr);
}

// Asks the backend for its configurations using the manager's backend client, base URL and auth. A
// failed request becomes the error reply.
command::Reply list_storage_configs_command(command::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto views = list_storage_configs(manager->backend_client(), manager->base_url(), *manager->auth());
    if (!views) return command::Reply(views.error());
    auto list = nlohmann::ordered_json::array();
    for (const auto& v : *views) list.push_back(v.to_json());
    return command::Reply(std::move(list));
}

// An absent configId passes nullopt, which clears the selection. Either way the client drops its
// cached credentials, so the next fetch is made with the new selection.
command::Reply set_storage_config_command(command::Call& call) {
    TAVIK_ARG(config_id, call.opt_arg<std::string>("configId"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    manager->tos_client()->select_storage_config(std::move(config_id));
    return command::Reply(nlohmann::json(nullptr));
}

command::Reply active_storage_config_command(command::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto view = get_active_storage_config(*manager);
    if (!view) return command::Reply(view.error());
    return command::Reply(view->to_json());
}

command::Reply export_runtime_logs_command(command::Call& call) {
    TAVIK_ARG(path, call.path_arg("path"));
    auto log_dir = call.shell().log_dir();
    if (!log_dir) return command::Reply(AppError::io("cannot locate log directory: no log directory for this user"));
    // The job catches exceptions itself and turns them into an Io error. A throw from the export
    // therefore reaches neither the runtime nor the caller.
    const auto job = [dir = *log_dir, path]() -> Status {
        try {
            return write_runtime_log_export(dir, path);
        } catch (const std::exception& e) {
            return fail(AppError::io(fmt::format("log export task failed: {}", e.what())));
        }
    };
    runtime::Runtime* rt = call.context().runtime;
    // Without a runtime the export runs on the calling thread. With one it goes to the blocking
    // pool and `.get()` waits for its Status, so in both cases the reply is sent only after the
    // export has finished.
    if (!rt) return command::Reply(job());
    return command::Reply(rt->spawn_blocking(job).get());
}

}  // namespace tavik::upload
