#pragma once
// Enterprise schedules: sub-tasks of the organisation's tasks assigned to the user for a
// business date, listed as BusinessTask records of source enterprise, and accepted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "tasks/api.hpp"
#include "tasks/business_task.hpp"

namespace tavik::tasks {

inline constexpr std::string_view kTodaySchedulesPath = "/subtask/today_tasks_by_user";
inline constexpr std::string_view kHistorySchedulesPath = "/subtask/history_tasks_by_user";

// One schedule of the backend's lists (an object): "task_id" and "sub_task_id" required, "name"
// empty when missing; the others absent when missing or null.
struct ScheduleDto {
    BusinessTask task{};
    static json::Expected<ScheduleDto> from_json(const json::Value& v);
};

// tenant_id first, then `extra`; null or missing data is an empty list.
Result<std::vector<BusinessTask>> fetch_schedules(const TaskApi& api, std::string_view path,
                                                  const api::QueryPairs& extra);

Result<std::vector<BusinessTask>> list_today_schedules(const TaskApi& api);
// The two texts compared byte by byte: a start after the end is refused before anything else.
Result<std::vector<BusinessTask>> list_history_schedules(const TaskApi& api, const std::string& start_date,
                                                         const std::string& end_date);
// PUT "/subtask/accept/{id}"; workstation sent only when it is not blank.
Status accept_schedule(const TaskApi& api, std::string_view sub_task_id,
                       const std::optional<std::string>& workstation);

}  // namespace tavik::tasks
