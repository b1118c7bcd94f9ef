/*
 * Decodes the task backend's JSON replies into the transfer records, turns personal tasks into
 * BusinessTask values and carries TaskApi's sending path. Each from_json builds its record field
 * by field through one ObjectReader; the reads yield plain values, so whether the record succeeds
 * is settled when finish is called. A TaskApi call copies the request, marks it for the bearer
 * token and sends it through send_api with the stored client, base URL and auth store. call then
 * decodes the reply into T, and call_ignoring_data decodes it as a generic value and drops it.
 */
#include "tasks/api.hpp"

#include "core/text.hpp"

namespace tavik::tasks {

json::Expected<CreateOptionModelDto> CreateOptionModelDto::from_json(const json::Value& v) {
    json::ObjectReader r(v, "CreateOptionModelDto");
    // code is required, while a missing name becomes an empty text rather than an error.
    CreateOptionModelDto m{.code = r.req<std::string>("code"), .name = r.opt_or<std::string>("name", {})};
    return r.finish(std::move(m));
}

json::Expected<CreateOptionProjectDto> CreateOptionProjectDto::from_json(const json::Value& v) {
    json::ObjectReader r(v, "CreateOptionProjectDto");
    CreateOptionProjectDto p{
        .id = r.req<std::string>("id"),
        .name = r.opt_or<std::string>("name", {}),
        .demander = r.opt<std::string>("demander"),
        .models = r.list<CreateOptionModelDto>("models"),
    };
    return r.finish(std::move(p));
}

json::Expected<CreateOptionsDto> CreateOptionsDto::from_json(const json::Value& v) {
    // The object check comes before the reader, so data that is not an object fails with a type
    // error naming the struct before any key is read; the nested model and project readers do not
    // make this check themselves.
    if (!v.is<json::Object>()) return std::unexpected(json::invalid_type(v, "struct CreateOptionsDto"));
    json::ObjectReader r(v, "CreateOptionsDto");
    CreateOptionsDto o{
        .account_type = r.opt<std::string>("account_type"),
        .projects = r.list<CreateOptionProjectDto>("projects"),
    };
    return r.finish(std::move(o));
}

json::Expected<SceneOption> SceneOption::from_json(const json::Value& v) {
    json::ObjectReader r(v, "SceneOption");
    SceneOption s{
        .label = r.req<std::string>("label"),
        .value = r.req<std::string>("value"),
        .name = r.req<std::string>("name"),
    };
    return r.finish(std::move(s));
}

// ordered_json keeps insertion order, so the page receives label, value and name in the same order
// from_json reads them.
nlohmann::ordered_json SceneOption::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["label"] = label;
    j["value"] = value;
    j["name"] = name;
    return j;
}

json::Expected<std::optional<UtcTime>> read_task_created_at(const json::Value& v) {
    // null counts as absent before the type check, so only a non-null value that is not a string
    // is a type error.
    if (v.is_null()) return std::nullopt;
    const auto* raw = v.get_if<std::string>();
    if (raw == nullptr) return std::unexpected(json::invalid_type(v, "a string"));
    // Trimmed first, so blank or all-space text is absent, and the error message quotes the
    // trimmed text.
    const std::string_view text = trim(*raw);
    if (text.empty()) return std::nullopt;
    // RFC 3339 is tried first so an offset is honoured: "2024-05-01T08:30:00+08:00" becomes 00:30
    // UTC.
    if (auto t = parse_rfc3339(text)) return *t;
    // This runs only after the strict parse has failed and before the naive readers, so a
    // well-formed text with an out-of-range year is absent instead of being reparsed or failing
    // the page.
    if (is_rfc3339_outside_years(text)) return std::nullopt;
    // 'T' is tried, then space: "2024-05-01 08:30:00" has no offset, so RFC 3339 fails, the 'T'
    // pass fails, and the space pass reads it as 08:30 UTC.
    for (char separator : {'T', ' '})
        if (auto civil = parse_naive_datetime(text, separator)) return civil_as_utc(*civil);
    return std::unexpected(json::Error::at(v, "unrecognised datetime format: " + std::string(text)));
}

json::Expected<PersonalTaskDto> PersonalTaskDto::from_json(const json::Value& v) {
    if (!v.is<json::Object>()) return std::unexpected(json::invalid_type(v, "struct PersonalTaskDto"));
    json::ObjectReader r(v, "PersonalTaskDto");
    PersonalTaskDto d{
        .id = r.req<std::string>("id"),
        .name = r.opt_or<std::string>("name", {}),
        .en_name = r.opt<std::string>("en_name"),
        .status = r.opt<std::string>("status"),
        .remark = r.opt<std::string>("remark"),
        .created_at = r.opt<std::optional<UtcTime>>("created_at", read_task_created_at).value_or(std::nullopt),
        .out_task_id = r.opt<std::string>("out_task_id"),
        .assignee_email = r.opt<std::string>("assignee_email"),
        .data_count = r.opt<std::int64_t>("data_count"),
        .current_data_count = r.opt<std::int64_t>("current_data_count"),
        .collection_devices = r.opt<std::vector<std::string>>("collection_devices"),
        .scene_type = r.opt<std::string>("scene_type"),
        .scene_name = r.opt<std::string>("scene_name"),
    };
    return r.finish(std::move(d));
}

json::Expected<PersonalPageDto> PersonalPageDto::from_json(const json::Value& v) {
    if (!v.is<json::Object>()) return std::unexpected(json::invalid_type(v, "struct PersonalPageDto"));
    json::ObjectReader r(v, "PersonalPageDto");
    PersonalPageDto p{
        .items = r.list<PersonalTaskDto>("items"),
        .total = r.opt_or<std::int64_t>("total", 0),
        .current = r.opt_or<std::int64_t>("current", 1),
        .size = r.opt_or<std::int64_t>("size", 1),
    };
    return r.finish(std::move(p));
}

// sub_task_id, schedule_date and workstation stay empty because a personal task carries none of
// them. The DTO is taken by value so its texts can be moved instead of copied.
BusinessTask business_task_from_personal(PersonalTaskDto dto) {
    return BusinessTask{
        .source = TaskSource::Personal,
        .task_id = std::move(dto.id),
        .out_task_id = std::move(dto.out_task_id),
        .sub_task_id = std::nullopt,
        .name = std::move(dto.name),
        .en_name = std::move(dto.en_name),
        .remark = std::move(dto.remark),
        .status = std::move(dto.status),
        .created_at = dto.created_at,
        .schedule_date = std::nullopt,
        .workstation = std::nullopt,
        .scene_type = std::move(dto.scene_type),
        .scene_name = std::move(dto.scene_name),
        .assignee_email = std::move(dto.assignee_email),
        .data_count = dto.data_count,
        .current_data_count = dto.current_data_count,
        .collection_devices = std::move(dto.collection_devices),
    };
}

std::vector<BusinessTask> business_tasks_from_personal(std::vector<PersonalTaskDto> dtos) {
    std::vector<BusinessTask> out;
    out.reserve(dtos.size());
    // The input list is taken by value and each DTO is moved out in order; reserve sizes the
    // output once for the count.
    for (auto& d : dtos) out.push_back(business_task_from_personal(std::move(d)));
    return out;
}

// ---- client ------------------------------------------------------------------------------------

TaskApi::TaskApi(std::string base_url, api::HttpClient http, std::shared_ptr<const auth::AuthStore> auth)
    : base_url_(std::move(base_url)), http_(std::move(http)), auth_(std::move(auth)) {}

Result<std::string> TaskApi::require_active_tenant_id() const {
    // The optional's text is moved out on success, so an empty id still counts as chosen; only a
    // missing id takes the kNoTenantText failure.
    if (auto tenant = auth_->active_tenant_id()) return std::move(*tenant);
    return fail(AppError::other(std::string(kNoTenantText)));
}

Result<api::HttpResponse> TaskApi::send_authorized(const api::ApiCall& call) const {
    // The work is done on a copy so the caller's call is unchanged; setting bearer makes send_api
    // attach the token from the auth store, which the shared_ptr keeps alive for this TaskApi.
    api::ApiCall authorized = call;
    authorized.bearer = true;
    return api::send_api(http_, base_url_, auth_.get(), authorized);
}

Status TaskApi::call_ignoring_data(const api::ApiCall& call) const {
    // Decoding as json::Value accepts any data, so only the transport and the envelope can fail
    // the call, and the decoded value is dropped.
    auto reply = this->call<json::Value>(call);
    if (!reply) return fail(std::move(reply.error()));
    return {};
}

Result<std::string> id_path(std::string_view prefix, std::string_view id) {
    auto segment = api::path_segment(id);
    if (!segment) return fail(std::move(segment.error()));
    // The prefix is joined as is, so any slash before the id must already end it: prefix "/tasks/"
    // with id "42" gives "/tasks/42". A refused id returns path_segment's error unchanged.
    return std::string(prefix) + *segment;
}

}  // namespace tavik::tasks
