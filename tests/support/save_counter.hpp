#pragma once
// Counts the renames onto one file name in a folder, through inotify: each save of a state file
// we own ends with one, so a test can tell how many saves a command made.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tavik::testing {

class SaveCounter {
public:
    SaveCounter(const std::filesystem::path& folder, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0);
    }
    ~SaveCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    SaveCounter(const SaveCounter&) = delete;
    SaveCounter& operator=(const SaveCounter&) = delete;

    // The saves since the last call (the kernel queued them when they happened).
    int take() {
        int saves = 0;
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                if (ev->len > 0 && name_ == ev->name) ++saves;
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return saves;
    }

private:
    std::string name_;
    int fd_ = -1;
};

}  // namespace tavik::testing
