/*
 * Drives one update from validation to program exit. A try-lock on busy_ refuses concurrent
 * installs. Every check that needs no network comes before the download folder is opened and the
 * installer fetched. The pending-update marker is written before the launcher runs; after a
 * successful launch the host is asked to exit.
 */
#include "ota/install.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "ota/downloader.hpp"
#include "ota/state.hpp"

namespace tavik::ota {

Status UpdateInstaller::install(const api::HttpClient& http, const InstallHost& host, const InstallRequest& request) {
    // try_to_lock fails at once instead of waiting, so a second caller gets kInstallBusy while the
    // first runs.
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return fail(AppError::other(std::string(kInstallBusy)));

    auto expected = expected_sha256(request.checksum);
    if (!expected) return fail(std::move(expected.error()));
    auto name = installer_file_name(request.download_url);
    if (!name) return fail(std::move(name.error()));
    if (auto type = check_installer_type(*name); !type) return type;

    if (!cache_dir_) return fail(AppError::io("cannot locate the cache directory: no home directory is set"));
    auto folder = DownloadFolder::open(*cache_dir_);
    if (!folder) return fail(std::move(folder.error()));
    // Progress is forwarded as an event with total as null when unknown. A failed emit is ignored,
    // so it cannot abort the download.
    auto progress = [&host](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        nlohmann::ordered_json payload;
        payload["downloaded"] = downloaded;
        payload["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
        (void)host.events.emit(kDownloadProgressEvent, payload);
    };
    auto installer = download_installer(http, progress, request.download_url, *folder, *name, *expected, limits_);
    if (!installer) return fail(std::move(installer.error()));

    const auto& data_dir = host.data_dir;
    if (!data_dir) return fail(AppError::io("cannot locate app data directory: no home directory is set"));
    // The marker is written before launching, so the release id and target version are on disk
    // before the installer runs.
    write_pending_update(*data_dir, request.release_id, request.target_version);

    if (auto launched = launcher_->install(*installer); !launched) return launched;
    // Waits exit_delay_, 500 ms by default, before asking the host to exit.
    std::this_thread::sleep_for(exit_delay_);
    host.exit(0);
    return {};
}

}  // namespace tavik::ota
