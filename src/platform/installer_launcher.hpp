#pragma once
// Installs a downloaded package with the system's own elevation: on Linux, pkexec runs the
// system package tool on the package, whose authorisation prompt is pkexec's (polkit's).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tavik::platform {

class InstallerLauncher {
public:
    virtual ~InstallerLauncher() = default;
    // Installs the ".deb" at `package` (an absolute path) and waits until that has ended.
    // Failures are `Other` "failed to launch installer: {}".
    virtual Status install(const std::filesystem::path& package) const = 0;
};

inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";
inline constexpr const char* kPackageToolPath = "/usr/bin/dpkg";

// `elevator` `tool` --install <package>: spawned with an argument list (no shell), stdin and
// stdout on /dev/null, stderr read for the log, no other descriptor inherited; waited for.
// Exit 0 succeeds; pkexec's 126 (prompt dismissed) and 127 (not authorised, no authentication
// agent) and the tool's own failures each get their text. Without `elevator` the text names the
// package to install with the system package manager (the file is kept).
class PkexecLauncher final : public InstallerLauncher {
public:
    explicit PkexecLauncher(std::filesystem::path elevator = kPkexecPath, std::filesystem::path tool = kPackageToolPath)
        : elevator_(std::move(elevator)), tool_(std::move(tool)) {}
    Status install(const std::filesystem::path& package) const override;

private:
    std::filesystem::path elevator_;
    std::filesystem::path tool_;
};

// The program's launcher. The test build may name another program to run in pkexec's place
// (with the same arguments), so tests can record them.
std::shared_ptr<InstallerLauncher> make_installer_launcher(const std::optional<std::string>& elevator_override);

}  // namespace tavik::platform
