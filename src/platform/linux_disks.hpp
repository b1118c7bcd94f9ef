#pragma once
// The list of mounted disks on Linux: /proc/self/mountinfo for the mounts, sysfs for the block
// device behind each (removable flag, optical and RAM devices), statvfs for sizes, and the udev
// database (else a libblkid probe) for label, file-system type and UUID. The roots of /proc,
// /sys, /run/udev/data and /dev can be moved, so tests describe disks with a fixture folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::platform {

// One mounted volume, as the storage commands describe it.
struct Disk {
    std::string name{};         // the volume's label; empty when it has none
    std::string mount_point{};  // as mountinfo gives it (escapes decoded), made valid UTF-8
    std::string file_system{};  // the mount's type ("vfat", "ext4"); a FUSE block mount gives the probed type
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;  // the whole volume's free space, not the caller's quota
    bool removable = false;
    std::string volume_type{};  // probed type ("vfat", "exfat", "ntfs", …); empty when unknown
    std::string volume_uuid{};  // probed UUID as udev/libblkid write it ("0A1B-2C3D"); empty when unknown
};

class DiskSource {
public:
    virtual ~DiskSource() = default;
    // A fresh list each call, in mount order; volumes that cannot be described are left out.
    virtual std::vector<Disk> list_disks() const = 0;
};

struct DiskRoots {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sys = "/sys";
    std::filesystem::path udev_data = "/run/udev/data";
    std::filesystem::path dev = "/dev";

    // The same layout below `root`: root/proc/self/mountinfo, root/sys, root/run/udev/data, root/dev.
    static DiskRoots under(const std::filesystem::path& root);
};

class LinuxDiskSource : public DiskSource {
public:
    explicit LinuxDiskSource(DiskRoots roots = {}) : roots_(std::move(roots)) {}
    std::vector<Disk> list_disks() const override;

private:
    DiskRoots roots_;
};

// ---- the pieces, for tests ------------------------------------------------------------------

struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;         // the mounted folder of the file system ("/" for a whole volume)
    std::string mount_point;  // raw bytes, escapes decoded
    std::string fs_type;
    std::string source;
};

// "\040" and the other three-digit octal escapes of mountinfo fields decoded to their byte.
std::string decode_mount_escapes(std::string_view field);
// Lines that do not have the mountinfo shape are passed over.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

struct VolumeIdentity {
    std::string label;
    std::string type;
    std::string uuid;
    bool empty() const { return label.empty() && type.empty() && uuid.empty(); }
};

// A udev database record ("E:ID_FS_LABEL_ENC=…" lines; "\x20" escapes decoded).
VolumeIdentity parse_udev_record(std::string_view text);
// libblkid's superblock probe of a block device or image file; empty when nothing is found.
VolumeIdentity probe_volume(const std::filesystem::path& device);

}  // namespace tavik::platform
