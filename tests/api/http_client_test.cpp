/*
 * Exercises HttpClient::send against ScriptedServer, a local server that plays back scripted
 * replies and records the raw bytes of each request, so each test can check both what went onto
 * the wire and what the client returned. A send yields either a response (status, case-insensitive
 * header lookup, body and an optional body_error) or an AppError whose kind and text are checked.
 * The tests cover request framing, HEAD replies, redirects, a dead reused connection, stall and
 * speed limits, stop tokens, header validation, reply size caps, connect and total timeouts, and
 * the free helpers status_text and form_urlencode.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "api/http_client.hpp"
#include "api/scripted_server.hpp"

using namespace tavik;
using namespace tavik::api;
using tavik::testing::http_reply;
using tavik::testing::ScriptedReply;
using tavik::testing::ScriptedServer;

namespace {

// Builds a client from the given settings, and most tests pass none. A build failure is recorded
// as a test failure at this point rather than at the send that follows.
HttpClient client(HttpClientSettings s = {}) {
    auto c = HttpClient::build(std::move(s));
    EXPECT_TRUE(c.has_value());
    return *c;
}

}  // namespace

TEST(HttpClientTest, SendsMethodQueryHeadersAndBodyAsGiven) {
    // One reply with status 201, body "done" and a text/plain content type; nothing else is
    // scripted.
    ScriptedServer server({http_reply(201, "Created", "done", "text/plain")});
    HttpRequest req{.method = Method::Post, .url = server.origin() + "/api/v1/x"};
    // Query values are form-encoded: the space becomes '+' and '&' becomes %26. The empty value
    // still yields "empty=", in the given order, as the request line checked below shows.
    req.query = {{"tenant_id", "a b&c"}, {"empty", ""}};
    req.headers.push_back({"Authorization", "Bearer t1"});
    req.body = "k=v";
    auto r = client().send(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "done");
    // The server's header is looked up by its lower-case name, so the lookup does not depend on
    // case.
    EXPECT_EQ(r->header("content-type"), "text/plain");
    EXPECT_FALSE(r->body_error);

    // The recorded request is the exact text received, so the checks below see the client's
    // framing byte for byte.
    auto sent = server.requests().at(0);
    EXPECT_TRUE(sent.starts_with("POST /api/v1/x?tenant_id=a+b%26c&empty= HTTP/1.1\r\n")) << sent;
    // Every request carries this fixed User-Agent, whether or not the caller sets one.
    EXPECT_NE(sent.find("User-Agent: TavikDesktopTool/1.1.0\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Authorization: Bearer t1\r\n"), std::string::npos);
    // No body type or Expect of the client's own invention.
    EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Expect"), std::string::npos) << sent;
    // The body follows the blank line unchanged, with no encoding of its own.
    EXPECT_TRUE(sent.ends_with("\r\n\r\nk=v"));
}

// A HEAD reply has no body to delimit, so whatever length it states is the caller's to judge:
// every value arrives as sent, and the connection serves the next request.
TEST(HttpClientTest, HeadRepliesKeepTheStatedLengthAsSent) {
    // Covers a plain length, a signed one, trailing junk, a negative one and one beyond 64 bits.
    // None of them may be parsed as a body length or rejected.
    const char* lengths[] = {"12", "+12", "12a", "-1", "99999999999999999999999"};
    std::vector<ScriptedReply> replies;
    for (const char* len : lengths) {
        replies.push_back(tavik::testing::reply_bytes(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + len + "\r\n\r\n"));
        // Keeping each connection open means the later sends reuse it. If any stated length had
        // been taken as a body to wait for, the next reply would be misread.
        replies.back().keep_alive = true;
    }
    replies.push_back(http_reply(200, "OK", "after"));
    ScriptedServer server(std::move(replies));
    auto http = client();
    for (const char* len : lengths) {
        auto r = http.send({.method = Method::Head, .url = server.origin() + "/k"});
        ASSERT_TRUE(r.has_value()) << len << ": " << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Content-Length"), len);
        EXPECT_FALSE(r->body_error) << len;
    }
    // The final plain request proves that the shared connection is still in step after all five
    // HEAD replies.
    auto next = http.send({.url = server.origin() + "/after"});
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->body, "after");
}

// A redirect is the reply: nothing (token, signature, body) is carried to the place it names.
TEST(HttpClientTest, ARedirectIsTheReplyAndIsNotFollowed) {
    // All five redirect codes are checked, including 307 and 308, which keep the method and body
    // when followed.
    for (int status : {301, 302, 303, 307, 308}) {
        ScriptedServer elsewhere({http_reply(200, "OK", "stored")});
        // The Location header points at a second live server. If the redirect were followed, that
        // server would record a request carrying the token and body.
        ScriptedServer server({tavik::testing::reply_bytes("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " +
                                                           elsewhere.origin() + "/bucket/key\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")});
        HttpRequest req{.method = Method::Put, .url = server.origin() + "/key"};
        req.headers.push_back({"X-Tos-Security-Token", "secret-token"});
        req.body = "file bytes";
        auto r = client().send(std::move(req));
        ASSERT_TRUE(r.has_value()) << status << ": " << r.error();
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->header("location"), elsewhere.origin() + "/bucket/key");
        EXPECT_FALSE(r->body_error);
        // Exactly one request reaches the first server and none reaches the second, so the PUT,
        // its token and its body went nowhere else.
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(elsewhere.requests().empty()) << status;
    }
}

// A reused keep-alive connection that dies before the reply: the server may have acted on the
// request, so it is not sent again.
TEST(HttpClientTest, ARequestIsSentOnceWhenItsReusedConnectionDies) {
    ScriptedReply first = http_reply(200, "OK", "{}");
    // The first reply states its length and does not ask for a close, so the client keeps the
    // connection for the next request.
    first.pieces[0] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    first.keep_alive = true;
    // The second script is empty, so the reused connection ends without a reply. The third reply
    // would only be served if the client opened a new connection to resend.
    ScriptedServer server({first, tavik::testing::reply_bytes(""), http_reply(200, "OK", "second copy")});
    auto http = client();
    ASSERT_TRUE(http.send({.url = server.origin() + "/first"}));
    HttpRequest refresh{.method = Method::Post, .url = server.origin() + "/auth/refresh"};
    refresh.body = R"({"refresh_token":"single-use"})";
    auto r = http.send(std::move(refresh));
    // On an unexpected success, the body is printed to show what came back.
    ASSERT_FALSE(r.has_value()) << r->body;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
    // The server saw the single-use refresh POST exactly once, and the third reply was never asked
    // for.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests()[1].starts_with("POST /auth/refresh ")) << server.requests()[1];
}

// Data transfers run without a total deadline for as long as bytes keep moving, and fail once
// they stop for the stall limit.
TEST(HttpClientTest, AStallLimitReplacesTheTotalDeadline) {
    // Builds a reply whose head states 8 bytes, followed by 8 one-byte pieces with `pause` between
    // each of them.
    auto trickle = [](std::chrono::milliseconds pause) {
        ScriptedReply r{{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"}, pause};
        for (int i = 0; i < 8; ++i) r.pieces.push_back("x");
        return r;
    };
    // The 300 ms total deadline stands for every send on this client that sets no stall limit.
    auto http = client({.total_timeout = std::chrono::milliseconds(300)});
    {
        // 8 pieces at 100 ms take about 800 ms, well past the 300 ms total deadline. No gap
        // reaches 1500 ms, so the send succeeds: the stall limit replaced the deadline.
        ScriptedServer server({trickle(std::chrono::milliseconds(100))});
        auto r = http.send({.url = server.origin() + "/", .stall_timeout = std::chrono::milliseconds(1500)});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->body, "xxxxxxxx");
        EXPECT_FALSE(r->body_error);
    }
    {
        // A 2500 ms gap exceeds the 1000 ms stall limit, and the error text states the limit in
        // whole seconds.
        ScriptedServer server({trickle(std::chrono::milliseconds(2500))});
        auto r = http.send({.url = server.origin() + "/", .stall_timeout = std::chrono::milliseconds(1000)});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
        EXPECT_EQ(r.error().text(), "no data moved for 1 s");
    }
}

// A data transfer that fails for want of the link (the stall limit, the speed floor) says so, so
// that requests sharing the link can wait for one another; a failure the peer made does not.
TEST(HttpClientTest, AFailureForWantOfTheLinkIsToldApart) {
    // At one byte every 400 ms, about 2.5 bytes/s arrive. No gap reaches the 1 s stall limit, but
    // the rate is far under a 1024 bytes/s floor.
    ScriptedReply trickle{{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"},
                          std::chrono::milliseconds(400)};
    for (int i = 0; i < 8; ++i) trickle.pieces.push_back("x");
    ScriptedReply stalled = trickle;
    // The same trickle with 2500 ms gaps trips the 1 s stall limit instead.
    stalled.pause = std::chrono::milliseconds(2500);
    const struct {
        const char* name;
        ScriptedReply reply;
        std::optional<SpeedFloor> floor;
        std::string error;
        bool told;
    } cases[] = {
        {"stall", stalled, std::nullopt, "no data moved for 1 s", true},
        {"floor", trickle, SpeedFloor{.bytes_per_second = 1024, .window = std::chrono::milliseconds(1000)},
         "transfer too slow: under 1024 bytes/s for 1 s", true},
        {"closed by the peer", tavik::testing::reply_bytes(""), std::nullopt, "", false},
    };
    // An empty expected error text means the text is not checked, only that the send failed and
    // whether the callback ran.
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({c.reply});
        bool told = false;
        HttpRequest request{.url = server.origin() + "/", .stall_timeout = std::chrono::milliseconds(1000)};
        request.speed_floor = c.floor;
        // on_link_short is the hook through which the client reports a failure for want of the
        // link. The third case shows that a peer closing the connection does not call it.
        request.on_link_short = [&told] { told = true; };
        auto r = http.send(std::move(request));
        ASSERT_FALSE(r.has_value());
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().text(), c.error);
        }
        EXPECT_EQ(told, c.told);
    }
}

// A stop reaches the request in flight, with or without a stall limit, while the reply has not
// come; one made before the send sends nothing.
TEST(HttpClientTest, AStopEndsTheRequestInFlight) {
    // One case runs under a stall limit and the other under the total deadline, so a stop is shown
    // to reach both kinds of wait.
    const struct {
        const char* name;
        std::optional<std::chrono::milliseconds> stall;
    } cases[] = {{"data transfer", std::chrono::milliseconds(60'000)}, {"total deadline", std::nullopt}};
    auto http = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply comes after 3 s; the stop, after 0.3 s, ends the send before that.
        ScriptedServer server({{{"", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
                                std::chrono::milliseconds(3'000)}});
        std::stop_source stop;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop.request_stop();
        });
        // The 100,000-byte body makes the send a data transfer that is in progress when the stop
        // arrives.
        auto r = http.send({.method = Method::Put, .url = server.origin() + "/", .body = std::string(100'000, 'b'),
                            .stall_timeout = c.stall, .stop = stop.get_token()});
        ASSERT_FALSE(r.has_value());
        // A stop is reported as Cancelled, not Network, so callers can tell it from a failure.
        EXPECT_EQ(r.error().kind(), AppError::Kind::Cancelled);
    }
    ScriptedServer server({http_reply(200, "OK", "")});
    std::stop_source stop;
    // The token is already stopped before the send, so the client must not connect at all.
    stop.request_stop();
    auto r = http.send({.url = server.origin() + "/", .stop = stop.get_token()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Cancelled);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, PutWithoutBodyAndDeleteUseTheirMethod) {
    ScriptedServer server({http_reply(200, "OK", "{}")});
    auto http = client();
    // A PUT with no body must still state a zero length, as checked below.
    ASSERT_TRUE(http.send({.method = Method::Put, .url = server.origin() + "/a"}));
    ASSERT_TRUE(http.send({.method = Method::Delete, .url = server.origin() + "/b"}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].starts_with("PUT /a HTTP/1.1")) << reqs[0];
    EXPECT_NE(reqs[0].find("Content-Length: 0"), std::string::npos) << reqs[0];
    EXPECT_TRUE(reqs[1].starts_with("DELETE /b HTTP/1.1")) << reqs[1];
}

TEST(HttpClientTest, RefusesControlCharactersInHeaderValuesBeforeSending) {
    ScriptedServer server({http_reply(200, "OK", "{}")});
    auto http = client();
    // Carriage return with line feed (an injected header), a bare line feed, NUL and DEL are each
    // refused.
    for (std::string bad : {std::string("tok\r\nX-Evil: 1"), std::string("tok\nx"), std::string("to\0k", 4),
                            std::string("tok\x7f")}) {
        HttpRequest req{.url = server.origin() + "/"};
        req.headers.push_back({"x-tos-security-token", bad});
        auto r = http.send(std::move(req));
        ASSERT_FALSE(r.has_value());
        // The refused value never reaches the server: the connection count below covers these four
        // attempts as well.
        EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
        // The refused value is not echoed: it may be a secret.
        EXPECT_EQ(r.error().display(), "network request failed: builder error: invalid value for header `x-tos-security-token`");
    }
    HttpRequest tab{.url = server.origin() + "/"};
    // A tab inside a value is allowed, unlike the other control characters.
    tab.headers.push_back({"X-Ok", "a\tb"});
    EXPECT_TRUE(http.send(std::move(tab)).has_value());
    // Only the tab request opened a connection, so each refusal happened before any connect.
    EXPECT_EQ(server.connections(), 1);
}

// Whether a head arrived decides between a failed send and an unreadable body.
TEST(HttpClientTest, TellsAFailedSendFromABodyThatCouldNotBeRead) {
    {
        ScriptedServer server({tavik::testing::reply_bytes("")});  // closes without a reply
        auto r = client().send({.url = server.origin() + "/"});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
    }
    {
        // The head promises 100 bytes, but only part of a JSON object follows before the close.
        ScriptedServer server({tavik::testing::reply_bytes(
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"code\":0")});
        auto r = client().send({.url = server.origin() + "/"});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, 200);
        // Because the head arrived, the send succeeds with its status, and the short read shows up
        // as body_error with the partial body discarded.
        EXPECT_TRUE(r->body_error.has_value());
        EXPECT_EQ(r->body, "");
    }
}

// Bounded memory for a reply: over the cap the send fails, saying it was our limit.
TEST(HttpClientTest, AReplyOverTheCapFailsAsNetwork) {
    // The message prints the cap in bytes, or as "1 MiB" for a cap of 1024 * 1024.
    struct Case {
        std::uint64_t cap;
        std::size_t body;
        const char* message;
    } cases[] = {
        {1000, 2000, "response body exceeds 1000 bytes"},
        {1024 * 1024, 1024 * 1024 + 1, "response body exceeds 1 MiB"},
    };
    for (const auto& c : cases) {
        ScriptedServer server({http_reply(200, "OK", std::string(c.body, 'x'))});
        auto r = client().send({.url = server.origin() + "/", .max_body_bytes = c.cap});
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
        EXPECT_EQ(r.error().text(), c.message);
    }
    // With no cap set, a request allows replies up to 64 MiB.
    EXPECT_EQ(HttpRequest{}.max_body_bytes, 64u * 1024 * 1024);
}

TEST(HttpClientTest, ConnectionRefusedIsANetworkFailure) {
    int port = 0;
    {
        // The server is created only to obtain a port and is closed at the end of the block, so
        // the connect below is refused.
        ScriptedServer server({});
        port = server.port();
    }
    auto r = client().send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
    EXPECT_TRUE(r.error().display().starts_with("network request failed: ")) << r.error();
}

// The total deadline runs until the body has been read, even while bytes keep arriving.
TEST(HttpClientTest, TotalDeadlineCoversTheBody) {
    ScriptedReply trickle{{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"}, std::chrono::milliseconds(100)};
    for (int i = 0; i < 20; ++i) trickle.pieces.push_back("x");
    ScriptedServer server({trickle});
    auto r = client({.total_timeout = std::chrono::milliseconds(500)}).send({.url = server.origin() + "/"});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->body_error.has_value());
}

// A listener whose accept queue is full drops new SYNs, so the connection is never established:
// the connect timeout ends the request without waiting for the total deadline.
TEST(HttpClientTest, ConnectTimeoutEndsAConnectionThatIsNeverEstablished) {
    // Builds a listener by hand so that its accept queue can be filled, which ScriptedServer does
    // not do.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 lets the two nonblocking connects below fill the queue. Nothing ever accepts
    // them.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the kernel chose one; it is read back here.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    ::usleep(100'000);

    auto started = std::chrono::steady_clock::now();
    // Connect timeout of 300 ms against a 30 s total deadline, so the time waited shows which
    // limit ended the send.
    auto r = client({.connect_timeout = std::chrono::milliseconds(300), .total_timeout = std::chrono::seconds(30)})
                 .send({.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"});
    auto waited = std::chrono::steady_clock::now() - started;
    for (int fd : fillers) ::close(fd);
    ::close(listener);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
    EXPECT_NE(r.error().display().find("Timeout was reached"), std::string::npos) << r.error();
    // 15 s is half the total deadline, so passing the check proves the connect timeout ended the
    // send.
    EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST(HttpClientTest, OnlyHttpAndHttpsAreFetched) {
    // A file URL must fail as Network without reading the local file.
    auto r = client().send({.url = "file:///etc/passwd"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
}

TEST(HttpClientTest, BuildRefusesAMissingCaFile) {
    // A CA file that cannot be found fails the build itself, not a later send.
    auto c = HttpClient::build({.extra_ca_file = "/nonexistent/ca.pem"});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), AppError::Kind::Network);
}

TEST(HttpClientTest, StatusTextAndFormEncoding) {
    // The code is followed by its reason phrase, or by "<unknown status code>" when the code has
    // none.
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    // Here '*', '-', '.' and '_' stay as they are, while '~', '+', '/' and '=' are
    // percent-encoded, and each byte of the two-byte UTF-8 letter is encoded on its own.
    EXPECT_EQ(form_urlencode("a b&c=d/\xC3\xBC*-._~+"), "a+b%26c%3Dd%2F%C3%BC*-._%7E%2B");
    // Pairs are joined with '&' in the given order.
    EXPECT_EQ(form_urlencode(QueryPairs{{"page", "1"}, {"page_size", "200"}}), "page=1&page_size=200");
}
