#pragma once
// The ledger as the page lists it, newest recording first, after the entries' upload states have
// been brought up to date with the upload side: the listing is where an entry leaves "uploading".

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingestion/ledger.hpp"
#include "upload/history.hpp"

namespace tavik::upload {
class UploadManager;
}

namespace tavik::ingestion {

// What a finished task's status means for its entry; none for pending, running and paused.
std::optional<EntryUploadState> upload_state_of(upload::UploadTaskStatus status);

// All that the reconciliation reads of an entry with an upload task, copied in its place so a
// large ledger is not copied whole.
struct UploadLink {
    std::string id{};
    std::string upload_record_id{};
    EntryUploadState upload = EntryUploadState::NotUploaded;
};

// One pass over `snapshot` (taken earlier): each entry with an upload task takes the state its
// task's record maps to, and an "uploading" entry whose task has neither a record nor a live task
// (`has_task`) is released to "notUploaded". A change is made only while the live entry still
// carries the task id examined (and, for a release, is still "uploading"); failures are logged.
// Takes the ledger lock once and saves once when anything changed.
void reconcile_entries(IngestionLedger& ledger, std::span<const UploadLink> snapshot,
                       const std::vector<upload::UploadRecord>& records,
                       const std::function<bool(std::string_view)>& has_task);
// The same over whole entries; those without an upload task are passed over.
void reconcile_entries(IngestionLedger& ledger, std::span<const LedgerEntry> snapshot,
                       const std::vector<upload::UploadRecord>& records,
                       const std::function<bool(std::string_view)>& has_task);

// The whole reconciliation: history copied, the entries' upload links copied, then the pass under
// the task map's read lock (task map before ledger, always).
void reconcile_ingestion_uploads(const upload::UploadManager& manager, IngestionLedger& ledger);

// Reconciles, then every entry sorted by createdAt, newest first (stable).
std::vector<LedgerEntry> list_ingestion_entries(const upload::UploadManager& manager, IngestionLedger& ledger);
// The same list as the page gets it: reconciles, then writes `listing_text` of the entries under
// the ledger lock (held about as long as a copy of them took), so the answer costs its text and no
// copy of the ledger.
std::string list_ingestion_entries_text(const upload::UploadManager& manager, IngestionLedger& ledger);
// `entries` newest first by createdAt (stable) as a compact JSON array of their JSON forms, byte
// for byte the dump of that array's tree. `size_hint`: about how long the text will be.
std::string listing_text(std::span<const LedgerEntry> entries, std::size_t size_hint = 0);

}  // namespace tavik::ingestion
