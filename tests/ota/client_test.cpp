// The update check against a scripted backend: the request as sent, and the strict reading of
// the reply into the page's result.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "api/scripted_server.hpp"
#include "ota/client.hpp"
#include "support/log_capture.hpp"

using namespace tavik;
using namespace tavik::ota;
using tavik::testing::http_reply;
using tavik::testing::ScriptedServer;

namespace {

// Wraps data members in a success envelope. For example, envelope(R"("a":1)") gives
// {"code":0,"msg":"success","data":{"a":1}}.
std::string envelope(const std::string& data_members) {
    return R"({"code":0,"msg":"success","data":{)" + data_members + "}}";
}

// Each check starts a new scripted server that answers exactly one request with the given reply.
// The server is kept as a member so the test can read what was sent.
class UpdateCheck : public ::testing::Test {
protected:
    Result<CheckResponse> check(tavik::testing::ScriptedReply reply) {
        // Assigning a new server replaces the one from the previous check, so ReplyTable's cases
        // do not share recorded requests.
        server = std::make_unique<ScriptedServer>(std::vector{std::move(reply)});
        // A new client per check, aimed at the current server's origin.
        OtaClient client{server->origin(), *api::HttpClient::build()};
        return check_for_update(client);
    }
    std::unique_ptr<ScriptedServer> server;
    tavik::testing::TempFolder tmp{"tavik-ota-check"};
    // Log output goes to the temporary folder and not to the user's log location.
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
};

}  // namespace

TEST(UpdateIdentity, VersionTagIsTheProgramsVersionWithAV) { EXPECT_EQ(app_version_tag(), "v1.1.0"); }

// One compact POST without a token, whatever the session.
TEST_F(UpdateCheck, RequestIsACompactPostWithoutAuthorization) {
    // The smallest reply that parses, so the test can look only at the request.
    ASSERT_TRUE(check(http_reply(200, "OK", envelope(R"("need_upgrade":false,"message":"ok")"))));
    ASSERT_EQ(server->requests().size(), 1u);
    // The raw request text as the server received it, including the request line, headers and
    // body.
    const std::string raw = server->requests()[0];
    EXPECT_TRUE(raw.starts_with("POST /api/v1/ota/device/check HTTP/1.1\r\n")) << raw;
    EXPECT_NE(raw.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << raw;
    // No Authorization header appears anywhere in the request.
    EXPECT_EQ(raw.find("Authorization"), std::string::npos) << raw;
    // The body is compact, with no spaces and keys in this order. device_sn is always "*", and
    // current_version is the same tag app_version_tag returns.
    EXPECT_TRUE(raw.ends_with(
        "\r\n\r\n"
        R"({"device_sn":"*","software_type":"windows_upload_tool","software_name":"Tavik Upload Tool","current_version":"v1.1.0"})"))
        << raw;
}

// The whole result: every value as the backend gave it, keys in the page's order, absent ones null.
TEST_F(UpdateCheck, ResultCarriesTheRepliesValuesInOrder) {
    // A reply with every field filled in, including file_size.
    auto full = check(http_reply(200, "OK",
                                 envelope(R"("current_version":"v1.0.0","latest_version":"v1.2.0","need_upgrade":true,)"
                                          R"("message":"new","release_id":"r-9","download_url":"https://d/x.deb",)"
                                          R"("checksum":"sha256:ab","force_upgrade":true,"release_notes":"notes",)"
                                          R"("file_size":123)")));
    ASSERT_TRUE(full) << full.error();
    // The result's keys follow the page's order, not the reply's: needUpgrade first, forceUpgrade
    // last. file_size does not appear in the result at all.
    EXPECT_EQ(update_check_result(*full).dump(),
              R"({"needUpgrade":true,"currentVersion":"v1.0.0","latestVersion":"v1.2.0","message":"new",)"
              R"("releaseId":"r-9","downloadUrl":"https://d/x.deb","checksum":"sha256:ab","releaseNotes":"notes",)"
              R"("forceUpgrade":true})");

    // Only the two required fields are present.
    auto minimal = check(http_reply(200, "OK", envelope(R"("need_upgrade":false,"message":"latest")")));
    ASSERT_TRUE(minimal) << minimal.error();
    // Absent text fields become null, and an absent force_upgrade becomes false.
    EXPECT_EQ(update_check_result(*minimal).dump(),
              R"({"needUpgrade":false,"currentVersion":null,"latestVersion":null,"message":"latest",)"
              R"("releaseId":null,"downloadUrl":null,"checksum":null,"releaseNotes":null,"forceUpgrade":false})");
}

// One scripted reply and the outcome check_for_update must give for it.
struct ReplyCase {
    std::string name;
    int status;
    std::string reason;
    std::string body;
    std::string content_type;
    // "" for success, else the error's {"code","message"} as compact JSON.
    std::string error;
};

TEST_F(UpdateCheck, ReplyTable) {
    const std::string ok_data = R"("need_upgrade":false,"message":"m")";
    // The page body is longer than 200 characters, so the NETWORK case below shows the error
    // quoting only the first 200.
    const std::string html = "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(300, 'x') + "</body></html>";
    // The first three cases succeed. A missing code counts as 0, text fields may be null, and a
    // good envelope wins over HTTP 500. The shape errors are all UNKNOWN and name the first
    // problem found. An envelope or HTTP 401 becomes CREDENTIALS_EXPIRED, even with valid data,
    // and a non-JSON 502 becomes NETWORK.
    const std::vector<ReplyCase> cases{
        {"no code counts as 0", 200, "OK", R"({"data":{)" + ok_data + "}}", "application/json", ""},
        {"text-or-null fields may be null", 200, "OK",
         envelope(ok_data + R"(,"current_version":null,"release_id":null,"checksum":null,"release_notes":null)"),
         "application/json", ""},
        {"HTTP 500 with a good envelope succeeds", 500, "Internal Server Error", envelope(ok_data), "application/json", ""},
        {"need_upgrade missing", 200, "OK", envelope(R"("message":"m")"), "application/json",
         R"({"code":"UNKNOWN","message":"response did not match expected shape: missing field `need_upgrade`"})"},
        {"message missing", 200, "OK", envelope(R"("need_upgrade":true)"), "application/json",
         R"({"code":"UNKNOWN","message":"response did not match expected shape: missing field `message`"})"},
        {"need_upgrade null", 200, "OK", envelope(R"("need_upgrade":null,"message":"m")"), "application/json",
         R"({"code":"UNKNOWN","message":"response did not match expected shape: invalid type: null, expected a boolean"})"},
        {"force_upgrade null", 200, "OK", envelope(ok_data + R"(,"force_upgrade":null)"), "application/json",
         R"({"code":"UNKNOWN","message":"response did not match expected shape: invalid type: null, expected a boolean"})"},
        {"need_upgrade as text", 200, "OK", envelope(R"("need_upgrade":"true","message":"m")"), "application/json",
         R"({"code":"UNKNOWN","message":"response did not match expected shape: invalid type: string \"true\", expected a boolean"})"},
        {"numeric release id", 200, "OK", envelope(ok_data + R"(,"release_id":42)"), "application/json",
         R"({"code":"UNKNOWN","message":"response did not match expected shape: invalid type: integer `42`, expected a string"})"},
        {"duplicate key", 200, "OK", envelope(ok_data + R"(,"message":"again")"), "application/json",
         R"({"code":"UNKNOWN","message":"response did not match expected shape: duplicate field `message`"})"},
        {"data absent", 200, "OK", R"({"code":0,"msg":"success"})", "application/json",
         R"({"code":"UNKNOWN","message":"response did not match expected shape: invalid type: null, expected struct CheckResponse"})"},
        {"data null", 200, "OK", R"({"code":0,"msg":"success","data":null})", "application/json",
         R"({"code":"UNKNOWN","message":"response did not match expected shape: invalid type: null, expected struct CheckResponse"})"},
        {"envelope 401 with data", 200, "OK", R"({"code":401,"msg":"no","data":{)" + ok_data + "}}", "application/json",
         R"({"code":"CREDENTIALS_EXPIRED","message":"credentials expired"})"},
        {"envelope 500", 200, "OK", R"({"code":500,"msg":"boom","data":null})", "application/json",
         R"({"code":"UNKNOWN","message":"[500] boom"})"},
        {"HTTP 401 without envelope", 401, "Unauthorized", "denied", "text/plain",
         R"({"code":"CREDENTIALS_EXPIRED","message":"credentials expired"})"},
        {"HTTP 502 with HTML", 502, "Bad Gateway", html, "text/html",
         nlohmann::ordered_json{{"code", "NETWORK"},
                                {"message", "network request failed: HTTP 502 Bad Gateway: " + html.substr(0, 200)}}
             .dump()},
    };
    for (const auto& c : cases) {
        auto r = check(http_reply(c.status, c.reason, c.body, c.content_type));
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
            if (r) {
                // No success case sends force_upgrade, so it must read as false.
                EXPECT_FALSE(r->force_upgrade) << c.name;
            }
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            // The error's JSON form holds its code and message.
            EXPECT_EQ(r.error().to_json().dump(), c.error) << c.name;
        }
    }
}

// Nothing listens: the client's own text.
TEST_F(UpdateCheck, UnreachableBackendIsANetworkError) {
    // The server is destroyed at the end of the block, so nothing listens at its origin when the
    // client connects.
    std::string origin;
    {
        ScriptedServer gone({});
        origin = gone.origin();
    }
    OtaClient client{origin, *api::HttpClient::build()};
    auto r = check_for_update(client);
    ASSERT_FALSE(r);
    // Only the kind is checked, since the text comes from the HTTP client.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
}
