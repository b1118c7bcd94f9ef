#pragma once
// Keeps a recursive folder walk finite. On Linux a bind mount is an ordinary folder, so a mount of
// an ancestor below itself makes a cycle that no "don't follow links" rule catches. The guard
// remembers every folder entered by (device, inode) and refuses a folder met again, and refuses
// folders deeper than a bound.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <unordered_set>

namespace tavik {

// Deeper than any real card layout; keeps a pathological tree from running away.
inline constexpr std::size_t kWalkDepthLimit = 1024;

struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

enum class WalkDecision : std::uint8_t {
    Enter,           // first visit, within the bound: walk it
    AlreadyVisited,  // the same folder was entered before in this walk (cycle or second mount)
    TooDeep,         // below the depth bound
};

class WalkGuard {
public:
    explicit WalkGuard(std::size_t depth_limit = kWalkDepthLimit) : depth_limit_(depth_limit) {}

    // The folder at `depth` (the walk's root is 0) with identity `id`; recorded when entered.
    WalkDecision enter(FolderId id, std::size_t depth);
    // Identity read with stat (links followed, as opening the folder would). A folder whose
    // identity cannot be read is let through: the walk's own open then meets and reports the error.
    WalkDecision enter(const std::filesystem::path& folder, std::size_t depth);
    // Identity of an open folder descriptor (fstat); an fstat failure lets it through as above.
    WalkDecision enter_fd(int fd, std::size_t depth);

    // Shorthand for walks that only need yes or no.
    bool should_enter(const std::filesystem::path& folder, std::size_t depth) {
        return enter(folder, depth) == WalkDecision::Enter;
    }

    std::size_t depth_limit() const noexcept { return depth_limit_; }
    std::size_t visited() const noexcept { return seen_.size(); }

private:
    struct Hash {
        std::size_t operator()(const FolderId& id) const noexcept {
            return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode) * 1000003u ^
                                              static_cast<std::uint64_t>(id.device));
        }
    };

    std::size_t depth_limit_;
    std::unordered_set<FolderId, Hash> seen_;
};

}  // namespace tavik
