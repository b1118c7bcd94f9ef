#include "platform/page_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tavik::platform {

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
    // The page talks to the native side through the web view's message handler, not over the
    // network, so connect-src needs nothing beyond the page's own origin.
    std::string script_src = "'self'";
    for (auto h : script_hashes) {
        script_src += " '";
        script_src += h;
        script_src += "'";
    }
    return "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src " + script_src +
           "; connect-src 'self'";
}

bool page_call_granted(std::string_view service, std::string_view call) {
    // The page services this shell provides; each call listed here has a handler in the shell.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kGranted{{
        {"app", "name"},
        {"app", "identifier"},
        {"app", "version"},
        {"dialog", "open"},
        {"dialog", "save"},
        {"dialog", "message"},
        {"log", "write"},
        {"opener", "open_url"},
        {"os", "platform"},
        {"os", "version"},
        {"os", "locale"},
    }};
    return std::find(kGranted.begin(), kGranted.end(), std::pair{service, call}) != kGranted.end();
}

bool opener_url_allowed(std::string_view url) {
    static constexpr std::array<std::string_view, 4> kPrefixes{"mailto:", "tel:", "http://", "https://"};
    for (auto prefix : kPrefixes) {
        if (url.size() < prefix.size()) continue;
        bool same = std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        });
        if (same) return true;
    }
    return false;
}

}  // namespace tavik::platform
