#include "tasks/commands.hpp"

#include "tasks/business_task.hpp"
#include "tasks/path_rules.hpp"

namespace tavik::tasks {

app::Reply preview_task_prefix_command(app::Call& call) {
    TAVIK_ARG(task, call.arg<BusinessTask>("task"));
    return app::Reply(preview_task_prefix(task));
}

}  // namespace tavik::tasks
