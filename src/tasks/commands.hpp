#pragma once
// The page commands of collection tasks.

#include "app/command.hpp"

namespace tavik::tasks {

app::Reply preview_task_prefix_command(app::Call& call);

}  // namespace tavik::tasks
