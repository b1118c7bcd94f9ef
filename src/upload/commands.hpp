#pragma once
// The page's commands over upload tasks, settings and storage configurations (state `manager`),
// and the runtime log export.

#include "command/command.hpp"

namespace tavik::upload {

command::Reply start_upload_command(command::Call& call);
command::Reply cancel_upload_command(command::Call& call);
command::Reply pause_upload_command(command::Call& call);
command::Reply resume_upload_command(command::Call& call);
command::Reply get_upload_task_command(command::Call& call);
command::Reply list_upload_tasks_command(command::Call& call);
command::Reply clear_finished_tasks_command(command::Call& call);
command::Reply get_upload_config_command(command::Call& call);
command::Reply set_upload_config_command(command::Call& call);
command::Reply list_storage_configs_command(command::Call& call);
command::Reply set_storage_config_command(command::Call& call);
command::Reply active_storage_config_command(command::Call& call);
command::Reply export_runtime_logs_command(command::Call& call);

}  // namespace tavik::upload
