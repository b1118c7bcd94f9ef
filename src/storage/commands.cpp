/*
 * Exposes the storage commands to the page. Each command handler reads its arguments from the
 * call, runs the matching Result-returning function, and turns a failure into an error reply or a
 * success into JSON. Drive listing and lookup both take their disks from disk_source and do the
 * listing inside command::run_blocking. The directory scan checks its path on the calling thread
 * first, then walks it on the blocking pool, logging the start and the end.
 */
#include "storage/commands.hpp"

#include <sys/stat.h>

#include <chrono>

#include "core/log.hpp"

namespace tavik::storage {

namespace {

const std::string kLogTarget = log::target("storage::commands");

bool path_exists(const std::string& path) {
    // stat takes a C string, so a path holding a NUL would be checked only up to that byte; such a
    // path, and the empty one, count as missing instead.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// On failure `out` is left untouched and the reader's message is returned; nullopt means `out` now
// holds the options.
std::optional<std::string> read_arg(const json::Value& v, ScanOptions& out) {
    auto r = json::read<ScanOptions>(v);
    if (!r) return r.error().message;
    out = std::move(*r);
    return std::nullopt;
}

std::shared_ptr<const platform::DiskSource> disk_source(const command::Context& ctx) {
    // When none is registered, each call makes a fresh LinuxDiskSource.
    if (auto registered = ctx.states.try_get<platform::DiskSource>()) return registered;
    return std::make_shared<platform::LinuxDiskSource>();
}

Result<std::vector<StorageDevice>> list_storage_devices(command::Context& ctx, bool removable_only) {
    // The shared_ptr is captured by value, so the disk source stays alive for as long as the job
    // runs.
    return command::run_blocking(ctx, [disks = disk_source(ctx), removable_only] {
        return list_mounted_devices(*disks, removable_only);
    });
}

Result<StorageDevice> get_storage_device(command::Context& ctx, const std::string& id) {
    return command::run_blocking(ctx, [disks = disk_source(ctx), id] { return find_storage_device(*disks, id); });
}

Result<DirectoryScan> scan_directory(command::Context& ctx, const std::string& path, const ScanOptions& options) {
    // Checked before anything is logged or queued, so a missing path never reaches the blocking
    // pool.
    if (!path_exists(path)) {
        log::warn(kLogTarget, "scan rejected: source does not exist: {}", path);
        return fail(AppError::device_not_found(path));
    }
    // The elapsed time covers the wait for the blocking pool as well as the walk itself.
    const auto started = std::chrono::steady_clock::now();
    log::info(kLogTarget, "scan started: root={}, options={}", path, options.debug());

    auto scan = command::run_blocking(ctx, [path, options] { return walk_directory(path, options); });
    if (!scan) return fail(std::move(scan.error()));

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::info(kLogTarget, "scan completed: root={}, files={}, bytes={}, skipped={}, elapsed_ms={}", scan->root,
              scan->files.size(), scan->total_size, scan->skipped, elapsed);
    return std::move(*scan);
}

command::Reply list_storage_devices_command(command::Call& call) {
    TAVIK_ARG(removable_only, call.opt_arg<bool>("removableOnly"));
    // Without removableOnly, only removable drives are listed.
    auto devices = list_storage_devices(call.context(), removable_only.value_or(true));
    if (!devices) return command::Reply(devices.error());
    auto list = nlohmann::ordered_json::array();
    for (const auto& d : *devices) list.push_back(d.to_json());
    return command::Reply(std::move(list));
}

command::Reply get_storage_device_command(command::Call& call) {
    TAVIK_ARG(id, call.arg<std::string>("id"));
    auto device = get_storage_device(call.context(), id);
    if (!device) return command::Reply(device.error());
    return command::Reply(device->to_json());
}

command::Reply scan_directory_command(command::Call& call) {
    // A path that cannot be examined (a NUL inside included) answers DEVICE_NOT_FOUND from the scan itself.
    TAVIK_ARG(path, call.arg<std::string>("path"));
    TAVIK_ARG(options, call.opt_arg<ScanOptions>("options"));
    auto scan = scan_directory(call.context(), path, options.value_or(ScanOptions{}));
    if (!scan) return command::Reply(scan.error());
    // The scan answers with ready JSON text instead of building an ordered_json tree.
    return command::Reply::json_text(scan->to_json_text());
}

}  // namespace tavik::storage
