#include "upload/history_commands.hpp"

#include "app/command.hpp"
#include "upload/manager.hpp"

namespace tavik::upload {

app::Reply list_upload_history_command(app::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    auto list = nlohmann::ordered_json::array();
    for (const auto& record : manager->history_store()->list_upload_records()) list.push_back(record.to_json());
    return app::Reply(std::move(list));
}

app::Reply clear_upload_history_command(app::Call& call) {
    TAVIK_STATE(manager, call.state<UploadManager>("manager"));
    manager->history_store()->clear_upload_records();
    return app::Reply(manager->history_store()->save_upload_history());
}

}  // namespace tavik::upload
