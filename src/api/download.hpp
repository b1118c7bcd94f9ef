#pragma once
// Streaming GET for large bodies (the installer): the body goes to a callback piece by piece,
// so memory stays at one piece whatever the size.
//
//   DownloadHandler h{.on_head = [&](const DownloadHead& head) { return head.status == 200; },
//                     .on_chunk = [&](std::string_view piece) { return write(piece); }};
//   Result<DownloadHead> r = download(http, url, h);
//
// Unlike `HttpClient::send`, this follows redirects (at most 10, to http and https only) and has
// no total deadline: a connect limit, a stall limit, a speed floor and a size cap instead. It uses its own
// transfer with the client's user agent, extra CA file and host mappings, and sends no header of
// its own but the user agent, so no credential can travel to a redirect's target.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_client.hpp"
#include "core/error.hpp"

namespace tavik::api {

struct DownloadLimits {
    // Abort when no body byte has arrived for this long (the head wait counts too).
    std::chrono::milliseconds stall_timeout{60'000};
    // Abort a body that arrives, but slower than this floor.
    SpeedFloor speed_floor{};
    // Largest body accepted: a longer Content-Length is refused before any byte is read, a body
    // that grows past it is cut off.
    std::uint64_t max_bytes = 2ull * 1024 * 1024 * 1024;
    long max_redirects = 10;
};

// The final response, after redirects.
struct DownloadHead {
    int status = 0;
    // The exact body length when the response announces one (Content-Length, no chunking).
    std::optional<std::uint64_t> content_length;
    // Where the response came from.
    std::string url;
};

struct DownloadHandler {
    // Called once with the final response's head, before any of its body (also for an error
    // status or an empty body). Returning false ends the download without reading the body.
    std::function<bool(const DownloadHead&)> on_head;
    // Each piece of the body in order. Returning false aborts the download.
    std::function<bool(std::string_view)> on_chunk;
};

// What a download stopped by `on_chunk` fails with.
inline constexpr std::string_view kDownloadAborted = "download aborted";

// The final head once the body has been read to its end, or `on_head` declined it.
// Failures are `Network`: the client's text for connection, TLS, redirect and transfer errors,
// "download stalled: no data for {} s", "download too slow: under {} bytes/s for {} s",
// "download exceeds the size limit of {} bytes", and
// `kDownloadAborted` when `on_chunk` said stop.
Result<DownloadHead> download(const HttpClient& http, std::string_view url, const DownloadHandler& handler,
                              const DownloadLimits& limits = {});

// The path of a URL as written (percent escapes kept, no query or fragment). `Network` with the
// URL parser's text when `url` is no absolute URL.
Result<std::string> url_path(std::string_view url);

}  // namespace tavik::api
