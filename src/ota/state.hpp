#pragma once
// The pending-update marker "ota_pending.json": written before an installer is started, read at
// the next start to report whether the install took effect.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "ota/client.hpp"

namespace tavik::ota {

inline constexpr std::string_view kPendingUpdateFile = "ota_pending.json";

struct PendingUpdate {
    std::string release_id;
    std::string target_version;

    static json::Expected<PendingUpdate> from_json(const json::Value& v);
    // The marker's bytes: pretty-printed, two-space indent, no final line break.
    std::string to_bytes() const;
};

// Writes the marker into `data_dir` (which it does not create). A failure is not reported: the
// install goes on without a marker.
void write_pending_update(const std::filesystem::path& data_dir, std::string_view release_id,
                          std::string_view target_version);

// The start-up report: reads the marker in `data_dir`; an unreadable file is left alone, one
// that is no `PendingUpdate` is deleted; otherwise reports SUCCESS when its target version is
// the running one (FAILED else) and deletes it once the backend accepted the report. A marker
// is deleted only while it still holds the bytes that were read, so a newer one written
// meanwhile stays. Silent: nothing is logged or returned.
void report_pending_update(const OtaClient& client, const std::filesystem::path& data_dir);

}  // namespace tavik::ota
