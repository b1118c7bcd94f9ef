/*
 * Tests the storage layer's disk listing: parsing of mountinfo and udev records, how a volume id
 * is formed for each file system, and the rules that turn a platform Disk into a StorageDevice or
 * drop it. It also runs the Linux disk source over a fake root. DiskFixture writes block-device,
 * udev and mountinfo entries under a temp folder. LinuxDiskSource reads them through
 * DiskRoots::under, and list_mounted_devices and find_storage_device turn them into devices. The
 * FAT cases build real images with mkfs.vfat so libblkid has a superblock to probe, and they skip
 * or shrink when that tool is missing.
 */
#include "storage/devices.hpp"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux_disks.hpp"
#include "storage/disk_fixture.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace tavik::storage {
namespace {

namespace fs = std::filesystem;
using platform::Disk;
using tavik::testing::DiskFixture;
using tavik::testing::TempFolder;

// Upper-cases byte by byte; the cast to unsigned char keeps std::toupper defined for bytes above
// 127. It builds an id that differs from a real one only in case.
std::string ascii_upper_for_test(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- the pure rules ---------------------------------------------------------------------------

TEST(MountinfoTest, FieldsAndOctalEscapes) {
    // \040, \134, \011 and \012 are octal escapes for space, backslash, tab and newline; "\08" is
    // not a three-digit octal escape and stays as written. The optional "shared:" and "master:"
    // fields come before the "-" separator, and the type and source follow it. "broken line" is
    // dropped, so five lines give four mounts, and the last one counts even without a newline.
    const std::string text =
        "22 1 8:17 / /media/op/MY\\040CARD rw,nosuid shared:7 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
        "23 1 0:40 / /run/user/1000 rw - tmpfs tmpfs rw\n"
        "broken line\n"
        "24 1 8:18 /sub\\134dir /mnt/tab\\011here\\012nl rw - ext4 /dev/sdb2 rw\n"
        "25 1 8:19 / /mnt/not\\08escape rw - ext4 /dev/sdb3 rw";  // no final newline
    const auto mounts = platform::parse_mountinfo(text);
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[0].mount_point, "/media/op/MY CARD");
    EXPECT_EQ(mounts[0].major, 8u);
    EXPECT_EQ(mounts[0].minor, 17u);
    EXPECT_EQ(mounts[0].fs_type, "vfat");
    EXPECT_EQ(mounts[0].source, "/dev/sdb1");
    EXPECT_EQ(mounts[1].source, "tmpfs");
    EXPECT_EQ(mounts[2].root, "/sub\\dir");
    EXPECT_EQ(mounts[2].mount_point, "/mnt/tab\there\nnl");
    EXPECT_EQ(mounts[3].mount_point, "/mnt/not\\08escape");
}

TEST(UdevRecordTest, EncodedLabelWinsOverThePlainOne) {
    // ID_FS_LABEL_ENC is decoded (\x20 to a space, \x2f to a slash) and used instead of
    // ID_FS_LABEL. The S: and G: lines are not E: properties and add nothing.
    auto id = platform::parse_udev_record(
        "S:disk/by-uuid/0A1B-2C3D\nE:ID_FS_LABEL=MY_CARD\nE:ID_FS_LABEL_ENC=MY\\x20CARD\\x2f1\nE:ID_FS_UUID=0A1B-2C3D\n"
        "E:ID_FS_TYPE=vfat\nG:systemd\n");
    EXPECT_EQ(id.label, "MY CARD/1");
    EXPECT_EQ(id.uuid, "0A1B-2C3D");
    EXPECT_EQ(id.type, "vfat");
    // Without an encoded label, the plain one is used.
    EXPECT_EQ(platform::parse_udev_record("E:ID_FS_LABEL=plain\n").label, "plain");
}

// FAT-family "XXXX-XXXX" serials become eight upper-case hex digits, keeping leading zeros. An
// NTFS 16-digit serial keeps its last eight, so "0123456789abcdef" gives "89ABCDEF". Any other
// non-empty uuid, including a serial of the wrong shape, gets "uuid:" plus the raw text. With no
// uuid, the id falls back to "mount:" plus the mount point.
TEST(VolumeIdTest, FormsByFileSystem) {
    struct Case {
        const char* type;
        const char* uuid;
        const char* want;
    } cases[] = {
        {"vfat", "0A1B-2C3D", "0A1B2C3D"},
        {"vfat", "0a1b-2c3d", "0A1B2C3D"},       // upper case, as the card shows it
        {"vfat", "0001-00FF", "000100FF"},       // leading zeros kept
        {"exfat", "1234-ABCD", "1234ABCD"},
        {"msdos", "DEAD-BEEF", "DEADBEEF"},
        {"ntfs", "0123456789abcdef", "89ABCDEF"},  // low 32 bits of the 64-bit serial
        {"ext4", "3f0c6b2e-5a1d-4c8e-9b7a-2d4e6f809a1b", "uuid:3f0c6b2e-5a1d-4c8e-9b7a-2d4e6f809a1b"},
        {"vfat", "not-a-serial", "uuid:not-a-serial"},
        {"ntfs", "0123", "uuid:0123"},
        {"vfat", "", "mount:/media/op/CARD"},
        {"", "", "mount:/media/op/CARD"},
    };
    for (const auto& c : cases) {
        // Only the mount point, type and uuid are set, so the id depends on nothing else.
        const Disk d{.mount_point = "/media/op/CARD", .volume_type = c.type, .volume_uuid = c.uuid};
        EXPECT_EQ(volume_id_for(d), c.want) << c.type << " " << c.uuid;
    }
}

TEST(ToStorageDeviceTest, StepsInOrder) {
    const Disk card{.name = "CARD", .mount_point = "/media/op/CARD", .file_system = "vfat", .total_bytes = 1000,
                    .available_bytes = 400, .removable = true, .volume_type = "vfat", .volume_uuid = "0A1B-2C3D"};
    // The JSON keys come in a fixed order, and id equals the mount point.
    auto d = to_storage_device(card, true);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->to_json().dump(), R"({"id":"/media/op/CARD","volumeId":"0A1B2C3D","name":"CARD",)"
                                   R"("mountPoint":"/media/op/CARD","totalBytes":1000,"availableBytes":400,)"
                                   R"("fileSystem":"vfat","isRemovable":true})");

    // A device is dropped when it is fixed and only removable ones are wanted, when it has no
    // mount point, or when it reports zero total bytes. A label that is empty or only blanks, the
    // ideographic space U+3000 included, is replaced by the mount point. Any other label is kept
    // as is, surrounding spaces included.
    struct Case {
        const char* what;
        Disk disk;
        bool removable_only;
        std::optional<std::string> name;  // none: not listed
    } cases[] = {
        {"fixed, removable only", {.mount_point = "/", .total_bytes = 1}, true, std::nullopt},
        {"fixed, all drives", {.name = "root", .mount_point = "/", .total_bytes = 1}, false, "root"},
        {"empty mount point", {.name = "x", .total_bytes = 1, .removable = true}, false, std::nullopt},
        {"zero bytes", {.name = "x", .mount_point = "/m", .removable = true}, false, std::nullopt},
        {"blank label", {.name = " \t\u3000", .mount_point = "/m", .total_bytes = 1}, false, "/m"},
        {"empty label", {.mount_point = "/m", .total_bytes = 1}, false, "/m"},
        {"label kept untrimmed", {.name = " CARD ", .mount_point = "/m", .total_bytes = 1}, false, " CARD "},
    };
    for (const auto& c : cases) {
        auto dev = to_storage_device(c.disk, c.removable_only);
        ASSERT_EQ(dev.has_value(), c.name.has_value()) << c.what;
        if (dev) {
            EXPECT_EQ(dev->name, *c.name) << c.what;
        }
    }
}

// ---- the Linux disk list over a fixture root ------------------------------------------------

bool make_fat_image(const fs::path& image, const char* serial, const char* label) {
    // Returns false when mkfs.vfat is found neither on PATH nor in /usr/sbin or /sbin, so callers
    // can skip. The command itself adds those folders to PATH.
    if (!tavik::testing::on_path("mkfs.vfat") && !fs::exists("/usr/sbin/mkfs.vfat") && !fs::exists("/sbin/mkfs.vfat"))
        return false;
    tavik::testing::write_file(image, "");
    // The image file is sized to 4 MiB before formatting. -i sets the volume serial and -n the
    // label that the probe should read back.
    fs::resize_file(image, 4 * 1024 * 1024);
    const std::string cmd = "PATH=$PATH:/usr/sbin:/sbin mkfs.vfat -i " + std::string(serial) + " -n " + label + " " +
                            image.string() + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Eleven mounts: what the list keeps, in order, and what it drops.
struct Fixture {
    TempFolder tmp{"tavik-disks"};
    DiskFixture fx{tmp.path()};
    // True only when the FAT image for sdd1 was made, so only then can the probed device be
    // expected.
    bool fat_probe = false;
    fs::path sd, emmc, usb_hdd, card_bind, blank, probed;

    Fixture() {
        // Per the expected list, sdb1 and sdd1 (true) and mmcblk0 ("SD") come out removable, while
        // mmcblk1 ("MMC") and sdc (false) stay fixed.
        fx.block("sdb1", "sdb", 8, 17, true);
        fx.udev(8, 17, "ID_FS_LABEL=CARD\nID_FS_TYPE=vfat\nID_FS_UUID=1234-ABCD");
        fx.block("mmcblk0p1", "mmcblk0", 179, 1, false, "SD");
        fx.udev(179, 1, "ID_FS_LABEL=MY_CARD\nID_FS_LABEL_ENC=MY\\x20CARD\nID_FS_TYPE=exfat\nID_FS_UUID=00ab-12cd");
        fx.block("mmcblk1p1", "mmcblk1", 179, 33, false, "MMC");
        fx.udev(179, 33, "ID_FS_TYPE=ext4\nID_FS_UUID=3f0c6b2e-5a1d-4c8e-9b7a-2d4e6f809a1b");
        fx.block("sdc1", "sdc", 8, 33, false);
        fx.udev(8, 33, "ID_FS_LABEL=Backup\nID_FS_TYPE=ntfs\nID_FS_UUID=0123456789ABCDEF");
        fx.block("sdd1", "sdd", 8, 49, true);  // no udev record: libblkid probes dev/sdd1
        fat_probe = make_fat_image(fx.root() / "dev/sdd1", "0A1B2C3D", "PROBED");
        fx.block("sde", "sde", 8, 64, true);  // a whole-disk file system; label blank, no id at all
        fx.udev(8, 64, "ID_FS_LABEL_ENC=\\x20\\x20");
        // sr0, ram0 and zram0 are mounted below but missing from the expected list, so the list
        // leaves them out.
        fx.block("sr0", "sr0", 11, 0, true);
        fx.block("ram0", "ram0", 1, 0, false);
        fx.block("zram0", "zram0", 252, 0, false);
        fx.block("sdf1", "sdf", 8, 81, true);

        sd = fx.folder("SD CARD");
        emmc = fx.folder("emmc");
        usb_hdd = fx.folder("usb");
        card_bind = fx.folder("card-again");
        blank = fx.folder("blank");
        probed = fx.folder("probed");
        // tmpfs, nfs4, the "/DCIM" sub-folder bind, the mount whose folder does not exist and the
        // unknown 8:99 device are all missing from the expected list. The second whole-card bind
        // stays.
        fx.mount("8:17", "/", fx.folder("CARD").string(), "vfat", "/dev/sdb1");
        fx.mount("0:40", "/", fx.folder("tmp").string(), "tmpfs", "tmpfs");
        fx.mount("0:41", "/", fx.folder("nfs").string(), "nfs4", "server:/export");
        fx.mount("179:1", "/", sd.string(), "exfat", "/dev/mmcblk0p1");
        fx.mount("179:33", "/", emmc.string(), "ext4", "/dev/mmcblk1p1");
        // The list still reports ntfs and the Backup label from sdc1's udev record, and the source
        // path is this mount's only link to that disk.
        fx.mount("0:50", "/", usb_hdd.string(), "fuseblk", "/dev/sdc1");  // ntfs-3g: anonymous number
        fx.mount("11:0", "/", fx.folder("cdrom").string(), "iso9660", "/dev/sr0");
        fx.mount("1:0", "/", fx.folder("ram").string(), "ext2", "/dev/ram0");
        fx.mount("252:0", "/", fx.folder("zram").string(), "ext4", "/dev/zram0");
        fx.mount("8:17", "/DCIM", fx.folder("dcim-only").string(), "vfat", "/dev/sdb1");  // a sub-folder bind
        fx.mount("8:17", "/", card_bind.string(), "vfat", "/dev/sdb1");                   // the whole card again
        fx.mount("8:81", "/", (fx.root() / "mnt/gone").string(), "vfat", "/dev/sdf1");    // statvfs fails
        fx.mount("8:99", "/", fx.folder("no-sysfs").string(), "ext4", "/dev/sdz9");       // unknown device
        fx.mount("8:64", "/", blank.string(), "ext4", "/dev/sde");
        fx.mount("8:49", "/", probed.string(), "vfat", "/dev/sdd1");
    }
};

TEST(LinuxDiskListTest, FixtureRootFilteringRemovableRulesNamesAndIds) {
    Fixture f;
    const platform::LinuxDiskSource source(platform::DiskRoots::under(f.fx.root()));
    const auto all = list_mounted_devices(source, false);

    struct Want {
        std::string mount_point, name, volume_id, file_system;
        bool removable;
    };
    const std::string card = (f.fx.root() / "mnt/CARD").string();
    // Expected devices follow mountinfo order after the drops. The card and its whole-card bind
    // share name and id. The eMMC and the blank-label disk take their mount point as name, and the
    // blank disk, having no uuid, gets a "mount:" id.
    std::vector<Want> want = {
        {card, "CARD", "1234ABCD", "vfat", true},
        {f.sd.string(), "MY CARD", "00AB12CD", "exfat", true},  // SD card in a built-in reader
        {f.emmc.string(), f.emmc.string(), "uuid:3f0c6b2e-5a1d-4c8e-9b7a-2d4e6f809a1b", "ext4", false},
        {f.usb_hdd.string(), "Backup", "89ABCDEF", "ntfs", false},  // a USB disk that calls itself fixed
        {f.card_bind.string(), "CARD", "1234ABCD", "vfat", true},
        {f.blank.string(), f.blank.string(), "mount:" + f.blank.string(), "ext4", true},
    };
    if (f.fat_probe) want.push_back({f.probed.string(), "PROBED", "0A1B2C3D", "vfat", true});
    else std::fprintf(stderr, "mkfs.vfat is missing: the libblkid fixture case is not run\n");

    std::vector<StorageDevice> got = all;
    // Without mkfs.vfat the probed entry is removed, so the comparison does not depend on how an
    // unprobeable disk is handled.
    if (!f.fat_probe) std::erase_if(got, [&](const auto& d) { return d.mount_point == f.probed.string(); });
    ASSERT_EQ(got.size(), want.size());
    // All fixture folders sit on one temp file system, so every device should report the sd
    // folder's total. Free space only has to be positive and within that total, since it can
    // change between calls.
    const auto [total, free] = DiskFixture::sizes(f.sd);
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].mount_point);
        EXPECT_EQ(got[i].id, want[i].mount_point);
        EXPECT_EQ(got[i].mount_point, want[i].mount_point);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].volume_id, want[i].volume_id);
        EXPECT_EQ(got[i].file_system, want[i].file_system);
        EXPECT_EQ(got[i].is_removable, want[i].removable);
        EXPECT_EQ(got[i].total_bytes, total);
        EXPECT_GT(got[i].available_bytes, 0u);
        EXPECT_LE(got[i].available_bytes, total);
    }

    std::vector<std::string> removable;
    // The removable-only list keeps the same order and holds just the removable subset.
    for (const auto& d : list_mounted_devices(source, true)) removable.push_back(d.mount_point);
    std::vector<std::string> want_removable;
    for (const auto& w : want)
        if (w.removable) want_removable.push_back(w.mount_point);
    if (!f.fat_probe) std::erase(removable, f.probed.string());
    EXPECT_EQ(removable, want_removable);
}

TEST(LinuxDiskListTest, LookupIsExact) {
    Fixture f;
    const platform::LinuxDiskSource source(platform::DiskRoots::under(f.fx.root()));
    // A fixed disk is hidden from the default list but still found by its id.
    auto fixed = find_storage_device(source, f.emmc.string());  // hidden by the default list
    ASSERT_TRUE(fixed) << fixed.error();
    EXPECT_FALSE(fixed->is_removable);
    // Lookup is exact: a trailing slash, a case change and the empty id each fail with
    // DEVICE_NOT_FOUND, with the id in the message.
    for (const std::string& id : {f.emmc.string() + "/", ascii_upper_for_test(f.emmc.string()), std::string()}) {
        auto missing = find_storage_device(source, id);
        ASSERT_FALSE(missing) << id;
        EXPECT_EQ(missing.error().display(), "device not found: " + id);
        EXPECT_EQ(missing.error().code(), "DEVICE_NOT_FOUND");
    }
}

TEST(LinuxDiskListTest, NothingMountedOrNoMountinfoIsAnEmptyList) {
    TempFolder tmp{"tavik-disks-empty"};
    DiskFixture fx{tmp.path()};
    // An empty fixture root and a root that does not exist both yield an empty list, not an error.
    EXPECT_TRUE(list_mounted_devices(platform::LinuxDiskSource(platform::DiskRoots::under(tmp.path())), false).empty());
    EXPECT_TRUE(list_mounted_devices(platform::LinuxDiskSource(platform::DiskRoots::under(tmp.path() / "none")), false)
                    .empty());
}

TEST(FatProbeTest, SerialAsTheCardWritesIt) {
    TempFolder tmp{"tavik-fat"};
    const fs::path image = tmp.path() / "card.img";
    if (!make_fat_image(image, "0A1B2C3D", "CARD")) GTEST_SKIP() << "mkfs.vfat is missing (dosfstools): FAT probe not run";
    // libblkid reads the image directly. The serial comes back as "0A1B-2C3D", and volume_id_for
    // turns it into the eight digits given to mkfs.
    const auto id = platform::probe_volume(image);
    EXPECT_EQ(id.type, "vfat");
    EXPECT_EQ(id.label, "CARD");
    EXPECT_EQ(id.uuid, "0A1B-2C3D");
    EXPECT_EQ(volume_id_for(Disk{.mount_point = "/m", .volume_type = id.type, .volume_uuid = id.uuid}), "0A1B2C3D");
    // A missing file gives an empty result instead of an error.
    EXPECT_TRUE(platform::probe_volume(tmp.path() / "missing.img").empty());
    EXPECT_TRUE(platform::probe_volume(tmp.path()).empty());  // a folder holds no superblock
}

}  // namespace
}  // namespace tavik::storage
