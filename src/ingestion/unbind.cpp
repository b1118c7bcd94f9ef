/*
 * Undoes ledger state for one entry. unbind_recording only forwards to the ledger's removal.
 * unlock_recording holds one ledger lock from the lookup through the busy check to the update, so
 * the entry cannot be claimed between the check and the reset.
 */
#include "ingestion/unbind.hpp"

#include <fmt/format.h>

namespace tavik::ingestion {

Result<bool> unbind_recording(IngestionLedger& ledger, std::string_view entry_id) {
    return remove_ledger_entry(ledger, entry_id);
}

Result<LedgerEntry> unlock_recording(IngestionLedger& ledger, std::string_view entry_id,
                                     const std::set<std::string, std::less<>>& live_upload_tasks) {
    auto locked = ledger.lock();
    const LedgerEntry* entry = locked.find(entry_id);
    if (entry == nullptr) return fail(AppError::other(fmt::format("登记记录 {} 不存在", entry_id)));
    // The entry is busy if this process has claimed it or if its upload record id names a live
    // task. An entry with no upload record can be refused only through the claim.
    if (locked.claimed(entry->id) ||
        (entry->upload_record_id && live_upload_tasks.contains(*entry->upload_record_id)))
        return fail(AppError::other(std::string(kUnlockBusyText)));
    // Only the listed fields change; any field not named here stays as it was.
    return update_ledger_entry(locked, entry_id, [](LedgerEntry& e) {
        e.registration = RegistrationState::Bound;
        e.data_id.reset();
        e.server_session_path.reset();
        e.registration_error.reset();
        e.registered_at.reset();
        e.upload = EntryUploadState::NotUploaded;
        e.uploaded_parts.clear();
        e.upload_record_id.reset();
        e.qc_report = ReportState::NotApplicable;
        e.upload_report = ReportState::NotApplicable;
    });
}

}  // namespace tavik::ingestion
