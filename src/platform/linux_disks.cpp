/*
 * Lists mounted local volumes. It reads a mountinfo file, resolves each mount to its block device
 * in a sysfs tree, and describes the volume as a Disk. parse_mountinfo splits the text into
 * MountEntry records with their escapes decoded. Lister::describe drops partial binds, remote or
 * user-space file systems, and optical or RAM devices, then takes sizes from statvfs on the mount
 * point. Label, type and UUID come from the udev record for the device number, or from a libblkid
 * probe when that record names neither. Every path comes from DiskRoots, and DiskRoots::under
 * places them all below one folder.
 */
#include "platform/linux_disks.hpp"

#include <sys/statvfs.h>

#include <blkid.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace tavik::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMountinfoCap = 16 * 1024 * 1024;
constexpr std::uint64_t kSmallFileCap = 64 * 1024;

// File systems reached over the network or served by a user-space process: never probed,
// never stat'ed, so a dead server cannot hang the listing.
bool is_remote_or_virtual_type(std::string_view type) {
    static constexpr std::array<std::string_view, 14> kRemote = {
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "afs", "ceph", "glusterfs", "lustre", "davfs",
        "coda", "virtiofs"};
    if (std::ranges::find(kRemote, type) != kRemote.end()) return true;
    // FUSE file systems other than the block-backed kind (ntfs-3g, exfat-fuse).
    return type == "fuse" || type.starts_with("fuse.");
}

// The text is trimmed, so a sysfs value such as "1" followed by a newline compares equal to "1".
std::optional<std::string> read_small(const fs::path& p) {
    auto text = read_file_capped(p, kSmallFileCap);
    if (!text) return std::nullopt;
    return std::string(trim(*text));
}

// Parses "major:minor", and both parts must be whole decimal numbers. "8:1" gives 8 and 1, while
// "8" or "8:1x" fails. `major` may already be set when the minor part fails.
bool parse_devnum(std::string_view text, unsigned& major, unsigned& minor) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const char* b = text.data();
    auto r1 = std::from_chars(b, b + colon, major);
    auto r2 = std::from_chars(b + colon + 1, b + text.size(), minor);
    return r1.ec == std::errc() && r1.ptr == b + colon && r2.ec == std::errc() && r2.ptr == b + text.size();
}

// Splits on spaces only, treating a run of spaces as one separator; tabs stay inside fields.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i == line.size()) break;
        const auto end = std::min(line.find(' ', i), line.size());
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// udev's "\x20" encoding of labels.
std::string decode_udev_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs the backslash, the x and two hex digits, so a trailing "\x4" is copied as it
        // stands. "\x41" becomes the single byte 0x41.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex_value(s[i + 2]) >= 0 && hex_value(s[i + 3]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 2]) * 16 + hex_value(s[i + 3]));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct BlockDevice {
    fs::path dir;       // the device's sysfs folder (partition or whole disk)
    fs::path disk_dir;  // the whole disk's sysfs folder
    // The block device's number, taken from the mount entry or, for anonymous numbers, from the
    // sysfs dev file.
    unsigned major = 0;
    unsigned minor = 0;
};

// Holds only a reference to the roots, so it must not outlive the DiskRoots it was built from.
class Lister {
public:
    explicit Lister(const DiskRoots& roots) : roots_(roots) {}

    std::optional<Disk> describe(const MountEntry& m) const {
        // Only whole volumes: a bind of a sub-folder or of a single file is not a volume's mount.
        if (m.root != "/") return std::nullopt;
        if (is_remote_or_virtual_type(m.fs_type)) return std::nullopt;
        auto block = block_device(m);
        if (!block) return std::nullopt;
        const std::string disk_name = block->disk_dir.filename().string();
        // This check uses both the device major and the whole disk's name.
        if (is_optical_or_ram(block->major, disk_name)) return std::nullopt;

        struct statvfs vfs {};
        // statvfs runs only after the type and device filters, so remote mounts are never touched;
        // a failing mount point drops the volume.
        if (::statvfs(m.mount_point.c_str(), &vfs) != 0) return std::nullopt;

        const VolumeIdentity id = identity(*block);
        // fuseblk mounts report the identified type (e.g. ntfs) when there is one. Sizes are block
        // counts times f_frsize; for example, 1000 blocks of 4096 give 4096000. available_bytes
        // uses f_bfree, which includes the blocks reserved for root.
        Disk d{
            .name = from_utf8_lossy(id.label),
            .mount_point = from_utf8_lossy(m.mount_point),
            .file_system = m.fs_type == "fuseblk" && !id.type.empty() ? id.type : m.fs_type,
            .total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
            .available_bytes = static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize,
            .removable = is_removable(block->disk_dir, disk_name),
            .volume_type = id.type,
            .volume_uuid = id.uuid,
        };
        return d;
    }

private:
    // The sysfs folder of the mount's block device: by device number, or (file systems such as
    // btrfs and FUSE block mounts report an anonymous number) by the source's /dev name.
    std::optional<BlockDevice> block_device(const MountEntry& m) const {
        fs::path link;
        if (m.major != 0) {
            // Device 8:1, for example, gives sys/dev/block/8:1, a link to the device's folder.
            link = roots_.sys / "dev" / "block" / (std::to_string(m.major) + ":" + std::to_string(m.minor));
        } else if (m.source.starts_with("/dev/")) {
            // With an anonymous number, the name after the last slash is used; for example,
            // /dev/sda1 gives sys/class/block/sda1.
            link = roots_.sys / "class" / "block" / fs::path(m.source).filename();
        } else {
            return std::nullopt;
        }
        std::error_code ec;
        // canonical resolves the link to the real sysfs folder. For a partition, that folder's
        // parent is the whole disk.
        fs::path dir = fs::canonical(link, ec);
        if (ec) return std::nullopt;
        BlockDevice b{.dir = dir, .disk_dir = dir};
        // Only a partition's folder holds a "partition" entry. If exists fails, disk_dir stays
        // equal to dir.
        if (fs::exists(dir / "partition", ec)) b.disk_dir = dir.parent_path();
        if (m.major != 0) {
            b.major = m.major;
            b.minor = m.minor;
        } else {
            // The real number is read from the folder's dev file, so identity can find the udev
            // record.
            auto num = read_small(dir / "dev");
            if (!num || !parse_devnum(*num, b.major, b.minor)) return std::nullopt;
        }
        return b;
    }

    static bool is_optical_or_ram(unsigned major, std::string_view disk) {
        constexpr unsigned kRamMajor = 1, kScsiCdromMajor = 11;
        return major == kRamMajor || major == kScsiCdromMajor || disk.starts_with("sr") || disk.starts_with("ram") ||
               disk.starts_with("zram");
    }

    // The disk's own removable flag; SD cards in a built-in reader (mmc) report 0 there, so their
    // card type counts too. A USB hard disk that calls itself fixed stays fixed.
    static bool is_removable(const fs::path& disk_dir, std::string_view disk) {
        // A missing file yields nullopt, which compares unequal to "1".
        if (read_small(disk_dir / "removable") == "1") return true;
        return disk.starts_with("mmcblk") && read_small(disk_dir / "device" / "type") == "SD";
    }

    VolumeIdentity identity(const BlockDevice& b) const {
        // udev names its records b<major>:<minor>, for example b8:1.
        const fs::path record = roots_.udev_data / ("b" + std::to_string(b.major) + ":" + std::to_string(b.minor));
        if (auto text = read_file_capped(record, kSmallFileCap)) {
            VolumeIdentity id = parse_udev_record(*text);
            // A record that names neither a type nor a UUID falls back to probing the device node.
            if (!id.type.empty() || !id.uuid.empty()) return id;
        }
        // The node is looked up by the sysfs folder's name, for example dev/sda1.
        return probe_volume(roots_.dev / b.dir.filename());
    }

    const DiskRoots& roots_;
};

}  // namespace

DiskRoots DiskRoots::under(const fs::path& root) {
    return {.mountinfo = root / "proc" / "self" / "mountinfo",
            .sys = root / "sys",
            .udev_data = root / "run" / "udev" / "data",
            .dev = root / "dev"};
}

std::string decode_mount_escapes(std::string_view field) {
    const auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs a backslash and three octal digits: "\040" is 32, mountinfo's escape for a space.
        // A value above 0xFF, such as "\777" (511), is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
            const int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (v <= 0xFF) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a newline ends at text.size(); start then passes the end, and the
        // loop stops.
        const auto nl = std::min(text.find('\n', start), text.size());
        const auto fields = split_spaces(text.substr(start, nl - start));
        start = nl + 1;
        // id parent major:minor root mount-point options [optional…] - type source super-options
        const auto sep = std::ranges::find(fields, std::string_view("-"));
        // Needs at least six fields before the first "-" field and type, source and super options
        // after it; any other line is skipped.
        if (fields.size() < 6 || sep == fields.end() || sep - fields.begin() < 6 || fields.end() - sep < 3) continue;
        MountEntry m;
        // A line whose third field is not major:minor is skipped.
        if (!parse_devnum(fields[2], m.major, m.minor)) continue;
        m.root = decode_mount_escapes(fields[3]);
        m.mount_point = decode_mount_escapes(fields[4]);
        // The two fields after the separator are the file system type and the source.
        m.fs_type = decode_mount_escapes(sep[1]);
        m.source = decode_mount_escapes(sep[2]);
        out.push_back(std::move(m));
    }
    return out;
}

VolumeIdentity parse_udev_record(std::string_view text) {
    VolumeIdentity id;
    std::optional<std::string> label_enc;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, nl - start);
        start = nl + 1;
        // Only E: property lines count. A repeated key overwrites the earlier value.
        if (!line.starts_with("E:")) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(2, eq - 2), value = line.substr(eq + 1);
        if (key == "ID_FS_LABEL_ENC") label_enc = decode_udev_escapes(value);
        else if (key == "ID_FS_LABEL") id.label = std::string(value);
        else if (key == "ID_FS_UUID") id.uuid = std::string(value);
        else if (key == "ID_FS_TYPE") id.type = std::string(value);
    }
    // The encoded form keeps characters that the plain one replaces with "_".
    if (label_enc) id.label = std::move(*label_enc);
    return id;
}

VolumeIdentity probe_volume(const fs::path& device) {
    VolumeIdentity id;
    // A node that cannot be opened yields an empty identity, which describe still uses.
    blkid_probe pr = blkid_new_probe_from_filename(device.c_str());
    if (pr == nullptr) return id;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    // Unless the safe probe returns 0 (a single signature found), the identity stays empty.
    if (blkid_do_safeprobe(pr) == 0) {
        const auto value = [&](const char* name) {
            const char* data = nullptr;
            std::size_t len = 0;
            if (blkid_probe_lookup_value(pr, name, &data, &len) != 0 || data == nullptr) return std::string();
            // strnlen stops at the first NUL within len, so a terminating zero that len counts is
            // not copied.
            return std::string(data, ::strnlen(data, len));
        };
        id.label = value("LABEL");
        id.type = value("TYPE");
        id.uuid = value("UUID");
    }
    blkid_free_probe(pr);
    return id;
}

// An unreadable mountinfo gives an empty list. Mounts that describe rejects are skipped, so the
// result keeps mountinfo's order.
std::vector<Disk> LinuxDiskSource::list_disks() const {
    std::vector<Disk> out;
    auto text = read_file_capped(roots_.mountinfo, kMountinfoCap);
    if (!text) return out;
    const Lister lister(roots_);
    for (const MountEntry& m : parse_mountinfo(*text))
        if (auto d = lister.describe(m)) out.push_back(std::move(*d));
    return out;
}

}  // namespace tavik::platform
