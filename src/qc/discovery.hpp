#pragma once
// Finding recording session folders (folders that hold a "meta_*.json") at or below a folder, and
// checking each of them.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/walk_guard.hpp"
#include "qc/results.hpp"
#include "qc/session_check.hpp"

namespace tavik::qc {

// Folders are listed down to this depth below the root (the root is 0), so a session folder is
// found at most one level deeper.
inline constexpr int kMaxDiscoveryDepth = 5;

// The folder's entry named "meta_" ... ".json" (case-sensitive, of any kind) with the byte-wise
// smallest name; none when there is none or the folder cannot be listed.
std::optional<std::filesystem::path> find_meta_file(const std::filesystem::path& folder);

// The folders directly inside `folder`, in directory order; links are not followed and entries
// that cannot be read are passed over.
std::vector<std::filesystem::path> real_subfolders(const std::filesystem::path& folder);

// Appends the session folders below `folder` (at `depth`) in walk order. Links to folders are not
// followed; folders named "$…", ".…" or "System Volume Information" are not searched; a session
// folder's own sub-folders are not searched. Unreadable folders and entries are passed over.
// Each folder is searched at most once by its identity (device, inode), so a bind mount of an
// ancestor below itself ends instead of searching the same tree again at every level.
void discover_sessions(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& sessions);
void discover_sessions(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& sessions,
                       WalkGuard& guard);

// Component order: folder names compare by their bytes, one component at a time, so "a/b" comes
// before "a-b" and "x/s2" before "x y/s1".
bool path_order_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The session folders to check for `root`: the root alone when it holds a meta file, else what
// `discover_sessions` finds, in path order.
std::vector<std::filesystem::path> session_folders(const std::filesystem::path& root);

// `check_session` of each of `session_folders(root)`, in that order. Blocking; never fails (an
// absent or unreadable root gives none).
std::vector<SessionCheck> check_root(const std::filesystem::path& root, const CheckOptions& options = {});

}  // namespace tavik::qc
