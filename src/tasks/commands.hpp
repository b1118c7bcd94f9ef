/*
 * Declares one handler per page command. Each takes the command::Call holding the page's arguments
 * and states, and answers with a command::Reply carrying either the result as JSON or the error.
 */
#pragma once
// The page commands of collection tasks.

#include "command/command.hpp"

namespace tavik::tasks {

command::Reply list_today_schedules_command(command::Call& call);
command::Reply list_history_schedules_command(command::Call& call);
command::Reply accept_schedule_command(command::Call& call);
command::Reply list_my_personal_tasks_command(command::Call& call);
command::Reply list_scene_options_command(command::Call& call);
command::Reply list_personal_create_options_command(command::Call& call);
command::Reply new_out_task_id_command(command::Call& call);
command::Reply preview_task_prefix_command(command::Call& call);
command::Reply translate_task_name_command(command::Call& call);
command::Reply create_personal_task_command(command::Call& call);
command::Reply delete_personal_task_command(command::Call& call);
command::Reply close_task_command(command::Call& call);

}  // namespace tavik::tasks
