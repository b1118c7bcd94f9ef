/*
 * Tests the page-facing rules in page_config: the exact content-security policy text, which URLs
 * the link opener may open, how page log text is escaped, and which service calls the page is
 * granted. Each test is a table of inputs checked one by one against the expected result.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "shell/page_config.hpp"

namespace tavik::shell {
namespace {

TEST(PageConfigTest, PolicyIsFiveDirectivesWithTheScriptHashes) {
    // Hashes go after 'self' in script-src, each in single quotes and in the order given; the
    // other four directives are fixed text.
    const std::string_view hashes[] = {"sha256-AAA=", "sha256-BBB="};
    EXPECT_EQ(content_security_policy(hashes),
              "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; connect-src 'self'");
}

TEST(PageConfigTest, LinkOpenerScope) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.com/a?b", true},
        {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"mailto:ops@example.com", true},
        {"tel:+861234", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"tavik://localhost/", false},
        {"http:/example.com", false},
        {"https:", false},
        {"ftp://example.com", false},
        {"", false},
        // Parsed, not prefix-matched: no blank or control byte anywhere, a host for http(s).
        {"https://example.com/\nfile:///etc", false},
        {"https://example.com/a b", false},
        {"https://example.com/\t", false},
        {"https://example.com/\x7f", false},
        {"mailto:a@example.com\r\nfile:///etc", false},
        {"https:///etc/passwd", false},
        {"https://:443/", false},
        {"https://user@/", false},
        {"https://example.com:8443/x?y#z", true},
        {"Mailto:ops@example.com", true},
        {"https//example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
}

// One log.write call is one record: nothing in the text can end the line and forge the next.
TEST(PageConfigTest, PageLogTextEscapesLineBreaksAndControls) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"plain 文字", "plain 文字"},
        {"a\n[2026-01-01][00:00:00][ERROR][tavik] forged", "a\\n[2026-01-01][00:00:00][ERROR][tavik] forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string_view("nul\0esc\x1b del\x7f", 13), "nul\\u{0}esc\\u{1b} del\\u{7f}"},
        {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u{85} ls\\u{2028} ps\\u{2029}"},
        {"\xe2\x80\xa6 kept", "\xe2\x80\xa6 kept"},
    };
    // The NUL case gives an explicit length of 13 because a plain literal would stop at the
    // embedded NUL.
    for (const auto& c : cases) EXPECT_EQ(page_log_text(c.in), c.out) << c.in;
}

// Grants match service and call exactly and with case. "app.Version" is refused although
// "app.version" is granted, and unlisted services such as test or process are refused.
TEST(PageConfigTest, PermissionSetRefusesWhatIsNotGranted) {
    struct Case {
        const char* service;
        const char* call;
        bool granted;
    } cases[] = {
        {"app", "version", true},     {"dialog", "open", true},       {"dialog", "save", true},
        {"dialog", "message", true},  {"opener", "open_url", true},   {"os", "platform", true},
        {"os", "version", true},      {"os", "hostname", false},      {"process", "exit", false},
        {"opener", "open_path", false}, {"test", "emit", false},      {"app", "Version", false},
        {"log", "write", true},
    };
    for (const auto& c : cases) EXPECT_EQ(page_call_granted(c.service, c.call), c.granted) << c.service << "." << c.call;
}

}  // namespace
}  // namespace tavik::shell
