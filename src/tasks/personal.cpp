/*
 * Implements the personal-task side of the backend: listing a user's tasks, the creation options
 * and the scenes; creating, translating, closing and deleting tasks; and generating outside task
 * numbers. The calls that need a tenant obtain it from require_active_tenant_id before building
 * their request, and a failure there stops the call before anything is sent. Server payloads
 * arrive as optional DTOs, and an empty value becomes an empty page, default options or no scenes
 * rather than an error. Outside task numbers come from the local clock and the session's tenant
 * code. Creation validates the request locally before posting it.
 */
#include "tasks/personal.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "tasks/path_rules.hpp"

namespace tavik::tasks {

namespace {

// Account type reported when the server sends no options or no account type.
constexpr std::string_view kDefaultAccountType = "formal";
constexpr std::string_view kUnknownTenantCode = "UNKNOWN";

bool is_code_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string clean_tenant_code(const std::optional<std::string>& code) {
    std::string out;
    if (code)
        for (char c : trim(*code))
            if (is_code_char(c)) out += c;
    // Only letters, digits, "_" and "-" survive, so " ab c!" gives "abc"; an absent code, or one
    // with nothing left, becomes "UNKNOWN".
    return out.empty() ? std::string(kUnknownTenantCode) : out;
}

}  // namespace

// ---- lists ---------------------------------------------------------------------------------------

nlohmann::ordered_json PersonalTaskPage::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["items"] = tasks::to_json(items);
    j["total"] = total;
    j["current"] = current;
    j["size"] = size;
    return j;
}

nlohmann::ordered_json PersonalCreateOptions::to_json() const {
    auto projects_json = nlohmann::ordered_json::array();
    for (const auto& p : projects) {
        auto models = nlohmann::ordered_json::array();
        for (const auto& m : p.models) {
            nlohmann::ordered_json mj = nlohmann::ordered_json::object();
            mj["code"] = m.code;
            mj["name"] = m.name;
            models.push_back(std::move(mj));
        }
        nlohmann::ordered_json pj = nlohmann::ordered_json::object();
        pj["id"] = p.id;
        pj["name"] = p.name;
        // demander is always present in each project, and is null when absent.
        pj["demander"] = p.demander ? nlohmann::ordered_json(*p.demander) : nlohmann::ordered_json(nullptr);
        pj["models"] = std::move(models);
        projects_json.push_back(std::move(pj));
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["accountType"] = account_type;
    j["projects"] = std::move(projects_json);
    return j;
}

Result<PersonalTaskPage> list_my_personal_tasks(const TaskApi& api, const PersonalTaskPageQuery& query) {
    auto tenant = api.require_active_tenant_id();
    if (!tenant) return fail(std::move(tenant.error()));
    // The device type filter is always sent, and kw is sent even when empty.
    api::ApiCall call{.path = "/personal-task/my-tasks",
                      .query = {{"tenant_id", std::move(*tenant)},
                                {"current", std::to_string(query.current)},
                                {"size", std::to_string(query.size)},
                                {"kw", query.kw},
                                {"device_types", std::string(kDeviceModelLabel)}}};
    auto page = api.call<std::optional<PersonalPageDto>>(call);
    if (!page) return fail(std::move(page.error()));
    // A null data payload is not an error: it gives an empty page that echoes the requested
    // current and size, while a real page reports the server's own paging values.
    if (!*page) return PersonalTaskPage{.items = {}, .total = 0, .current = query.current, .size = query.size};
    return PersonalTaskPage{.items = business_tasks_from_personal(std::move((*page)->items)),
                            .total = (*page)->total,
                            .current = (*page)->current,
                            .size = (*page)->size};
}

Result<PersonalCreateOptions> list_personal_create_options(const TaskApi& api) {
    auto tenant = api.require_active_tenant_id();
    if (!tenant) return fail(std::move(tenant.error()));
    api::ApiCall call{.path = "/personal-task/create-options",
                      .query = {{"tenant_id", std::move(*tenant)}, {"device_types", std::string(kDeviceModelLabel)}}};
    auto options = api.call<std::optional<CreateOptionsDto>>(call);
    if (!options) return fail(std::move(options.error()));
    PersonalCreateOptions out{.account_type = std::string(kDefaultAccountType), .projects = {}};
    if (!*options) return out;
    if ((*options)->account_type) out.account_type = std::move(*(*options)->account_type);
    // Only models whose code equals kDeviceModelCode are kept, and a project left with none is
    // dropped from the options.
    for (auto& p : (*options)->projects) {
        CreateOptionProject project{.id = std::move(p.id), .name = std::move(p.name), .demander = std::move(p.demander)};
        for (auto& m : p.models)
            if (m.code == kDeviceModelCode) project.models.push_back({std::move(m.code), std::move(m.name)});
        if (!project.models.empty()) out.projects.push_back(std::move(project));
    }
    return out;
}

Result<std::vector<SceneOption>> list_scene_options(const TaskApi& api) {
    // Scenes need no tenant; a null payload gives an empty list.
    auto scenes = api.call<std::optional<std::vector<SceneOption>>>(api::ApiCall{.path = "/scene/filter"});
    if (!scenes) return fail(std::move(scenes.error()));
    return std::move(*scenes).value_or(std::vector<SceneOption>{});
}

// ---- outside task numbers -------------------------------------------------------------------------

std::optional<std::string> find_tenant_code(const auth::SessionView& session, const std::optional<std::string>& tenant_id) {
    const std::optional<std::string>& own = session.user.tenant_id;
    // An explicit tenant id takes precedence over the user's own; with neither, there is no code.
    const std::optional<std::string>& wanted = tenant_id ? tenant_id : own;
    if (!wanted) return std::nullopt;
    for (const auto& tenant : session.user.tenants) {
        if (tenant.id != *wanted) continue;
        if (tenant.code) return tenant.code;
        break;  // the first entry with the id decides
    }
    // A missing or codeless match falls back to session.user.tenant_code, but only when the wanted
    // id is the user's own tenant id; any other tenant's id yields nothing.
    if (own && *own == *wanted) return session.user.tenant_code;
    return std::nullopt;
}

std::string format_out_task_id(UtcTime now, const auth::SessionView& session,
                               const std::optional<std::string>& active_tenant_id) {
    std::optional<std::string> code = find_tenant_code(session, active_tenant_id);
    // When the active tenant has no code, the user's own tenant is tried before clean_tenant_code
    // turns a missing code into "UNKNOWN".
    if (!code) code = find_tenant_code(session, std::nullopt);
    // Unlike the UTC created_at path segment, this uses local civil time. The fields are
    // zero-padded to 17 digits in total, the last three being milliseconds, so nanos 987654321
    // give "987".
    const CivilTime t = local_civil(now);
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}_{}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                       t.nanos / 1'000'000, clean_tenant_code(code));
}

Result<std::string> new_out_task_id(const auth::AuthStore& auth, const Clock& clock) {
    auto session = auth.snapshot_session();
    // Without a session no number can be made, which is reported as expired credentials.
    if (!session) return fail(AppError::credentials_expired());
    return format_out_task_id(utc_now(clock), *session, auth.active_tenant_id());
}

// ---- creation, translation, closing, deletion -----------------------------------------------------

json::Expected<CreatePersonalTaskRequest> CreatePersonalTaskRequest::from_json(const json::Value& v) {
    if (!v.is<json::Object>()) return std::unexpected(json::invalid_type(v, "struct CreatePersonalTaskRequest"));
    json::ObjectReader r(v, "CreatePersonalTaskRequest");
    // Keys are camelCase, unlike the snake_case creation body; only dataCount is optional.
    CreatePersonalTaskRequest q{
        .name = r.req<std::string>("name"),
        .en_name = r.req<std::string>("enName"),
        .scene_type = r.req<std::string>("sceneType"),
        .data_count = r.opt<std::int64_t>("dataCount"),
        .out_task_id = r.req<std::string>("outTaskId"),
        .project_id = r.req<std::string>("projectId"),
        .collection_devices = r.req<std::vector<std::string>>("collectionDevices"),
    };
    return r.finish(std::move(q));
}

std::optional<std::string> read_arg(const json::Value& v, CreatePersonalTaskRequest& out) {
    auto request = json::read<CreatePersonalTaskRequest>(v);
    // On failure only the reader's message is returned and out is left untouched; nullopt means
    // out now holds the request.
    if (!request) return request.error().message;
    out = std::move(*request);
    return std::nullopt;
}

nlohmann::ordered_json creation_body(const CreatePersonalTaskRequest& request, std::string_view assignee_email,
                                     std::string_view tenant_id) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["assignee_email"] = assignee_email;
    body["collection_devices"] = request.collection_devices;
    // data_count is sent only when given and positive; zero or a negative count is left out.
    if (request.data_count && *request.data_count > 0) body["data_count"] = *request.data_count;
    body["en_name"] = request.en_name;
    body["name"] = request.name;
    body["out_task_id"] = request.out_task_id;
    body["project_id"] = request.project_id;
    body["scene_type"] = request.scene_type;
    // task_source is fixed to PERSONAL, and the tenant id goes in the body as well as in the
    // query.
    body["task_source"] = "PERSONAL";
    body["tenant_id"] = tenant_id;
    return body;
}

Result<BusinessTask> create_personal_task(const TaskApi& api, const CreatePersonalTaskRequest& request) {
    auto session = api.auth().snapshot_session();
    if (!session) return fail(AppError::credentials_expired());
    // The trimmed username is sent as the assignee email, so a blank username stops creation.
    const std::string assignee_email(trim(session->user.username));
    if (assignee_email.empty()) return fail(AppError::other("当前账号缺少邮箱，无法创建采集任务"));
    if (trim(request.name).empty()) return fail(AppError::other("任务名称不能为空"));
    if (normalize_path_segment(request.en_name).empty())
        return fail(AppError::other("任务英文名称不能为空，且至少包含一个英文字母、数字、下划线或短横线"));
    if (trim(request.out_task_id).empty()) return fail(AppError::other("任务编号不能为空"));
    if (trim(request.scene_type).empty()) return fail(AppError::other("请选择场景类型"));
    // The two components of the task's path that come from the request.
    if (auto problem = session_like_component_problem(normalize_path_segment(request.scene_type) + "/" +
                                                      normalize_path_segment(request.en_name)))
        return fail(AppError::other(std::move(*problem)));
    if (trim(request.project_id).empty()) return fail(AppError::other("请选择所属采集项目"));
    // Exactly one collection device is accepted, and it must be kDeviceModelCode; an empty list or
    // a second device is refused.
    if (request.collection_devices.size() != 1 || request.collection_devices.front() != kDeviceModelCode)
        return fail(AppError::other(fmt::format("设备型号只能选择 {}", kDeviceModelLabel)));

    // The tenant is fetched only after all local checks pass, so input errors are reported even
    // without an active tenant.
    auto tenant = api.require_active_tenant_id();
    if (!tenant) return fail(std::move(tenant.error()));
    api::ApiCall call{.method = api::Method::Post,
                      .path = "/task/",
                      .query = {{"tenant_id", *tenant}},
                      .json = creation_body(request, assignee_email, *tenant)};
    auto created = api.call<PersonalTaskDto>(call);
    if (!created) return fail(std::move(created.error()));
    return business_task_from_personal(std::move(*created));
}

Result<std::string> translate_task_name(const TaskApi& api, const std::string& query) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["query"] = query;
    // Translation needs no tenant; the server's data is returned as the translated string.
    return api.call<std::string>(api::ApiCall{.method = api::Method::Post, .path = "/task/translate", .json = body});
}

Status close_task(const TaskApi& api, std::string_view task_id) {
    // id_path may refuse the id, and then no request is sent.
    auto path = id_path("/task/close/", task_id);
    if (!path) return fail(std::move(path.error()));
    return api.call_ignoring_data({.method = api::Method::Put, .path = std::move(*path)});
}

Status delete_personal_task(const TaskApi& api, std::string_view task_id) {
    auto path = id_path("/task/", task_id);
    // Deletion uses the same id check as closing, but sends DELETE to "/task/" plus the id.
    if (!path) return fail(std::move(path.error()));
    return api.call_ignoring_data({.method = api::Method::Delete, .path = std::move(*path)});
}

}  // namespace tavik::tasks
