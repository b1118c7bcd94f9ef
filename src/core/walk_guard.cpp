/*
 * Each entry point checks depth first; the path and descriptor forms read the folder's (device,
 * inode) identity and pass it to the identity form, which alone records visits.
 */
#include "core/walk_guard.hpp"

#include <sys/stat.h>

namespace tavik {

WalkDecision WalkGuard::enter(FolderId id, std::size_t depth) {
    if (depth > depth_limit_) return WalkDecision::TooDeep;
    // The set's insert reports false for an identity already held, so a second arrival is refused
    // and the set stays unchanged.
    if (!seen_.insert(id).second) return WalkDecision::AlreadyVisited;
    return WalkDecision::Enter;
}

WalkDecision WalkGuard::enter(const std::filesystem::path& folder, std::size_t depth) {
    if (depth > depth_limit_) return WalkDecision::TooDeep;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return WalkDecision::Enter;
    return enter(FolderId{st.st_dev, st.st_ino}, depth);
}

WalkDecision WalkGuard::enter_fd(int fd, std::size_t depth) {
    if (depth > depth_limit_) return WalkDecision::TooDeep;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return WalkDecision::Enter;
    return enter(FolderId{st.st_dev, st.st_ino}, depth);
}

}  // namespace tavik
