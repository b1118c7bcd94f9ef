#pragma once
// Folder chains deeper than a full path can name (PATH_MAX is 4,096 bytes): made and removed
// relative to folder descriptors, one level at a time, holding a single descriptor.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::testing {

namespace deep_tree_detail {

inline int open_folder(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

inline bool write_at(int dir, const std::string& name, std::string_view content) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
}

}  // namespace deep_tree_detail

// One level of a chain: its folder name and the files written in it ("x" each).
struct ChainLevel {
    std::string folder;
    std::vector<std::string> files = {};
};

// Makes `levels` below `root` (root created when missing), each folder inside the one before.
inline void make_folder_chain(const std::filesystem::path& root, const std::vector<ChainLevel>& levels) {
    namespace d = deep_tree_detail;
    std::filesystem::create_directories(root);
    int fd = d::open_folder(AT_FDCWD, root.c_str());
    ASSERT_GE(fd, 0) << root;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& level = levels[i];
        const bool made = ::mkdirat(fd, level.folder.c_str(), 0755) == 0 || errno == EEXIST;
        const int next = made ? d::open_folder(fd, level.folder.c_str()) : -1;
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << "level " << i;
        for (const auto& file : level.files) ASSERT_TRUE(d::write_at(fd, file, "x")) << "level " << i << " " << file;
    }
    ::close(fd);
}

// Removes everything below `root` and `root` itself, however deep; never follows a link.
inline void remove_tree(const std::filesystem::path& root) {
    namespace d = deep_tree_detail;
    int fd = d::open_folder(AT_FDCWD, root.c_str());
    if (fd < 0) return;
    std::vector<std::string> names;  // from root down to the folder `fd` is
    for (;;) {
        std::string sub;
        std::vector<std::string> others;
        const int listing = ::dup(fd);
        if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                struct stat st {};
                if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) sub = n;
                else others.push_back(n);
            }
            ::closedir(dir);
        }
        if (!sub.empty()) {
            const int next = d::open_folder(fd, sub.c_str());
            if (next >= 0) {
                ::close(fd);
                fd = next;
                names.push_back(std::move(sub));
                continue;
            }
        }
        for (const auto& n : others) ::unlinkat(fd, n.c_str(), 0);
        if (names.empty()) break;
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (parent < 0) return;
        fd = parent;
        if (::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0) break;  // stops a loop on a stuck folder
        names.pop_back();
    }
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace tavik::testing
