#pragma once
// The storage commands: the drive list and lookup, and the directory scan.

#include <optional>
#include <string>

#include "command/command.hpp"
#include "core/error.hpp"
#include "storage/devices.hpp"
#include "storage/directory_scan.hpp"

namespace tavik::storage {

std::optional<std::string> read_arg(const json::Value& v, ScanOptions& out);

// The disks the commands describe: a `platform::DiskSource` registered in the states (the test
// build's fixture root), else this machine's.
std::shared_ptr<const platform::DiskSource> disk_source(const command::Context& ctx);

// Both run their work as one blocking job; a failed job is `Other` with its text.
Result<std::vector<StorageDevice>> list_storage_devices(command::Context& ctx, bool removable_only);
Result<StorageDevice> get_storage_device(command::Context& ctx, const std::string& id);

// Checks that `path` exists (links followed), logs the start, walks it on the blocking pool and
// logs the end. Fails with `DeviceNotFound` for a missing path, or when the blocking job fails.
Result<DirectoryScan> scan_directory(command::Context& ctx, const std::string& path, const ScanOptions& options);

command::Reply list_storage_devices_command(command::Call& call);
command::Reply get_storage_device_command(command::Call& call);
command::Reply scan_directory_command(command::Call& call);

}  // namespace tavik::storage
