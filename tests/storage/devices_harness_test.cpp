// The storage commands through the harness: over a fixture root (--disk-root), and on a real
// loop-mounted card where this machine lets us mount.

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux_disks.hpp"
#include "storage/devices.hpp"
#include "storage/disk_fixture.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"

namespace tavik::storage {
namespace {

namespace fs = std::filesystem;
using tavik::testing::DiskFixture;
using tavik::testing::run_output;
using tavik::testing::Harness;
using tavik::testing::TempFolder;
using Json = nlohmann::json;

// Builds a harness whose data folder and captured stderr both live inside the test's temp folder.
// Extra arguments, such as --disk-root, are passed to every command it runs.
Harness<Json> harness(const TempFolder& tmp, std::vector<std::string> extra = {}) {
    return Harness<Json>({.base_url = "http://127.0.0.1:9",
                          .data = tmp.path() / "data",
                          .stderr_file = tmp.path() / "harness-stderr.txt",
                          .extra_args = std::move(extra)});
}

// A device without mountPoint yields "", so it shows up in the comparison instead of throwing.
std::vector<std::string> mount_points(const Json& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.value("mountPoint", ""));
    return out;
}

TEST(StorageCommandsHarness, FixtureRoot) {
    TempFolder tmp{"tavik-disks-harness"};
    DiskFixture fx{tmp.path() / "root"};
    // sdb1 is marked removable and nvme0n1p2 fixed. Each gets a udev record and a mountinfo line
    // pointing at a folder under the fixture root.
    fx.block("sdb1", "sdb", 8, 17, true);
    fx.udev(8, 17, "ID_FS_LABEL=CARD\nID_FS_TYPE=vfat\nID_FS_UUID=0a1b-2c3d");
    fx.block("nvme0n1p2", "nvme0n1", 259, 2, false);
    fx.udev(259, 2, "ID_FS_TYPE=ext4\nID_FS_UUID=3f0c6b2e-5a1d-4c8e-9b7a-2d4e6f809a1b");
    const fs::path card = fx.folder("CARD"), home = fx.folder("home");
    // "12345" is five bytes, the totalSize the scan below expects.
    tavik::testing::write_file(card / "DCIM/clip.mp4", "12345");
    fx.mount("259:2", "/", home.string(), "ext4", "/dev/nvme0n1p2");
    fx.mount("8:17", "/", card.string(), "vfat", "/dev/sdb1");

    // --disk-root points the harness at the fixture instead of the machine's own disk data.
    auto h = harness(tmp, {"--disk-root", fx.root().string()});
    const std::vector<std::string> removable{card.string()}, all{home.string(), card.string()};
    // An absent or null removableOnly behaves like true and lists only the card. Only an explicit
    // false adds the fixed disk, in mountinfo order.
    EXPECT_EQ(mount_points(h.ok("list_storage_devices")), removable);
    EXPECT_EQ(mount_points(h.ok("list_storage_devices", {{"removableOnly", nullptr}})), removable);
    EXPECT_EQ(mount_points(h.ok("list_storage_devices", {{"removableOnly", true}})), removable);
    EXPECT_EQ(mount_points(h.ok("list_storage_devices", {{"removableOnly", false}})), all);

    const Json device = h.ok("get_storage_device", {{"id", card.string()}});
    // The vfat UUID "0a1b-2c3d" becomes "0A1B2C3D": the dash is dropped and the letters
    // upper-cased.
    EXPECT_EQ(device.value("volumeId", ""), "0A1B2C3D");
    EXPECT_EQ(device.value("name", ""), "CARD");
    EXPECT_EQ(h.ok("get_storage_device", {{"id", home.string()}}).value("isRemovable", true), false);
    // Ids match exactly, so a trailing slash makes a different id. It gets DEVICE_NOT_FOUND with
    // the id echoed in the message.
    EXPECT_EQ(h.err("get_storage_device", {{"id", card.string() + "/"}}),
              (Json{{"code", "DEVICE_NOT_FOUND"}, {"message", "device not found: " + card.string() + "/"}}));

    // A wrongly typed or missing argument is refused with a plain string error instead of a coded
    // object.
    EXPECT_TRUE(h.err("list_storage_devices", {{"removableOnly", "yes"}}).is_string());
    EXPECT_TRUE(h.err("get_storage_device").is_string());

    // Empty kinds and extensions arrays filter nothing out, so the one clip is found.
    const Json scan = h.ok("scan_directory", {{"path", device["mountPoint"]},
                                              {"options", {{"kinds", Json::array()}, {"extensions", Json::array()},
                                                           {"includeHidden", false}}}});
    ASSERT_EQ(scan["files"].size(), 1u) << scan.dump();
    EXPECT_EQ(scan["files"][0]["relativePath"], "DCIM/clip.mp4");
    EXPECT_EQ(scan["totalSize"], 5);
    // "movie" is not an accepted kind, so the whole call fails.
    EXPECT_TRUE(h.err("scan_directory", {{"path", card.string()}, {"options", {{"kinds", {"movie"}}}}}).is_string());
}

// ---- a real card: an ext4 image on a loop device, mounted, and bound a second time -----------

constexpr const char* kUuid = "3f0c6b2e-5a1d-4c8e-9b7a-2d4e6f809a1b";

// Each test gets a fresh 32 MiB ext4 image on a loop device, mounted at first and bind-mounted at
// second. SetUp skips instead of failing when the machine lacks root, the tools or mount rights.
class LoopCard : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "not root: the loop-mounted card cases need mount rights";
        // Staged files: 10 and 3 bytes of media, plus a 1-byte file in .Trash-0 that the scan is
        // expected to leave out.
        tmp.write("stage/DCIM/100/clip.mp4", "0123456789");
        tmp.write("stage/part1/left.mp4", "abc");
        tmp.write("stage/.Trash-0/old.mp4", "x");
        const fs::path image = tmp.path() / "card.img";
        // -d copies the stage folder into the image, and -L and -U fix the label and UUID the
        // tests compare. -m 5 reserves blocks for root, so the free and available counts differ.
        // "echo ok" runs only if every step succeeded.
        const std::string mk = "PATH=$PATH:/usr/sbin:/sbin; truncate -s 32M " + image.string() +
                               " && mkfs.ext4 -q -F -m 5 -L TAVIKCARD -U " + kUuid + " -d " +
                               (tmp.path() / "stage").string() + " " + image.string() + " >/dev/null 2>&1 && echo ok";
        if (run_output(mk) != "ok") GTEST_SKIP() << "mkfs.ext4 -d is not available: loop-mounted card cases not run";
        // losetup -f --show attaches the image to a free loop device and prints its path; empty
        // output means it failed.
        loop = run_output("PATH=$PATH:/usr/sbin:/sbin losetup -f --show " + image.string() + " 2>/dev/null");
        if (loop.empty()) GTEST_SKIP() << "losetup cannot attach a loop device here: loop-mounted card cases not run";
        fs::create_directories(first);
        fs::create_directories(second);
        if (::mount(loop.c_str(), first.c_str(), "ext4", 0, nullptr) != 0)
            GTEST_SKIP() << "mounting is not allowed here (" << std::strerror(errno) << "): loop-mounted card cases not run";
        // Each flag is set as soon as its mount exists, so TearDown undoes only what SetUp did.
        mounted_first = true;
        // Once the first mount has worked, a failing bind mount is a real failure, not a missing
        // capability.
        ASSERT_EQ(::mount(first.c_str(), second.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        mounted_second = true;
    }
    // Undoes in reverse order: the bind mount first, then the original, then the loop device.
    // MNT_DETACH unmounts lazily, so a busy mount does not block cleanup.
    void TearDown() override {
        if (mounted_second) ::umount2(second.c_str(), MNT_DETACH);
        if (mounted_first) ::umount2(first.c_str(), MNT_DETACH);
        if (!loop.empty()) run_output("PATH=$PATH:/usr/sbin:/sbin losetup -d " + loop);
    }

    // tmp is declared first, so it is initialised before first and second, which are built from
    // its path.
    TempFolder tmp{"tavik-loopcard"};
    fs::path first = tmp.path() / "media" / "TAVIKCARD";
    fs::path second = tmp.path() / "again";
    std::string loop;
    bool mounted_first = false, mounted_second = false;
};

TEST_F(LoopCard, ListedWithLabelUuidAndWholeVolumeSizes) {
    // Uses the real LinuxDiskSource over the machine's own disk data and lists fixed disks too.
    const auto devices = list_mounted_devices(platform::LinuxDiskSource{}, false);
    const StorageDevice* a = nullptr;
    const StorageDevice* b = nullptr;
    for (const auto& d : devices) {
        if (d.id == first.string()) a = &d;
        if (d.id == second.string()) b = &d;
    }
    ASSERT_TRUE(a && b) << "the card or its bind mount is missing from the list";
    EXPECT_EQ(a->name, "TAVIKCARD");
    // ext4 has no FAT-style serial, so the id is "uuid:" plus the UUID given to mkfs.
    EXPECT_EQ(a->volume_id, std::string("uuid:") + kUuid);
    EXPECT_EQ(b->volume_id, a->volume_id);  // a second mount is the same volume
    EXPECT_EQ(a->file_system, "ext4");
    EXPECT_FALSE(a->is_removable);  // a loop device is a fixed disk

    struct statvfs v {};
    ASSERT_EQ(::statvfs(first.c_str(), &v), 0);
    EXPECT_EQ(a->total_bytes, static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize);
    EXPECT_EQ(a->available_bytes, static_cast<std::uint64_t>(v.f_bfree) * v.f_frsize);  // reserved blocks included
    // Because of -m 5, free blocks exceed those available to ordinary users. This shows that the
    // check above really tells f_bfree from f_bavail.
    EXPECT_GT(v.f_bfree, v.f_bavail);
}

TEST_F(LoopCard, ThroughTheHarness) {
    auto h = harness(tmp);
    // Without --disk-root the harness lists the machine's real mounts. Only the two card paths are
    // collected, in list order, and the rest are ignored.
    const Json all = h.ok("list_storage_devices", {{"removableOnly", false}});
    std::string ids;
    for (const auto& d : all)
        if (d["mountPoint"] == first.string() || d["mountPoint"] == second.string()) ids += d["volumeId"].get<std::string>() + ";";
    // Both mount points carry the same uuid-based id, with the original listed first.
    EXPECT_EQ(ids, std::string("uuid:") + kUuid + ";uuid:" + kUuid + ";");

    EXPECT_EQ(h.ok("get_storage_device", {{"id", second.string()}}).value("volumeId", ""), std::string("uuid:") + kUuid);
    EXPECT_EQ(h.err("get_storage_device", {{"id", first.string() + "/"}}).value("code", ""), "DEVICE_NOT_FOUND");

    // With no options, totalSize is 13: clip.mp4 (10) plus left.mp4 (3). The 1-byte file in
    // .Trash-0 is not counted.
    const Json scan = h.ok("scan_directory", {{"path", first.string()}});
    std::vector<std::string> rel;
    for (const auto& f : scan["files"]) rel.push_back(f["relativePath"]);
    // Sorted so the check does not depend on scan order.
    std::ranges::sort(rel);
    EXPECT_EQ(rel, (std::vector<std::string>{"DCIM/100/clip.mp4", "part1/left.mp4"})) << scan.dump();
    EXPECT_EQ(scan["totalSize"], 13);
}

}  // namespace
}  // namespace tavik::storage
