#pragma once
// Undoing an entry's ledger state: removing an entry never sent for registration, and bringing
// any entry back to "bound". Neither touches the platform's data record.

#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "ingestion/ledger.hpp"

namespace tavik::ingestion {

inline constexpr std::string_view kUnlockBusyText = "该记录正在登记或上传中，不能解锁；请等待当前操作结束后再试。";

// True when removed, false when no entry has the id; refused for a registration under way.
Result<bool> unbind_recording(IngestionLedger& ledger, std::string_view entry_id);

// Back to "bound" with the registration and upload results forgotten (binding and quality check
// kept). Refused while this process works on the entry or while its upload task is among
// `live_upload_tasks` (taken before the ledger lock: the task map comes first). An entry left
// "registering" by an ended process is not worked on and can be unlocked.
Result<LedgerEntry> unlock_recording(IngestionLedger& ledger, std::string_view entry_id,
                                     const std::set<std::string, std::less<>>& live_upload_tasks);

}  // namespace tavik::ingestion
