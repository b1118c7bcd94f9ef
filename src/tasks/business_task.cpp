/*
 * Converts BusinessTask to and from the page's JSON form and reads and writes its source and
 * instant fields. task_source_text and read_task_source share one text table indexed by the enum
 * value, so writing and reading agree on spelling. to_json writes camelCase keys in insertion
 * order and skips absent members through put_optional. from_json reads the same keys back through
 * an ObjectReader, with read_task_source and read_rfc3339_instant for the two fields that need
 * their own readers, and read_arg wraps it for page commands.
 */
#include "tasks/business_task.hpp"

#include <array>

namespace tavik::tasks {

namespace {

// Index 0 is Enterprise and 1 is Personal, matching the enum's order; both functions below depend
// on that pairing.
constexpr std::array<std::string_view, 2> kSourceTexts = {"enterprise", "personal"};

template <class T>
void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<T>& value) {
    // An absent optional writes no key at all, not a null.
    if (value) j[key] = *value;
}

}  // namespace

std::string_view task_source_text(TaskSource source) {
    // The lookup indexes by the enum's underlying value: Personal (1) gives "personal".
    return kSourceTexts[static_cast<std::size_t>(source)];
}

json::Expected<TaskSource> read_task_source(const json::Value& v) {
    // Values that are not strings are refused with a type error before the lookup; read_variant
    // returns the table index, which is cast back to the enum.
    if (!v.is<std::string>()) return std::unexpected(json::invalid_type(v, "variant identifier"));
    auto index = json::detail::read_variant(v, kSourceTexts);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<TaskSource>(*index);
}

json::Expected<UtcTime> read_rfc3339_instant(const json::Value& v) {
    const auto* text = v.get_if<std::string>();
    if (text == nullptr) return std::unexpected(json::invalid_type(v, "an RFC 3339 date-time string"));
    auto t = parse_rfc3339(*text);
    // The parser's message is reported at the value's position; unlike the personal created_at
    // reader, text without an offset is refused here.
    if (!t) return std::unexpected(json::Error::at(v, t.error()));
    return *t;
}

std::string format_task_instant(UtcTime t) { return format_rfc3339_utc(t, Fraction::Auto, UtcSuffix::Z); }

nlohmann::ordered_json BusinessTask::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["source"] = task_source_text(source);
    j["taskId"] = task_id;
    put_optional(j, "outTaskId", out_task_id);
    put_optional(j, "subTaskId", sub_task_id);
    j["name"] = name;
    put_optional(j, "enName", en_name);
    put_optional(j, "remark", remark);
    put_optional(j, "status", status);
    // created_at is written as RFC 3339 text in UTC rather than as a raw time value.
    if (created_at) j["createdAt"] = format_task_instant(*created_at);
    put_optional(j, "scheduleDate", schedule_date);
    put_optional(j, "workstation", workstation);
    put_optional(j, "sceneType", scene_type);
    put_optional(j, "sceneName", scene_name);
    put_optional(j, "assigneeEmail", assignee_email);
    put_optional(j, "dataCount", data_count);
    put_optional(j, "currentDataCount", current_data_count);
    if (collection_devices) j["collectionDevices"] = *collection_devices;
    return j;
}

json::Expected<BusinessTask> BusinessTask::from_json(const json::Value& v) {
    if (!v.is<json::Object>()) return std::unexpected(json::invalid_type(v, "struct BusinessTask"));
    json::ObjectReader r(v, "BusinessTask");
    BusinessTask t{
        .source = r.req<TaskSource>("source", read_task_source),
        .task_id = r.req<std::string>("taskId"),
        .out_task_id = r.opt<std::string>("outTaskId"),
        .sub_task_id = r.opt<std::string>("subTaskId"),
        .name = r.req<std::string>("name"),
        .en_name = r.opt<std::string>("enName"),
        .remark = r.opt<std::string>("remark"),
        .status = r.opt<std::string>("status"),
        .created_at = r.opt<UtcTime>("createdAt", read_rfc3339_instant),
        .schedule_date = r.opt<std::string>("scheduleDate"),
        .workstation = r.opt<std::string>("workstation"),
        .scene_type = r.opt<std::string>("sceneType"),
        .scene_name = r.opt<std::string>("sceneName"),
        .assignee_email = r.opt<std::string>("assigneeEmail"),
        .data_count = r.opt<std::int64_t>("dataCount"),
        .current_data_count = r.opt<std::int64_t>("currentDataCount"),
        .collection_devices = r.opt<std::vector<std::string>>("collectionDevices"),
    };
    return r.finish(std::move(t));
}

nlohmann::ordered_json to_json(const std::vector<BusinessTask>& tasks) {
    auto list = nlohmann::ordered_json::array();
    // The vector's order is kept; an empty vector gives an empty array.
    for (const auto& t : tasks) list.push_back(t.to_json());
    return list;
}

std::optional<std::string> read_arg(const json::Value& v, BusinessTask& out) {
    auto task = json::read<BusinessTask>(v);
    // On failure out is left untouched and the reader's message is returned; nullopt means out now
    // holds the task.
    if (!task) return task.error().message;
    out = std::move(*task);
    return std::nullopt;
}

}  // namespace tavik::tasks
