#include "shell/page_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace tavik::shell {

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
    // A desktop handler splits or re-reads what it is given: no blank or control byte anywhere.
    if (std::any_of(url.begin(), url.end(), [](char ch) {
            auto c = static_cast<unsigned char>(ch);
            return c <= 0x20 || c == 0x7F;
        }))
        return false;
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (char ch : url.substr(0, colon)) {
        auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && ch != '+' && ch != '-' && ch != '.') return false;
        scheme += static_cast<char>(std::tolower(c));
    }
    std::string_view rest = url.substr(colon + 1);
    if (scheme == "mailto" || scheme == "tel") return true;
    if (scheme != "http" && scheme != "https") return false;
    // An authority with a host: "//host…".
    if (!rest.starts_with("//")) return false;
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    auto at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    return !host.empty() && host.front() != ':';
}

std::string page_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u{85}";
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace tavik::shell
