/*
 * Builds the shell's fixed context from the main window settings, page script hashes and embedded
 * files, refusing tables without /index.html.
 */
#include "shell/gtk/app_context.hpp"

#include "shell/page_assets.hpp"

namespace tavik::shell::gtk {

Result<AppContext> app_context() {
    AppContext ctx{.window = kMainWindow, .csp = content_security_policy(page_script_hashes()), .files = EmbeddedFiles(page_assets())};
    if (!ctx.files.find("/index.html")) return fail(AppError::other("the embedded page has no /index.html"));
    return ctx;
}

}  // namespace tavik::shell::gtk
