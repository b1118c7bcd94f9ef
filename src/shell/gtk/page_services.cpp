/*
 * Provides the services the page can call through the shell: a link opener, file and message
 * dialogs, operating-system facts, logging, application facts, and two names that accept no calls.
 * Each service has a name, may give facts for the bridge script, may hook the web view on attach
 * or start work on init, and answers calls in handle, returning false for a call it does not know
 * so the shell refuses it. handle runs on the GTK main thread, so dialogs are created directly and
 * answered later from their response signals, which own a heap copy of the responder. Test builds
 * add hooks that queue dialog answers, record the last dialog shown and read the clipboard.
 */
#include "shell/gtk/page_services.hpp"

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/page_config.hpp"

namespace tavik::shell::gtk {

namespace {

using nlohmann::json;

const std::string kShellTarget = log::target("shell");

// Optional argument of a page-service call: absent and null mean "not given".
template <class T>
bool optional_arg(const json& args, const char* key, T& out, std::string& error) {
    // Absent or null leaves `out` at the caller's default and succeeds; a value of the wrong type
    // sets `error`, so {"url": 5} read as a string gives "invalid value for `url`". Callers tell a
    // bad value from a non-object argument by whether `error` is still empty.
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return true;
    try {
        out = it->get<T>();
        return true;
    } catch (const std::exception&) {
        error = fmt::format("invalid value for `{}`", key);
        return false;
    }
}

// ---- link opener ----------------------------------------------------------------------------

class LinkOpener final : public PageService {
public:
    std::string_view name() const override { return "opener"; }
    bool handle(GtkShell&, std::string_view call, const json& args, const command::Responder& reply) override {
        // Returning false hands the call back to the shell, which refuses it.
        if (call != "open_url") return false;
        std::string url, error;
        // An absent, null or empty url all give the "needs a `url`" text; a non-string url gives
        // the type error instead.
        if (!args.is_object() || !optional_arg(args, "url", url, error) || url.empty()) {
            reply.reject(error.empty() ? "opener.open_url needs a `url`" : error);
            return true;
        }
        // The scope check comes before launching, so only allowed addresses reach the desktop.
        if (!opener_url_allowed(url)) {
            reply.reject(fmt::format("{} is not allowed by the link opener's scope", url));
            return true;
        }
        // Resolves with null on success; on failure rejects with the text from open_with_desktop,
        // which has also been logged.
        if (!open_with_desktop(url, &error)) reply.reject(error);
        else reply.resolve(nullptr);
        return true;
    }
};

// ---- dialogs --------------------------------------------------------------------------------

struct FileDialogJob {
    // A copy of the call's responder; the job lives from the dialog being shown until
    // on_file_dialog_response deletes it.
    command::Responder reply;
    bool multiple = false;
};

void on_file_dialog_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* job = static_cast<FileDialogJob*>(data);
    // Cancel or closing the dialog resolves with null, not an error.
    json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<std::string> paths;
        for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
        g_slist_free_full(names, g_free);
        // With multiple set the answer is an array of paths; otherwise the first path, or null if
        // none came back.
        if (job->multiple) result = paths;
        else if (!paths.empty()) result = paths.front();
    }
    job->reply.resolve(result);
    // Releases the reference from gtk_file_chooser_native_new; the job is freed after the reply
    // has been sent.
    g_object_unref(dialog);
    delete job;
}

bool add_filters(GtkFileChooser* chooser, const json& args, std::string& error) {
    auto it = args.find("filters");
    if (it == args.end() || it->is_null()) return true;
    if (!it->is_array()) {
        error = "invalid value for `filters`";
        return false;
    }
    for (const auto& f : *it) {
        // Each filter must be an object with an `extensions` array; `name` is optional and
        // defaults to an empty label.
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) {
            error = "invalid value for `filters`";
            return false;
        }
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string label = f.value("name", std::string{});
        gtk_file_filter_set_name(filter, label.c_str());
        for (const auto& ext : f["extensions"]) {
            if (!ext.is_string()) {
                // A new filter is floating; sinking then unreferencing frees it, since it never
                // reached the chooser.
                g_object_unref(g_object_ref_sink(filter));
                error = "invalid value for `filters`";
                return false;
            }
            std::string e = ext.get<std::string>();
            // Extension "png" becomes the pattern "*.png"; "*" stays "*" and matches every file.
            gtk_file_filter_add_pattern(filter, e == "*" ? "*" : ("*." + e).c_str());
        }
        // Filters added before a later invalid one stay on the chooser, but the caller then drops
        // the whole dialog.
        gtk_file_chooser_add_filter(chooser, filter);
    }
    return true;
}

// The folder a save dialog opens in when the page names no folder: the user's documents, else
// home; never the process's working directory.
std::string default_save_folder() {
    const gchar* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    // The documents folder is used only when it is set and exists as a folder.
    if (docs && g_file_test(docs, G_FILE_TEST_IS_DIR)) return docs;
    return g_get_home_dir();
}

#ifdef TAVIK_TEST_BUILD
// Main thread only, like every page-service call.
std::deque<json> queued_dialog_answers;
json last_dialog = nullptr;
#endif

void start_file_dialog(GtkShell& shell, bool save, const json& args, const command::Responder& reply) {
    std::string error, title, default_path;
    bool directory = false, multiple = false;
    // directory and multiple are read only for open dialogs; for save they are not checked at all.
    if (!args.is_object() || !optional_arg(args, "title", title, error) || !optional_arg(args, "defaultPath", default_path, error) ||
        (!save && (!optional_arg(args, "directory", directory, error) || !optional_arg(args, "multiple", multiple, error)))) {
        reply.reject(error.empty() ? "dialog arguments must be an object" : error);
        return;
    }
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    // An empty or absent title falls back to a fixed one for the action.
    if (title.empty()) title = save ? "Save" : (directory ? "Select Folder" : "Open");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), shell.window(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Multiple selection applies only to open dialogs.
    gtk_file_chooser_set_select_multiple(chooser, !save && multiple);
    // Saving over an existing file asks the user first.
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!add_filters(chooser, args, error)) {
        g_object_unref(dialog);
        reply.reject(error);
        return;
    }
    std::string folder, name;
    // defaultPath picks where the dialog starts: an existing folder is the start folder for either
    // kind; for save, "report.csv" starts in documents (or home) named report.csv, and
    // "/srv/out/a.txt" with /srv/out existing starts there named a.txt; for open, any other
    // non-empty path is preselected as a file.
    if (!default_path.empty() && g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        folder = default_path;
    } else if (save) {
        // A bare or relative name is offered in the documents folder, not the working directory.
        gchar* base = default_path.empty() ? nullptr : g_path_get_basename(default_path.c_str());
        // A relative path's folder part is ignored, so "sub/a.txt" offers "a.txt" in the default
        // save folder.
        gchar* dir = g_path_is_absolute(default_path.c_str()) ? g_path_get_dirname(default_path.c_str()) : nullptr;
        folder = dir && g_file_test(dir, G_FILE_TEST_IS_DIR) ? dir : default_save_folder();
        if (base) name = base;
        g_free(dir);
        g_free(base);
    } else if (!default_path.empty()) {
        gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
#ifdef TAVIK_TEST_BUILD
    // Records what the dialog would show so tests can read it back through test.last_dialog.
    last_dialog = {{"kind", save ? "save" : "open"}, {"title", title}, {"folder", folder}, {"name", name},
                   {"filters", args.value("filters", json(nullptr))}, {"directory", directory}, {"multiple", multiple}};
    // A queued answer replaces showing the dialog, oldest first; an object with acceptDefault true
    // becomes the folder and name joined by "/".
    if (!queued_dialog_answers.empty()) {
        json answer = std::move(queued_dialog_answers.front());
        queued_dialog_answers.pop_front();
        g_object_unref(dialog);
        if (answer.is_object() && answer.value("acceptDefault", false)) answer = folder + "/" + name;
        reply.resolve(answer);
        return;
    }
#endif
    // The reply is sent later from on_file_dialog_response, which owns the job.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // For save, `multiple` is still false because it was never read.
    auto* job = new FileDialogJob{reply, multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Any button or closing the box resolves with null, then frees the dialog and the heap responder.
void on_message_response(GtkDialog* dialog, int, gpointer data) {
    auto* reply = static_cast<command::Responder*>(data);
    reply->resolve(nullptr);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    delete reply;
}

void start_message_dialog(GtkShell& shell, const json& args, const command::Responder& reply) {
    std::string error, message, title, kind = "info";
    if (!args.is_object() || !optional_arg(args, "message", message, error) || !optional_arg(args, "title", title, error) ||
        !optional_arg(args, "kind", kind, error)) {
        reply.reject(error.empty() ? "dialog arguments must be an object" : error);
        return;
    }
    // Any kind other than "error" or "warning", including an unknown one, shows an info box.
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // Shown without a nested loop: the call returns at once and the answer comes from the response
    // signal.
    GtkWidget* dialog = gtk_message_dialog_new(shell.window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    // An empty title falls back to the product name.
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? std::string(kProductName).c_str() : title.c_str());
    // The heap copy of the responder is owned and deleted by on_message_response.
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new command::Responder(reply));
    gtk_widget_show(dialog);
}

// The page's alert() and confirm() as native dialogs instead of the web view's in-page ones.
// Prompts and leave-page questions keep the web view's own.
struct ScriptDialogJob {
    // A reference taken in on_script_dialog and released once the box is answered.
    WebKitScriptDialog* dialog;
    bool confirm;
};

void on_script_dialog_response(GtkDialog* box, int response, gpointer data) {
    auto* job = static_cast<ScriptDialogJob*>(data);
    // Only the OK button confirms; Cancel or closing the box counts as not confirmed.
    if (job->confirm) webkit_script_dialog_confirm_set_confirmed(job->dialog, response == GTK_RESPONSE_OK);
    // Closing the script dialog lets the page's waiting alert or confirm return.
    webkit_script_dialog_close(job->dialog);
    webkit_script_dialog_unref(job->dialog);
    delete job;
    gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    // Returning FALSE leaves prompts and before-unload dialogs to WebKit.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // A view not yet inside a window gives a dialog with no parent.
    GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
    GtkWidget* box = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), std::string(kProductName).c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    // Answered later: the page's script waits until the operator closes the box.
    auto* job = new ScriptDialogJob{webkit_script_dialog_ref(dialog), confirm};
    g_signal_connect(box, "response", G_CALLBACK(on_script_dialog_response), job);
    gtk_widget_show(box);
    // TRUE tells WebKit the dialog is handled here and will be closed later.
    return TRUE;
}

class Dialogs final : public PageService {
public:
    std::string_view name() const override { return "dialog"; }
    void attach(GtkShell&, WebKitWebView* view) override {
        // The handler needs no data; everything comes from the signal's arguments.
        g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    }
    bool handle(GtkShell& shell, std::string_view call, const json& args, const command::Responder& reply) override {
        if (call == "open") start_file_dialog(shell, false, args, reply);
        else if (call == "save") start_file_dialog(shell, true, args, reply);
        else if (call == "message") start_message_dialog(shell, args, reply);
        else return false;
        return true;
    }
};

// ---- operating-system information -----------------------------------------------------------

std::string os_release_version() {
    // A missing or unreadable file yields no lines and so an empty result.
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VERSION_ID=", 0) != 0) continue;
        // 11 is the length of "VERSION_ID="; quotes of either kind are stripped only when both
        // ends match, so VERSION_ID="12" gives 12 and an unquoted value is kept as is.
        std::string v = line.substr(11);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

// "en_US.UTF-8" → "en-US"; nullopt for the C/POSIX locale.
json bcp47_locale() {
    // Only the first of GLib's language names is used here.
    const gchar* const* names = g_get_language_names();
    if (!names || !names[0]) return nullptr;
    std::string n = names[0];
    if (n == "C" || n == "POSIX") return nullptr;
    // Cuts at the codeset or modifier, so "de_DE@euro" becomes "de-DE".
    n = n.substr(0, n.find_first_of(".@"));
    for (char& c : n)
        if (c == '_') c = '-';
    return n;
}

class OsInfo final : public PageService {
public:
    OsInfo() {
        // Gathered once, when the service is registered.
        utsname u{};
        std::string release, machine;
        // If uname fails, release and machine stay empty.
        if (uname(&u) == 0) {
            release = u.release;
            machine = u.machine;
        }
        std::string version = os_release_version();
        // version prefers VERSION_ID from os-release and falls back to the kernel release.
        facts_ = {{"eol", "\n"},          {"type", "linux"},  {"platform", "linux"},  {"family", "unix"},
                  {"version", version.empty() ? release : version}, {"arch", machine}, {"exeExtension", ""}};
    }
    std::string_view name() const override { return "os"; }
    json page_facts() const override { return facts_; }
    bool handle(GtkShell&, std::string_view call, const json&, const command::Responder& reply) override {
        // platform and version come from the facts gathered at construction; locale is read afresh
        // on each call.
        if (call == "platform") reply.resolve(facts_["platform"]);
        else if (call == "version") reply.resolve(facts_["version"]);
        else if (call == "locale") reply.resolve(bcp47_locale());
        else return false;
        return true;
    }

private:
    json facts_;
};

// ---- process control, key-value store -------------------------------------------------------
// Registered for their place in the order; the page makes none of their calls, and exit is
// outside the permission set.

class NoCalls final : public PageService {
public:
    // name_ is a view of the caller's string; the factories below pass literals.
    explicit NoCalls(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    // Refuses every call, so the shell answers each one with "<name>.<call> not allowed".
    bool handle(GtkShell&, std::string_view, const json&, const command::Responder&) override { return false; }

private:
    std::string_view name_;
};

// ---- logging --------------------------------------------------------------------------------

// The page's own records go through the same sinks under one target of their own.
const std::string kPageTarget = "webview";

class Logging final : public PageService {
public:
    explicit Logging(log::Settings settings) : settings_(std::move(settings)) {}
    std::string_view name() const override { return "log"; }
    // Called from ShellBuilder::run before the window exists, so the sinks are ready for all later
    // records.
    void init(GtkShell&) override { log::init(settings_); }
    bool handle(GtkShell&, std::string_view call, const json& args, const command::Responder& reply) override {
        if (call != "write") return false;
        static constexpr std::pair<std::string_view, log::Level> kLevels[] = {
            {"trace", log::Level::Trace}, {"debug", log::Level::Debug}, {"info", log::Level::Info},
            {"warn", log::Level::Warn},   {"error", log::Level::Error},
        };
        std::string level = "info", message, error;
        // level defaults to info and message to an empty string.
        if (!args.is_object() || !optional_arg(args, "level", level, error) || !optional_arg(args, "message", message, error)) {
            reply.reject(error.empty() ? "log.write needs an argument object" : error);
            return true;
        }
        // Exact, case-sensitive match, so "WARN" is rejected as an unknown level.
        const auto* found = std::find_if(std::begin(kLevels), std::end(kLevels), [&](const auto& l) { return l.first == level; });
        if (found == std::end(kLevels)) {
            reply.reject(fmt::format("unknown log level `{}`", level));
            return true;
        }
        // Page records share the sinks but go under the webview target, apart from the shell's
        // own.
        log::write(found->second, kPageTarget, page_log_text(message));
        reply.resolve(nullptr);
        return true;
    }

private:
    log::Settings settings_;
};

// ---- application facts ----------------------------------------------------------------------

class AppInfo final : public PageService {
public:
    // Not registered through the builder: the shell inserts it first in its service list.
    std::string_view name() const override { return "app"; }
    bool handle(GtkShell&, std::string_view call, const json&, const command::Responder& reply) override {
        if (call == "name") reply.resolve(kProductName);
        else if (call == "identifier") reply.resolve(platform::kAppIdentifier);
        else if (call == "version") reply.resolve(kAppVersion);
        else return false;
        return true;
    }
};

}  // namespace

bool open_with_desktop(std::string_view url, std::string* error) {
    std::string u(url);
    GError* err = nullptr;
    // Launches the desktop's default handler for the URI, with no launch context.
    if (g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) return true;
    std::string text = fmt::format("cannot open {}: {}", u, err ? err->message : "unknown error");
    if (err) g_error_free(err);
    log::warn(kShellTarget, "{}", text);
    // `error` is optional; the failure is logged either way.
    if (error) *error = text;
    return false;
}

std::unique_ptr<PageService> link_opener() { return std::make_unique<LinkOpener>(); }
// Unlike bcp47_locale, keeps every usable name in GLib's order, drops C and POSIX, and removes
// duplicates, so names like en_US.UTF-8, en_US, en give "en-US", "en".
std::vector<std::string> preferred_languages() {
    std::vector<std::string> tags;
    const gchar* const* names = g_get_language_names();
    for (std::size_t i = 0; names && names[i]; ++i) {
        std::string n = names[i];
        n = n.substr(0, n.find_first_of(".@"));
        if (n.empty() || n == "C" || n == "POSIX") continue;
        for (char& c : n)
            if (c == '_') c = '-';
        if (std::find(tags.begin(), tags.end(), n) == tags.end()) tags.push_back(n);
    }
    return tags;
}

#ifdef TAVIK_TEST_BUILD
namespace {
void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
    // Takes ownership of the heap responder passed to gtk_clipboard_request_text and frees it
    // after answering; no text resolves with null.
    std::unique_ptr<command::Responder> reply(static_cast<command::Responder*>(data));
    reply->resolve(text ? json(text) : json(nullptr));
}
}  // namespace

bool automation_hook(std::string_view call, const json& args, const command::Responder& reply) {
    if (call == "queue_dialog") {
        if (!args.is_object() || !args.contains("answer")) reply.reject("test.queue_dialog needs an `answer`");
        else {
            // Answers are used oldest first by start_file_dialog.
            queued_dialog_answers.push_back(args["answer"]);
            reply.resolve(nullptr);
        }
    } else if (call == "last_dialog") {
        reply.resolve(last_dialog);
    } else if (call == "clipboard") {
        // Answered later, from on_clipboard_text.
        gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_text, new command::Responder(reply));
    } else {
        return false;
    }
    return true;
}
#endif

std::unique_ptr<PageService> dialogs() { return std::make_unique<Dialogs>(); }
std::unique_ptr<PageService> os_info() { return std::make_unique<OsInfo>(); }
std::unique_ptr<PageService> process_control() { return std::make_unique<NoCalls>("process"); }
std::unique_ptr<PageService> key_value_store() { return std::make_unique<NoCalls>("store"); }
std::unique_ptr<PageService> logging(log::Settings settings) { return std::make_unique<Logging>(std::move(settings)); }
std::unique_ptr<PageService> app_info() { return std::make_unique<AppInfo>(); }

}  // namespace tavik::shell::gtk
