#pragma once
// How a task decides where its recordings land in the bucket: the facts frozen at binding
// (`TaskPathSnapshot`), the task prefix "all_raw_data/…", the business session path and its join
// with the storage configuration's prefix. Pure functions: no state, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "tasks/business_task.hpp"

namespace tavik::tasks {

// The version of these rules, stored with every binding.
inline constexpr std::uint32_t kPathRuleVersion = 4;

// One storage-path segment: trimmed, every character other than an ASCII letter, digit or "-"
// replaced by "_" (one per character, whatever its length), runs of "_" collapsed, "_" stripped
// from both ends. May be empty.
std::string normalize_path_segment(std::string_view text);

struct PersonalPathSnapshot {
    UtcTime created_at{};
    std::optional<std::string> scene{};
    std::vector<std::string> tag_codes{};
    std::optional<std::string> en_name{};
    bool operator==(const PersonalPathSnapshot&) const = default;
};

struct EnterprisePathSnapshot {
    std::string schedule_date{};  // eight digits
    std::string out_task_id{};
    std::optional<std::string> scene{};
    std::vector<std::string> tag_codes{};
    std::optional<std::string> en_name{};
    bool operator==(const EnterprisePathSnapshot&) const = default;
};

// The facts of a task that its storage path depends on, tagged by "source"; snake_case keys.
struct TaskPathSnapshot {
    std::variant<PersonalPathSnapshot, EnterprisePathSnapshot> value;

    TaskSource source() const;
    // "source" first, then the variant's members; "scene" always (null when absent), "tag_codes"
    // always, "en_name" only when present.
    nlohmann::ordered_json to_json() const;
    // Keys in any order; "tag_codes" may be missing but not null; "scene"/"en_name" missing or
    // null are absent; a repeated key is refused.
    static json::Expected<TaskPathSnapshot> from_json(const json::Value& v);

    bool operator==(const TaskPathSnapshot&) const = default;
};

class TaskPathError {
public:
    enum class Kind : std::uint8_t {
        MissingCreatedAt,
        MissingScheduleDate,
        MissingOutTaskId,
        MissingTagSnapshot,
        MissingSceneType,
        MissingEnName,
        RecordingNameUnusable,
    };

    explicit TaskPathError(Kind kind, std::string recording_name = {})
        : kind_(kind), recording_name_(std::move(recording_name)) {}

    Kind kind() const { return kind_; }
    // RecordingNameUnusable: the name exactly as received.
    const std::string& recording_name() const { return recording_name_; }
    // The Chinese text the page shows.
    std::string display() const;

    bool operator==(const TaskPathError&) const = default;

private:
    Kind kind_;
    std::string recording_name_;
};

template <class T>
using PathResult = std::expected<T, TaskPathError>;

struct BusinessPathPlan {
    std::string task_prefix{};
    std::string business_session_path{};
    std::string recording_name{};  // trimmed
    std::uint32_t rule_version = kPathRuleVersion;
    bool operator==(const BusinessPathPlan&) const = default;
};

// personal: createdAt, then a non-blank sceneType; enterprise: a scheduleDate with exactly eight
// ASCII digits, then a non-blank outTaskId. Nothing is trimmed or normalised into the snapshot.
PathResult<TaskPathSnapshot> build_task_path_snapshot(const BusinessTask& task);

// enterprise: all_raw_data/DATE/task_ID/[TAGS or SCENE]/EN_NAME;
// personal:   all_raw_data/CREATED/[SCENE]/[TAGS]/EN_NAME (without tags the scene is required).
PathResult<std::string> build_task_prefix(const TaskPathSnapshot& snapshot);

// The task prefix and "/" + the trimmed recording folder name; the name is checked first.
PathResult<BusinessPathPlan> build_business_session_path(const TaskPathSnapshot& snapshot,
                                                        std::string_view recording_name);

// The storage prefix and the business session path, trimmed of blanks and "/", joined unless the
// path already starts with the prefix; an unsafe result (empty, absolute, "\", a drive letter, an
// empty, "." or ".." component) is `Other` "生成的路径不合法：{}".
Result<std::string> join_session_path(std::string_view storage_prefix, std::string_view business_session_path);

// A task path holding a component that starts like a recording folder ("KSX_", "session_"):
// the upload side would file the results of every recording of the task under that component.
// The text that refuses such a task, naming the component; nothing when there is none.
std::optional<std::string> session_like_component_problem(std::string_view task_path);

// `Other` carrying the error's display text.
AppError convert_task_path_error(const TaskPathError& error);

// preview_task_prefix: the snapshot, then the prefix; path errors (and a prefix refused by
// `session_like_component_problem`) as `Other`.
Result<std::string> preview_task_prefix(const BusinessTask& task);

}  // namespace tavik::tasks
