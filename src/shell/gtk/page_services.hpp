#pragma once
// The shell's ready-made services for the page. Each is registered with the builder in a fixed
// order, initialised once while the application is built, and serves the page-service calls of
// its name that the permission set grants.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "command/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace tavik::shell::gtk {

class GtkShell;

class PageService {
public:
    virtual ~PageService() = default;
    virtual std::string_view name() const = 0;
    // Once, on the main thread, before the window exists.
    virtual void init(GtkShell&) {}
    // Once, on the main thread, when the window's web view exists and before the page loads.
    virtual void attach(GtkShell&, WebKitWebView*) {}
    // Facts the page receives at load, under `__TAVIK__.facts[name()]`; null for none.
    virtual nlohmann::json page_facts() const { return nullptr; }
    // Serves one granted call on the main thread; answers through `reply` exactly once, now or
    // later. False when this service has no such call.
    virtual bool handle(GtkShell& shell, std::string_view call, const nlohmann::json& args, const command::Responder& reply) = 0;
};

std::unique_ptr<PageService> link_opener();
std::unique_ptr<PageService> dialogs();
std::unique_ptr<PageService> os_info();
std::unique_ptr<PageService> process_control();
std::unique_ptr<PageService> key_value_store();
std::unique_ptr<PageService> logging(log::Settings settings);
// Application facts (name, identifier, version).
std::unique_ptr<PageService> app_info();

// Hands an address inside the link opener's scope to the desktop's default handler.
bool open_with_desktop(std::string_view url, std::string* error = nullptr);

// The environment's languages as web language tags ("en_US.UTF-8" → "en-US"), most preferred
// first, without C/POSIX: what the web view reports as the browser's languages.
std::vector<std::string> preferred_languages();

#ifdef TAVIK_TEST_BUILD
// The shell's test hooks that concern page services (reachable only under --automation):
// "queue_dialog" {answer} answers the next open/save dialog without showing it (a path, a list,
// null for a cancel, or {"acceptDefault": true} for the folder and name the dialog would offer);
// "last_dialog" tells what the last dialog was asked to offer; "clipboard" reads the clipboard's
// text. False when `call` is none of them.
bool automation_hook(std::string_view call, const nlohmann::json& args, const command::Responder& reply);
#endif

}  // namespace tavik::shell::gtk
