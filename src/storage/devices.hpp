#pragma once
// The drives as the page sees them: mounted volumes with a stable volume id, so the same card is
// recognised when it comes back on another mount point.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/linux_disks.hpp"

namespace tavik::storage {

struct StorageDevice {
    std::string id;  // the mount point text
    std::string volume_id;
    std::string name;
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::string file_system;
    bool is_removable = false;

    nlohmann::ordered_json to_json() const;
};

// FAT-family and exFAT volumes: their serial as the card shows it ("0A1B2C3D"); NTFS: the low 32
// bits of its serial, the same eight digits; any other UUID: "uuid:" + UUID; none: "mount:" +
// the mount point.
std::string volume_id_for(const platform::Disk& disk);

// None for an empty mount point, a fixed disk when only removable ones are wanted, or a volume
// of 0 bytes. A blank label names the device by its mount point.
std::optional<StorageDevice> to_storage_device(const platform::Disk& disk, bool removable_only);

// A fresh disk list mapped through to_storage_device, in its order. Blocking.
std::vector<StorageDevice> list_mounted_devices(const platform::DiskSource& disks, bool removable_only);

// The device whose id equals `id` byte for byte, fixed drives included; `DeviceNotFound` with
// `id` as given otherwise. Blocking.
Result<StorageDevice> find_storage_device(const platform::DiskSource& disks, const std::string& id);

}  // namespace tavik::storage
