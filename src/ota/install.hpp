#pragma once
// Carrying out an offered update: checks, download, marker, installer, exit.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/download.hpp"
#include "api/http_client.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "platform/installer_launcher.hpp"

namespace tavik::ota {

inline constexpr std::string_view kDownloadProgressEvent = "ota://download-progress";
inline constexpr std::string_view kInstallBusy = "an update is already being installed";

struct InstallRequest {
    std::string release_id;
    std::string download_url;
    std::optional<std::string> checksum;
    std::string target_version;
};

// What an install needs of the program around it: where progress events go, the data folder the
// marker is written to (nullopt when it cannot be resolved), and how the program ends.
struct InstallHost {
    EventSink& events;
    std::optional<std::filesystem::path> data_dir;
    std::function<void(int)> exit;
};

// Built by set-up: the platform's launcher, the cache folder installers go under, and the guard
// that lets one install run at a time.
class UpdateInstaller {
public:
    UpdateInstaller(std::shared_ptr<platform::InstallerLauncher> launcher, std::optional<std::filesystem::path> cache_dir,
                    api::DownloadLimits limits = {}, std::chrono::milliseconds exit_delay = std::chrono::milliseconds(500))
        : launcher_(std::move(launcher)), cache_dir_(std::move(cache_dir)), limits_(limits), exit_delay_(exit_delay) {}

    // In order: refuses a second install while one runs (`Other` kInstallBusy); refuses, before
    // anything is fetched, a missing or malformed checksum, an invalid file name and a type other
    // than ".deb"; downloads and verifies the installer (progress events meanwhile); finds the
    // data folder (`Io` "cannot locate app data directory: {}"); writes the marker; installs
    // through the launcher; then waits `exit_delay` and asks the host to exit with code 0.
    Status install(const api::HttpClient& http, const InstallHost& host, const InstallRequest& request);

private:
    std::shared_ptr<platform::InstallerLauncher> launcher_;
    std::optional<std::filesystem::path> cache_dir_;
    api::DownloadLimits limits_;
    std::chrono::milliseconds exit_delay_;
    std::mutex busy_;
};

}  // namespace tavik::ota
