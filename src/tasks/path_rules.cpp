/*
 * Turns the facts of a business task into a storage path. build_task_path_snapshot freezes the
 * fields the path depends on, build_task_prefix turns that snapshot into "all_raw_data/..." by
 * normalising and joining segments, and build_business_session_path appends a recording folder
 * name. join_session_path then places the result under the storage prefix and refuses empty,
 * absolute or dotted results. session_like_component_problem and preview_task_prefix reject
 * prefixes whose components look like recording folders. Snapshots are written and read as JSON,
 * and TaskPathError carries the reason a step refused together with its displayed text.
 */
#include "tasks/path_rules.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik::tasks {

namespace {

// First segment of every task prefix, whichever the source.
constexpr std::string_view kRoot = "all_raw_data";

bool is_segment_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

// "YYYYMMDD_hhmmssSSS" of the UTC fields, milliseconds truncated.
std::string created_at_segment(UtcTime t) {
    // UTC fields keep the segment independent of the local time zone; nanos 987654321 give 987
    // milliseconds.
    const CivilTime c = utc_civil(t);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}{:03}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                       c.nanos / 1'000'000);
}

// The normalised codes that are not empty, joined with "-".
std::string tag_codes_segment(const std::vector<std::string>& codes) {
    std::string out;
    for (const auto& code : codes) {
        // Each code is normalised on its own, so codes {"a b", "!", "c"} give "a_b-c": the second
        // normalises to empty and is skipped without leaving a doubled "-".
        std::string segment = normalize_path_segment(code);
        if (segment.empty()) continue;
        if (!out.empty()) out += '-';
        out += segment;
    }
    return out;
}

PathResult<std::string> en_name_segment(const std::optional<std::string>& en_name) {
    std::string segment = en_name ? normalize_path_segment(*en_name) : std::string();
    if (segment.empty()) return std::unexpected(TaskPathError(TaskPathError::Kind::MissingEnName));
    return segment;
}

std::string normalized_or_empty(const std::optional<std::string>& text) {
    return text ? normalize_path_segment(*text) : std::string();
}

std::string join_segments(std::initializer_list<std::string_view> segments) {
    std::string out;
    for (std::string_view s : segments) {
        // Empty segments are dropped, so an optional middle segment that came out empty leaves no
        // "//" in the prefix.
        if (s.empty()) continue;
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

PathResult<std::string> enterprise_prefix(const EnterprisePathSnapshot& s) {
    // The date is only trimmed, not normalised; a snapshot from build_task_path_snapshot already
    // holds eight digits.
    const std::string_view date = trim(s.schedule_date);
    if (date.empty()) return std::unexpected(TaskPathError(TaskPathError::Kind::MissingScheduleDate));
    // "A 1" becomes "A_1" and then the segment "task_A_1"; an identifier made only of other
    // characters is refused as missing.
    const std::string out_task_id = normalize_path_segment(s.out_task_id);
    if (out_task_id.empty()) return std::unexpected(TaskPathError(TaskPathError::Kind::MissingOutTaskId));
    auto en_name = en_name_segment(s.en_name);
    if (!en_name) return std::unexpected(en_name.error());
    // Tag codes take the middle position when any survive normalisation; otherwise the scene is
    // used, which may also be empty and then drops out.
    std::string middle = tag_codes_segment(s.tag_codes);
    if (middle.empty()) middle = normalized_or_empty(s.scene);
    return join_segments({kRoot, date, "task_" + out_task_id, middle, *en_name});
}

PathResult<std::string> personal_prefix(const PersonalPathSnapshot& s) {
    const std::string scene = normalized_or_empty(s.scene);
    const std::string tags = tag_codes_segment(s.tag_codes);
    // An empty tag list requires a scene. A non-empty list whose codes all normalise to nothing is
    // refused even when a scene exists. With tags, scene and tags both appear, scene first.
    if (s.tag_codes.empty()) {
        if (scene.empty()) return std::unexpected(TaskPathError(TaskPathError::Kind::MissingSceneType));
    } else if (tags.empty()) {
        return std::unexpected(TaskPathError(TaskPathError::Kind::MissingTagSnapshot));
    }
    auto en_name = en_name_segment(s.en_name);
    if (!en_name) return std::unexpected(en_name.error());
    return join_segments({kRoot, created_at_segment(s.created_at), scene, tags, *en_name});
}

void put_common(nlohmann::ordered_json& j, const std::optional<std::string>& scene,
                const std::vector<std::string>& tag_codes, const std::optional<std::string>& en_name) {
    // scene is always written, as null when absent, while en_name is omitted when absent;
    // from_json accepts both shapes.
    j["scene"] = scene ? nlohmann::ordered_json(*scene) : nlohmann::ordered_json(nullptr);
    j["tag_codes"] = tag_codes;
    if (en_name) j["en_name"] = *en_name;
}

// Empty components come from "//" or a trailing "/"; "." and ".." could move the path out of its
// prefix.
bool is_unsafe_component(std::string_view c) { return c.empty() || c == "." || c == ".."; }

// Removes every leading and trailing "/", not just one, so "//a/b//" becomes "a/b".
std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string normalize_path_segment(std::string_view text) {
    // Bytes rather than code points: every byte of a non-ASCII character becomes "_", and the
    // run collapses to the one "_" the character stands for.
    std::string out;
    out.reserve(text.size());
    for (char c : trim(text)) {
        if (is_segment_char(c)) {
            out += c;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    if (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// ---- snapshot ----------------------------------------------------------------------------------

TaskSource TaskPathSnapshot::source() const {
    return std::holds_alternative<PersonalPathSnapshot>(value) ? TaskSource::Personal : TaskSource::Enterprise;
}

nlohmann::ordered_json TaskPathSnapshot::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["source"] = task_source_text(source());
    // Personal snapshots add created_at in the task instant format; enterprise ones add
    // schedule_date and out_task_id. Both then add the shared keys.
    if (const auto* p = std::get_if<PersonalPathSnapshot>(&value)) {
        j["created_at"] = format_task_instant(p->created_at);
        put_common(j, p->scene, p->tag_codes, p->en_name);
    } else {
        const auto& e = std::get<EnterprisePathSnapshot>(value);
        j["schedule_date"] = e.schedule_date;
        j["out_task_id"] = e.out_task_id;
        put_common(j, e.scene, e.tag_codes, e.en_name);
    }
    return j;
}

json::Expected<TaskPathSnapshot> TaskPathSnapshot::from_json(const json::Value& v) {
    if (!v.is<json::Object>()) return std::unexpected(json::invalid_type(v, "internally tagged enum TaskPathSnapshot"));
    // A first reader takes only "source" to choose the variant; the whole object is then read
    // again by a reader for that variant.
    json::ObjectReader tag(v, "TaskPathSnapshot");
    const TaskSource source = tag.req<TaskSource>("source", read_task_source);
    if (auto st = tag.finish(); !st) return std::unexpected(std::move(st.error()));

    if (source == TaskSource::Personal) {
        json::ObjectReader r(v, "PersonalPathSnapshot");
        PersonalPathSnapshot p{
            .created_at = r.req<UtcTime>("created_at", read_rfc3339_instant),
            .scene = r.opt<std::string>("scene"),
            .tag_codes = r.list<std::string>("tag_codes"),
            .en_name = r.opt<std::string>("en_name"),
        };
        if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
        return TaskPathSnapshot{std::move(p)};
    }
    json::ObjectReader r(v, "EnterprisePathSnapshot");
    EnterprisePathSnapshot e{
        .schedule_date = r.req<std::string>("schedule_date"),
        .out_task_id = r.req<std::string>("out_task_id"),
        .scene = r.opt<std::string>("scene"),
        .tag_codes = r.list<std::string>("tag_codes"),
        .en_name = r.opt<std::string>("en_name"),
    };
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return TaskPathSnapshot{std::move(e)};
}

// ---- errors ------------------------------------------------------------------------------------

std::string TaskPathError::display() const {
    switch (kind_) {
        case Kind::MissingCreatedAt: return "任务缺少创建时间，无法生成稳定路径";
        case Kind::MissingScheduleDate: return "排期缺少业务日期，无法生成路径";
        case Kind::MissingOutTaskId: return "任务缺少外部编号，无法生成路径";
        case Kind::MissingTagSnapshot: return "采集任务缺少标签分类快照";
        case Kind::MissingSceneType: return "采集任务缺少场景类型";
        case Kind::MissingEnName: return "任务缺少英文名称，无法生成路径";
        case Kind::RecordingNameUnusable: return "录制目录名不可用: " + recording_name_;
    }
    // Reached only for a kind value outside the enumeration, which gives an empty text.
    return {};
}

AppError convert_task_path_error(const TaskPathError& error) { return AppError::other(error.display()); }

// ---- rules -------------------------------------------------------------------------------------

PathResult<TaskPathSnapshot> build_task_path_snapshot(const BusinessTask& task) {
    using Kind = TaskPathError::Kind;
    // Personal snapshots need the creation time, then a non-blank scene; en_name is not checked
    // here but when the prefix is built.
    if (task.source == TaskSource::Personal) {
        if (!task.created_at) return std::unexpected(TaskPathError(Kind::MissingCreatedAt));
        if (is_blank(task.scene_type)) return std::unexpected(TaskPathError(Kind::MissingSceneType));
        // Snapshots built here always carry no tag codes, so the tag branches of the prefix rules
        // apply only to snapshots obtained another way, such as from JSON.
        return TaskPathSnapshot{PersonalPathSnapshot{
            .created_at = *task.created_at, .scene = task.scene_type, .tag_codes = {}, .en_name = task.en_name}};
    }
    if (!task.schedule_date) return std::unexpected(TaskPathError(Kind::MissingScheduleDate));
    // Only ASCII digits of the schedule date are kept, so a date written as four, two and two
    // digits joined by "-" gives eight digits, while any other count is treated as a missing date.
    std::string digits;
    for (char c : *task.schedule_date)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.size() != 8) return std::unexpected(TaskPathError(Kind::MissingScheduleDate));
    if (is_blank(task.out_task_id)) return std::unexpected(TaskPathError(Kind::MissingOutTaskId));
    // out_task_id is stored as given; it is normalised only when the prefix is built.
    return TaskPathSnapshot{EnterprisePathSnapshot{.schedule_date = std::move(digits),
                                                   .out_task_id = *task.out_task_id,
                                                   .scene = task.scene_type,
                                                   .tag_codes = {},
                                                   .en_name = task.en_name}};
}

PathResult<std::string> build_task_prefix(const TaskPathSnapshot& snapshot) {
    if (const auto* p = std::get_if<PersonalPathSnapshot>(&snapshot.value)) return personal_prefix(*p);
    return enterprise_prefix(std::get<EnterprisePathSnapshot>(snapshot.value));
}

PathResult<BusinessPathPlan> build_business_session_path(const TaskPathSnapshot& snapshot,
                                                        std::string_view recording_name) {
    const std::string_view name = trim(recording_name);
    // The name is checked in its trimmed form and before the prefix is built, so a bad name is
    // reported even when the snapshot also has faults; the error keeps the untrimmed name.
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..")
        return std::unexpected(TaskPathError(TaskPathError::Kind::RecordingNameUnusable, std::string(recording_name)));
    auto prefix = build_task_prefix(snapshot);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    BusinessPathPlan plan;
    // The session path is formatted before prefix is moved into task_prefix; swapping these lines
    // would leave the prefix empty in the session path.
    plan.business_session_path = fmt::format("{}/{}", *prefix, name);
    plan.task_prefix = std::move(*prefix);
    plan.recording_name = std::string(name);
    return plan;
}

Result<std::string> join_session_path(std::string_view storage_prefix, std::string_view business_session_path) {
    const std::string_view prefix = strip_slashes(trim(storage_prefix));
    const std::string_view path = strip_slashes(trim(business_session_path));
    std::string joined;
    // The prefix is not doubled when the path already begins with it. Prefix "/root/" strips to
    // "root", so path "root/a" stays "root/a", while "rootx/a" fails the "/" check and becomes
    // "root/rootx/a". An empty prefix leaves the path alone.
    if (prefix.empty() || prefix == path ||
        (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/')) {
        joined = std::string(path);
    } else {
        joined = fmt::format("{}/{}", prefix, path);
    }

    bool unsafe = joined.empty() || joined.front() == '/' || joined.find('\\') != std::string::npos ||
                  (joined.size() >= 2 && joined[1] == ':');
    // Looping while start <= size also checks the part after a final "/", so "a/" or "a//b" yields
    // an empty component and is refused. When no "/" remains, end becomes the size and start moves
    // past it.
    for (std::size_t start = 0; !unsafe && start <= joined.size();) {
        const std::size_t end = std::min(joined.find('/', start), joined.size());
        unsafe = is_unsafe_component(std::string_view(joined).substr(start, end - start));
        start = end + 1;
    }
    if (unsafe) return fail(AppError::other(fmt::format("生成的路径不合法：{}", joined)));
    return joined;
}

std::optional<std::string> session_like_component_problem(std::string_view task_path) {
    // Splits the path on "/" and checks each component, the last included; the first offending
    // component is the one named in the message.
    for (std::size_t start = 0; start <= task_path.size();) {
        std::size_t end = task_path.find('/', start);
        if (end == std::string_view::npos) end = task_path.size();
        const std::string_view component = task_path.substr(start, end - start);
        if (starts_with_session_marker(component))
            return fmt::format("任务路径中的 {} 以 KSX_ 或 session_ 开头，会被当作录制目录，录制无法绑定到该任务；"
                               "请修改任务的英文名称或场景",
                               component);
        start = end + 1;
    }
    return std::nullopt;
}

Result<std::string> preview_task_prefix(const BusinessTask& task) {
    auto snapshot = build_task_path_snapshot(task);
    if (!snapshot) return fail(convert_task_path_error(snapshot.error()));
    auto prefix = build_task_prefix(*snapshot);
    if (!prefix) return fail(convert_task_path_error(prefix.error()));
    if (auto problem = session_like_component_problem(*prefix)) return fail(AppError::other(std::move(*problem)));
    return std::move(*prefix);
}

}  // namespace tavik::tasks
