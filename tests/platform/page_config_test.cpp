/*
 * Checks three pure functions of the page configuration: the content security policy built from a
 * list of script hashes, which URLs the link opener may pass on, and which service and call pairs
 * a page may invoke. Each test is a table of inputs and expected results, and prints the failing
 * row.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "platform/page_config.hpp"

namespace tavik::platform {
namespace {

TEST(PageConfigTest, PolicyIsFiveDirectivesWithTheScriptHashes) {
    const std::string_view hashes[] = {"sha256-AAA=", "sha256-BBB="};
    // The hashes go into script-src after 'self', in the order given and each in single quotes,
    // while the other four directives stay fixed.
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
    };
    // The scheme match ignores case, http and https need both slashes and a host, and mailto and
    // tel need neither.
    for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
}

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
    // Call names match case-sensitively, so app.Version is refused although app.version is
    // granted.
    for (const auto& c : cases) EXPECT_EQ(page_call_granted(c.service, c.call), c.granted) << c.service << "." << c.call;
}

}  // namespace
}  // namespace tavik::platform
