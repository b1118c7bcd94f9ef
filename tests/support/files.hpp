#pragma once
// Files for tests: whole-file reads and writes, and a fresh temp folder removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavik::testing {

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes `content` to `p`, creating its parent folders.
inline void write_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

class TempFolder {
public:
    // Named `stem`-XXXXXX, so a leftover folder tells which suite left it.
    explicit TempFolder(std::string_view stem = "tavik-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
        else path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to `rel` (parents created) and returns the full path.
    std::filesystem::path write(const std::string& rel, std::string_view content) const {
        const auto p = path_ / rel;
        write_file(p, content);
        return p;
    }

private:
    std::filesystem::path path_;
};

}  // namespace tavik::testing
