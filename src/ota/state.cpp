/*
 * Writes and consumes the pending-update marker in the data folder. write_pending_update
 * serialises a PendingUpdate with to_bytes and writes it atomically while holding a process-wide
 * mutex. report_pending_update reads the marker back and sends an install report whose status
 * compares the marker's target version with app_version_tag(). Every removal goes through
 * delete_if_unchanged, which takes the same mutex.
 */
#include "ota/state.hpp"

#include <mutex>

#include <unistd.h>

#include "core/fs.hpp"

namespace tavik::ota {

namespace {

// A marker is a few hundred bytes; anything far larger is not read.
constexpr std::uint64_t kMarkerCap = 1024 * 1024;

// Orders this process's writes of the marker against the report's check-then-delete, so the
// report never deletes a marker that an install wrote after the check.
std::mutex& marker_mutex() {
    static std::mutex mu;
    return mu;
}

// Re-reads the file under the lock and unlinks it only when its bytes still equal `bytes`. A
// marker rewritten since the caller's read is kept, and so is one that fails to read.
void delete_if_unchanged(const std::filesystem::path& path, std::string_view bytes) {
    std::lock_guard lock(marker_mutex());
    auto now = read_file_capped(path, kMarkerCap);
    if (now && *now == bytes) ::unlink(path.c_str());
}

}  // namespace

json::Expected<PendingUpdate> PendingUpdate::from_json(const json::Value& v) {
    json::ObjectReader r(v, "PendingUpdate");
    PendingUpdate p{.release_id = r.req<std::string>("release_id"), .target_version = r.req<std::string>("target_version")};
    return r.finish(std::move(p));
}

std::string PendingUpdate::to_bytes() const {
    nlohmann::ordered_json j;
    j["release_id"] = release_id;
    j["target_version"] = target_version;
    return json::dump_pretty(j);
}

void write_pending_update(const std::filesystem::path& data_dir, std::string_view release_id,
                          std::string_view target_version) {
    const std::string bytes =
        PendingUpdate{.release_id = std::string(release_id), .target_version = std::string(target_version)}.to_bytes();
    std::lock_guard lock(marker_mutex());
    (void)write_file_atomic(data_dir / kPendingUpdateFile, bytes);
}

void report_pending_update(const OtaClient& client, const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kPendingUpdateFile;
    auto bytes = read_file_capped(path, kMarkerCap);
    if (!bytes) return;
    auto marker = json::parse_as<PendingUpdate>(*bytes);
    if (!marker) {
        delete_if_unchanged(path, *bytes);
        return;
    }
    InstallReport report{
        .release_id = marker->release_id,
        .target_version = marker->target_version,
        .status = marker->target_version == app_version_tag() ? InstallStatus::Success : InstallStatus::Failed,
    };
    // A failed or rejected report leaves the marker in place, so the next call reads it and
    // reports it again.
    if (report_install_result(client, report)) delete_if_unchanged(path, *bytes);
}

}  // namespace tavik::ota
