#pragma once
// This process's log written to files in a test's folder, and read back.

#include <filesystem>
#include <string>

#include "core/log.hpp"
#include "support/files.hpp"

namespace tavik::testing {

// Logging goes to `folder` (created) from construction until this object ends. As a fixture
// member, declare it last: it then starts after, and stops before, everything the test uses.
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        log::init({.log_dir = folder, .console = log::Console::None});
    }
    ~LogCapture() { log::shutdown(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const {
        log::flush();
        return read_file(log::current_file());
    }
};

}  // namespace tavik::testing
