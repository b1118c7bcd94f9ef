#pragma once
// The fixed configuration of the window and its page: identity, the one window, the page's
// content security policy, which page-service calls the page may make, and which link targets
// the link opener hands to the desktop.

#include <span>
#include <string>
#include <string_view>

namespace tavik::shell {

inline constexpr std::string_view kProductName = "Tavik Desktop Tool Test";
inline constexpr std::string_view kAppVersion = "1.1.0";
inline constexpr std::string_view kPackageName = "tavik-desktop-tool";

struct WindowConfig {
    std::string_view label = "main";
    std::string_view title = "Tavik Desktop Tool Test (QA)";
    int width = 1280;
    int height = 800;
    int min_width = 1024;
    int min_height = 680;
};
inline constexpr WindowConfig kMainWindow{};

// The page's own URI scheme; the page lives at kPageOrigin + "/".
inline constexpr std::string_view kPageScheme = "tavik";
inline constexpr std::string_view kPageOrigin = "tavik://localhost";

// One line of five directives. `script_hashes` ('sha256-…' sources of the built scripts) are
// added to script-src.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

// Whether the page may make this page-service call ("dialog", "open"). Everything outside the
// granted set is refused before it runs.
bool page_call_granted(std::string_view service, std::string_view call);

// The link opener's scope: "mailto:*", "tel:*", "http://host…", "https://host…" (scheme in any case),
// with no blank or control byte anywhere.
bool opener_url_allowed(std::string_view url);

// A page's log text as one record: control characters (C0, DEL) and the Unicode line breaks
// U+0085, U+2028, U+2029 written as escapes ("\n", "\u{1b}", …), so a call cannot start a
// record of its own.
std::string page_log_text(std::string_view text);

}  // namespace tavik::shell
