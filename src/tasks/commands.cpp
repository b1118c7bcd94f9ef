/*
 * Adapts page command calls to the task functions. Each handler reads its named arguments first,
 * then the states it needs, calls one function from the task modules and wraps either the error or
 * the JSON form of the result in a command::Reply. Backend handlers build a TaskApi from the
 * "auth", "config" and "http" states through task_api. new_out_task_id_command needs only "auth",
 * and preview_task_prefix_command needs no state, since it only applies the path rules to the task
 * it is given.
 */
#include "tasks/commands.hpp"

#include "api/pipeline.hpp"
#include "auth/store.hpp"
#include "tasks/api.hpp"
#include "tasks/business_task.hpp"
#include "tasks/path_rules.hpp"
#include "tasks/personal.hpp"
#include "tasks/schedules.hpp"

namespace tavik::tasks {

namespace {

// The states every backend task command declares, as its TaskApi.
std::expected<TaskApi, command::Refusal> task_api(command::Call& call) {
    // States are read in the fixed order auth, config, http, and the first one refused is
    // returned, so a call lacking several states reports only the earliest.
    auto auth = call.state<auth::AuthStore>("auth");
    if (!auth) return std::unexpected(std::move(auth.error()));
    auto config = call.state<api::ApiConfig>("config");
    if (!config) return std::unexpected(std::move(config.error()));
    auto http = call.state<api::HttpClient>("http");
    if (!http) return std::unexpected(std::move(http.error()));
    // The auth state is moved into the TaskApi; only base_url is taken from the config.
    return TaskApi((*config)->base_url, **http, std::move(*auth));
}

command::Reply tasks_reply(const Result<std::vector<BusinessTask>>& tasks) {
    // A failed list becomes an error reply; a successful one, including an empty list, is sent as
    // to_json of the whole list.
    if (!tasks) return command::Reply(tasks.error());
    return command::Reply(to_json(*tasks));
}

}  // namespace

command::Reply list_today_schedules_command(command::Call& call) {
    TAVIK_STATE(api, task_api(call));
    return tasks_reply(list_today_schedules(api));
}

command::Reply list_history_schedules_command(command::Call& call) {
    TAVIK_ARG(start_date, call.arg<std::string>("startDate"));
    TAVIK_ARG(end_date, call.arg<std::string>("endDate"));
    TAVIK_STATE(api, task_api(call));
    return tasks_reply(list_history_schedules(api, start_date, end_date));
}

command::Reply accept_schedule_command(command::Call& call) {
    TAVIK_ARG(sub_task_id, call.arg<std::string>("subTaskId"));
    TAVIK_ARG(workstation, call.opt_arg<std::string>("workstation"));
    TAVIK_STATE(api, task_api(call));
    return command::Reply(accept_schedule(api, sub_task_id, workstation));
}

command::Reply list_my_personal_tasks_command(command::Call& call) {
    TAVIK_ARG(current, call.opt_arg<std::uint32_t>("current"));
    TAVIK_ARG(size, call.opt_arg<std::uint32_t>("size"));
    TAVIK_ARG(kw, call.opt_arg<std::string>("kw"));
    TAVIK_STATE(api, task_api(call));
    // Missing paging arguments default to page 1, 20 items and an empty keyword, and these values
    // are what the server receives.
    PersonalTaskPageQuery query{.current = current.value_or(1), .size = size.value_or(20), .kw = kw.value_or("")};
    auto page = list_my_personal_tasks(api, query);
    if (!page) return command::Reply(page.error());
    return command::Reply(page->to_json());
}

command::Reply list_scene_options_command(command::Call& call) {
    TAVIK_STATE(api, task_api(call));
    auto scenes = list_scene_options(api);
    if (!scenes) return command::Reply(scenes.error());
    // Scenes are serialised in the order the server returned them; no scenes give an empty JSON
    // array.
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : *scenes) list.push_back(s.to_json());
    return command::Reply(std::move(list));
}

command::Reply list_personal_create_options_command(command::Call& call) {
    TAVIK_STATE(api, task_api(call));
    auto options = list_personal_create_options(api);
    if (!options) return command::Reply(options.error());
    return command::Reply(options->to_json());
}

command::Reply new_out_task_id_command(command::Call& call) {
    // Only the auth store is read, so this command works without the config and http states a
    // TaskApi would need.
    TAVIK_STATE(auth, call.state<auth::AuthStore>("auth"));
    return command::Reply(new_out_task_id(*auth));
}

command::Reply preview_task_prefix_command(command::Call& call) {
    TAVIK_ARG(task, call.arg<BusinessTask>("task"));
    return command::Reply(preview_task_prefix(task));
}

command::Reply translate_task_name_command(command::Call& call) {
    TAVIK_ARG(query, call.arg<std::string>("query"));
    TAVIK_STATE(api, task_api(call));
    return command::Reply(translate_task_name(api, query));
}

command::Reply create_personal_task_command(command::Call& call) {
    TAVIK_ARG(request, call.arg<CreatePersonalTaskRequest>("request"));
    TAVIK_STATE(api, task_api(call));
    auto task = create_personal_task(api, request);
    if (!task) return command::Reply(task.error());
    return command::Reply(task->to_json());
}

command::Reply delete_personal_task_command(command::Call& call) {
    TAVIK_ARG(task_id, call.arg<std::string>("taskId"));
    TAVIK_STATE(api, task_api(call));
    return command::Reply(delete_personal_task(api, task_id));
}

command::Reply close_task_command(command::Call& call) {
    TAVIK_ARG(task_id, call.arg<std::string>("taskId"));
    TAVIK_STATE(api, task_api(call));
    return command::Reply(close_task(api, task_id));
}

}  // namespace tavik::tasks
