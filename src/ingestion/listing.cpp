#include "ingestion/listing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "upload/manager.hpp"

namespace tavik::ingestion {

namespace {

const std::string kLogTarget = log::target("upload::manager");

}  // namespace

std::optional<EntryUploadState> upload_state_of(upload::UploadTaskStatus status) {
    using S = upload::UploadTaskStatus;
    switch (status) {
        case S::Completed: return EntryUploadState::Uploaded;
        case S::PartiallyFailed: return EntryUploadState::PartiallyUploaded;
        case S::Failed:
        case S::Cancelled: return EntryUploadState::NotUploaded;
        case S::Pending:
        case S::Running:
        case S::Paused: return std::nullopt;
    }
    return std::nullopt;
}

void reconcile_entries(IngestionLedger& ledger, std::span<const LedgerEntry> snapshot,
                       const std::vector<upload::UploadRecord>& records,
                       const std::function<bool(std::string_view)>& has_task) {
    // The snapshot may be stale by the time of a change: a re-submit may have given the entry a
    // new task, or the listing of another window may have moved it already.
    auto change_if = [&](const LedgerEntry& seen, const std::function<bool(const LedgerEntry&)>& still,
                         EntryUploadState to) -> Status {
        auto locked = ledger.lock();
        const LedgerEntry* live = locked.find(seen.id);
        if (live == nullptr) return fail(AppError::other(fmt::format("登记记录 {} 不存在", seen.id)));
        if (live->upload_record_id != seen.upload_record_id || !still(*live) || live->upload == to) return {};
        auto updated = update_ledger_entry(locked, seen.id, [to](LedgerEntry& e) { e.upload = to; });
        if (!updated) return fail(std::move(updated.error()));
        return {};
    };
    for (const auto& entry : snapshot) {
        if (!entry.upload_record_id) continue;
        const std::string& task_id = *entry.upload_record_id;
        auto record = std::ranges::find_if(records, [&](const upload::UploadRecord& r) { return r.id == task_id; });
        if (record != records.end()) {
            auto mapped = upload_state_of(record->status);
            if (!mapped || *mapped == entry.upload) continue;
            auto st = change_if(entry, [](const LedgerEntry&) { return true; }, *mapped);
            if (!st)
                log::warn(kLogTarget, "could not reconcile ingestion upload {} from history {}: {}", entry.id, task_id,
                          st.error().display());
            continue;
        }
        if (entry.upload != EntryUploadState::Uploading || has_task(task_id)) continue;
        auto st = change_if(
            entry, [](const LedgerEntry& live) { return live.upload == EntryUploadState::Uploading; },
            EntryUploadState::NotUploaded);
        if (!st)
            log::warn(kLogTarget, "could not release orphaned upload {} (task {}): {}", entry.id, task_id,
                      st.error().display());
    }
}

void reconcile_ingestion_uploads(const upload::UploadManager& manager, IngestionLedger& ledger) {
    const auto records = manager.history_store()->list_upload_records();
    const auto entries = list_ledger_entries(ledger);
    manager.with_task_map([&](const std::function<bool(std::string_view)>& has) {
        reconcile_entries(ledger, entries, records, has);
    });
}

std::vector<LedgerEntry> list_ingestion_entries(const upload::UploadManager& manager, IngestionLedger& ledger) {
    reconcile_ingestion_uploads(manager, ledger);
    auto entries = list_ledger_entries(ledger);
    std::ranges::stable_sort(entries, [](const LedgerEntry& a, const LedgerEntry& b) { return a.created_at > b.created_at; });
    return entries;
}

}  // namespace tavik::ingestion
