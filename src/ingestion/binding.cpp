#include "ingestion/binding.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "upload/report.hpp"

namespace tavik::ingestion {

namespace {

using ojson = nlohmann::ordered_json;

// How many refused names a failure text lists.
constexpr std::size_t kListedNames = 3;

std::string list_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < kListedNames; ++i) {
        if (i > 0) out += "; ";
        out += names[i];
    }
    if (names.size() > kListedNames) out += fmt::format(" 等 {} 个文件", names.size());
    return out;
}

EntryResult failed(std::string name, const AppError& e) {
    return EntryResult{.recording_name = std::move(name), .ok = false, .error = e.display()};
}

EntryResult failed(std::string name, std::string text) { return failed(std::move(name), AppError::other(std::move(text))); }

bool removable(RegistrationState s) { return s == RegistrationState::Bound || s == RegistrationState::Failed; }

}  // namespace

json::Expected<BindRequest> BindRequest::from_json(const json::Value& v) {
    json::ObjectReader r(v, "BindRequest");
    BindRequest b{
        .recording_paths = r.req<std::vector<std::string>>("recordingPaths", json::PathListReader{}),
        .task = r.req<tasks::BusinessTask>("task"),
        .volume_id = r.opt<std::string>("volumeId"),
    };
    return r.finish(std::move(b));
}

std::optional<std::string> read_arg(const json::Value& v, BindRequest& out) {
    auto r = json::read<BindRequest>(v);
    if (!r) return r.error().message;
    out = std::move(*r);
    return std::nullopt;
}

ojson BindingPreview::to_json() const {
    ojson j = ojson::object();
    j["businessSessionPath"] = business_session_path;
    j["sessionPath"] = session_path;
    j["bucket"] = bucket;
    j["configPrefix"] = config_prefix;
    if (duplicate_of) j["duplicateOf"] = *duplicate_of;
    return j;
}

ojson EntryResult::to_json() const {
    ojson j = ojson::object();
    j["recordingName"] = recording_name;
    if (entry_id) j["entryId"] = *entry_id;
    j["ok"] = ok;
    if (error) j["error"] = *error;
    if (outcome) j["outcome"] = *outcome;
    return j;
}

std::optional<std::string> session_key_problem(const std::string& session_path) {
    // Reports and clean-up find a file's session from its key alone; a recording whose keys they
    // would file under another path would have its results and deletions applied to that one.
    // Whatever else a key holds is the quality check's to judge (an unsafe file fails the session).
    const std::string grouped = upload::session_path_of_key(session_path + "/part1/probe.json");
    if (grouped == session_path) return std::nullopt;
    return fmt::format(
        "目标路径 {} 不能作为录制的会话路径：上传结果会被归到 {}。录制目录名须以 KSX_ 或 session_ 开头，"
        "且任务路径中不能有同样开头的层级",
        session_path, grouped);
}

Result<BindingPreview> preview_binding(IngestionLedger& ledger, const BindingContext& context,
                                       const tasks::BusinessTask& task, const std::string& recording_name) {
    auto snapshot = tasks::build_task_path_snapshot(task);
    if (!snapshot) return fail(tasks::convert_task_path_error(snapshot.error()));
    auto plan = tasks::build_business_session_path(*snapshot, recording_name);
    if (!plan) return fail(tasks::convert_task_path_error(plan.error()));
    auto session_path = tasks::join_session_path(context.config_prefix, plan->business_session_path);
    if (!session_path) return fail(std::move(session_path.error()));
    if (auto problem = session_key_problem(*session_path)) return fail(AppError::other(std::move(*problem)));

    BindingPreview preview{.business_session_path = plan->business_session_path,
                           .session_path = *session_path,
                           .bucket = context.bucket,
                           .config_prefix = context.config_prefix};
    if (auto owner = find_entry_by_session_path(ledger, context.tenant_id, *session_path))
        preview.duplicate_of = owner->recording_name;
    return preview;
}

LedgerEntry new_ledger_entry(const RecordingInspection& inspection, const BindingContext& context,
                             const tasks::BusinessTask& task, const tasks::TaskPathSnapshot& snapshot,
                             const tasks::BusinessPathPlan& plan, std::string session_path,
                             const std::optional<std::string>& volume_id, std::int64_t now) {
    LedgerEntry e;
    e.id = uuid_v4();
    e.content_digest = content_digest(inspection.files);
    e.recording_name = inspection.name;
    e.local_path = inspection.local_path;
    e.volume_id = volume_id;
    e.context = context;
    e.task_source = task.source;
    e.task_id = task.task_id;
    e.out_task_id = task.out_task_id;
    e.sub_task_id = task.sub_task_id;
    e.task_name = task.name;
    e.workstation = task.workstation;
    e.task_snapshot = snapshot;
    e.business_session_path = plan.business_session_path;
    e.session_path = std::move(session_path);
    e.rule_version = plan.rule_version;
    if (inspection.device_sn) e.device_sn = inspection.device_sn->value;
    if (inspection.collect_at)
        e.collect_at = format_rfc3339_utc(inspection.collect_at->value, Fraction::Auto, UtcSuffix::PlusZero);
    if (inspection.duration_seconds) e.duration_seconds = inspection.duration_seconds->value;
    for (const auto& part : inspection.parts) e.part_list.push_back(part.name);
    e.files = inspection.files;
    e.total_bytes = inspection.total_bytes;
    e.meta_digest = inspection.meta_digest;
    e.created_at = now;
    e.updated_at = now;
    return e;
}

namespace {

// What one path gives before the ledger is consulted: a failure, or the inspection with its
// digest, storage path plan and the key rules' verdict.
struct Prepared {
    std::string name{};
    std::optional<EntryResult> failure{};
    std::optional<RecordingInspection> inspection{};
    std::string digest{};
    tasks::PathResult<tasks::BusinessPathPlan> plan{};
    Result<std::string> session_path = fail(AppError::other(""));
    std::optional<std::string> key_problem{};
};

// The folder read and the pure rules for one path; the rule failures are reported later, in their
// place among the ledger's checks.
Prepared prepare_one(const BindingContext& context, const tasks::TaskPathSnapshot& snapshot, const std::string& path,
                     const RunInspection& inspect) {
    Prepared p{.name = final_component(path).value_or(path)};
    auto failed_with = [&](auto&& why) {
        p.failure = failed(p.name, std::forward<decltype(why)>(why));
        return std::move(p);
    };
    // A relative path would be stored as given and mean another folder from another working folder.
    if (!path.starts_with('/')) return failed_with(fmt::format("录制路径 {} 不是绝对路径，无法绑定", path));

    auto inspected = inspect(path);
    if (!inspected) return failed_with(inspected.error());
    if (!*inspected) return failed_with(std::move(inspected->error()));
    RecordingInspection& inspection = **inspected;
    // A folder that is not there (or cannot be listed) would be bound with an empty file map, and
    // the real recording would later show as a conflict.
    if (inspection.unreadable) return failed_with(*inspection.unreadable);
    // A lossy name would be stored, uploaded and cleaned up under a path that opens no file.
    if (!inspection.non_utf8_files.empty())
        return failed_with(fmt::format("{} 中有文件名不是有效的 UTF-8 文本，无法绑定：{}", inspection.name,
                                       list_names(inspection.non_utf8_files)));
    p.digest = content_digest(inspection.files);
    p.plan = tasks::build_business_session_path(snapshot, inspection.name);
    if (p.plan) {
        p.session_path = tasks::join_session_path(context.config_prefix, p.plan->business_session_path);
        if (p.session_path) p.key_problem = session_key_problem(*p.session_path);
    }
    p.inspection = std::move(inspection);
    return p;
}

// The ledger's checks and the binding of one prepared path, in memory under the held lock; the
// caller saves.
EntryResult bind_one(IngestionLedger::Locked& locked, const BindingContext& context, const BindRequest& request,
                     const tasks::TaskPathSnapshot& snapshot, Prepared& p, std::int64_t now) {
    if (p.failure) return std::move(*p.failure);
    const RecordingInspection& inspection = *p.inspection;
    std::string& name = p.name;
    const LedgerEntry* same = locked.find_same(context, inspection.name, p.digest);
    if (same != nullptr && !removable(same->registration))
        return failed(std::move(name), fmt::format("{} 已发出登记请求，不能改绑其他任务", inspection.name));
    if (const LedgerEntry* other = locked.find_conflicting(context, inspection.name, p.digest))
        return failed(std::move(name),
                      fmt::format("{} 与已登记的同名录制内容不一致（已登记路径 {}），请先确认是否为同一次采集",
                                  inspection.name, other->session_path));
    if (!p.plan) return failed(std::move(name), tasks::convert_task_path_error(p.plan.error()));
    if (!p.session_path) return failed(std::move(name), p.session_path.error());
    if (p.key_problem) return failed(std::move(name), std::move(*p.key_problem));
    // The entry this binding replaces does not hold the path against it.
    const LedgerEntry* holder = locked.find_by_session_path(context.tenant_id, *p.session_path, same);
    if (holder != nullptr)
        return failed(std::move(name),
                      fmt::format("目标路径 {} 已被录制 {} 占用", *p.session_path, holder->recording_name));

    if (same != nullptr) locked.remove(*same);
    const LedgerEntry& entry = locked.append(new_ledger_entry(inspection, context, request.task, snapshot, *p.plan,
                                                              *p.session_path, request.volume_id, now));
    return EntryResult{.recording_name = std::move(name), .entry_id = entry.id, .ok = true};
}

}  // namespace

Result<std::vector<EntryResult>> bind_recordings(IngestionLedger& ledger, const BindingContext& context,
                                                 const BindRequest& request, const RunInspection& inspect) {
    auto snapshot = tasks::build_task_path_snapshot(request.task);
    if (!snapshot) return fail(tasks::convert_task_path_error(snapshot.error()));
    // The folders are read first, without the lock.
    std::vector<Prepared> prepared;
    prepared.reserve(request.recording_paths.size());
    for (const auto& path : request.recording_paths) prepared.push_back(prepare_one(context, *snapshot, path, inspect));

    // Then one hold of the lock from the first lookup to the end of the one save: the checks
    // cannot race another command, each path sees the ones before it, and a refusal changes
    // nothing. When the save fails, every change is put back and no path reports itself bound.
    std::vector<EntryResult> items;
    items.reserve(prepared.size());
    auto locked = ledger.lock();
    const std::int64_t now = unix_seconds_now(ledger.clock());
    bool changed = false;
    for (auto& p : prepared) {
        items.push_back(bind_one(locked, context, request, *snapshot, p, now));
        changed = changed || items.back().ok;
        p = Prepared{};  // the inspection is no longer needed
    }
    if (!changed) return items;
    if (auto saved = locked.save(); !saved) {
        locked.roll_back();
        for (auto& item : items) {
            if (!item.ok) continue;
            item = failed(std::move(item.recording_name), saved.error());
        }
    }
    return items;
}

}  // namespace tavik::ingestion
