#pragma once
// Personal collection tasks: the operator's own task list, the options a new task may be filed
// under, scene types, outside task numbers, translation, creation, closing and deletion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/store.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "tasks/api.hpp"
#include "tasks/business_task.hpp"

namespace tavik::tasks {

// ---- lists (GET) ---------------------------------------------------------------------------------

struct PersonalTaskPageQuery {
    std::uint32_t current = 1;
    std::uint32_t size = 20;
    std::string kw{};
};

struct PersonalTaskPage {
    std::vector<BusinessTask> items{};
    std::int64_t total = 0;
    std::int64_t current = 1;
    std::int64_t size = 1;
    nlohmann::ordered_json to_json() const;  // {"items","total","current","size"}
};

struct CreateOptionModel {
    std::string code{};
    std::string name{};
};
struct CreateOptionProject {
    std::string id{};
    std::string name{};
    std::optional<std::string> demander{};  // written as null when absent
    std::vector<CreateOptionModel> models{};
};
struct PersonalCreateOptions {
    std::string account_type{};
    std::vector<CreateOptionProject> projects{};
    nlohmann::ordered_json to_json() const;  // {"accountType","projects":[{"id","name","demander","models"}]}
};

// tenant_id, current, size, kw, device_types in that order; null data answers the page asked for.
Result<PersonalTaskPage> list_my_personal_tasks(const TaskApi& api, const PersonalTaskPageQuery& query);
// Only models of the supported device code, only projects left with a model; "formal" when the
// backend names no account type.
Result<PersonalCreateOptions> list_personal_create_options(const TaskApi& api);
// Needs no organisation; null data is an empty list.
Result<std::vector<SceneOption>> list_scene_options(const TaskApi& api);

// ---- outside task numbers -------------------------------------------------------------------------

// The code of the organisation `tenant_id` (else the user's own) from the session's tenant list,
// falling back to the user's own code for the user's own organisation.
std::optional<std::string> find_tenant_code(const auth::SessionView& session, const std::optional<std::string>& tenant_id);

// "{local time as %Y%m%d%H%M%S%3f}_{code}", the code of the active (else the user's own)
// organisation with only ASCII letters, digits, "_" and "-" kept, "UNKNOWN" when none is left.
std::string format_out_task_id(UtcTime now, const auth::SessionView& session,
                               const std::optional<std::string>& active_tenant_id);
// Signed out: `CredentialsExpired`. Sends nothing.
Result<std::string> new_out_task_id(const auth::AuthStore& auth, const Clock& clock = real_clock());

// ---- creation, translation, closing, deletion -----------------------------------------------------

// The form of a new task (page argument `request`).
struct CreatePersonalTaskRequest {
    std::string name{};
    std::string en_name{};
    std::string scene_type{};
    std::optional<std::int64_t> data_count{};
    std::string out_task_id{};
    std::string project_id{};
    std::vector<std::string> collection_devices{};

    static json::Expected<CreatePersonalTaskRequest> from_json(const json::Value& v);
};
std::optional<std::string> read_arg(const json::Value& v, CreatePersonalTaskRequest& out);

// The POST "/task/" body, keys in byte order.
nlohmann::ordered_json creation_body(const CreatePersonalTaskRequest& request, std::string_view assignee_email,
                                     std::string_view tenant_id);

// The account, then the form in a fixed order, then the organisation; the first failure ends it
// with nothing sent.
Result<BusinessTask> create_personal_task(const TaskApi& api, const CreatePersonalTaskRequest& request);
Result<std::string> translate_task_name(const TaskApi& api, const std::string& query);
// The reply's data, whatever it is, is not looked at.
Status close_task(const TaskApi& api, std::string_view task_id);
Status delete_personal_task(const TaskApi& api, std::string_view task_id);

}  // namespace tavik::tasks
