/*
 * Runs the program as one GTK window holding a WebKit view that loads the embedded page from its
 * own URI scheme and talks to it through a script message handler with reply. ShellBuilder gathers
 * services, a setup step, an invoke handler and a worker. run initialises GTK, creates the
 * GtkShell (whose Impl holds all state) and calls each service's init, then builds the window from
 * an idle callback once the main loop runs. A page message is handed off the main thread, parsed
 * there, and either passed to the invoke handler or sent back to the main thread for a page
 * service. Each answer goes through a PendingReply, so it is sent at most once and always on the
 * main thread; emit and exit may be called from any thread and queue their work on the main
 * context.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/app_dirs.hpp"
#include "shell/channel.hpp"
#include "platform/fatal.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/page_config.hpp"

namespace tavik::shell::gtk {

namespace {

using nlohmann::json;

const std::string kTarget = log::target("shell");

// Start-up failures of the window program are shown in a native box as well as on stderr.
std::thread::id g_main_thread;

// Does nothing off the main thread, since GTK widgets may only be used there; before run records
// g_main_thread it holds a default id, which matches no running thread.
void show_fatal_dialog(const std::string& message) {
    if (std::this_thread::get_id() != g_main_thread) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(kPackageName).c_str());
    // gtk_dialog_run spins a nested main loop and blocks until the box is closed, so the fatal
    // path continues only after the operator dismisses it.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// Runs `fn` on the GTK main context (at once when already there).
void on_main(std::function<void()> fn) {
    // The job is moved to the heap because it may run after this call returns; the destroy notify
    // frees it once the callback has run or the source is dropped.
    auto* job = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Removing the source makes each job run exactly once.
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// 16 × 16 RGBA: a green circle with a dark centre on a near-black square.
GdkPixbuf* default_icon() {
    // Static because the pixbuf borrows the buffer with no free function, so it must stay valid
    // for as long as the icon is in use.
    static guchar pixels[16 * 16 * 4];
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Distances are taken from the grid centre (8, 8) using pixel centres: pixel (8, 8)
            // has d2 = 0.5 and is dark; pixel (3, 8) has d2 = 20.5 and is green; pixel (0, 0) has
            // d2 = 112.5 and keeps the background.
            double dx = x + 0.5 - 8, dy = y + 0.5 - 8, d2 = dx * dx + dy * dy;
            guchar* p = pixels + (y * 16 + x) * 4;
            guchar r = 0x0b, g = 0x0b, b = 0x0b;
            if (d2 <= 2.6 * 2.6) r = 0x1c, g = 0x1a, b = 0x18;
            else if (d2 <= 6.6 * 6.6) r = 0x7a, g = 0xc9, b = 0x43;
            p[0] = r, p[1] = g, p[2] = b, p[3] = 0xff;
        }
    }
    // Alpha on, 8 bits per sample, 16 by 16 pixels, each row 64 bytes (16 pixels of 4 bytes).
    return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4, nullptr, nullptr);
}

// One answer to the page: the reply handle is used and released on the main thread, once.
struct PendingReply {
    // Owned references taken in make_responder; deliver's main-thread job releases both.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    // Set by the first answer; any later resolve or reject through any copy of the responder is
    // dropped.
    std::atomic<bool> answered{false};

    void send(const char* key, const nlohmann::ordered_json& value) {
        // exchange tests and sets in one atomic step, so two threads answering at once still
        // produce a single reply.
        if (answered.exchange(true)) return;
        nlohmann::ordered_json answer = nlohmann::ordered_json::object();
        answer[key] = value;
        // Invalid UTF-8 is replaced instead of throwing, so a reply text is always produced.
        deliver(answer.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    // Splices already-serialised JSON in as is, skipping a parse and re-dump; `value` must be one
    // valid JSON value. For the text [1,2] the page receives {"ok":[1,2]}.
    void send_ok_text(std::string_view value) {
        if (answered.exchange(true)) return;
        std::string text;
        // 8 leaves room for the 6-character prefix and the closing brace.
        text.reserve(value.size() + 8);
        text += R"({"ok":)";
        text += value;
        text += '}';
        deliver(std::move(text));
    }

    void deliver(std::string text) {
        // The job captures only these raw pointers, not this PendingReply, which may be gone by
        // the time it runs.
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = js;
        on_main([r, c, text = std::move(text)] {
            // The answer crosses as a JavaScript string; the bridge script runs JSON.parse on it.
            JSCValue* v = jsc_value_new_string(c, text.c_str());
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
            // Drops the references added in make_responder, ending this answer's hold on the reply
            // and the JS context.
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
};

command::Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
    // A single PendingReply is shared by all three callbacks and by every copy of the responder,
    // so the whole set answers once.
    auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js)));
    return command::Responder{
        .resolve = [pending](const nlohmann::ordered_json& v) { pending->send("ok", v); },
        .reject = [pending](const nlohmann::ordered_json& v) { pending->send("err", v); },
        .resolve_text = [pending](std::string_view text) { pending->send_ok_text(text); },
    };
}

bool is_page_uri(const char* uri) {
    // A null URI is treated as empty and so is never a page URI.
    std::string_view u = uri ? uri : "";
    std::string prefix = std::string(kPageOrigin) + "/";
    // Accepts the origin itself or anything under origin + "/"; an address that only starts with
    // the origin text but goes on with another character, such as the origin followed by "x", does
    // not match.
    return u.substr(0, prefix.size()) == prefix || u == kPageOrigin;
}

}  // namespace

// Holds all shell state; run never deletes the GtkShell, so the raw Impl pointers given to GLib
// signal handlers and queued jobs stay valid for the whole process.
struct GtkShell::Impl {
    GtkShell& self;
    AppContext ctx;
    std::vector<std::unique_ptr<PageService>> services;
    ShellBuilder::SetupStep setup;
    ShellBuilder::InvokeHandler invoke;
    ShellBuilder::Worker worker;
    bool automation = false;
    // May be empty; create_window then makes a web context without a custom data folder.
    std::optional<std::filesystem::path> data_dir = platform::default_data_dir();

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Whether events can still reach a page; read from any thread.
    std::atomic<bool> view_alive{false};
    WebKitWebContext* web_context = nullptr;

    Impl(GtkShell& s, ShellBuilder&& b, AppContext c)
        : self(s), ctx(std::move(c)), services(std::move(b.services_)), setup(std::move(b.setup_)), invoke(std::move(b.invoke_)),
          worker(std::move(b.worker_)), automation(b.automation_) {
        // Application facts are the shell's own; the registered services follow.
        services.insert(services.begin(), app_info());
    }

    // Linear search; if two services share a name the first wins, so app_info, inserted at the
    // front, wins over any registered service called "app".
    PageService* find_service(std::string_view name) {
        for (auto& s : services)
            if (s->name() == name) return s.get();
        return nullptr;
    }

    // Keys are service names and services whose facts are null are left out; if two services share
    // a name the later one's facts overwrite the earlier.
    json page_facts() const {
        json facts = json::object();
        for (const auto& s : services)
            if (auto f = s->page_facts(); !f.is_null()) facts[std::string(s->name())] = std::move(f);
        return facts;
    }

    // ---- the page's files ---------------------------------------------------------------------

    static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
        // Runs for every request under the page scheme; an empty or missing path is served as "/",
        // and serve decides from the policy which responses carry it.
        auto* impl = static_cast<Impl*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto served = impl->ctx.files.serve(path && *path ? path : "/", impl->ctx.csp);
        // A failed lookup ends the request with a not-found GIO error carrying the same text that
        // is logged.
        if (!served) {
            log::error(kTarget, "cannot serve {}: {}", path ? path : "", served.error().display());
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().display().c_str());
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        // The body moves to the heap so the GBytes can borrow it without copying; the free
        // function deletes it when the last reference to the bytes goes.
        auto* body = new std::string(std::move(served->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        // The size is passed so WebKit knows the full body length up front.
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        std::string mime(served->mime);
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Content-Type is repeated in the header list so it travels with the optional
        // Content-Security-Policy header.
        soup_message_headers_append(headers, "Content-Type", mime.c_str());
        if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        // These unrefs drop only this function's references; WebKit keeps its own for as long as
        // it reads the response.
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // ---- the command channel ------------------------------------------------------------------

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The responder is made before any check, so every message, valid or not, gets exactly one
        // answer and its reply handle is released.
        command::Responder responder = make_responder(reply, jsc_value_get_context(value));
        if (!jsc_value_is_string(value)) {
            responder.reject("the page's message must be a JSON text");
            return TRUE;
        }
        gchar* raw = jsc_value_to_string(value);
        // Held by shared_ptr so the job stays copyable, as std::function needs, without copying
        // the text.
        auto text = std::make_shared<std::string>(raw ? raw : "");
        g_free(raw);
        // The main thread only hands the text over: reading a large or deep message here would
        // stall the window and every other call.
        impl->off_main([impl, text, responder = std::move(responder)]() mutable {
            impl->serve(parse_call_message(*text), std::move(responder));
        });
        return TRUE;
    }

    void off_main(std::function<void()> job) {
        // Without a worker each message gets its own detached thread.
        if (worker) worker(std::move(job));
        else std::thread(std::move(job)).detach();
    }

    // Off the main thread; page services are called back on it.
    void serve(CallMessage msg, command::Responder responder) {
        // A parse that failed with kRecursionText is rejected with that text; any other parse
        // error, or a missing kind, gets the generic refusal.
        if (msg.error && *msg.error == kRecursionText) {
            responder.reject(std::string(kRecursionText));
        } else if (msg.error || !msg.kind) {
            responder.reject("the page's message is not a valid request");
        } else if (*msg.kind == "invoke" && msg.cmd) {
            // The invocation carries a copy of the responder; the handler answers through it from
            // whatever thread finishes the work.
            command::Invocation inv{.command = std::move(*msg.cmd), .args = std::move(msg.args), .bytes_payload = false, .responder = responder};
            // Without an invoke handler every invoke is refused with the same text as a malformed
            // message.
            if (invoke) invoke(std::move(inv));
            else responder.reject("the page's message is not a valid request");
        } else if (*msg.kind == "call" && msg.service && msg.call) {
            // The arguments are shared so the main-thread job stays copyable while holding one
            // converted copy.
            auto args = std::make_shared<json>(::tavik::json::to_ordered_json(msg.args));
            // Page services use GTK, so the call runs on the main thread; capturing `this` holds
            // because the Impl is never freed.
            on_main([this, service = std::move(*msg.service), call = std::move(*msg.call), args, responder] {
                call_service(service, call, *args, responder);
            });
        } else {
            responder.reject("the page's message is not a valid request");
        }
    }

    void call_service(const std::string& service, const std::string& call, const json& args, const command::Responder& reply) {
#ifdef TAVIK_TEST_BUILD
        // Only with automation on does the "test" service reach the hooks; otherwise it goes
        // through the normal checks below like any name.
        if (automation && service == "test") {
            test_hook(call, args, reply);
            return;
        }
#endif
        PageService* s = find_service(service);
        // The permission check runs first, then the lookup, then the service's own dispatch; each
        // failure gives the same text, so an unlisted call, an unknown service and a call the
        // service does not know all read, for example, "os.exit not allowed".
        if (!page_call_granted(service, call) || !s || !s->handle(self, call, args, reply))
            reply.reject(fmt::format("{}.{} not allowed", service, call));
    }

#ifdef TAVIK_TEST_BUILD
    // Hooks for driving the window in tests; reachable only under --automation.
    void test_hook(const std::string& call, const json& args, const command::Responder& reply) {
        // Answers with emit's bool, which is false once the view is gone.
        if (call == "emit" && args.is_object() && args.contains("event") && args["event"].is_string()) {
            // Emitted from a worker thread, as command bodies do.
            std::thread([this, event = args["event"].get<std::string>(),
                         payload = nlohmann::ordered_json(args.value("payload", json())), reply] {
                reply.resolve(self.emit(event, payload));
            }).detach();
            return;
        }
        if (automation_hook(call, args, reply)) return;
        // Calls unknown to both the emit hook and automation_hook are refused.
        reply.reject(fmt::format("test.{} not allowed", call));
    }
#endif

    // ---- navigation -----------------------------------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
        // Only navigation and new-window decisions are judged here; returning FALSE leaves the
        // rest, such as response decisions, to WebKit.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Navigation inside the page's own origin loads in the view; a new-window request never
        // does, even for a page address.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Leaving the page: only a user's link click to an address in the opener's scope, on a
        // link meant for a new window or with Ctrl/Shift held (not Meta/Alt), goes to the desktop.
        guint mods = webkit_navigation_action_get_modifiers(action);
        bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                    webkit_navigation_action_is_user_gesture(action) && webkit_navigation_action_get_mouse_button(action) == 1;
        // A new-window decision counts as a request for a new window by itself; a same-window
        // click counts only with Ctrl or Shift held.
        bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        bool plain = !(mods & (GDK_META_MASK | GDK_MOD1_MASK));
        // Example: a left click with Ctrl on a link to an allowed address opens it on the desktop,
        // while the same click with Alt also held, or one not made by the user, is refused and
        // logged; either way the view stays on the page.
        if (link && new_window && plain && uri && opener_url_allowed(uri)) open_with_desktop(uri);
        else log::warn(kTarget, "navigation to {} refused", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // No browser menu (reload, back, inspect) over the application; text fields and selections
    // keep their editing actions, which operators expect for pasting paths and names.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
        // Iterates over a copy because removing items changes the menu's own list.
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* l = items; l != nullptr; l = l->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(l->data);
            switch (webkit_context_menu_item_get_stock_action(item)) {
                case WEBKIT_CONTEXT_MENU_ACTION_CUT:
                case WEBKIT_CONTEXT_MENU_ACTION_COPY:
                case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
                case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
                case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
                    break;
                default:
                    webkit_context_menu_remove(menu, item);
            }
        }
        g_list_free(items);
        // TRUE suppresses the menu when nothing is left, so right-clicking elsewhere shows no
        // empty menu.
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }

    static void on_web_view_close(WebKitWebView*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // window.close() from the page destroys the window, which ends the main loop through
        // on_window_destroy.
        if (impl->window) gtk_widget_destroy(impl->window);
    }

    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // view_alive drops first, so emit on other threads stops queuing scripts; jobs already
        // queued find the view null and do nothing.
        impl->view_alive = false;
        impl->window = nullptr;
        impl->view = nullptr;
        // Ending the main loop makes run flush logs and end the process.
        gtk_main_quit();
    }

    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        // The automation session drives the one existing view rather than a new one.
        return static_cast<Impl*>(data)->view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, std::string(kPackageName).c_str());
        webkit_application_info_set_version(info, 1, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // Connected on each new session, with the same Impl as data.
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
    }

    // ---- window ---------------------------------------------------------------------------------

    void create_window() {
        WebKitWebsiteDataManager* data_manager = nullptr;
        if (data_dir) {
            // The page's storage (language, theme) lives under the data folder and survives restarts.
            auto base = *data_dir / "webview";
            data_manager = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                                           (base / "cache").c_str(), nullptr);
            // The context keeps its own reference to the manager, so the local one is dropped.
            web_context = webkit_web_context_new_with_website_data_manager(data_manager);
            g_object_unref(data_manager);
        } else {
            web_context = webkit_web_context_new();
        }
        if (automation) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
        }
        // navigator.language(s) follow the environment's languages.
        std::vector<std::string> languages = preferred_languages();
        // A null-terminated array pointing into `languages`, which stays alive past the call
        // below; with no usable names WebKit keeps its own default.
        std::vector<const gchar*> language_list;
        for (const auto& l : languages) language_list.push_back(l.c_str());
        language_list.push_back(nullptr);
        if (!languages.empty()) webkit_web_context_set_preferred_languages(web_context, language_list.data());
        std::string scheme(kPageScheme);
        // Registered before the view exists so its first load already goes to on_page_request with
        // this Impl.
        webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_page_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        // Marked secure and CORS-enabled so the page counts as a secure context and requests to
        // the scheme may use CORS.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Facts are baked into the script once here; later changes to a service's facts never
        // reach the page.
        std::string script = bridge_script(page_facts());
        // Top frame only, before any page script runs, so window.__TAVIK__ exists when the page's
        // code starts.
        WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
        // The signal's detail is the handler name the bridge posts to, so only that handler's
        // messages arrive at on_message.
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                         G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // Forms and tables need no GPU compositing; where there is no GPU it runs on software OpenGL,
        // which costs the web process 150 MiB or more and has crashed it.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        // Built with the context, content manager and settings above; the automation flag lets a
        // driver take control of this view.
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                            "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
        // The view holds its own references to the settings and the content manager.
        g_object_unref(settings);
        g_object_unref(content);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
        g_signal_connect(view, "close", G_CALLBACK(on_web_view_close), this);
        // Services hook the view here, after it exists; Dialogs connects its script-dialog handler
        // this way.
        for (auto& s : services) s->attach(self, view);

        const WindowConfig& w = ctx.window;
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), std::string(w.title).c_str());
        gtk_widget_set_name(window, std::string(w.label).c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
        GdkGeometry hints{};
        hints.min_width = w.min_width;
        hints.min_height = w.min_height;
        // Only the minimum size is applied from the hints; the default size above is just a
        // starting point.
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        GdkPixbuf* icon = default_icon();
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
        // Load before showing: a web view drawn before its web process is up waits up to half a
        // second for a frame that cannot come yet, holding the main loop and with it the load.
        webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/").c_str());
        gtk_widget_show_all(window);
        gtk_widget_grab_focus(GTK_WIDGET(view));
        // Set only after everything is built, so emit before this point returns false.
        view_alive = true;
    }

    // Runs as an idle callback so the window is built inside the running main loop; setup then
    // sees a live window and view.
    static gboolean on_ready(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->create_window();
        if (impl->setup) impl->setup(impl->self);
        return G_SOURCE_REMOVE;
    }
};

// ---- builder --------------------------------------------------------------------------------

ShellBuilder& ShellBuilder::service(std::unique_ptr<PageService> s) {
    services_.push_back(std::move(s));
    return *this;
}
ShellBuilder& ShellBuilder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::worker(Worker worker) {
    worker_ = std::move(worker);
    return *this;
}
ShellBuilder& ShellBuilder::automation(bool on) {
    automation_ = on;
    return *this;
}

void ShellBuilder::run(AppContext context) {
    // Fails when no display can be opened; this runs before the dialog presenter is set, so no GTK
    // box is attempted.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        platform::fatal(fmt::format("error while building the application: cannot open display {}", display ? display : "(unset)"));
    }
    // Recorded before the presenter is installed because show_fatal_dialog compares against it.
    g_main_thread = std::this_thread::get_id();
    platform::set_fatal_presenter(show_fatal_dialog);
    // The shell lives as long as the process; the event loop ends it.
    auto* shell = new GtkShell(std::move(*this), std::move(context));
    // Each service's init runs before the window exists; Logging starts its sinks here, before
    // anything else is logged through them.
    for (auto& s : shell->impl_->services) s->init(*shell);
    // The window is built only once gtk_main is running; see on_ready.
    g_idle_add(GtkShell::Impl::on_ready, shell->impl_.get());
    gtk_main();
    // The last window is closed: running tasks are abandoned, nothing waits for them.
    log::flush();
    std::fflush(stdout);
    // _Exit skips static destructors and atexit handlers, so logs and stdout are flushed by hand
    // first, and detached threads are not waited for.
    std::_Exit(0);
}

// ---- shell ----------------------------------------------------------------------------------

GtkShell::GtkShell(ShellBuilder&& builder, AppContext context)
    : impl_(std::make_unique<Impl>(*this, std::move(builder), std::move(context))) {}

GtkShell::~GtkShell() = default;

bool GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    Impl* impl = impl_.get();
    // False once the window is gone; true only means the script was queued, not that a listener
    // ran.
    if (!impl->view_alive) return false;
    std::string script = event_script(event, payload);
    on_main([impl, script = std::move(script)] {
        // Checked again on the main thread because the window may close between queuing and
        // running.
        if (!impl->view) return;
        // The result is not awaited: no callback is passed.
        webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
    return true;
}

std::optional<std::filesystem::path> GtkShell::data_dir() const { return impl_->data_dir; }

std::optional<std::filesystem::path> GtkShell::log_dir() const { return platform::log_dir_of(impl_->data_dir); }

void GtkShell::exit(int code) {
    // Queued on the main context, or run at once when called from the main thread; the process
    // ends after flushing, without closing the window.
    on_main([code] {
        log::flush();
        std::fflush(stdout);
        std::_Exit(code);
    });
}

// Null before create_window and after on_window_destroy clears the pointer.
GtkWindow* GtkShell::window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }

}  // namespace tavik::shell::gtk
