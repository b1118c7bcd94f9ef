#pragma once
// The one task record that the page, the path rules and the ledger exchange, with its origin.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/time.hpp"

namespace tavik::tasks {

// Where a task comes from: a schedule assigned for a business date, or a task the operator made.
enum class TaskSource : std::uint8_t { Enterprise, Personal };

// "enterprise" / "personal".
std::string_view task_source_text(TaskSource source);
// Only the two texts are accepted (no other JSON type, no other spelling or case).
json::Expected<TaskSource> read_task_source(const json::Value& v);

struct BusinessTask {
    TaskSource source = TaskSource::Personal;
    std::string task_id{};
    std::optional<std::string> out_task_id{};
    std::optional<std::string> sub_task_id{};
    std::string name{};
    std::optional<std::string> en_name{};
    std::optional<std::string> remark{};
    std::optional<std::string> status{};
    std::optional<UtcTime> created_at{};
    std::optional<std::string> schedule_date{};
    std::optional<std::string> workstation{};
    std::optional<std::string> scene_type{};
    std::optional<std::string> scene_name{};
    std::optional<std::string> assignee_email{};
    std::optional<std::int64_t> data_count{};
    std::optional<std::int64_t> current_data_count{};
    std::optional<std::vector<std::string>> collection_devices{};

    // camelCase keys in declared order; absent members left out; createdAt as RFC 3339 UTC with
    // "Z" and a 3/6/9-digit fraction only when needed.
    nlohmann::ordered_json to_json() const;
    // The page's form: source, taskId and name required; optional members absent when missing or
    // null; createdAt any RFC 3339 offset (kept in UTC); a repeated key refused.
    static json::Expected<BusinessTask> from_json(const json::Value& v);

    bool operator==(const BusinessTask&) const = default;
};

// An RFC 3339 text with any offset, as an instant in UTC; other JSON types and other texts fail.
json::Expected<UtcTime> read_rfc3339_instant(const json::Value& v);
// The written form of an instant: "2024-05-01T00:00:00.500Z".
std::string format_task_instant(UtcTime t);

nlohmann::ordered_json to_json(const std::vector<BusinessTask>& tasks);

// The `task` argument of a page command (found by the command framework through its type): the
// reader's message when the value is no BusinessTask.
std::optional<std::string> read_arg(const json::Value& v, BusinessTask& out);

}  // namespace tavik::tasks
