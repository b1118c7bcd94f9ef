/*
 * Runs a streaming HTTP GET through one libcurl easy handle and hands the body to the caller's
 * handler piece by piece. `download` fills a `Transfer` record that both callbacks share.
 * `on_body` hands over the head once, enforces the size cap and forwards each chunk. `on_progress`
 * watches for a stall and for the speed floor. The callbacks only set flags and return abort
 * codes; once `curl_easy_perform` returns, `download` reads those flags in a fixed order to choose
 * the result. `url_path` uses libcurl's URL parser on its own.
 */
#include "api/download.hpp"

#include <array>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tavik::api {

namespace {

using Clock = std::chrono::steady_clock;

// One deleter type with an overload per libcurl handle kind, so `CurlPtr` frees easy handles, URL
// handles and header lists alike.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// `received` counts the body bytes accepted so far. `last_now` is the byte count seen in the last
// progress call, and `last_byte` is when that count last changed. Because `last_byte` starts at
// construction, the wait for the head counts toward a stall.
struct Transfer {
    CURL* handle = nullptr;
    const DownloadHandler* handler = nullptr;
    const DownloadLimits* limits = nullptr;
    DownloadHead head;
    bool head_seen = false;
    bool head_declined = false;
    bool too_large = false;
    bool stalled = false;
    bool too_slow = false;
    bool aborted = false;
    std::uint64_t received = 0;
    curl_off_t last_now = 0;
    Clock::time_point last_byte = Clock::now();
    std::optional<FloorWatch> floor_watch;
};

// Reads status, announced length and final URL from the finished handle. An unknown length,
// reported as -1, leaves `content_length` empty.
DownloadHead read_head(CURL* h) {
    DownloadHead head;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
    char* url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr) head.url = url;
    return head;
}

// The head is handed over once; false when the body is not wanted.
bool deliver_head(Transfer& t) {
    // Later calls return true without calling `on_head` again. This is what lets `download` call
    // it a second time for a body that never reached `on_body`.
    if (t.head_seen) return true;
    t.head_seen = true;
    t.head = read_head(t.handle);
    if (t.handler->on_head && !t.handler->on_head(t.head)) {
        t.head_declined = true;
        return false;
    }
    // The length check runs after `on_head`, so the handler still sees the head of a body that is
    // too large.
    if (t.head.content_length && *t.head.content_length > t.limits->max_bytes) {
        t.too_large = true;
        return false;
    }
    return true;
}

// Returning CURL_WRITEFUNC_ERROR makes libcurl abort with a write error. The flag set alongside it
// tells `download` which reason to report.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (!deliver_head(t)) return CURL_WRITEFUNC_ERROR;
    // Written as a subtraction so the sum cannot overflow; `received` stays at or below
    // `max_bytes`. With max 100, received 90 and a 20-byte piece, 20 > 10 and the body is too
    // large.
    if (n > t.limits->max_bytes - t.received) {
        t.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t.received += n;
    if (t.handler->on_chunk && !t.handler->on_chunk(std::string_view(data, n))) {
        t.aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Called by libcurl at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    // A nonzero return aborts the transfer. Which flag was set tells `download` why.
    auto& t = *static_cast<Transfer*>(user);
    auto clock = Clock::now();
    // Any change in the byte count restarts the stall clock. With a 60 s limit, the transfer stops
    // once 60 s pass with the count unchanged.
    if (now != t.last_now) {
        t.last_now = now;
        t.last_byte = clock;
    } else if (clock - t.last_byte >= t.limits->stall_timeout) {
        t.stalled = true;
        return 1;
    }
    // The speed floor is checked on every call, including calls where bytes did arrive.
    if (t.floor_watch && t.floor_watch->too_slow(static_cast<std::uint64_t>(now), clock)) {
        t.too_slow = true;
        return 1;
    }
    return 0;
}

std::string curl_text(CURLcode rc, const char* detail) {
    std::string base = curl_easy_strerror(rc);
    if (detail != nullptr && detail[0] != '\0') return fmt::format("{}: {}", base, detail);
    return base;
}

}  // namespace

Result<DownloadHead> download(const HttpClient& http, std::string_view url, const DownloadHandler& handler,
                              const DownloadLimits& limits) {
    const HttpClientSettings& s = http.settings();
    CurlPtr<CURL> h(curl_easy_init());
    if (!h) return fail(AppError::network("builder error: cannot create a transfer"));

    // `curl_slist_append` returns null on failure and leaves the existing list in place. `CurlPtr`
    // then frees that list when the function returns early.
    CurlPtr<curl_slist> connect_to;
    for (const auto& c : s.connect_to) {
        // Appending keeps the list's head once there is one.
        curl_slist* head = curl_slist_append(connect_to.get(), c.c_str());
        if (head == nullptr) return fail(AppError::network("builder error: out of memory"));
        if (!connect_to) connect_to.reset(head);
    }

    Transfer t;
    t.handle = h.get();
    t.handler = &handler;
    t.limits = &limits;
    // The floor watch starts at the same instant as the stall clock.
    t.floor_watch.emplace(limits.speed_floor, t.last_byte);
    // libcurl writes a detail text here on failure; `curl_text` appends it to the error.
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    // An owned copy provides the null-terminated string that CURLOPT_URL needs; a string_view need
    // not end in one.
    std::string target(url);
    CURL* e = h.get();
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, limits.max_redirects);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Credentials of the URL stay with its own host.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    // A value of 0 means libcurl applies no total deadline.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
    // libcurl refuses an announced length above this before the body arrives. That case surfaces
    // as CURLE_FILESIZE_EXCEEDED and gets the same message as `too_large`.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // The progress callback is only called when NOPROGRESS is 0, so the stall and floor checks
    // depend on this line.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    // The extra CA file becomes the bundle, and the system certificate directory stays in use next
    // to it.
    if (s.extra_ca_file) {
        curl_easy_setopt(e, CURLOPT_CAINFO, s.extra_ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());

    // Blocks until the transfer ends, and both callbacks run on this thread.
    CURLcode rc = curl_easy_perform(e);

    // A declined head comes first, because declining makes libcurl return an error code. The flags
    // come before the generic `rc` check because each one shows up only as a write or callback
    // abort.
    if (t.head_declined) return t.head;
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return fail(AppError::network(fmt::format("download exceeds the size limit of {} bytes", limits.max_bytes)));
    if (t.stalled)
        return fail(AppError::network(fmt::format(
            "download stalled: no data for {:g} s", std::chrono::duration<double>(limits.stall_timeout).count())));
    if (t.too_slow)
        return fail(AppError::network(fmt::format("download too slow: under {} bytes/s for {:g} s",
                                                  limits.speed_floor.bytes_per_second,
                                                  std::chrono::duration<double>(limits.speed_floor.window).count())));
    if (t.aborted) return fail(AppError::network(std::string(kDownloadAborted)));
    // Anything libcurl reports that no flag explains is turned into the client's error text.
    if (rc != CURLE_OK) return fail(from_http_error(curl_text(rc, errbuf.data())));
    // An empty body never reached on_body.
    if (!deliver_head(t)) {
        // A head declined only on this late call is still a successful result with its head.
        if (t.head_declined) return t.head;
        return fail(AppError::network(fmt::format("download exceeds the size limit of {} bytes", limits.max_bytes)));
    }
    return t.head;
}

Result<std::string> url_path(std::string_view url) {
    CurlPtr<CURLU> u(curl_url());
    if (!u) return fail(AppError::network("builder error: out of memory"));
    std::string text(url);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) return fail(AppError::network(fmt::format("builder error: {}", curl_url_strerror(rc))));
    char* path = nullptr;
    rc = curl_url_get(u.get(), CURLUPART_PATH, &path, 0);
    if (rc != CURLUE_OK) return fail(AppError::network(fmt::format("builder error: {}", curl_url_strerror(rc))));
    // The path libcurl returns is libcurl's memory, so it is copied out before `curl_free`.
    std::string out = path != nullptr ? path : "";
    curl_free(path);
    return out;
}

}  // namespace tavik::api
