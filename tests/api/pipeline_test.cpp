/*
 * Exercises the reply pipeline: parse_api_response, parse_auth_response and
 * parse_api_response_empty turn an HttpResponse into a payload or an AppError, write failed parses
 * to the log with secrets redacted, and leave query strings out of the logged URL. Other tests
 * cover the helpers redact_secrets, url_for_log and path_segment, and the call path
 * build_api_request/call_api/call_api_empty, which takes the bearer token from an AuthStore and
 * sends nothing if no usable token is held. Probe is a one-field payload, Form picks the parser,
 * and outcome flattens the result into one string so that a table can compare it. LogCapture
 * points the logger at a temporary directory for the life of a test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/pipeline.hpp"
#include "api/scripted_server.hpp"
#include "auth/store.hpp"
#include "core/log.hpp"

using namespace tavik;
using namespace tavik::api;

namespace {

struct Probe {
    std::string name;
    // Requires a string field `name`. finish returns the record, or the reader's error, such as
    // "missing field `name`" as logged in a later test.
    static json::Expected<Probe> from_json(const json::Value& v) {
        json::ObjectReader r(v, "Probe");
        Probe p{r.req<std::string>("name")};
        return r.finish(std::move(p));
    }
};

// Record and SignIn both decode a Probe, through the API parser and the sign-in parser. Value
// keeps the payload as raw JSON, and Empty expects no payload.
enum class Form { Record, Value, Empty, SignIn };

// "ok:<payload>" or "err:<CODE>:<display text>".
std::string outcome(const HttpResponse& resp, Form form) {
    // Prefixes the error's code string (UNKNOWN, NETWORK, AUTH, CREDENTIALS_EXPIRED in the table)
    // to its display text.
    auto err = [](const AppError& e) { return "err:" + std::string(e.code()) + ":" + e.display(); };
    switch (form) {
        case Form::Record: {
            auto r = parse_api_response<Probe>(resp);
            return r ? "ok:" + r->name : err(r.error());
        }
        case Form::SignIn: {
            auto r = parse_auth_response<Probe>(resp);
            return r ? "ok:" + r->name : err(r.error());
        }
        case Form::Value: {
            auto r = parse_api_response<json::Value>(resp);
            // The payload is written back compactly, so a data of 5 gives "ok:5" and an absent
            // data gives "ok:null".
            return r ? "ok:" + json::dump_compact(json::to_ordered_json(*r)) : err(r.error());
        }
        case Form::Empty: {
            auto r = parse_api_response_empty(resp);
            return r ? "ok" : err(r.error());
        }
    }
    // Only reached for a value outside the four enumerators.
    return "";
}

class LogCapture {
public:
    // The directory name carries the process id, so separate test processes do not share logs.
    // Leftovers from an earlier run are removed before the logger starts.
    LogCapture() : dir_(std::filesystem::temp_directory_path() / ("tavik-api-log-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir_);
        log::init({.log_dir = dir_, .console = log::Console::None});
    }
    ~LogCapture() {
        // The logger is shut down before its directory is deleted, so no file is still being
        // written there.
        log::shutdown();
        std::filesystem::remove_all(dir_);
    }
    std::string text() const {
        // Flushes first, so the text includes every line logged so far.
        log::flush();
        std::ifstream in(log::current_file());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path dir_;
};

// Carries a query string, which the logged URL must leave out.
constexpr const char* kUrl = "https://api.example.com/api/v1/tenant/?page=1&page_size=200";

}  // namespace

// The envelope and reply rules, one row per edge case.
TEST(PipelineTest, ReplyDecodingTable) {
    // 500 characters of HTML, of which the error text keeps only the first 200.
    const std::string html503 = "<html>" + std::string(494, 'e');
    struct Case {
        const char* label;
        int status;
        std::string body;
        Form form;
        std::string expect;
        // When set, the response is given a body_error, and the parser then treats the body as
        // empty whatever it holds.
        bool body_unreadable = false;
    };
    // In outline: a valid envelope wins over the HTTP status, and code 0 means success. Codes 401
    // and 403 mean expired credentials, except that sign-in reports them as AUTH with the message.
    // Other codes give "[code] msg". Without an envelope, status 401 means expired credentials,
    // other non-2xx statuses give NETWORK with the body cut and redacted, and a 2xx gives UNKNOWN.
    // The envelope must be an object with an i64 code, no duplicate fields and no trailing text,
    // although extra keys and surrounding white space are accepted.
    const Case cases[] = {
        {"empty 200", 200, "", Form::Value, "err:UNKNOWN:unexpected response body: EOF while parsing a value at line 1 column 0"},
        {"empty 401", 401, "", Form::Value, "err:CREDENTIALS_EXPIRED:credentials expired"},
        {"empty 502", 502, "", Form::Value, "err:NETWORK:network request failed: HTTP 502 Bad Gateway: "},
        {"html 503 cut to 200 chars", 503, html503, Form::Record,
         "err:NETWORK:network request failed: HTTP 503 Service Unavailable: " + html503.substr(0, 200)},
        {"msg null", 200, R"({"code":0,"msg":null,"data":{}})", Form::Value,
         "err:UNKNOWN:unexpected response body: invalid type: null, expected a string at line 1 column 20"},
        {"code as text", 200, R"({"code":"0"})", Form::Value,
         R"(err:UNKNOWN:unexpected response body: invalid type: string "0", expected i64 at line 1 column 11)"},
        {"code twice", 200, R"({"code":0,"code":0})", Form::Value,
         "err:UNKNOWN:unexpected response body: duplicate field `code` at line 1 column 16"},
        {"data twice", 200, R"({"code":0,"data":1,"data":2})", Form::Value,
         "err:UNKNOWN:unexpected response body: duplicate field `data` at line 1 column 25"},
        {"code in exponent form", 200, R"({"code":0e0})", Form::Value, "err:UNKNOWN:unexpected response body: invalid type: …"},
        {"code null", 200, R"({"code":null,"data":1})", Form::Value, "err:UNKNOWN:unexpected response body: invalid type: null…"},
        {"not an object", 200, "5", Form::Value,
         "err:UNKNOWN:unexpected response body: invalid type: integer `5`, expected struct Envelope…"},
        {"code fraction, 500", 500, R"({"code":1.0})", Form::Value,
         R"(err:NETWORK:network request failed: HTTP 500 Internal Server Error: {"code":1.0})"},
        {"code above i64", 200, R"({"code":9223372036854775808})", Form::Value, "err:UNKNOWN:unexpected response body: …"},
        {"array is no envelope", 200, R"([0,null,""])", Form::Value, "err:UNKNOWN:unexpected response body: …"},
        {"trailing text", 200, R"({"code":0} x)", Form::Value,
         "err:UNKNOWN:unexpected response body: trailing characters at line 1 column 12"},
        {"white space around", 200, " \n{\"code\":0,\"data\":{\"name\":\"n\"}}\t\r\n", Form::Record, "ok:n"},
        {"extra keys skipped", 200, R"({"code":0,"data":5,"extra":[1,{"a":2}]})", Form::Value, "ok:5"},
        {"empty object, value", 200, "{}", Form::Value, "ok:null"},
        {"empty object, no payload", 200, "{}", Form::Empty, "ok"},
        {"empty object, record", 200, "{}", Form::Record,
         "err:UNKNOWN:response did not match expected shape: invalid type: null, expected struct Probe"},
        {"empty object, sign-in", 200, "{}", Form::SignIn,
         "err:UNKNOWN:response did not match expected shape: invalid type: null, expected struct Probe"},
        {"code 500", 200, R"({"code":500,"msg":"boom"})", Form::Value, "err:UNKNOWN:[500] boom"},
        {"code -1 empty msg", 200, R"({"code":-1})", Form::Value, "err:UNKNOWN:[-1] "},
        {"code 403", 200, R"({"code":403,"msg":"no"})", Form::Record, "err:CREDENTIALS_EXPIRED:credentials expired"},
        {"code 403 sign-in", 200, R"({"code":403,"msg":"no"})", Form::SignIn, "err:AUTH:authentication failed: no"},
        {"code 401 sign-in no msg", 200, R"({"code":401})", Form::SignIn, "err:AUTH:authentication failed: "},
        {"code 401 on 200", 200, R"({"code":401,"msg":"x"})", Form::Value, "err:CREDENTIALS_EXPIRED:credentials expired"},
        {"status 401 no envelope, sign-in", 401, "denied", Form::SignIn, "err:CREDENTIALS_EXPIRED:credentials expired"},
        {"status 500 with a good envelope", 500, R"({"code":0,"data":{"name":"n"}})", Form::Record, "ok:n"},
        {"status 401 with a good envelope", 401, R"({"code":0,"data":{"name":"n"}})", Form::Record, "ok:n"},
        {"no payload, data true", 200, R"({"code":0,"data":true})", Form::Empty,
         "err:UNKNOWN:response did not match expected shape: invalid type: boolean `true`, expected unit"},
        {"no payload, data null", 200, R"({"code":0,"data":null})", Form::Empty, "ok"},
        {"record of the wrong shape", 200, R"({"code":0,"data":{"name":5}})", Form::Record,
         "err:UNKNOWN:response did not match expected shape: invalid type: integer `5`, expected a string"},
        {"invalid UTF-8", 502, "\xff\xfe<p>", Form::Value,
         "err:NETWORK:network request failed: HTTP 502 Bad Gateway: \xEF\xBF\xBD\xEF\xBF\xBD<p>"},
        {"unreadable body counts as empty", 200, R"({"code":0,"data":{"name":"n"}})", Form::Record,
         "err:UNKNOWN:unexpected response body: EOF while parsing a value at line 1 column 0", true},
        {"unreadable body, 401", 401, "", Form::Record, "err:CREDENTIALS_EXPIRED:credentials expired", true},
        {"unknown status", 599, "x", Form::Value, "err:NETWORK:network request failed: HTTP 599 <unknown status code>: x"},
        {"secrets in a refused reply", 502, R"(<pre>{"refreshToken":"rt-1","msg":"no"}</pre>)", Form::Value,
         R"(err:NETWORK:network request failed: HTTP 502 Bad Gateway: <pre>{"refreshToken":"redacted","msg":"no"}</pre>)"},
    };
    // Keeps the parse-failure lines these rows produce in the temporary log instead of the
    // console.
    LogCapture quiet;
    for (const auto& c : cases) {
        HttpResponse resp{.status = c.status, .url = kUrl, .headers = {}, .body = c.body};
        if (c.body_unreadable) resp.body_error = "connection reset";
        std::string got = outcome(resp, c.form);
        std::string_view want = c.expect;
        // A row ending in "…" is compared by prefix only, because the rest of its text depends on
        // details of the JSON reader.
        if (want.ends_with("…")) {
            want.remove_suffix(std::string_view("…").size());
            EXPECT_TRUE(got.starts_with(want)) << c.label << ": " << got;
        } else {
            EXPECT_EQ(got, want) << c.label;
        }
    }
}

TEST(PipelineTest, MalformedRepliesAreLoggedCutAndWithoutSecrets) {
    LogCapture log;
    // A 1000-character body: the log keeps 300 characters of it, more than the 200 the error text
    // keeps.
    HttpResponse page{.status = 502, .url = kUrl, .headers = {}, .body = std::string(1000, 'a')};
    (void)parse_api_response<json::Value>(page);
    std::string text = log.text();
    // The logged URL has lost its query, and the status is written with its reason phrase.
    std::string want = "[ERROR][tavik_desktop_tool_lib::api] failed to parse API envelope: url=https://api.example.com/api/v1/tenant/, "
                       "status=502 Bad Gateway, body=" + std::string(300, 'a') + "\n";
    EXPECT_NE(text.find(want), std::string::npos) << text;

    // A code sent as a string is no envelope, so the sign-in parser logs the whole body with its
    // token values redacted.
    HttpResponse not_envelope{.status = 200, .url = "http://127.0.0.1:8080/api/v1/auth/refresh", .headers = {},
                              .body = R"({"code":"0","data":{"accessToken":"AT-SECRET-1","refreshToken":"RT-SECRET-1"}})"};
    (void)parse_auth_response<Probe>(not_envelope);
    // The envelope is valid but the payload lacks `name`, so the payload itself is logged with its
    // secret keys redacted.
    HttpResponse wrong_shape{.status = 200, .url = kUrl, .headers = {},
                             .body = R"({"code":0,"data":{"credentials":{"access_key_id":"AK1","secret_access_key":"SK-SECRET-2","session_token":"ST-SECRET-3"}}})"};
    (void)parse_api_response<Probe>(wrong_shape);
    text = log.text();
    for (const char* secret : {"AT-SECRET-1", "RT-SECRET-1", "SK-SECRET-2", "ST-SECRET-3"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find(R"(url=http://127.0.0.1:8080/api/v1/auth/refresh, status=200 OK, body={"code":"0","data":{"accessToken":"redacted","refreshToken":"redacted"}})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(failed to deserialize API payload: url=https://api.example.com/api/v1/tenant/, error=missing field `name`, payload={"credentials":{"access_key_id":"AK1","secret_access_key":"redacted","session_token":"redacted"}})"),
              std::string::npos)
        << text;
}

// A structure that arrives as a string (double-encoded) is quoted by the reader: neither the
// page's text nor the log line carries its secrets.
TEST(PipelineTest, ShapeErrorsOfStringRepliesCarryNoSecrets) {
    // In each case `data` is JSON packed inside a string. The shape error quotes that string, so
    // redaction must also reach text inside a quoted string. `list` decodes a vector of Probe
    // instead of one record.
    const struct {
        const char* label;
        std::string body;
        bool list;
    } cases[] = {
        {"credentials double-encoded",
         R"({"code":0,"data":"{\"credentials\":{\"access_key_id\":\"AK1\",\"secret_access_key\":\"SK-SECRET-6\",\"session_token\":\"ST-SECRET-7\"}}"})",
         false},
        {"tenants as a string", R"({"code":0,"data":"{\"accessToken\":\"AT-SECRET-8\",\"session_token\":\"ST-SECRET-9\"}"})", true},
    };
    for (const auto& c : cases) {
        // A fresh LogCapture per case removes the previous directory, so each case reads only its
        // own log lines.
        LogCapture log;
        HttpResponse resp{.status = 200, .url = kUrl, .headers = {}, .body = c.body};
        std::string page = c.list ? parse_api_response<std::vector<Probe>>(resp).error().display()
                                  : parse_api_response<Probe>(resp).error().display();
        std::string text = log.text();
        EXPECT_TRUE(page.starts_with("response did not match expected shape: invalid type: string ")) << page;
        EXPECT_NE(page.find("redacted"), std::string::npos) << c.label << ": " << page;
        EXPECT_NE(text.find("failed to deserialize API payload: "), std::string::npos) << text;
        for (const char* secret : {"SK-SECRET-6", "ST-SECRET-7", "AT-SECRET-8", "ST-SECRET-9"}) {
            EXPECT_EQ(page.find(secret), std::string::npos) << c.label << ": " << page;
            EXPECT_EQ(text.find(secret), std::string::npos) << c.label << ": " << text;
        }
    }
}

TEST(PipelineTest, RedactsValuesOfSecretKeys) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"accessToken":"abc","id":"x"})", R"({"accessToken":"redacted","id":"x"})"},
        {R"({"refreshToken" : "a\"b", "n":1})", R"({"refreshToken" : "redacted", "n":1})"},
        {R"({"password":12345,"user":"u"})", R"({"password":"redacted","user":"u"})"},
        {R"({"token":["a",{"b":"]"}],"k":1})", R"({"token":"redacted","k":1})"},
        {R"({"refreshToken":null})", R"({"refreshToken":null})"},
        {R"({"access_key_id":"AK","Secret_Access_Key":"SK"})", R"({"access_key_id":"AK","Secret_Access_Key":"redacted"})"},
        {R"({"\u0073ecret_access_key":"SK","id":"\u0041"})", R"({"\u0073ecret_access_key":"redacted","id":"\u0041"})"},
        {R"({"name":"accessToken","x":"token"})", R"({"name":"accessToken","x":"token"})"},
        {R"({"data":{"accessToken":"abcdef)", R"({"data":{"accessToken":"redacted")"},
        {"<html>token: 1</html>", "<html>token: 1</html>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
}

TEST(PipelineTest, UrlForLogKeepsOriginAndPathOnly) {
    // User info, query and fragment are dropped, the host is lower-cased, a default port is
    // removed, an empty path becomes "/", and IPv6 brackets and other ports are kept.
    const std::pair<const char*, const char*> cases[] = {
        {kUrl, "https://api.example.com/api/v1/tenant/"},
        {"https://user:pw@API.Example.com:443/x#frag", "https://api.example.com/x"},
        {"http://127.0.0.1:8080/api/v1/x?tenant_id=t", "http://127.0.0.1:8080/api/v1/x"},
        {"http://h:80/a", "http://h/a"},
        {"https://h:8443", "https://h:8443/"},
        {"http://[::1]:9000/p?q", "http://[::1]:9000/p"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url_for_log(in), out) << in;
}

TEST(PipelineTest, PathSegmentEncodesOneSegmentAndRefusesDotNames) {
    // Everything but letters, digits and "~._-" is percent-encoded, including '%' itself, so "%2F"
    // cannot turn into a slash. "..." is an ordinary name, and only "", "." and ".." are refused.
    const std::pair<const char*, const char*> cases[] = {
        {"abc-123", "abc-123"}, {"a/b", "a%2Fb"},         {"../admin", "..%2Fadmin"}, {"a?b#c", "a%3Fb%23c"},
        {"%2F", "%252F"},       {"\xC3\xBC", "%C3%BC"}, {"~._-", "~._-"},           {"a b", "a%20b"},
        {"...", "..."},
    };
    for (const auto& [in, out] : cases) {
        auto r = path_segment(in);
        ASSERT_TRUE(r.has_value()) << in;
        EXPECT_EQ(*r, out);
    }
    for (const char* bad : {"", ".", ".."}) {
        auto r = path_segment(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        // A refused segment is an Other error, not a network one, since nothing was sent.
        EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
    }
}

TEST(PipelineTest, RequestsCarryTheUsableTokenOrAreNotSent) {
    // ManualClock fixes the time, so the expiry arithmetic below is exact.
    ManualClock clock;
    auth::AuthStore store(std::make_shared<auth::MemoryCredentialStore>(), clock);
    tavik::testing::ScriptedServer server({tavik::testing::http_reply(200, "OK", R"({"code":0,"data":null})")});
    auto http = *HttpClient::build();
    ApiCall call{.method = Method::Put, .path = "/data/x", .query = {{"tenant_id", "t 1"}},
                 .json = nlohmann::ordered_json{{"b", 1}, {"a", "ü"}}};

    // With no session stored, the call fails as CredentialsExpired without sending.
    auto signed_out = call_api_empty(http, server.origin(), &store, call);
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(signed_out.error().kind(), AppError::Kind::CredentialsExpired);

    std::int64_t now = unix_seconds_now(clock);
    ASSERT_TRUE(store.store_session("tok-1", "", {}, now + 60, false));
    // A token with 60 s left counts as expiring and is not sent; one with 61 s left, below, is
    // used. No connection was made for either refusal.
    auto expiring = call_api_empty(http, server.origin(), &store, call);
    ASSERT_FALSE(expiring.has_value());
    EXPECT_EQ(expiring.error().kind(), AppError::Kind::CredentialsExpired);
    EXPECT_EQ(server.connections(), 0);

    ASSERT_TRUE(store.store_session("tok-1", "", {}, now + 61, false));
    ASSERT_TRUE(call_api_empty(http, server.origin(), &store, call));
    auto sent = server.requests().at(0);
    // The path gains the /api/v1 prefix, and the query is form-encoded as in HttpClient.
    EXPECT_TRUE(sent.starts_with("PUT /api/v1/data/x?tenant_id=t+1 HTTP/1.1")) << sent;
    EXPECT_NE(sent.find("Authorization: Bearer tok-1\r\n"), std::string::npos);
    EXPECT_NE(sent.find("Content-Type: application/json\r\n"), std::string::npos);
    // The JSON keeps the insertion order of the ordered_json ("b" before "a") and writes the
    // non-ASCII character as raw UTF-8.
    EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"b\":1,\"a\":\"ü\"}")) << sent;

    // Calls without a token need no session.
    auto form = build_api_request("https://b.example", nullptr,
                                  {.method = Method::Post, .path = "/auth/login", .bearer = false,
                                   .form = QueryPairs{{"username", "a b"}, {"password", "p&q"}}});
    // With bearer off and no store, the form body is encoded and its content type is the only
    // header added.
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->url, "https://b.example/api/v1/auth/login");
    EXPECT_EQ(form->body, "username=a+b&password=p%26q");
    ASSERT_EQ(form->headers.size(), 1u);
    EXPECT_EQ(form->headers[0].value, "application/x-www-form-urlencoded");
}

// A reply that echoes the request (a proxy's error page quoting its head or body) never shows
// the request's own tokens, wherever in the reply they stand: not in the error text, not in
// the log.
TEST(PipelineTest, EchoedTokensAreRedactedWhereverTheReplyIsQuoted) {
    ManualClock clock;
    auth::AuthStore store(std::make_shared<auth::MemoryCredentialStore>(), clock);
    // The token is valid for an hour, so it is sent in every case below.
    ASSERT_TRUE(store.store_session("AT-ECHO-1", "", {}, unix_seconds_now(clock) + 3600, false));
    auto http = *HttpClient::build();
    const struct {
        const char* label;
        ApiCall call;
        tavik::testing::ScriptedReply reply;
        std::string error;
    } cases[] = {
        {"bearer token in a proxy page",
         {.method = Method::Put, .path = "/data/upload_result", .json = nlohmann::ordered_json::object()},
         tavik::testing::http_reply(502, "Bad Gateway", "<pre>PUT /x\nAuthorization: Bearer AT-ECHO-1\n</pre>", "text/html"),
         "network request failed: HTTP 502 Bad Gateway: <pre>PUT /x\nAuthorization: Bearer redacted\n</pre>"},
        {"refresh token of the body in a page sent with 200",
         {.method = Method::Post, .path = "/auth/refresh", .bearer = false,
          .json = nlohmann::ordered_json{{"refresh_token", "RT-ECHO-2"}}, .secrets = {"RT-ECHO-2"}},
         tavik::testing::http_reply(200, "OK", "echo: refresh_token=RT-ECHO-2", "text/plain"),
         "unexpected response body: "},
        {"bearer token in a payload of the wrong shape",
         {.method = Method::Get, .path = "/tenant/"},
         tavik::testing::http_reply(200, "OK", R"({"code":0,"data":"Bearer AT-ECHO-1"})"),
         "response did not match expected shape: invalid type: string \"Bearer redacted\""},
    };
    // Each case gets a fresh log and a one-reply server. The secrets to hide are the bearer token
    // and the call's `.secrets`, not only the values of secret-named keys.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        tavik::testing::ScriptedServer server({c.reply});
        auto r = call_api<Probe>(http, server.origin(), &store, c.call);
        ASSERT_FALSE(r.has_value());
        const std::string text = log.text();
        // Compared by prefix, because the second case's text continues with details of the JSON
        // reader.
        EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
        for (const char* secret : {"AT-ECHO-1", "RT-ECHO-2"}) {
            EXPECT_EQ(r.error().display().find(secret), std::string::npos) << r.error().display();
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
        // The marker proves that the reply was logged with the token replaced, rather than left
        // out of the log.
        EXPECT_NE(text.find("redacted"), std::string::npos) << text;
    }
}
