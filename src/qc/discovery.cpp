/*
 * Finds the recording session folders for a root and checks each one. `session_folders` answers
 * the root alone when it holds a meta file. Otherwise `discover_sessions` recurses through real
 * sub-folders, stops at any folder holding a meta file, skips hidden and system names, and is
 * bounded by `kMaxDiscoveryDepth` and the `WalkGuard`. The found folders are stable-sorted by
 * path, then `check_root` checks them in that order.
 */
#include "qc/discovery.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/text.hpp"

namespace tavik::qc {

namespace {

namespace fs = std::filesystem;

bool is_skipped_folder(std::string_view name) {
    return name.starts_with('$') || name.starts_with('.') || name == "System Volume Information";
}

}  // namespace

std::optional<fs::path> find_meta_file(const fs::path& folder) {
    std::optional<std::string> best;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // `increment(ec)` ends the loop on a listing error instead of throwing, keeping what was read
    // so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string raw = it->path().filename().native();
        // The lossy name is used only for the prefix and suffix test. The raw bytes are compared
        // and joined, so the path returned is the real entry even when its name is not UTF-8.
        const std::string name = from_utf8_lossy(raw);
        if (!name.starts_with("meta_") || !name.ends_with(".json")) continue;
        // The smallest raw name wins: "meta_a.json" is chosen over "meta_b.json" whatever order
        // the directory lists them in.
        if (!best || raw < *best) best = std::move(raw);
    }
    if (!best) return std::nullopt;
    return folder / *best;
}

std::vector<fs::path> real_subfolders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code st_ec;
        // `symlink_status` reports a link to a folder as a link, so links are never entered.
        const fs::file_status st = it->symlink_status(st_ec);
        if (!st_ec && fs::is_directory(st)) out.push_back(it->path());
    }
    return out;
}

void discover_sessions(const fs::path& folder, int depth, std::vector<fs::path>& sessions, WalkGuard& guard) {
    // The root is depth 0; with a limit of 5, folders at depth 5 are still listed, and their
    // sub-folders can be taken as sessions but are not searched.
    if (depth > kMaxDiscoveryDepth) return;
    if (!guard.should_enter(folder, static_cast<std::size_t>(depth))) return;
    for (const fs::path& sub : real_subfolders(folder)) {
        if (is_skipped_folder(from_utf8_lossy(sub.filename().native()))) continue;
        if (find_meta_file(sub)) {
            sessions.push_back(sub);
        } else {
            discover_sessions(sub, depth + 1, sessions, guard);
        }
    }
}

void discover_sessions(const fs::path& folder, int depth, std::vector<fs::path>& sessions) {
    WalkGuard guard;
    discover_sessions(folder, depth, sessions, guard);
}

bool path_order_less(const fs::path& a, const fs::path& b) {
    // std::filesystem compares root name, root directory, then each element by its bytes.
    return a.compare(b) < 0;
}

std::vector<fs::path> session_folders(const fs::path& root) {
    if (find_meta_file(root)) return {root};
    std::vector<fs::path> sessions;
    discover_sessions(root, 0, sessions);
    // The stable sort keeps walk order for paths that compare equal.
    std::ranges::stable_sort(sessions, path_order_less);
    return sessions;
}

std::vector<SessionCheck> check_root(const fs::path& root, const CheckOptions& options) {
    std::vector<SessionCheck> checks;
    for (const fs::path& session : session_folders(root)) checks.push_back(check_session(session, options));
    return checks;
}

}  // namespace tavik::qc
