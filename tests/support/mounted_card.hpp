#pragma once
// A folder tree turned into an ext4 image and mounted read-only from a loop device, as a card in a
// reader would be, until the object ends. Needs root, mkfs.ext4 with -d, losetup and the right to
// mount; where any is missing, `why_not` says which and nothing is mounted.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace tavik::testing {

class MountedCard {
public:
    // The image goes to `work`/card.img, the mount point is `work`/media/TAVIKCARD.
    MountedCard(const std::filesystem::path& tree, const std::filesystem::path& work) {
        if (::geteuid() != 0) {
            why_not = "not root";
            return;
        }
        const auto image = work / "card.img";
        const std::string mk = "PATH=$PATH:/usr/sbin:/sbin; truncate -s 64M " + image.string() +
                               " && mkfs.ext4 -q -F -L TAVIKCARD -d " + tree.string() + " " + image.string() +
                               " >/dev/null 2>&1 && echo ok";
        if (run_output(mk) != "ok") {
            why_not = "mkfs.ext4 -d is not available";
            return;
        }
        loop_ = run_output("PATH=$PATH:/usr/sbin:/sbin losetup -f --show " + image.string() + " 2>/dev/null");
        if (loop_.empty()) {
            why_not = "losetup cannot attach a loop device";
            return;
        }
        const auto at = work / "media/TAVIKCARD";
        std::filesystem::create_directories(at);
        if (::mount(loop_.c_str(), at.c_str(), "ext4", MS_RDONLY, nullptr) != 0) {
            why_not = std::string("mounting is not allowed (") + std::strerror(errno) + ")";
            return;
        }
        mount_point = at;
    }
    MountedCard(const MountedCard&) = delete;
    MountedCard& operator=(const MountedCard&) = delete;
    ~MountedCard() {
        unmount();
        if (!loop_.empty()) run_output("PATH=$PATH:/usr/sbin:/sbin losetup -d " + loop_);
    }

    bool mounted() const { return !mount_point.empty(); }
    // Pulls the card: the mount point stays, empty.
    void unmount() {
        if (mounted()) ::umount2(mount_point.c_str(), MNT_DETACH);
        mount_point.clear();
    }

    std::filesystem::path mount_point;  // empty when not mounted
    std::string why_not;

private:
    std::string loop_;
};

}  // namespace tavik::testing
