#pragma once
// The page commands of collection tasks.

#include "app/command.hpp"

namespace tavik::tasks {

app::Reply list_today_schedules_command(app::Call& call);
app::Reply list_history_schedules_command(app::Call& call);
app::Reply accept_schedule_command(app::Call& call);
app::Reply list_my_personal_tasks_command(app::Call& call);
app::Reply list_scene_options_command(app::Call& call);
app::Reply list_personal_create_options_command(app::Call& call);
app::Reply new_out_task_id_command(app::Call& call);
app::Reply preview_task_prefix_command(app::Call& call);
app::Reply translate_task_name_command(app::Call& call);
app::Reply create_personal_task_command(app::Call& call);
app::Reply delete_personal_task_command(app::Call& call);
app::Reply close_task_command(app::Call& call);

}  // namespace tavik::tasks
