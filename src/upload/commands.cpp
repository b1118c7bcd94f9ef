#include "upload/commands.hpp"

#include "upload/config.hpp"
#include "upload/manager.hpp"
#include "upload/queue.hpp"

namespace tavik::upload {

namespace {

using Control = Status (UploadManager::*)(std::string_view);

app::Reply control(app::Call& call, Control op) {
    TAVIK_ARG(task_id, call.arg<std::string>("taskId"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    if (auto st = ((*manager).*op)(task_id); !st) return app::Reply(st.error());
    return app::Reply(nullptr);
}

}  // namespace

app::Reply start_upload_command(app::Call& call) {
    TAVIK_ARG(request, call.arg<UploadRequest>("request"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto id = queue_upload_task(*manager, std::move(request));
    if (!id) return app::Reply(id.error());
    return app::Reply(nlohmann::ordered_json(*id));
}

app::Reply cancel_upload_command(app::Call& call) { return control(call, &UploadManager::cancel_upload); }
app::Reply pause_upload_command(app::Call& call) { return control(call, &UploadManager::pause_upload); }
app::Reply resume_upload_command(app::Call& call) { return control(call, &UploadManager::resume_upload); }

app::Reply get_upload_task_command(app::Call& call) {
    TAVIK_ARG(task_id, call.arg<std::string>("taskId"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto task = manager->find_upload_task(task_id);
    if (!task) return app::Reply(task.error());
    return app::Reply(snapshot_upload_task(**task).to_json());
}

app::Reply list_upload_tasks_command(app::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto list = nlohmann::ordered_json::array();
    for (const auto& v : manager->list_upload_tasks()) list.push_back(v.to_json());
    return app::Reply(std::move(list));
}

app::Reply clear_finished_tasks_command(app::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    return app::Reply(nlohmann::ordered_json(manager->clear_finished_tasks()));
}

app::Reply get_upload_config_command(app::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    return app::Reply(manager->read_upload_config().to_json());
}

app::Reply set_upload_config_command(app::Call& call) {
    TAVIK_ARG(config, call.arg<UploadConfig>("config"));
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    if (auto st = manager->set_upload_config(config); !st) return app::Reply(st.error());
    return app::Reply(nullptr);
}

}  // namespace tavik::upload
