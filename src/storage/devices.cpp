/*
 * Maps the platform's disk list to the page's StorageDevice records. list_mounted_devices asks the
 * DiskSource for a fresh list and passes each disk through to_storage_device, which derives the
 * volume id with volume_id_for. find_storage_device runs that listing again with fixed drives
 * included and matches by id. Nothing is cached between calls.
 */
#include "storage/devices.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tavik::storage {

namespace {

// Also true for the empty string, so callers check the length first.
bool all_hex(std::string_view s) {
    return std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Only ASCII letters change; every other byte passes through as it is.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

nlohmann::ordered_json StorageDevice::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["volumeId"] = volume_id;
    j["name"] = name;
    j["mountPoint"] = mount_point;
    j["totalBytes"] = total_bytes;
    j["availableBytes"] = available_bytes;
    j["fileSystem"] = file_system;
    j["isRemovable"] = is_removable;
    return j;
}

std::string volume_id_for(const platform::Disk& disk) {
    const std::string type = ascii_lower(disk.volume_type);
    const std::string& uuid = disk.volume_uuid;
    if (type == "vfat" || type == "msdos" || type == "exfat") {
        // "0A1B-2C3D": the 32-bit serial in the form the card writes it.
        std::string serial = uuid;
        // For example, a vfat UUID "0a1b-2c3d" becomes "0a1b2c3d", passes the eight-hex-digit
        // check and is returned as "0A1B2C3D".
        std::erase(serial, '-');
        if (serial.size() == 8 && all_hex(serial)) return ascii_upper(serial);
    } else if (type == "ntfs") {
        // The 64-bit serial in hex; the volume serial is its low 32 bits.
        if (uuid.size() == 16 && all_hex(uuid)) return ascii_upper(std::string_view(uuid).substr(8));
    }
    // A FAT or NTFS UUID of any other shape also falls through to here.
    if (!uuid.empty()) return "uuid:" + uuid;
    return "mount:" + disk.mount_point;
}

std::optional<StorageDevice> to_storage_device(const platform::Disk& disk, bool removable_only) {
    if (disk.mount_point.empty()) return std::nullopt;
    if (removable_only && !disk.removable) return std::nullopt;
    if (disk.total_bytes == 0) return std::nullopt;
    // The id is the mount point, so a card remounted elsewhere gets a new id but keeps its
    // volume_id.
    return StorageDevice{
        .id = disk.mount_point,
        .volume_id = volume_id_for(disk),
        .name = trim(disk.name).empty() ? disk.mount_point : disk.name,
        .mount_point = disk.mount_point,
        .total_bytes = disk.total_bytes,
        .available_bytes = disk.available_bytes,
        .file_system = disk.file_system,
        .is_removable = disk.removable,
    };
}

std::vector<StorageDevice> list_mounted_devices(const platform::DiskSource& disks, bool removable_only) {
    std::vector<StorageDevice> out;
    for (const auto& disk : disks.list_disks())
        if (auto d = to_storage_device(disk, removable_only)) out.push_back(std::move(*d));
    return out;
}

Result<StorageDevice> find_storage_device(const platform::DiskSource& disks, const std::string& id) {
    // The first device in list order whose id matches wins.
    for (auto& d : list_mounted_devices(disks, false))
        if (d.id == id) return std::move(d);
    return fail(AppError::device_not_found(id));
}

}  // namespace tavik::storage
