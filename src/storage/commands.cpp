#include "storage/commands.hpp"

#include <sys/stat.h>

#include <chrono>

#include "core/log.hpp"
#include "qc/commands.hpp"

namespace tavik::storage {

namespace {

const std::string kLogTarget = log::target("storage::commands");

bool path_exists(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> read_arg(const nlohmann::json& v, ScanOptions& out) {
    auto r = json::read<ScanOptions>(v);
    if (!r) return r.error().message;
    out = std::move(*r);
    return std::nullopt;
}

Result<DirectoryScan> scan_directory(app::Context& ctx, const std::string& path, const ScanOptions& options) {
    if (!path_exists(path)) {
        log::warn(kLogTarget, "scan rejected: source does not exist: {}", path);
        return fail(AppError::device_not_found(path));
    }
    const auto started = std::chrono::steady_clock::now();
    log::info(kLogTarget, "scan started: root={}, options={}", path, options.debug());

    auto scan = qc::run_blocking(ctx, [path, options] { return walk_directory(path, options); });
    if (!scan) return fail(std::move(scan.error()));

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::info(kLogTarget, "scan completed: root={}, files={}, bytes={}, skipped={}, elapsed_ms={}", scan->root,
              scan->files.size(), scan->total_size, scan->skipped, elapsed);
    return std::move(*scan);
}

app::Reply scan_directory_command(app::Call& call) {
    TAVIK_ARG(path, call.arg<std::string>("path"));
    TAVIK_ARG(options, call.opt_arg<ScanOptions>("options"));
    auto scan = scan_directory(call.context(), path, options.value_or(ScanOptions{}));
    if (!scan) return app::Reply(scan.error());
    return app::Reply(scan->to_json());
}

}  // namespace tavik::storage
