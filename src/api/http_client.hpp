#pragma once
// The one HTTP client of the program (libcurl). A handle is cheap to copy; every copy shares the
// settings and one pool of connections. Requests are sent whole and their replies read whole.
//
//   HttpRequest req{.method = Method::Put, .url = "https://host/key"};
//   req.headers.push_back({"Content-Type", "application/json"});
//   req.body = "...";
//   Result<HttpResponse> r = http.send(std::move(req));
//
// `send` fails (with `Network`, the client's own text) only when no response head arrived: the
// connection, name resolution, TLS, the time limits, or a request the client refuses to build. A
// reply whose head arrived but whose body could not be read whole is a response with
// `body_error` set; the backend pipeline treats that body as empty.
//
// Every call is one attempt: no redirect is followed (a 3xx is the reply) and nothing is sent
// twice. libcurl would re-send a request whose reused keep-alive connection died before any
// reply byte; the server may have acted on the first copy, so that ends the call with `Network`
// instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tavik::api {

enum class Method : std::uint8_t { Get, Post, Put, Delete, Head, Patch };

// "GET", "POST", …
std::string_view method_name(Method m);

struct Header {
    std::string name;
    std::string value;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The least speed the link must keep for data transfers: a transfer fails once fewer than
// `bytes_per_second` moved over the link (all data transfers of the client together, up and
// down, counted as the peer took them), on average, over a whole `window`. Windows follow one
// another from the start of the transfer.
struct SpeedFloor {
    std::uint64_t bytes_per_second = 1024;
    std::chrono::milliseconds window{60'000};
};

// Checks a transfer's running byte count against a floor, one window after another.
class FloorWatch {
public:
    // `moved` is the running count at `start`.
    FloorWatch(SpeedFloor floor, std::chrono::steady_clock::time_point start, std::uint64_t moved = 0)
        : floor_(floor), window_start_(start), window_moved_(moved) {}
    // True once a whole window ends with fewer bytes moved than the floor asks for.
    bool too_slow(std::uint64_t moved, std::chrono::steady_clock::time_point now);

private:
    SpeedFloor floor_;
    std::chrono::steady_clock::time_point window_start_;
    std::uint64_t window_moved_;
};

struct HttpRequest {
    Method method = Method::Get;
    std::string url{};
    // Appended to the URL in order, encoded as application/x-www-form-urlencoded.
    QueryPairs query{};
    // Sent in order after the client's own (User-Agent). A value with a control character is
    // refused before anything is sent.
    std::vector<Header> headers{};
    std::string body{};
    // Sent instead of `body` when that is empty, without a copy: the caller keeps the bytes
    // alive and unchanged until `send` returns (large payloads read into reused buffers).
    std::string_view borrowed_body{};
    // A longer reply body is not kept: the send fails with `Network` "response body exceeds …".
    std::uint64_t max_body_bytes = 64u * 1024 * 1024;
    // Data transfers: no total deadline; the send fails with `Network` once no byte has moved
    // in either direction for this long. Sent bytes count once the peer acknowledged them, not
    // when the kernel took them.
    std::optional<std::chrono::milliseconds> stall_timeout{};
    // With a stall limit: a trickle that keeps a byte moving now and then still fails, with
    // `Network` "transfer too slow: under {} bytes/s for {}".
    std::optional<SpeedFloor> speed_floor{};
    // Texts the request carries (a token) that a reply may echo and no quote of it may show;
    // handed on to the response.
    std::vector<std::string> secrets{};
    // A stop request ends the send with `Cancelled` within about a second, whatever it is doing
    // (connecting, sending, waiting for or reading the reply); one made before nothing is sent.
    std::stop_token stop{};
    // With a stall limit: told the number of body bytes the peer has acknowledged so far, as it
    // grows (never more than the body).
    std::function<void(std::uint64_t)> on_body_sent{};
    // With a stall limit: called when the send fails for want of the link rather than for
    // anything the peer answered: no connection within the connect limit, the stall limit or the
    // speed floor. Requests sharing a slow link judge from it whether to wait for one another.
    std::function<void()> on_link_short{};
};

struct HttpResponse {
    int status = 0;
    // The URL the reply came from, with its query.
    std::string url{};
    // Header lines of the final response in arrival order, names as sent by the server.
    std::vector<Header> headers{};
    std::string body{};
    // Set when the head arrived but reading the body failed (time limit, dropped connection);
    // `body` is then empty.
    std::optional<std::string> body_error{};
    // The request's secrets: whoever quotes the body blanks them out (`redact_known`).
    std::vector<std::string> secrets{};

    // The first header of that name (ASCII case-insensitive), raw bytes.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpClientSettings {
    std::string user_agent = "TavikDesktopTool/1.1.0";
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole request: from the start of connecting until the body has been read (requests
    // without a stall limit).
    std::chrono::milliseconds total_timeout{60'000};
    // Test build only: a CA file trusted in addition to the system roots, and host mappings
    // "HOST:PORT:ADDR:PORT" (libcurl CONNECT_TO).
    std::optional<std::string> extra_ca_file{};
    std::vector<std::string> connect_to{};
};

class HttpClient {
public:
    // Fails when libcurl cannot be initialised or a setting is unusable (e.g. the CA file is
    // missing).
    static Result<HttpClient> build(HttpClientSettings settings = {});

    Result<HttpResponse> send(HttpRequest request) const;

    const HttpClientSettings& settings() const;

    struct Shared;

private:
    explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// The status and its standard reason phrase, "502 Bad Gateway"; a code without one gives
// "599 <unknown status code>".
std::string status_text(int status);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" kept, blank as "+",
// every other byte as %XX (upper-case hex).
std::string form_urlencode(std::string_view text);
// "a=1&b=x+y": pairs encoded as above, in order.
std::string form_urlencode(const QueryPairs& pairs);

// The text with every occurrence of each non-empty secret replaced by "redacted".
std::string redact_known(std::string text, const std::vector<std::string>& secrets);

// True when the text may be sent as a header value: no byte below 0x20 except tab, no 0x7F.
bool is_valid_header_value(std::string_view value);

}  // namespace tavik::api
