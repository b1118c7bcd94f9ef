#include "ingestion/ledger.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"

namespace tavik::ingestion {

namespace {

using ojson = nlohmann::ordered_json;

void put_opt(ojson& j, const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
}

ojson text_list(const std::vector<std::string>& items) {
    ojson a = ojson::array();
    for (const auto& s : items) a.push_back(s);
    return a;
}

template <class E>
std::string wire(E e) {
    return std::string(json::variant_name(e));
}

// The ledger file's own record: {"version", "entries"}.
struct LedgerFile {
    std::uint32_t version = 0;
    std::vector<LedgerEntry> entries{};

    static json::Expected<LedgerFile> from_json(const json::Value& v) {
        json::ObjectReader r(v, "LedgerFile");
        LedgerFile f{.version = r.req<std::uint32_t>("version"), .entries = r.list<LedgerEntry>("entries")};
        return r.finish(std::move(f));
    }
};

}  // namespace

// ---- records --------------------------------------------------------------------------------

ojson BindingContext::to_json() const {
    ojson j = ojson::object();
    j["environment"] = environment;
    j["account"] = account;
    j["tenantId"] = tenant_id;
    put_opt(j, "configId", config_id);
    j["bucket"] = bucket;
    j["configPrefix"] = config_prefix;
    return j;
}

json::Expected<BindingContext> BindingContext::from_json(const json::Value& v) {
    json::ObjectReader r(v, "BindingContext");
    BindingContext c{
        .environment = r.req<std::string>("environment"),
        .account = r.req<std::string>("account"),
        .tenant_id = r.req<std::string>("tenantId"),
        .config_id = r.opt<std::string>("configId"),
        .bucket = r.req<std::string>("bucket"),
        .config_prefix = r.opt<std::string>("configPrefix").value_or(std::string()),
    };
    return r.finish(std::move(c));
}

ojson LedgerEntry::to_json() const {
    ojson j = ojson::object();
    j["id"] = id;
    j["contentDigest"] = content_digest;
    j["recordingName"] = recording_name;
    j["localPath"] = local_path;
    put_opt(j, "volumeId", volume_id);
    j["context"] = context.to_json();
    j["taskSource"] = std::string(tasks::task_source_text(task_source));
    j["taskId"] = task_id;
    put_opt(j, "outTaskId", out_task_id);
    put_opt(j, "subTaskId", sub_task_id);
    j["taskName"] = task_name;
    put_opt(j, "workstation", workstation);
    j["taskSnapshot"] = task_snapshot.to_json();
    j["businessSessionPath"] = business_session_path;
    j["sessionPath"] = session_path;
    j["ruleVersion"] = rule_version;
    put_opt(j, "deviceSn", device_sn);
    put_opt(j, "collectAt", collect_at);
    if (duration_seconds) j["durationSeconds"] = *duration_seconds;
    j["partList"] = text_list(part_list);
    ojson f = ojson::object();
    for (const auto& [path, size] : files) f[path] = size;  // the map is already in byte order
    j["files"] = std::move(f);
    j["totalBytes"] = total_bytes;
    put_opt(j, "metaDigest", meta_digest);
    if (qc_check) j["qcCheck"] = qc_check->to_json();
    j["registration"] = wire(registration);
    put_opt(j, "dataId", data_id);
    put_opt(j, "serverSessionPath", server_session_path);
    put_opt(j, "registrationError", registration_error);
    if (registered_at) j["registeredAt"] = *registered_at;
    j["upload"] = wire(upload);
    j["uploadedParts"] = text_list(uploaded_parts);
    put_opt(j, "uploadRecordId", upload_record_id);
    j["qcReport"] = wire(qc_report);
    j["uploadReport"] = wire(upload_report);
    j["createdAt"] = created_at;
    j["updatedAt"] = updated_at;
    return j;
}

json::Expected<LedgerEntry> LedgerEntry::from_json(const json::Value& v) {
    json::ObjectReader r(v, "LedgerEntry");
    LedgerEntry e{
        .id = r.req<std::string>("id"),
        .content_digest = r.req<std::string>("contentDigest"),
        .recording_name = r.req<std::string>("recordingName"),
        .local_path = r.req<std::string>("localPath"),
        .volume_id = r.opt<std::string>("volumeId"),
        .context = r.req<BindingContext>("context"),
        .task_source = r.req<tasks::TaskSource>("taskSource", tasks::read_task_source),
        .task_id = r.req<std::string>("taskId"),
        .out_task_id = r.opt<std::string>("outTaskId"),
        .sub_task_id = r.opt<std::string>("subTaskId"),
        .task_name = r.req<std::string>("taskName"),
        .workstation = r.opt<std::string>("workstation"),
        .task_snapshot = r.req<tasks::TaskPathSnapshot>("taskSnapshot"),
        .business_session_path = r.req<std::string>("businessSessionPath"),
        .session_path = r.req<std::string>("sessionPath"),
        .rule_version = r.req<std::uint32_t>("ruleVersion"),
        .device_sn = r.opt<std::string>("deviceSn"),
        .collect_at = r.opt<std::string>("collectAt"),
        .duration_seconds = r.opt<std::uint64_t>("durationSeconds"),
        .part_list = r.opt<std::vector<std::string>>("partList").value_or(std::vector<std::string>{}),
        .files = r.opt<FileMap>("files").value_or(FileMap{}),
        .total_bytes = r.req<std::uint64_t>("totalBytes"),
        .meta_digest = r.opt<std::string>("metaDigest"),
        .qc_check = r.opt<qc::SessionCheck>("qcCheck"),
        .registration = r.req<RegistrationState>("registration"),
        .data_id = r.opt<std::string>("dataId"),
        .server_session_path = r.opt<std::string>("serverSessionPath"),
        .registration_error = r.opt<std::string>("registrationError"),
        .registered_at = r.opt<std::int64_t>("registeredAt"),
        .upload = r.req<EntryUploadState>("upload"),
        .uploaded_parts = r.opt<std::vector<std::string>>("uploadedParts").value_or(std::vector<std::string>{}),
        .upload_record_id = r.opt<std::string>("uploadRecordId"),
        .qc_report = r.req<ReportState>("qcReport"),
        .upload_report = r.req<ReportState>("uploadReport"),
        .created_at = r.req<std::int64_t>("createdAt"),
        .updated_at = r.req<std::int64_t>("updatedAt"),
    };
    return r.finish(std::move(e));
}

namespace {

void write_opt(json::TextWriter& w, std::string_view key, const auto& v) {
    if (v) w.member(key, *v);
}

void write_list(json::TextWriter& w, std::string_view key, const std::vector<std::string>& items) {
    w.key(key).begin_array();
    for (const auto& s : items) w.value(s);
    w.end_array();
}

}  // namespace

void write_ledger_entry(json::TextWriter& w, const LedgerEntry& e) {
    w.begin_object();
    w.member("id", e.id).member("contentDigest", e.content_digest).member("recordingName", e.recording_name);
    w.member("localPath", e.local_path);
    write_opt(w, "volumeId", e.volume_id);
    const BindingContext& c = e.context;
    w.key("context").begin_object().member("environment", c.environment).member("account", c.account);
    w.member("tenantId", c.tenant_id);
    write_opt(w, "configId", c.config_id);
    w.member("bucket", c.bucket).member("configPrefix", c.config_prefix).end_object();
    w.member("taskSource", tasks::task_source_text(e.task_source)).member("taskId", e.task_id);
    write_opt(w, "outTaskId", e.out_task_id);
    write_opt(w, "subTaskId", e.sub_task_id);
    w.member("taskName", e.task_name);
    write_opt(w, "workstation", e.workstation);
    w.key("taskSnapshot").raw(json::dump_compact(e.task_snapshot.to_json()));
    w.member("businessSessionPath", e.business_session_path).member("sessionPath", e.session_path);
    w.member("ruleVersion", e.rule_version);
    write_opt(w, "deviceSn", e.device_sn);
    write_opt(w, "collectAt", e.collect_at);
    write_opt(w, "durationSeconds", e.duration_seconds);
    write_list(w, "partList", e.part_list);
    w.key("files").begin_object();
    for (const auto& [path, size] : e.files) w.member(path, size);
    w.end_object();
    w.member("totalBytes", e.total_bytes);
    write_opt(w, "metaDigest", e.meta_digest);
    if (e.qc_check) w.key("qcCheck").raw(json::dump_compact(e.qc_check->to_json()));
    w.member("registration", json::variant_name(e.registration));
    write_opt(w, "dataId", e.data_id);
    write_opt(w, "serverSessionPath", e.server_session_path);
    write_opt(w, "registrationError", e.registration_error);
    write_opt(w, "registeredAt", e.registered_at);
    w.member("upload", json::variant_name(e.upload));
    write_list(w, "uploadedParts", e.uploaded_parts);
    write_opt(w, "uploadRecordId", e.upload_record_id);
    w.member("qcReport", json::variant_name(e.qc_report)).member("uploadReport", json::variant_name(e.upload_report));
    w.member("createdAt", e.created_at).member("updatedAt", e.updated_at);
    w.end_object();
}

std::string ledger_file_text(std::span<const LedgerEntry> entries) {
    std::string out;
    out.reserve(64 + entries.size() * 2048);
    json::TextWriter w(out);
    w.begin_object().member("version", kLedgerVersion).key("entries").begin_array();
    for (const auto& e : entries) write_ledger_entry(w, e);
    w.end_array().end_object();
    return out;
}

json::Expected<std::vector<LedgerEntry>> parse_ledger_file(std::string_view text, std::uint32_t& version) {
    auto file = json::parse_as<LedgerFile>(text);
    if (!file) return std::unexpected(std::move(file.error()));
    version = file->version;
    return std::move(file->entries);
}

// ---- the ledger -----------------------------------------------------------------------------

std::filesystem::path ledger_lock_path(const std::filesystem::path& ledger_path) {
    std::filesystem::path p = ledger_path;
    p += ".lock";
    return p;
}

IngestionLedger::IngestionLedger(std::filesystem::path path, std::vector<LedgerEntry> entries, const Clock& clock)
    : path_(std::move(path)), clock_(clock), entries_(std::move(entries)) {}

IngestionLedger::~IngestionLedger() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
}

Status IngestionLedger::hold_instance_lock(bool at_start) {
    if (lock_fd_ >= 0) return {};
    const auto lock_path = ledger_lock_path(path_);
    int fd;
    do fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        // At start-up a folder that is not there yet (or cannot be written) is no reason to stop:
        // the lock is taken before the first save instead, which then fails if it cannot be had.
        if (at_start) return {};
        return fail(AppError::io(fmt::format("无法锁定登记台账 {}：{}", lock_path.string(), os_error_text(e))));
    }
    int r;
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK)
            return fail(AppError::io(fmt::format(
                "另一个桌面工具实例正在使用登记台账 {}，请先关闭它再启动", path_.string())));
        if (at_start) return {};
        return fail(AppError::io(fmt::format("无法锁定登记台账 {}：{}", lock_path.string(), os_error_text(e))));
    }
    lock_fd_ = fd;
    return {};
}

Status IngestionLedger::Locked::save() {
    // The folder may only appear with the first save; the instance lock comes with it.
    if (ledger_.lock_fd_ < 0) {
        std::filesystem::path dir = ledger_.path_.parent_path();
        if (!dir.empty()) {
            if (auto made = ensure_dir(dir); !made)
                return fail(AppError::io(fmt::format("无法创建台账目录：{}", made.error().text)));
        }
        if (auto held = ledger_.hold_instance_lock(false); !held) return held;
    }
    return save_ingestion_ledger(ledger_.path_, ledger_.entries_);
}

LedgerEntry* IngestionLedger::Locked::find(std::string_view id) {
    for (auto& e : ledger_.entries_)
        if (e.id == id) return &e;
    return nullptr;
}

Result<std::shared_ptr<IngestionLedger>> load_ingestion_ledger(std::filesystem::path path, const Clock& clock) {
    auto ledger = std::make_shared<IngestionLedger>(path, std::vector<LedgerEntry>{}, clock);
    // Lock before reading, so the entries read are the ones no other instance will overwrite.
    if (auto held = ledger->hold_instance_lock(true); !held) return fail(std::move(held.error()));

    auto text = read_file_capped(path, kNoCap);
    if (!text) {
        if (text.error().not_found()) return ledger;
        return fail(AppError::io(fmt::format("读取登记台账 {} 失败：{}", path.string(), text.error().text)));
    }
    std::uint32_t version = 0;
    auto entries = parse_ledger_file(*text, version);
    if (!entries)
        return fail(AppError::other(fmt::format("登记台账 {} 无法解析：{}。请勿继续登记或上传，先恢复或备份该文件。",
                                                path.string(), entries.error().full())));
    if (version > kLedgerVersion)
        return fail(AppError::other(
            fmt::format("登记台账版本 {} 高于本程序支持的 {}，请升级桌面工具。", version, kLedgerVersion)));
    // A registration in flight when the last run ended has no answer and never will: left
    // "registering" it would be refused as in progress forever.
    const std::int64_t now = unix_seconds_now(clock);
    for (auto& e : *entries) {
        if (e.registration != RegistrationState::Registering) continue;
        e.registration = RegistrationState::PendingConfirmation;
        e.registration_error = std::string(kInterruptedRegistrationText);
        e.updated_at = now;
    }
    ledger->entries_ = std::move(*entries);
    return ledger;
}

Status save_ingestion_ledger(const std::filesystem::path& path, std::span<const LedgerEntry> entries) {
    std::string bytes;
    try {
        bytes = ledger_file_text(entries);
    } catch (const std::exception& e) {
        return fail(AppError::other(fmt::format("无法序列化登记台账：{}", e.what())));
    }
    const std::filesystem::path dir = path.parent_path();
    if (!dir.empty()) {
        if (auto made = ensure_dir(dir); !made)
            return fail(AppError::io(fmt::format("无法创建台账目录：{}", made.error().text)));
    }
    std::filesystem::path tmp = path;
    tmp.replace_extension("json.tmp");
    auto written = write_file_atomic(path, bytes, tmp);
    if (!written) {
        const auto& e = written.error();
        if (e.step == FileStep::Rename) return fail(AppError::io(fmt::format("无法保存登记台账：{}", e.text)));
        return fail(AppError::io(fmt::format("无法写入登记台账：{}", e.text)));
    }
    return {};
}

std::vector<LedgerEntry> list_ledger_entries(IngestionLedger& ledger) {
    auto locked = ledger.lock();
    return locked.entries();
}

Status upsert_ledger_entry(IngestionLedger& ledger, LedgerEntry entry) {
    auto locked = ledger.lock();
    if (LedgerEntry* held = locked.find(entry.id)) *held = std::move(entry);
    else locked.entries().push_back(std::move(entry));
    return locked.save();
}

Result<LedgerEntry> update_ledger_entry(IngestionLedger::Locked& locked, std::string_view id,
                                        const std::function<void(LedgerEntry&)>& change) {
    LedgerEntry* entry = locked.find(id);
    if (entry == nullptr) return fail(AppError::other(fmt::format("登记记录 {} 不存在", id)));
    LedgerEntry before = *entry;
    change(*entry);
    entry->updated_at = unix_seconds_now(locked.clock());
    if (auto saved = locked.save(); !saved) {
        // `entry` is still valid: a save does not touch the list.
        *entry = std::move(before);
        return fail(std::move(saved.error()));
    }
    return *entry;
}

Result<LedgerEntry> update_ledger_entry(IngestionLedger& ledger, std::string_view id,
                                        const std::function<void(LedgerEntry&)>& change) {
    auto locked = ledger.lock();
    return update_ledger_entry(locked, id, change);
}

// ---- claims ---------------------------------------------------------------------------------

std::optional<EntryClaim> claim_ledger_entry(IngestionLedger& ledger, const std::string& id) {
    std::lock_guard lock(ledger.mu_);
    if (!ledger.claimed_.insert(id).second) return std::nullopt;
    return EntryClaim(&ledger, id);
}

EntryClaim::EntryClaim(EntryClaim&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), id_(std::move(other.id_)) {}

EntryClaim::~EntryClaim() {
    if (ledger_ == nullptr) return;
    std::lock_guard lock(ledger_->mu_);
    ledger_->claimed_.erase(id_);
}

// ---- queries --------------------------------------------------------------------------------

bool same_account_context(const BindingContext& a, const BindingContext& b) {
    return a.environment == b.environment && a.account == b.account && a.tenant_id == b.tenant_id;
}

const LedgerEntry* find_same_recording_in(std::span<const LedgerEntry> entries, const BindingContext& context,
                                          std::string_view recording_name, std::string_view content_digest) {
    for (const auto& e : entries)
        if (e.recording_name == recording_name && e.content_digest == content_digest &&
            same_account_context(e.context, context))
            return &e;
    return nullptr;
}

const LedgerEntry* find_conflicting_recording_in(std::span<const LedgerEntry> entries,
                                                 const BindingContext& context, std::string_view recording_name,
                                                 std::string_view content_digest) {
    for (const auto& e : entries)
        if (e.recording_name == recording_name && e.content_digest != content_digest &&
            same_account_context(e.context, context))
            return &e;
    return nullptr;
}

const LedgerEntry* find_entry_by_session_path_in(std::span<const LedgerEntry> entries, std::string_view tenant_id,
                                                 std::string_view session_path) {
    for (const auto& e : entries)
        if (e.session_path == session_path && e.context.tenant_id == tenant_id) return &e;
    return nullptr;
}

namespace {

std::optional<LedgerEntry> copy_of(const LedgerEntry* e) {
    if (e == nullptr) return std::nullopt;
    return *e;
}

}  // namespace

std::optional<LedgerEntry> find_ledger_entry(IngestionLedger& ledger, std::string_view id) {
    auto locked = ledger.lock();
    return copy_of(locked.find(id));
}

std::optional<LedgerEntry> find_same_recording(IngestionLedger& ledger, const BindingContext& context,
                                               std::string_view recording_name, std::string_view content_digest) {
    auto locked = ledger.lock();
    return copy_of(find_same_recording_in(locked.entries(), context, recording_name, content_digest));
}

std::optional<LedgerEntry> find_conflicting_recording(IngestionLedger& ledger, const BindingContext& context,
                                                      std::string_view recording_name,
                                                      std::string_view content_digest) {
    auto locked = ledger.lock();
    return copy_of(find_conflicting_recording_in(locked.entries(), context, recording_name, content_digest));
}

std::optional<LedgerEntry> find_entry_by_session_path(IngestionLedger& ledger, std::string_view tenant_id,
                                                      std::string_view session_path) {
    auto locked = ledger.lock();
    return copy_of(find_entry_by_session_path_in(locked.entries(), tenant_id, session_path));
}

std::string content_digest(const FileMap& files) {
    Sha256 hash;
    std::string line;
    for (const auto& [path, size] : files) {
        line.assign(path);
        line.push_back('\0');
        line += std::to_string(size);
        line.push_back('\n');
        hash.update(line);
    }
    return hash.finish_hex();
}

Result<bool> remove_ledger_entry(IngestionLedger::Locked& locked, std::string_view id) {
    auto& entries = locked.entries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const LedgerEntry& e) { return e.id == id; });
    if (it == entries.end()) return false;
    if (it->registration != RegistrationState::Bound && it->registration != RegistrationState::Failed)
        return fail(AppError::other(std::string(kRemoveRefusedText)));
    entries.erase(it);
    if (auto saved = locked.save(); !saved) return fail(std::move(saved.error()));
    return true;
}

Result<bool> remove_ledger_entry(IngestionLedger& ledger, std::string_view id) {
    auto locked = ledger.lock();
    return remove_ledger_entry(locked, id);
}

}  // namespace tavik::ingestion
