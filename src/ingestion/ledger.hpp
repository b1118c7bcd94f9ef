#pragma once
// The ingestion ledger: every recording bound to a collection task, where it lies, what it holds,
// the context it was bound under, and how far its registration, verdict report and upload went.
// Kept whole in memory (state `ledger`), indexed by id, by recording and by storage path, and
// rewritten whole to "ingestion-ledger.json" once per command that changed it, while the ledger
// lock is held, so a change reported as done is already on disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "qc/results.hpp"
#include "tasks/business_task.hpp"
#include "tasks/path_rules.hpp"

namespace tavik::ingestion {

inline constexpr std::string_view kLedgerFileName = "ingestion-ledger.json";
inline constexpr std::uint32_t kLedgerVersion = 1;

enum class RegistrationState : std::uint8_t { Bound, Registering, PendingConfirmation, Failed, Registered };
inline constexpr json::VariantName<RegistrationState> kRegistrationStateNames[] = {
    {"bound", RegistrationState::Bound},
    {"registering", RegistrationState::Registering},
    {"pendingConfirmation", RegistrationState::PendingConfirmation},
    {"failed", RegistrationState::Failed},
    {"registered", RegistrationState::Registered},
};
constexpr std::span<const json::VariantName<RegistrationState>> json_variants(RegistrationState) {
    return kRegistrationStateNames;
}

enum class EntryUploadState : std::uint8_t {
    NotUploaded,
    QualityRejected,
    Uploading,
    PartiallyUploaded,
    Uploaded,
    SourceOffline,
};
inline constexpr json::VariantName<EntryUploadState> kEntryUploadStateNames[] = {
    {"notUploaded", EntryUploadState::NotUploaded},
    {"qualityRejected", EntryUploadState::QualityRejected},
    {"uploading", EntryUploadState::Uploading},
    {"partiallyUploaded", EntryUploadState::PartiallyUploaded},
    {"uploaded", EntryUploadState::Uploaded},
    {"sourceOffline", EntryUploadState::SourceOffline},
};
constexpr std::span<const json::VariantName<EntryUploadState>> json_variants(EntryUploadState) {
    return kEntryUploadStateNames;
}

enum class ReportState : std::uint8_t { NotApplicable, Pending, Failed, Succeeded };
inline constexpr json::VariantName<ReportState> kReportStateNames[] = {
    {"notApplicable", ReportState::NotApplicable},
    {"pending", ReportState::Pending},
    {"failed", ReportState::Failed},
    {"succeeded", ReportState::Succeeded},
};
constexpr std::span<const json::VariantName<ReportState>> json_variants(ReportState) { return kReportStateNames; }

// Relative path ("/"-separated) to size in bytes, in byte order of the paths.
using FileMap = std::map<std::string, std::uint64_t>;

// The account and storage context a recording was bound under.
struct BindingContext {
    std::string environment{};  // backend base URL
    std::string account{};      // user name
    std::string tenant_id{};
    std::optional<std::string> config_id{};  // none when the storage configuration has no id
    std::string bucket{};
    std::string config_prefix{};

    // {"environment","account","tenantId","configId"?,"bucket","configPrefix"}.
    nlohmann::ordered_json to_json() const;
    static json::Expected<BindingContext> from_json(const json::Value& v);
    bool operator==(const BindingContext&) const = default;
};

struct LedgerEntry {
    std::string id{};
    std::string content_digest{};
    std::string recording_name{};
    std::string local_path{};
    std::optional<std::string> volume_id{};
    BindingContext context{};
    tasks::TaskSource task_source = tasks::TaskSource::Enterprise;
    std::string task_id{};
    std::optional<std::string> out_task_id{};
    std::optional<std::string> sub_task_id{};
    std::string task_name{};
    std::optional<std::string> workstation{};
    tasks::TaskPathSnapshot task_snapshot{};
    std::string business_session_path{};
    std::string session_path{};
    std::uint32_t rule_version = 0;
    std::optional<std::string> device_sn{};
    std::optional<std::string> collect_at{};
    std::optional<std::uint64_t> duration_seconds{};
    std::vector<std::string> part_list{};
    FileMap files{};
    std::uint64_t total_bytes = 0;
    std::optional<std::string> meta_digest{};
    std::optional<qc::SessionCheck> qc_check{};
    RegistrationState registration = RegistrationState::Bound;
    std::optional<std::string> data_id{};
    std::optional<std::string> server_session_path{};
    std::optional<std::string> registration_error{};
    std::optional<std::int64_t> registered_at{};
    EntryUploadState upload = EntryUploadState::NotUploaded;
    std::vector<std::string> uploaded_parts{};
    std::optional<std::string> upload_record_id{};
    ReportState qc_report = ReportState::NotApplicable;
    ReportState upload_report = ReportState::NotApplicable;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    // The 36 keys in file order; absent optionals left out. Also the form the page gets.
    nlohmann::ordered_json to_json() const;
    static json::Expected<LedgerEntry> from_json(const json::Value& v);
    bool operator==(const LedgerEntry&) const = default;
};

// The text of `e.to_json()`, written without the tree: the save and the listing write every entry.
void write_ledger_entry(json::TextWriter& w, const LedgerEntry& e);
// The file's bytes: {"version":1,"entries":[...]}, compact, no final newline.
std::string ledger_file_text(std::span<const LedgerEntry> entries);
// The file's entries back; `version` receives the version read. Strict: duplicate keys, trailing
// text, wrong types and unknown enumeration strings are refused; unknown keys are ignored.
json::Expected<std::vector<LedgerEntry>> parse_ledger_file(std::string_view text, std::uint32_t& version);

class IngestionLedger;

// While it lives, this process is working on one entry (a registration or submit in flight):
// unlocking it is refused. Ends with the object.
class EntryClaim {
public:
    EntryClaim(EntryClaim&& other) noexcept;
    EntryClaim& operator=(EntryClaim&&) = delete;
    EntryClaim(const EntryClaim&) = delete;
    ~EntryClaim();

private:
    friend std::optional<EntryClaim> claim_ledger_entry(IngestionLedger& ledger, const std::string& id);
    EntryClaim(IngestionLedger* ledger, std::string id) : ledger_(ledger), id_(std::move(id)) {}
    IngestionLedger* ledger_;
    std::string id_;
};

class IngestionLedger {
public:
    // Prefer load_ingestion_ledger. `clock` stamps the times; it must outlive the ledger.
    IngestionLedger(std::filesystem::path path, std::vector<LedgerEntry> entries, const Clock& clock = real_clock());
    ~IngestionLedger();
    IngestionLedger(const IngestionLedger&) = delete;
    IngestionLedger& operator=(const IngestionLedger&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    const Clock& clock() const noexcept { return clock_; }

    // Everything below runs under the ledger lock, which `Locked` holds for its lifetime. Never
    // hold it across a request, a check or another lock. The entries change only through the
    // calls here, which keep the index in step; each is journalled until `save` succeeds, so a
    // command can put back everything it changed when its one save fails.
    class Locked {
    public:
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        std::span<const LedgerEntry> entries() const { return ledger_.entries_; }
        // Writes the whole list; while held, so saves never overlap. Success ends the journal.
        Status save();
        // Whether this process is working on the entry (see EntryClaim).
        bool claimed(const std::string& id) const { return ledger_.claimed_.contains(id); }
        const Clock& clock() const { return ledger_.clock_; }
        // Bytes of the file as last read or written (0 before either): what a text of every
        // entry will about take.
        std::size_t file_size() const { return ledger_.file_size_; }

        // First matches in file order, by the index.
        const LedgerEntry* find(std::string_view id) const;
        const LedgerEntry* find_same(const BindingContext& context, std::string_view recording_name,
                                     std::string_view content_digest) const;
        const LedgerEntry* find_conflicting(const BindingContext& context, std::string_view recording_name,
                                            std::string_view content_digest) const;
        // `except`, when given, is passed over.
        const LedgerEntry* find_by_session_path(std::string_view tenant_id, std::string_view session_path,
                                                const LedgerEntry* except = nullptr) const;

        // Appends at the end of the file order.
        const LedgerEntry& append(LedgerEntry entry);
        // Replaces the whole entry in its place.
        const LedgerEntry& replace(const LedgerEntry& at, LedgerEntry entry);
        // Applies `change` to the entry in its place (no stamp).
        const LedgerEntry& change(const LedgerEntry& at, const std::function<void(LedgerEntry&)>& change);
        // Takes the entry out; later entries keep their order.
        void remove(const LedgerEntry& at);
        // Undoes every change since the lock was taken or last saved, newest first: memory is
        // again what the file holds.
        void roll_back();

    private:
        friend class IngestionLedger;
        explicit Locked(IngestionLedger& ledger) : ledger_(ledger), lock_(ledger.mu_) {}
        struct Undo {
            enum class Kind : std::uint8_t { Appended, Changed, Removed } kind;
            std::uint64_t seq;
            std::optional<LedgerEntry> before{};
        };
        IngestionLedger& ledger_;
        std::unique_lock<std::mutex> lock_;
        std::vector<Undo> journal_;
    };
    Locked lock() { return Locked(*this); }

private:
    friend class EntryClaim;
    friend std::optional<EntryClaim> claim_ledger_entry(IngestionLedger& ledger, const std::string& id);
    friend Result<std::shared_ptr<IngestionLedger>> load_ingestion_ledger(std::filesystem::path path,
                                                                           const Clock& clock);

    // Holds the lock file beside the ledger so a second process cannot overwrite it; taken at
    // load when the folder exists, else before the first save.
    Status hold_instance_lock(bool at_start);

    // The index: a hash of each key to the order numbers of the entries that have it. Order
    // numbers rise along the list (`seqs_` runs parallel to `entries_`), so the first match in
    // file order is the smallest, and its place is found by bisection.
    using KeyIndex = std::unordered_multimap<std::uint64_t, std::uint64_t>;
    void set_entries(std::vector<LedgerEntry> entries);
    void index(const LedgerEntry& e, std::uint64_t seq);
    void unindex(const LedgerEntry& e, std::uint64_t seq);
    std::size_t place_of(std::uint64_t seq) const;
    std::size_t place_of(const LedgerEntry& e) const { return static_cast<std::size_t>(&e - entries_.data()); }
    void insert_at_seq(LedgerEntry entry, std::uint64_t seq);
    template <class Match>
    const LedgerEntry* first_of(const KeyIndex& index, std::uint64_t key, Match match) const;

    const std::filesystem::path path_;
    const Clock& clock_;
    std::mutex mu_;  // the ledger lock
    std::vector<LedgerEntry> entries_;
    std::vector<std::uint64_t> seqs_;
    std::uint64_t next_seq_ = 0;
    KeyIndex by_id_;
    KeyIndex by_recording_;  // environment, account, organisation, recording name
    KeyIndex by_path_;       // organisation, session path
    std::size_t file_size_ = 0;
    std::set<std::string, std::less<>> claimed_;
    int lock_fd_ = -1;
};

// The file beside the ledger that only one running program may hold: "ingestion-ledger.json.lock".
std::filesystem::path ledger_lock_path(const std::filesystem::path& ledger_path);

// The reason an entry read as "registering" carries: the run that sent its request ended before
// the answer was written, so the platform may hold the record.
inline constexpr std::string_view kInterruptedRegistrationText =
    "上次运行在登记请求发出后意外结束，登记结果未确认，平台可能已保存该记录，请先确认结果";

// Reads the ledger once at start-up. A missing file gives an empty ledger and writes nothing.
// No request is in flight at start-up: an entry read as "registering" becomes "pendingConfirmation"
// with `kInterruptedRegistrationText` (updatedAt stamped), in memory; the next save writes it, and
// until then the file keeps "registering", which the next load turns the same way.
// Errors: `Io` "读取登记台账 {} 失败：{}", `Other` "登记台账 {} 无法解析：{}。…", `Other`
// "登记台账版本 {} 高于本程序支持的 {}，…", and `Io` when another running program holds the ledger.
Result<std::shared_ptr<IngestionLedger>> load_ingestion_ledger(std::filesystem::path path,
                                                               const Clock& clock = real_clock());

// Writes `entries` as the whole file through "ingestion-ledger.json.tmp". Errors: `Other`
// "无法序列化登记台账：{}", `Io` "无法创建台账目录：{}", "无法写入登记台账：{}", "无法保存登记台账：{}".
Status save_ingestion_ledger(const std::filesystem::path& path, std::span<const LedgerEntry> entries);

std::vector<LedgerEntry> list_ledger_entries(IngestionLedger& ledger);

// Replaces the first entry with the same id, else appends; saves. A failed save keeps the change
// in memory and returns the error.
Status upsert_ledger_entry(IngestionLedger& ledger, LedgerEntry entry);

// Applies `change` to the first entry with `id`, stamps updatedAt, saves; on a failed save the
// entry is put back as it was. `Other` "登记记录 {} 不存在" when no entry has the id.
Result<LedgerEntry> update_ledger_entry(IngestionLedger& ledger, std::string_view id,
                                        const std::function<void(LedgerEntry&)>& change);
// The same under a lock already held; a failed save puts back every unsaved change of this hold.
Result<LedgerEntry> update_ledger_entry(IngestionLedger::Locked& locked, std::string_view id,
                                        const std::function<void(LedgerEntry&)>& change);

// Marks the entry as worked on by this process; none when it is already claimed.
std::optional<EntryClaim> claim_ledger_entry(IngestionLedger& ledger, const std::string& id);

// ---- queries --------------------------------------------------------------------------------
// Copies of the first match in file order, taken under the ledger lock, by the index.

// A copy of what a lookup found, none when it found nothing.
std::optional<LedgerEntry> copy_of(const LedgerEntry* e);

std::optional<LedgerEntry> find_ledger_entry(IngestionLedger& ledger, std::string_view id);
std::optional<LedgerEntry> find_same_recording(IngestionLedger& ledger, const BindingContext& context,
                                               std::string_view recording_name, std::string_view content_digest);
std::optional<LedgerEntry> find_conflicting_recording(IngestionLedger& ledger, const BindingContext& context,
                                                      std::string_view recording_name,
                                                      std::string_view content_digest);
std::optional<LedgerEntry> find_entry_by_session_path(IngestionLedger& ledger, std::string_view tenant_id,
                                                      std::string_view session_path);

// The same as walks over a list (what the index must agree with).
const LedgerEntry* find_same_recording_in(std::span<const LedgerEntry> entries, const BindingContext& context,
                                          std::string_view recording_name, std::string_view content_digest);
const LedgerEntry* find_conflicting_recording_in(std::span<const LedgerEntry> entries,
                                                 const BindingContext& context, std::string_view recording_name,
                                                 std::string_view content_digest);
const LedgerEntry* find_entry_by_session_path_in(std::span<const LedgerEntry> entries, std::string_view tenant_id,
                                                 std::string_view session_path);

// Same environment, account and organisation; the storage keys do not count.
bool same_account_context(const BindingContext& a, const BindingContext& b);

// SHA-256 over "path\0size\n" of every file in path order, lower-case hex.
std::string content_digest(const FileMap& files);

// Removes an entry that was never sent for registration ("bound" or "failed") and saves. False
// when no entry has the id (nothing saved). A failed save keeps the entry out of memory.
Result<bool> remove_ledger_entry(IngestionLedger& ledger, std::string_view id);
// The same under a lock already held.
Result<bool> remove_ledger_entry(IngestionLedger::Locked& locked, std::string_view id);

inline constexpr std::string_view kRemoveRefusedText =
    "该记录已发出登记请求，不能从台账删除；删除本地记录不会撤销平台上的数据记录。";

}  // namespace tavik::ingestion
