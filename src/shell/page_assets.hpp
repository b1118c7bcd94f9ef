#pragma once
// The page's built files, generated from the front end's build output into a library of its
// own (tavik_page_assets), so the core library builds without the front end.

#include <span>
#include <string_view>

#include "shell/embedded_files.hpp"

namespace tavik::shell {

// Every built file, keyed by URL path.
std::span<const EmbeddedFile> page_assets();
// The 'sha256-…' source of each built script file, for the page's script-src.
std::span<const std::string_view> page_script_hashes();

}  // namespace tavik::shell
