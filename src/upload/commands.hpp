#pragma once
// The page's commands over upload tasks and settings (state `manager`).

#include "app/command.hpp"

namespace tavik::upload {

app::Reply start_upload_command(app::Call& call);
app::Reply cancel_upload_command(app::Call& call);
app::Reply pause_upload_command(app::Call& call);
app::Reply resume_upload_command(app::Call& call);
app::Reply get_upload_task_command(app::Call& call);
app::Reply list_upload_tasks_command(app::Call& call);
app::Reply clear_finished_tasks_command(app::Call& call);
app::Reply get_upload_config_command(app::Call& call);
app::Reply set_upload_config_command(app::Call& call);

}  // namespace tavik::upload
