#include "ingestion/listing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "upload/manager.hpp"

namespace tavik::ingestion {

namespace {

const std::string kLogTarget = log::target("upload::manager");

std::vector<UploadLink> upload_links(std::span<const LedgerEntry> entries) {
    std::vector<UploadLink> links;
    for (const auto& e : entries)
        if (e.upload_record_id)
            links.push_back({.id = e.id, .upload_record_id = *e.upload_record_id, .upload = e.upload});
    return links;
}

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

void reconcile_entries(IngestionLedger& ledger, std::span<const UploadLink> snapshot,
                       const std::vector<upload::UploadRecord>& records,
                       const std::function<bool(std::string_view)>& has_task) {
    // The snapshot may be stale by the time of a change: a re-submit may have given the entry a
    // new task, or the listing of another window may have moved it already.
    auto change_if = [&](const UploadLink& seen, const std::function<bool(const LedgerEntry&)>& still,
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
        const std::string& task_id = entry.upload_record_id;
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

void reconcile_entries(IngestionLedger& ledger, std::span<const LedgerEntry> snapshot,
                       const std::vector<upload::UploadRecord>& records,
                       const std::function<bool(std::string_view)>& has_task) {
    reconcile_entries(ledger, upload_links(snapshot), records, has_task);
}

void reconcile_ingestion_uploads(const upload::UploadManager& manager, IngestionLedger& ledger) {
    const auto records = manager.history_store()->list_upload_records();
    std::vector<UploadLink> links;
    {
        auto locked = ledger.lock();
        links = upload_links(locked.entries());
    }
    manager.with_task_map([&](const std::function<bool(std::string_view)>& has) {
        reconcile_entries(ledger, links, records, has);
    });
}

std::vector<LedgerEntry> list_ingestion_entries(const upload::UploadManager& manager, IngestionLedger& ledger) {
    reconcile_ingestion_uploads(manager, ledger);
    auto entries = list_ledger_entries(ledger);
    std::ranges::stable_sort(entries, [](const LedgerEntry& a, const LedgerEntry& b) { return a.created_at > b.created_at; });
    return entries;
}

std::string list_ingestion_entries_text(const upload::UploadManager& manager, IngestionLedger& ledger) {
    reconcile_ingestion_uploads(manager, ledger);
    auto locked = ledger.lock();
    return listing_text(locked.entries());
}

std::string listing_text(std::span<const LedgerEntry> entries) {
    // Pointers are sorted, not the entries: the answer is written from the entries where they lie.
    std::vector<const LedgerEntry*> order;
    order.reserve(entries.size());
    for (const auto& e : entries) order.push_back(&e);
    std::ranges::stable_sort(order, std::ranges::greater{}, [](const LedgerEntry* e) { return e->created_at; });
    std::string out;
    out.reserve(2 + entries.size() * 2048);
    json::TextWriter w(out);
    w.begin_array();
    for (const LedgerEntry* e : order) write_ledger_entry(w, *e);
    w.end_array();
    return out;
}

}  // namespace tavik::ingestion
