#include "ingestion/listing.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "core/huge_pages.hpp"
#include "core/log.hpp"
#include "upload/manager.hpp"

namespace tavik::ingestion {

namespace {

const std::string kLogTarget = log::target("upload::manager");

// Above glibc's largest mapping threshold (32 MiB on 64-bit systems).
constexpr std::size_t kMappedAnswer = (std::size_t{32} << 20) + (std::size_t{64} << 10);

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
    std::unordered_map<std::string_view, upload::UploadTaskStatus> status_of;
    status_of.reserve(records.size());
    for (const auto& r : records) status_of.emplace(r.id, r.status);  // the first record of an id counts

    // The snapshot may be stale by the time of a change: a re-submit may have given the entry a
    // new task, or the listing of another window may have moved it already. The changes are
    // made under one hold of the lock and saved once; a failed save puts them all back.
    struct Changed {
        const UploadLink* link;
        bool released;  // an orphan let go, rather than a state taken from the history
    };
    std::vector<Changed> changed;
    auto locked = ledger.lock();
    const std::int64_t now = unix_seconds_now(ledger.clock());
    auto change_if = [&](const UploadLink& seen, bool only_uploading, EntryUploadState to) {
        const LedgerEntry* live = locked.find(seen.id);
        if (live == nullptr) {
            const AppError gone = AppError::other(fmt::format("登记记录 {} 不存在", seen.id));
            if (only_uploading)
                log::warn(kLogTarget, "could not release orphaned upload {} (task {}): {}", seen.id,
                          seen.upload_record_id, gone.display());
            else
                log::warn(kLogTarget, "could not reconcile ingestion upload {} from history {}: {}", seen.id,
                          seen.upload_record_id, gone.display());
            return;
        }
        if (live->upload_record_id != seen.upload_record_id || live->upload == to) return;
        if (only_uploading && live->upload != EntryUploadState::Uploading) return;
        locked.change(*live, [&](LedgerEntry& e) {
            e.upload = to;
            e.updated_at = now;
        });
        changed.push_back({&seen, only_uploading});
    };
    for (const auto& entry : snapshot) {
        const std::string& task_id = entry.upload_record_id;
        if (auto record = status_of.find(task_id); record != status_of.end()) {
            auto mapped = upload_state_of(record->second);
            if (!mapped || *mapped == entry.upload) continue;
            change_if(entry, false, *mapped);
            continue;
        }
        if (entry.upload != EntryUploadState::Uploading || has_task(task_id)) continue;
        change_if(entry, true, EntryUploadState::NotUploaded);
    }
    if (changed.empty()) return;
    if (auto saved = locked.save(); !saved) {
        locked.roll_back();
        for (const auto& c : changed) {
            if (c.released)
                log::warn(kLogTarget, "could not release orphaned upload {} (task {}): {}", c.link->id,
                          c.link->upload_record_id, saved.error().display());
            else
                log::warn(kLogTarget, "could not reconcile ingestion upload {} from history {}: {}", c.link->id,
                          c.link->upload_record_id, saved.error().display());
        }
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
    return listing_text(locked.entries(), locked.file_size());
}

std::string listing_text(std::span<const LedgerEntry> entries, std::size_t size_hint) {
    // Pointers are sorted, not the entries: the answer is written from the entries where they lie.
    std::vector<const LedgerEntry*> order;
    order.reserve(entries.size());
    for (const auto& e : entries) order.push_back(&e);
    std::ranges::stable_sort(order, std::ranges::greater{}, [](const LedgerEntry* e) { return e->created_at; });
    // The answer is about the file's size (the same entries without the version): reserved once,
    // with room for entries changed since the last save, and not regrown.
    std::size_t room = size_hint + size_hint / 64 + 4096;
    // A large answer is freed after it went out, on whichever pool thread wrote it. glibc keeps a
    // freed block below its mapping threshold (which the first large free raises to that block's
    // size) resident in that thread's arena, one answer per arena for the rest of the day; blocks
    // above the threshold's ceiling are always mapped and unmapped when freed. Only the pages
    // written are ever resident, and they fault in two MiB at a time rather than four KiB.
    const bool large = room >= kMappedAnswer / 32;
    if (large) room = std::max(room, kMappedAnswer);
    std::string out;
    out.reserve(room);
    if (large) advise_huge_pages(out.data(), out.capacity());
    json::TextWriter w(out);
    w.begin_array();
    for (const LedgerEntry* e : order) write_ledger_entry(w, *e);
    w.end_array();
    return out;
}

}  // namespace tavik::ingestion
