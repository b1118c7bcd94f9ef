#pragma once
// A fixture root for the disk list: a fake mountinfo, sysfs and udev database whose mounts point
// at real temp folders (so statvfs works), laid out as `platform::DiskRoots::under` expects.

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/files.hpp"

namespace tavik::testing {

class DiskFixture {
public:
    explicit DiskFixture(std::filesystem::path root) : root_(std::move(root)) {
        write_file(root_ / "proc/self/mountinfo", "");
        std::filesystem::create_directories(root_ / "sys/dev/block");
        std::filesystem::create_directories(root_ / "sys/class/block");
        std::filesystem::create_directories(root_ / "run/udev/data");
        std::filesystem::create_directories(root_ / "dev");
    }

    const std::filesystem::path& root() const { return root_; }

    // A block device in sysfs: `name` (e.g. "sdb1") on the whole disk `disk` ("sdb"); a
    // partition unless name == disk. `removable` is the disk's flag; `card_type` its
    // device/type (mmc: "SD" or "MMC").
    void block(const std::string& name, const std::string& disk, unsigned major, unsigned minor, bool removable,
               std::optional<std::string> card_type = std::nullopt) {
        const std::string disk_rel = "devices/platform/host/block/" + disk;
        const std::string dev_rel = name == disk ? disk_rel : disk_rel + "/" + name;
        write_file(root_ / "sys" / disk_rel / "removable", removable ? "1\n" : "0\n");
        if (card_type) write_file(root_ / "sys" / disk_rel / "device/type", *card_type + "\n");
        if (name != disk) write_file(root_ / "sys" / dev_rel / "partition", "1\n");
        write_file(root_ / "sys" / dev_rel / "dev", fmt::format("{}:{}\n", major, minor));
        std::error_code ec;
        std::filesystem::create_directory_symlink("../../" + dev_rel,
                                                  root_ / "sys/dev/block" / fmt::format("{}:{}", major, minor), ec);
        std::filesystem::create_directory_symlink("../../" + dev_rel, root_ / "sys/class/block" / name, ec);
    }

    // The udev database record of a device, "KEY=value" lines given without the "E:" prefix.
    void udev(unsigned major, unsigned minor, const std::string& keys) {
        std::string text = "S:disk/by-id/fixture\n";
        std::size_t start = 0;
        while (start < keys.size()) {
            auto nl = keys.find('\n', start);
            if (nl == std::string::npos) nl = keys.size();
            text += "E:" + keys.substr(start, nl - start) + "\n";
            start = nl + 1;
        }
        write_file(root_ / "run/udev/data" / fmt::format("b{}:{}", major, minor), text);
    }

    // A real folder to mount at, and its path as mountinfo writes it (spaces as \040).
    std::filesystem::path folder(const std::string& name) {
        const auto p = root_ / "mnt" / name;
        std::filesystem::create_directories(p);
        return p;
    }
    static std::string escaped(const std::string& path) {
        std::string out;
        for (char c : path) {
            if (c == ' ') out += "\\040";
            else if (c == '\\') out += "\\134";
            else out += c;
        }
        return out;
    }

    // One mountinfo line, appended in order.
    void mount(const std::string& devnum, const std::string& root, const std::string& mount_point,
               const std::string& type, const std::string& source) {
        lines_ += fmt::format("{} 1 {} {} {} rw,relatime shared:1 - {} {} rw\n", ++next_id_, devnum, escaped(root),
                              escaped(mount_point), type, source);
        write_file(root_ / "proc/self/mountinfo", lines_);
    }

    // statvfs of a folder: (total, whole free) bytes.
    static std::pair<std::uint64_t, std::uint64_t> sizes(const std::filesystem::path& p) {
        struct statvfs v {};
        ::statvfs(p.c_str(), &v);
        return {static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize, static_cast<std::uint64_t>(v.f_bfree) * v.f_frsize};
    }

private:
    std::filesystem::path root_;
    std::string lines_;
    int next_id_ = 20;
};

}  // namespace tavik::testing
