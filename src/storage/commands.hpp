#pragma once
// The storage commands: the drive list and lookup, and the directory scan.

#include <optional>
#include <string>

#include "app/command.hpp"
#include "core/error.hpp"
#include "storage/directory_scan.hpp"

namespace tavik::storage {

std::optional<std::string> read_arg(const nlohmann::json& v, ScanOptions& out);

// Checks that `path` exists (links followed), logs the start, walks it on the blocking pool and
// logs the end. Fails with `DeviceNotFound` for a missing path, or when the blocking job fails.
Result<DirectoryScan> scan_directory(app::Context& ctx, const std::string& path, const ScanOptions& options);

app::Reply scan_directory_command(app::Call& call);

}  // namespace tavik::storage
