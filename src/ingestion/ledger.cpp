/*
 * Keeps the ingestion ledger. It turns entries into JSON, either as a tree or as streamed text,
 * and writes the whole file so a crash leaves one complete version. In memory it holds the entries
 * with hash indexes by id, by recording and by organisation plus session path. After load, entries
 * are read and changed through `IngestionLedger::Locked`, which holds the mutex, keeps `entries_`,
 * `seqs_` and the three indexes in step, and journals each change until `save` succeeds so a
 * failed save can be rolled back. A lock file held with `flock` keeps a second process off the
 * same ledger, and claims mark entries this process is busy with.
 */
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

// Leaves the key out entirely when `v` is none, so absent optionals never show up as null in the
// tree, and from_json reads a missing key back as none.
void put_opt(ojson& j, const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
}

ojson text_list(const std::vector<std::string>& items) {
    ojson a = ojson::array();
    for (const auto& s : items) a.push_back(s);
    return a;
}

// Gives the text json::variant_name finds for `e` as an owned string the tree can keep, e.g.
// "pendingConfirmation" for RegistrationState::PendingConfirmation by the header's table.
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
        // The version is taken as it stands. Refusing versions above kLedgerVersion is left to
        // load_ingestion_ledger.
        LedgerFile f{.version = r.req<std::uint32_t>("version"), .entries = r.list<LedgerEntry>("entries")};
        return r.finish(std::move(f));
    }
};

}  // namespace

// ---- records --------------------------------------------------------------------------------

ojson BindingContext::to_json() const {
    // configPrefix is always written, even when empty, while configId is left out when none.
    // from_json turns a missing configPrefix into an empty string, so both forms load.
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

// Key order here is the order of the file. write_ledger_entry must emit the same keys in the same
// sequence, or the page form and the file form would differ.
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
    // durationSeconds is a number, so it is written directly instead of through put_opt, which
    // only takes optional strings. The same goes for registeredAt below.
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
    // partList, files and uploadedParts become empty when missing. Every other `opt` key stays
    // none, and each key read with `req` must be present.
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

// Skips the key entirely when `v` is none, matching put_opt in the tree form.
void write_opt(json::TextWriter& w, std::string_view key, const auto& v) {
    if (v) w.member(key, *v);
}

void write_list(json::TextWriter& w, std::string_view key, const std::vector<std::string>& items) {
    w.key(key).begin_array();
    for (const auto& s : items) w.value(s);
    w.end_array();
}

}  // namespace

// Follows LedgerEntry::to_json key for key, so parsing either text gives the same entry. The two
// nested records that have their own to_json (taskSnapshot, qcCheck) are built as trees and
// spliced in as compact raw text.
void write_ledger_entry(json::TextWriter& w, const LedgerEntry& e) {
    w.begin_object();
    w.member("id", e.id).member("contentDigest", e.content_digest).member("recordingName", e.recording_name);
    w.member("localPath", e.local_path);
    write_opt(w, "volumeId", e.volume_id);
    const BindingContext& c = e.context;
    // The context is written inline instead of through BindingContext::to_json, with the same keys
    // in the same order.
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
    // FileMap iterates in byte order of the paths, so the file lists them sorted.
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

namespace {

// How much of the file text is built before it is handed on: the save writes the file in pieces
// of about this size through one buffer instead of holding the whole text.
constexpr std::size_t kFilePiece = 256 * 1024;

// The file text of `entries`, handed to `sink` in pieces (each non-empty, the last one short).
template <class Sink>
bool for_each_file_piece(std::span<const LedgerEntry> entries, Sink sink) {
    // A piece is handed on only after a whole entry, so it can pass kFilePiece by up to one
    // entry's text. The extra 16 KiB covers such overshoot before the string has to grow. E.g.
    // with 100 KiB entries, the piece holds about 300 KiB plus the header after the third entry
    // and is sent then.
    std::string piece;
    piece.reserve(kFilePiece + 16 * 1024);
    // `w` writes into `piece`. Clearing `piece` after each hand-off starts the next piece in the
    // same buffer.
    json::TextWriter w(piece);
    w.begin_object().member("version", kLedgerVersion).key("entries").begin_array();
    for (const auto& e : entries) {
        write_ledger_entry(w, e);
        if (piece.size() >= kFilePiece) {
            // A false from the sink stops the walk at once and is passed up. Nothing after it is
            // produced.
            if (!sink(std::string_view(piece))) return false;
            piece.clear();
        }
    }
    w.end_array().end_object();
    // The closing brackets go into this last call, so it always sends something, even right after
    // a full piece was flushed.
    return sink(std::string_view(piece));
}

// Replaces the file at `path` so a crash leaves the old or the new ledger whole: the text goes
// to "ingestion-ledger.json.tmp" in pieces, which is synced and renamed over the file; then the
// folder is synced. On failure the temporary file is removed and the file left as it was. The
// folder must exist. Gives the bytes written.
Result<std::size_t> write_ledger_file(const std::filesystem::path& path, std::span<const LedgerEntry> entries) {
    // For "ingestion-ledger.json", replacing the extension gives "ingestion-ledger.json.tmp" in
    // the same folder, so the final rename stays within one directory.
    std::filesystem::path tmp = path;
    tmp.replace_extension("json.tmp");
    std::size_t written = 0;
    FileResult<void> saved;
    try {
        // `written` counts only what the sink accepted. After a successful write it equals the
        // size of the file's text.
        saved = write_file_atomic(path, tmp, [&](const ByteSink& sink) {
            for_each_file_piece(entries, [&](std::string_view piece) {
                if (!sink(piece)) return false;
                written += piece.size();
                return true;
            });
        });
    } catch (const std::exception& e) {
        // An exception while the text is built ends the save with an Other error instead of
        // leaving the function.
        return fail(AppError::other(fmt::format("无法序列化登记台账：{}", e.what())));
    }
    if (!saved) {
        const auto& error = saved.error();
        // A failed rename differs from a failed write only by its message. Both are Io errors.
        if (error.step == FileStep::Rename)
            return fail(AppError::io(fmt::format("无法保存登记台账：{}", error.text)));
        return fail(AppError::io(fmt::format("无法写入登记台账：{}", error.text)));
    }
    return written;
}

}  // namespace

// Collects every piece into one string: the same bytes the save writes, held whole.
std::string ledger_file_text(std::span<const LedgerEntry> entries) {
    std::string out;
    for_each_file_piece(entries, [&](std::string_view piece) {
        out += piece;
        return true;
    });
    return out;
}

// `version` is set only when the parse succeeds. On error it keeps whatever the caller put in.
json::Expected<std::vector<LedgerEntry>> parse_ledger_file(std::string_view text, std::uint32_t& version) {
    auto file = json::parse_as<LedgerFile>(text);
    if (!file) return std::unexpected(std::move(file.error()));
    version = file->version;
    return std::move(file->entries);
}

// ---- the ledger -----------------------------------------------------------------------------

std::filesystem::path ledger_lock_path(const std::filesystem::path& ledger_path) {
    // Appends to the whole file name instead of replacing the extension, so the ".json" part stays
    // in the lock file's name.
    std::filesystem::path p = ledger_path;
    p += ".lock";
    return p;
}

// The entries get order numbers 0, 1, 2 … through set_entries. No lock file is taken here;
// load_ingestion_ledger and the first save do that.
IngestionLedger::IngestionLedger(std::filesystem::path path, std::vector<LedgerEntry> entries, const Clock& clock)
    : path_(std::move(path)), clock_(clock) {
    set_entries(std::move(entries));
}

IngestionLedger::~IngestionLedger() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
}

Status IngestionLedger::hold_instance_lock(bool at_start) {
    // A second call once the descriptor is held does nothing, so save can call this whenever
    // `lock_fd_` is unset.
    if (lock_fd_ >= 0) return {};
    const auto lock_path = ledger_lock_path(path_);
    int fd;
    // O_NOFOLLOW refuses a symbolic link as the lock file, and O_CLOEXEC keeps the descriptor out
    // of programs this one starts. The call is repeated when a signal interrupts it.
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
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting. The
    // lock belongs to this open descriptor and ends when it is closed.
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int e = errno;
        ::close(fd);
        // Another holder is refused even at start, unlike the other failures, because reading and
        // later rewriting the file would overwrite that instance's changes.
        if (e == EWOULDBLOCK)
            return fail(AppError::io(fmt::format(
                "另一个桌面工具实例正在使用登记台账 {}，请先关闭它再启动", path_.string())));
        if (at_start) return {};
        return fail(AppError::io(fmt::format("无法锁定登记台账 {}：{}", lock_path.string(), os_error_text(e))));
    }
    // Kept open for the ledger's life; the destructor closes it.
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
    // What goes to disk is the in-memory list as it stands, not the journal. Entries changed and
    // rolled back in this hold never reach the file.
    auto written = write_ledger_file(ledger_.path_, ledger_.entries_);
    if (!written) return fail(std::move(written.error()));
    // file_size_ becomes the size of the text just written, which Locked::file_size hands to
    // callers as an estimate.
    ledger_.file_size_ = *written;
    // Clearing the journal makes this save the new roll-back point. On failure the journal is
    // kept, so the caller can still call roll_back.
    journal_.clear();
    return {};
}

// ---- the index ------------------------------------------------------------------------------

namespace {

// Hashes of the key fields, each with its length so that no two field lists run together.
std::uint64_t key_hash(std::initializer_list<std::string_view> fields) {
    // Only a hash: equal keys always land together, but different keys may share one. That is why
    // every lookup also checks the entry's own fields.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::string_view f : fields) {
        h = (h ^ std::hash<std::string_view>{}(f)) * 0x100000001b3ULL;
        h = (h ^ f.size()) * 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t id_key(std::string_view id) { return key_hash({id}); }

std::uint64_t recording_key(const BindingContext& c, std::string_view name) {
    // Storage keys (configId, bucket, configPrefix) are left out, matching same_account_context,
    // so find_same and find_conflicting reach every entry they could accept.
    return key_hash({c.environment, c.account, c.tenant_id, name});
}

std::uint64_t path_key(std::string_view tenant_id, std::string_view session_path) {
    return key_hash({tenant_id, session_path});
}

// Removes only the one pair naming `seq`. Other entries with the same key, or a colliding hash,
// keep theirs, and nothing happens when the pair is absent.
void erase_pair(std::unordered_multimap<std::uint64_t, std::uint64_t>& index, std::uint64_t key, std::uint64_t seq) {
    auto [it, end] = index.equal_range(key);
    for (; it != end; ++it)
        if (it->second == seq) {
            index.erase(it);
            return;
        }
}

}  // namespace

// Rebuilds everything from nothing. Order numbers restart at 0, so afterwards seqs_ is 0..n-1 and
// each index holds exactly one pair per entry.
void IngestionLedger::set_entries(std::vector<LedgerEntry> entries) {
    entries_ = std::move(entries);
    seqs_.clear();
    by_id_.clear();
    by_recording_.clear();
    by_path_.clear();
    seqs_.reserve(entries_.size());
    by_id_.reserve(entries_.size());
    by_recording_.reserve(entries_.size());
    by_path_.reserve(entries_.size());
    next_seq_ = 0;
    for (const auto& e : entries_) {
        seqs_.push_back(next_seq_);
        index(e, next_seq_++);
    }
}

void IngestionLedger::index(const LedgerEntry& e, std::uint64_t seq) {
    by_id_.emplace(id_key(e.id), seq);
    by_recording_.emplace(recording_key(e.context, e.recording_name), seq);
    by_path_.emplace(path_key(e.context.tenant_id, e.session_path), seq);
}

void IngestionLedger::unindex(const LedgerEntry& e, std::uint64_t seq) {
    erase_pair(by_id_, id_key(e.id), seq);
    erase_pair(by_recording_, recording_key(e.context, e.recording_name), seq);
    erase_pair(by_path_, path_key(e.context.tenant_id, e.session_path), seq);
}

std::size_t IngestionLedger::place_of(std::uint64_t seq) const {
    // seqs_ is sorted but may have gaps after removals. lower_bound finds the place of a held seq,
    // or where a missing one belongs. E.g. seqs_ {0, 2, 5} gives 2 for seq 5 and 1 for seq 1.
    return static_cast<std::size_t>(std::ranges::lower_bound(seqs_, seq) - seqs_.begin());
}

void IngestionLedger::insert_at_seq(LedgerEntry entry, std::uint64_t seq) {
    // The place is taken before inserting so seqs_ stays sorted. roll_back uses this to put a
    // removed entry back where it stood in file order.
    const std::size_t at = place_of(seq);
    index(entry, seq);
    seqs_.insert(seqs_.begin() + static_cast<std::ptrdiff_t>(at), seq);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

template <class Match>
const LedgerEntry* IngestionLedger::first_of(const KeyIndex& index, std::uint64_t key, Match match) const {
    // The multimap yields pairs in no set order, so every pair for the key is visited and the
    // smallest matching seq is kept. A pair whose seq exceeds the current best is skipped without
    // reading its entry. E.g. pairs seq 7 then seq 3, both matching: 7 is taken first, then 3
    // replaces it.
    const LedgerEntry* first = nullptr;
    std::uint64_t first_seq = 0;
    auto [it, end] = index.equal_range(key);
    for (; it != end; ++it) {
        if (first != nullptr && it->second > first_seq) continue;
        const LedgerEntry& e = entries_[place_of(it->second)];
        if (!match(e)) continue;  // another key with the same hash
        first = &e;
        first_seq = it->second;
    }
    return first;
}

// Lookups hand out pointers into entries_. They stay valid only while this Locked lives and until
// the next append, replace, remove or roll_back moves the vector's elements.
const LedgerEntry* IngestionLedger::Locked::find(std::string_view id) const {
    return ledger_.first_of(ledger_.by_id_, id_key(id), [&](const LedgerEntry& e) { return e.id == id; });
}

const LedgerEntry* IngestionLedger::Locked::find_same(const BindingContext& context, std::string_view recording_name,
                                                      std::string_view content_digest) const {
    return ledger_.first_of(ledger_.by_recording_, recording_key(context, recording_name), [&](const LedgerEntry& e) {
        return e.recording_name == recording_name && e.content_digest == content_digest &&
               same_account_context(e.context, context);
    });
}

const LedgerEntry* IngestionLedger::Locked::find_conflicting(const BindingContext& context,
                                                             std::string_view recording_name,
                                                             std::string_view content_digest) const {
    return ledger_.first_of(ledger_.by_recording_, recording_key(context, recording_name), [&](const LedgerEntry& e) {
        return e.recording_name == recording_name && e.content_digest != content_digest &&
               same_account_context(e.context, context);
    });
}

const LedgerEntry* IngestionLedger::Locked::find_by_session_path(std::string_view tenant_id,
                                                                 std::string_view session_path,
                                                                 const LedgerEntry* except) const {
    return ledger_.first_of(ledger_.by_path_, path_key(tenant_id, session_path), [&](const LedgerEntry& e) {
        // `except` is compared by address, so it must point into this ledger's entries to be
        // passed over.
        return &e != except && e.session_path == session_path && e.context.tenant_id == tenant_id;
    });
}

const LedgerEntry& IngestionLedger::Locked::append(LedgerEntry entry) {
    // next_seq_ only grows, so the new number is above every held one and pushing it at the back
    // keeps seqs_ sorted. A rolled-back append leaves its number unused, which lookups tolerate
    // because only order matters.
    const std::uint64_t seq = ledger_.next_seq_++;
    ledger_.index(entry, seq);
    ledger_.seqs_.push_back(seq);
    ledger_.entries_.push_back(std::move(entry));
    // Only the seq is journalled: undoing an append needs no copy of the entry.
    journal_.push_back({.kind = Undo::Kind::Appended, .seq = seq});
    return ledger_.entries_.back();
}

const LedgerEntry& IngestionLedger::Locked::replace(const LedgerEntry& at, LedgerEntry entry) {
    // `at` must be a reference into entries_, since its place comes from its address.
    const std::size_t place = ledger_.place_of(at);
    const std::uint64_t seq = ledger_.seqs_[place];
    LedgerEntry& slot = ledger_.entries_[place];
    // Unindexed before the swap because the keys are computed from the old contents. The new entry
    // is indexed under the same seq once it holds the slot, so its place in file order is kept.
    ledger_.unindex(slot, seq);
    // The old entry moves into the journal whole, so roll_back can restore it exactly.
    journal_.push_back({.kind = Undo::Kind::Changed, .seq = seq, .before = std::exchange(slot, std::move(entry))});
    ledger_.index(slot, seq);
    return slot;
}

const LedgerEntry& IngestionLedger::Locked::change(const LedgerEntry& at,
                                                   const std::function<void(LedgerEntry&)>& change) {
    // Works on a copy and then replaces, so the journal holds the entry as it was before `change`
    // ran. An exception from `change` leaves the ledger untouched.
    LedgerEntry changed = at;
    change(changed);
    return replace(at, std::move(changed));
}

void IngestionLedger::Locked::remove(const LedgerEntry& at) {
    const std::size_t place = ledger_.place_of(at);
    const std::uint64_t seq = ledger_.seqs_[place];
    // Unindexed through `at` before the entry is moved into the journal, while its fields still
    // hold the keys.
    ledger_.unindex(at, seq);
    journal_.push_back({.kind = Undo::Kind::Removed, .seq = seq, .before = std::move(ledger_.entries_[place])});
    ledger_.entries_.erase(ledger_.entries_.begin() + static_cast<std::ptrdiff_t>(place));
    ledger_.seqs_.erase(ledger_.seqs_.begin() + static_cast<std::ptrdiff_t>(place));
}

void IngestionLedger::Locked::roll_back() {
    // Undone newest first because each step's place and contents are those right after that
    // change. E.g. an entry changed and then removed: the removal is undone first, putting back
    // the changed entry, and the change then restores the original.
    for (auto undo = journal_.rbegin(); undo != journal_.rend(); ++undo) {
        const std::size_t place = ledger_.place_of(undo->seq);
        switch (undo->kind) {
            case Undo::Kind::Appended:
                ledger_.unindex(ledger_.entries_[place], undo->seq);
                ledger_.entries_.erase(ledger_.entries_.begin() + static_cast<std::ptrdiff_t>(place));
                ledger_.seqs_.erase(ledger_.seqs_.begin() + static_cast<std::ptrdiff_t>(place));
                break;
            case Undo::Kind::Changed:
                ledger_.unindex(ledger_.entries_[place], undo->seq);
                ledger_.entries_[place] = std::move(*undo->before);
                ledger_.index(ledger_.entries_[place], undo->seq);
                break;
            // insert_at_seq puts the entry back at its old place in file order, found by its seq.
            case Undo::Kind::Removed: ledger_.insert_at_seq(std::move(*undo->before), undo->seq); break;
        }
    }
    // Memory again matches the last save, so the journal starts empty.
    journal_.clear();
}

Result<std::shared_ptr<IngestionLedger>> load_ingestion_ledger(std::filesystem::path path, const Clock& clock) {
    // Built empty first so the lock file can be taken before the file is read.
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
    // Checked after parsing. A newer file that this reader still parses is refused instead of
    // loaded and then rewritten as kLedgerVersion by the next save.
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
    ledger->set_entries(std::move(*entries));
    // The size of the text as read, reported by file_size() until the next save.
    ledger->file_size_ = text->size();
    return ledger;
}

Status save_ingestion_ledger(const std::filesystem::path& path, std::span<const LedgerEntry> entries) {
    // Unlike Locked::save, this takes no instance lock and updates no ledger's file size; it only
    // writes `entries` to `path`.
    const std::filesystem::path dir = path.parent_path();
    if (!dir.empty()) {
        if (auto made = ensure_dir(dir); !made)
            return fail(AppError::io(fmt::format("无法创建台账目录：{}", made.error().text)));
    }
    auto written = write_ledger_file(path, entries);
    if (!written) return fail(std::move(written.error()));
    return {};
}

std::vector<LedgerEntry> list_ledger_entries(IngestionLedger& ledger) {
    // The copy is taken under the lock, so the list returned is whole even while other threads
    // change the ledger.
    auto locked = ledger.lock();
    const auto entries = locked.entries();
    return {entries.begin(), entries.end()};
}

Status upsert_ledger_entry(IngestionLedger& ledger, LedgerEntry entry) {
    auto locked = ledger.lock();
    // Keyed by id: an existing entry keeps its place in file order and its seq, while a new one
    // goes to the end.
    if (const LedgerEntry* held = locked.find(entry.id)) locked.replace(*held, std::move(entry));
    else locked.append(std::move(entry));
    return locked.save();
}

Result<LedgerEntry> update_ledger_entry(IngestionLedger::Locked& locked, std::string_view id,
                                        const std::function<void(LedgerEntry&)>& change) {
    const LedgerEntry* entry = locked.find(id);
    // Nothing is changed or saved when the id is unknown.
    if (entry == nullptr) return fail(AppError::other(fmt::format("登记记录 {} 不存在", id)));
    const std::int64_t now = unix_seconds_now(locked.clock());
    // The time is taken once and stamped inside the change, so a roll_back also restores the old
    // updatedAt.
    const LedgerEntry& changed = locked.change(*entry, [&](LedgerEntry& e) {
        change(e);
        e.updated_at = now;
    });
    if (auto saved = locked.save(); !saved) {
        // Afterwards memory again matches the file, so the returned error leaves nothing half
        // applied.
        locked.roll_back();
        return fail(std::move(saved.error()));
    }
    // `changed` still refers to the slot because a successful save does not touch entries_. The
    // result is a copy taken before the lock is released.
    return changed;
}

Result<LedgerEntry> update_ledger_entry(IngestionLedger& ledger, std::string_view id,
                                        const std::function<void(LedgerEntry&)>& change) {
    auto locked = ledger.lock();
    return update_ledger_entry(locked, id, change);
}

// ---- claims ---------------------------------------------------------------------------------

std::optional<EntryClaim> claim_ledger_entry(IngestionLedger& ledger, const std::string& id) {
    // Takes the ledger mutex directly. Calling this, or ending a claim, on a thread that holds a
    // Locked would lock the same std::mutex twice, so neither may happen while one is held.
    std::lock_guard lock(ledger.mu_);
    // insert reports false for an id already in claimed_, so a second claim of that id gets none
    // until the first claim ends.
    if (!ledger.claimed_.insert(id).second) return std::nullopt;
    return EntryClaim(&ledger, id);
}

// The moved-from claim loses its ledger pointer, so only one of the two erases the id.
EntryClaim::EntryClaim(EntryClaim&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), id_(std::move(other.id_)) {}

EntryClaim::~EntryClaim() {
    if (ledger_ == nullptr) return;
    std::lock_guard lock(ledger_->mu_);
    ledger_->claimed_.erase(id_);
}

// ---- queries --------------------------------------------------------------------------------

bool same_account_context(const BindingContext& a, const BindingContext& b) {
    // Storage fields (configId, bucket, configPrefix) are not compared, so the same recording
    // under another bucket of the same account still counts.
    return a.environment == b.environment && a.account == b.account && a.tenant_id == b.tenant_id;
}

const LedgerEntry* find_same_recording_in(std::span<const LedgerEntry> entries, const BindingContext& context,
                                          std::string_view recording_name, std::string_view content_digest) {
    // Linear scans in span order with no index. They give the first match that the indexed lookups
    // must also give.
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
    // Unlike Locked::find_by_session_path, this has no entry to pass over.
    for (const auto& e : entries)
        if (e.session_path == session_path && e.context.tenant_id == tenant_id) return &e;
    return nullptr;
}

std::optional<LedgerEntry> copy_of(const LedgerEntry* e) {
    if (e == nullptr) return std::nullopt;
    return *e;
}

std::optional<LedgerEntry> find_ledger_entry(IngestionLedger& ledger, std::string_view id) {
    // Copied before the lock is released, since the found pointer is only good while it is held.
    auto locked = ledger.lock();
    return copy_of(locked.find(id));
}

std::optional<LedgerEntry> find_same_recording(IngestionLedger& ledger, const BindingContext& context,
                                               std::string_view recording_name, std::string_view content_digest) {
    auto locked = ledger.lock();
    return copy_of(locked.find_same(context, recording_name, content_digest));
}

std::optional<LedgerEntry> find_conflicting_recording(IngestionLedger& ledger, const BindingContext& context,
                                                      std::string_view recording_name,
                                                      std::string_view content_digest) {
    auto locked = ledger.lock();
    return copy_of(locked.find_conflicting(context, recording_name, content_digest));
}

std::optional<LedgerEntry> find_entry_by_session_path(IngestionLedger& ledger, std::string_view tenant_id,
                                                      std::string_view session_path) {
    auto locked = ledger.lock();
    return copy_of(locked.find_by_session_path(tenant_id, session_path));
}

std::string content_digest(const FileMap& files) {
    // Only names and sizes go in, never file contents. The NUL keeps a path from running into its
    // size: "a1" of 2 bytes hashes "a1", NUL, "2\n", while "a" of 12 bytes hashes "a", NUL,
    // "12\n", and the two differ.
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
    const LedgerEntry* entry = locked.find(id);
    // An unknown id is not an error: the result is false and nothing is saved.
    if (entry == nullptr) return false;
    // Only "bound" and "failed" pass. "registering", "pendingConfirmation" and "registered" are
    // refused before anything changes.
    if (entry->registration != RegistrationState::Bound && entry->registration != RegistrationState::Failed)
        return fail(AppError::other(std::string(kRemoveRefusedText)));
    locked.remove(*entry);
    // A failed save is returned without roll_back, so the removal stays journalled. A later
    // roll_back in the same hold would put the entry back.
    if (auto saved = locked.save(); !saved) return fail(std::move(saved.error()));
    return true;
}

Result<bool> remove_ledger_entry(IngestionLedger& ledger, std::string_view id) {
    auto locked = ledger.lock();
    return remove_ledger_entry(locked, id);
}

}  // namespace tavik::ingestion
