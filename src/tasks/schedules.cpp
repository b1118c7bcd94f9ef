/*
 * Lists the enterprise schedules of the active organisation and accepts one of them.
 * ScheduleDto::from_json turns one backend object into a BusinessTask of source enterprise, and
 * fetch_schedules builds a call whose query starts with tenant_id, then unwraps the DTOs into
 * plain tasks. The today and history listings differ only in path and extra query pairs. Accepting
 * sends a PUT to an id-checked path and does not look at the reply's data.
 */
#include "tasks/schedules.hpp"

#include "core/text.hpp"

namespace tavik::tasks {

json::Expected<ScheduleDto> ScheduleDto::from_json(const json::Value& v) {
    // A non-object is refused here with a type error naming the struct, before any key is read.
    if (!v.is<json::Object>()) return std::unexpected(json::invalid_type(v, "struct ScheduleDto"));
    json::ObjectReader r(v, "ScheduleDto");
    // The backend's "subtask_status" lands in status and "start_date" in schedule_date; created_at
    // and assignee_email are never read from the reply and stay empty.
    BusinessTask t{
        .source = TaskSource::Enterprise,
        .task_id = r.req<std::string>("task_id"),
        .out_task_id = r.opt<std::string>("out_task_id"),
        .sub_task_id = r.req<std::string>("sub_task_id"),
        .name = r.opt_or<std::string>("name", {}),
        .en_name = r.opt<std::string>("en_name"),
        .remark = r.opt<std::string>("remark"),
        .status = r.opt<std::string>("subtask_status"),
        .created_at = std::nullopt,
        .schedule_date = r.opt<std::string>("start_date"),
        .workstation = r.opt<std::string>("workstation"),
        .scene_type = r.opt<std::string>("scene_type"),
        .scene_name = r.opt<std::string>("scene_name"),
        .assignee_email = std::nullopt,
        .data_count = r.opt<std::int64_t>("data_count"),
        .current_data_count = r.opt<std::int64_t>("current_data_count"),
        .collection_devices = r.opt<std::vector<std::string>>("collection_devices"),
    };
    return r.finish(ScheduleDto{std::move(t)});
}

Result<std::vector<BusinessTask>> fetch_schedules(const TaskApi& api, std::string_view path,
                                                  const api::QueryPairs& extra) {
    // Without an active organisation the call ends here and nothing is sent.
    auto tenant = api.require_active_tenant_id();
    if (!tenant) return fail(std::move(tenant.error()));
    api::ApiCall call{.path = std::string(path), .query = {{"tenant_id", std::move(*tenant)}}};
    // The extra pairs go after tenant_id, so a history call sends tenant_id, start_date, end_date
    // in that order.
    call.query.insert(call.query.end(), extra.begin(), extra.end());
    auto list = api.call<std::optional<std::vector<ScheduleDto>>>(call);
    if (!list) return fail(std::move(list.error()));
    std::vector<BusinessTask> tasks;
    // A null data field is an empty list, not an error.
    if (!*list) return tasks;
    tasks.reserve((*list)->size());
    for (auto& s : **list) tasks.push_back(std::move(s.task));
    return tasks;
}

Result<std::vector<BusinessTask>> list_today_schedules(const TaskApi& api) {
    return fetch_schedules(api, kTodaySchedulesPath, {});
}

Result<std::vector<BusinessTask>> list_history_schedules(const TaskApi& api, const std::string& start_date,
                                                         const std::string& end_date) {
    // Byte order of the texts as given; a proper prefix is the smaller.
    if (start_date > end_date) return fail(AppError::other("开始日期不能晚于结束日期"));
    return fetch_schedules(api, kHistorySchedulesPath, {{"start_date", start_date}, {"end_date", end_date}});
}

Status accept_schedule(const TaskApi& api, std::string_view sub_task_id,
                       const std::optional<std::string>& workstation) {
    auto tenant = api.require_active_tenant_id();
    if (!tenant) return fail(std::move(tenant.error()));
    // The organisation is checked before the id, so a missing organisation is reported even when
    // the id would also be refused.
    auto path = id_path("/subtask/accept/", sub_task_id);
    if (!path) return fail(std::move(path.error()));
    api::ApiCall call{.method = api::Method::Put, .path = std::move(*path), .query = {{"tenant_id", std::move(*tenant)}}};
    // A blank or whitespace-only workstation is left out; otherwise the untrimmed value is sent.
    if (workstation && !trim(*workstation).empty()) call.query.emplace_back("workstation", *workstation);
    return api.call_ignoring_data(call);
}

}  // namespace tavik::tasks
