#pragma once
// The ledger as the page lists it, newest recording first, after the entries' upload states have
// been brought up to date with the upload side: the listing is where an entry leaves "uploading".

#include <functional>
#include <span>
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

// One pass over `snapshot` (entries copied earlier): each entry with an upload task takes the
// state its task's record maps to, and an "uploading" entry whose task has neither a record nor a
// live task (`has_task`) is released to "notUploaded". A change is made only while the live entry
// still carries the task id examined (and, for a release, is still "uploading"); failures are
// logged. Takes the ledger lock per change.
void reconcile_entries(IngestionLedger& ledger, std::span<const LedgerEntry> snapshot,
                       const std::vector<upload::UploadRecord>& records,
                       const std::function<bool(std::string_view)>& has_task);

// The whole reconciliation: history copied, entries copied, then the pass under the task map's
// read lock (task map before ledger, always).
void reconcile_ingestion_uploads(const upload::UploadManager& manager, IngestionLedger& ledger);

// Reconciles, then every entry sorted by createdAt, newest first (stable).
std::vector<LedgerEntry> list_ingestion_entries(const upload::UploadManager& manager, IngestionLedger& ledger);

}  // namespace tavik::ingestion
