#pragma once
// Runtime log export: one file holding a short header and every regular file of the log folder,
// each behind a marker line, for the operator to send to support.

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"

namespace tavik::upload {

// The four header lines, "exported_at" in local time.
std::string runtime_log_export_header(UtcTime exported_at);

// Lists the folder first (regular files only, no links, byte order), then writes the
// destination. Each log file is streamed and copied up to the size it had when opened, so a
// destination inside the log folder cannot feed itself. A destination that is not a regular file
// (a FIFO, a device) is refused without blocking. Errors are `Io` with the texts of the export.
Status write_runtime_log_export(const std::filesystem::path& log_dir, const std::filesystem::path& destination,
                                const Clock& clock = real_clock());

}  // namespace tavik::upload
