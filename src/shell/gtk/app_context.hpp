#pragma once
// The fixed context the shell runs the program with: the window, the page's policy and files.

#include <string>

#include "core/error.hpp"
#include "shell/embedded_files.hpp"
#include "shell/page_config.hpp"

namespace tavik::shell::gtk {

struct AppContext {
    WindowConfig window;
    std::string csp;
    EmbeddedFiles files;
};

// Built from the generated table of page files; fails when the table has no page.
Result<AppContext> app_context();

}  // namespace tavik::shell::gtk
