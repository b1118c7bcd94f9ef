#include "api/http_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik::api {

namespace {

// Easy handles kept for reuse. A reused handle keeps its open connections, so the idle handles
// are the client's connection pool. (libcurl's shared connection cache is not safe across
// threads that transfer at the same time; DNS and TLS sessions are shared through the share
// handle below.)
constexpr std::size_t kMaxIdleHandles = 16;

std::once_flag g_curl_init;
CURLcode g_curl_init_rc = CURLE_OK;

struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// The sockets libcurl opened for one easy handle and has not closed yet. A handle runs one
// transfer at a time, so whatever its sockets still hold unsent or unacknowledged belongs to
// the transfer running on it (idle keep-alive connections hold nothing).
struct HandleSockets {
    std::vector<curl_socket_t> open;

    // Bytes queued on the handle's sockets that the peers have not acknowledged; absent when
    // the kernel cannot tell.
    std::optional<std::uint64_t> unacknowledged() const {
        std::uint64_t sum = 0;
        for (curl_socket_t fd : open) {
            int queued = 0;
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
            sum += static_cast<std::uint64_t>(queued);
        }
        return sum;
    }
};

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<HandleSockets*>(user)->open.push_back(fd);
    return fd;
}

int on_close_socket(void* user, curl_socket_t fd) {
    std::erase(static_cast<HandleSockets*>(user)->open, fd);
    // Bytes still queued belong to a request given up on: closed gracefully, the kernel would
    // keep sending them for minutes on a slow link, ahead of the requests that still count.
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
        const linger abort_now{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    }
    return ::close(fd);
}

// What the callbacks of one transfer collect.
struct Transfer {
    std::uint64_t max_body = 0;
    std::string body;
    bool body_too_large = false;
    std::vector<Header> headers;
    int head_status = 0;       // status line of the response being received
    bool head_complete = false;  // a final (non-1xx) response head has been received whole
    // How often the request was about to go out; a second time is libcurl's silent re-send.
    int sends = 0;
    bool resend_refused = false;
    std::stop_token stop;
    bool cancelled = false;
    // The stall limit: the most bytes moved so far (acknowledged up + received down) and when
    // that count last grew.
    std::optional<std::chrono::milliseconds> stall_timeout;
    const HandleSockets* sockets = nullptr;
    std::uint64_t body_size = 0;
    std::uint64_t body_sent = 0;  // acknowledged body bytes, the most seen
    std::function<void(std::uint64_t)> on_body_sent;
    std::uint64_t moved = 0;
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    bool stalled = false;
    // The floor is judged on what every data transfer of the client moved together.
    std::atomic<std::uint64_t>* link_moved = nullptr;
    std::optional<SpeedFloor> speed_floor;
    std::optional<FloorWatch> floor_watch;
    bool too_slow = false;
};

int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (++t->sends > 1) {
        t->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) {
        t->cancelled = true;
        return 1;  // aborts the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    if (!t->stall_timeout) return 0;
    auto now = std::chrono::steady_clock::now();
    // libcurl counts body bytes handed to the kernel, which may hold hundreds of KiB ahead of a
    // slow link; what the peer has not acknowledged yet is taken off. (Over TLS the queue also
    // holds record framing and the request head, so this errs low.)
    std::uint64_t sent = static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0));
    if (auto queued = t->sockets->unacknowledged()) sent = sent > *queued ? sent - *queued : 0;
    sent = std::min(sent, t->body_size);
    if (sent > t->body_sent) {
        t->body_sent = sent;
        if (t->on_body_sent) t->on_body_sent(sent);
    }
    const std::uint64_t moved = t->body_sent + static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0));
    if (moved > t->moved) {
        if (t->link_moved != nullptr) t->link_moved->fetch_add(moved - t->moved);
        t->moved = moved;
        t->last_move = now;
    } else if (now - t->last_move >= *t->stall_timeout) {
        t->stalled = true;
        return 1;
    }
    if (t->floor_watch && t->floor_watch->too_slow(t->link_moved->load(), now)) {
        t->too_slow = true;
        return 1;
    }
    return 0;
}

// "64 MiB" for whole mebibytes, else the byte count.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->body.size() + n > t->max_body) {
        t->body_too_large = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response head (after 1xx or a proxy's reply): start over.
        t->headers.clear();
        t->head_complete = false;
        t->head_status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int code = 0;
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i)
                code = code * 10 + (line[i] - '0');
            t->head_status = code;
        }
        return n;
    }
    if (line.empty()) {
        if (t->head_status >= 200) t->head_complete = true;
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return n;
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string curl_error_text(CURLcode rc, const char* detail) {
    std::string base = curl_easy_strerror(rc);
    if (detail != nullptr && detail[0] != '\0') return fmt::format("{}: {}", base, detail);
    return base;
}

}  // namespace

// A pooled easy handle with the sockets it has open; the handle goes first, closing them.
struct PooledHandle {
    CURL* h = nullptr;
    HandleSockets sockets;

    PooledHandle() : h(curl_easy_init()) {}
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    ~PooledHandle() {
        if (h != nullptr) curl_easy_cleanup(h);
    }
};

struct HttpClient::Shared {
    HttpClientSettings settings;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mu;
    std::vector<std::unique_ptr<PooledHandle>> idle;
    // Bytes every data transfer moved so far, for the speed floor of the link.
    std::atomic<std::uint64_t> link_moved{0};

    ~Shared() {
        idle.clear();
        if (share != nullptr) curl_share_cleanup(share);
    }

    std::unique_ptr<PooledHandle> take() {
        {
            std::lock_guard lock(pool_mu);
            if (!idle.empty()) {
                auto h = std::move(idle.back());
                idle.pop_back();
                return h;
            }
        }
        auto h = std::make_unique<PooledHandle>();
        if (h->h == nullptr) return nullptr;
        return h;
    }

    void give_back(std::unique_ptr<PooledHandle> h) {
        curl_easy_reset(h->h);
        std::lock_guard lock(pool_mu);
        if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
    }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient::Shared*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient::Shared*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Delete: return "DELETE";
        case Method::Head: return "HEAD";
        case Method::Patch: return "PATCH";
    }
    return "GET";
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

Result<HttpClient> HttpClient::build(HttpClientSettings settings) {
    std::call_once(g_curl_init, [] { g_curl_init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_curl_init_rc != CURLE_OK) return fail(AppError::network(curl_easy_strerror(g_curl_init_rc)));
    if (settings.extra_ca_file) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*settings.extra_ca_file, ec))
            return fail(AppError::network(fmt::format("CA file {} is not readable", *settings.extra_ca_file)));
    }
    auto shared = std::make_shared<Shared>();
    shared->settings = std::move(settings);
    shared->share = curl_share_init();
    if (shared->share == nullptr) return fail(AppError::network("cannot create the shared connection state"));
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return HttpClient(std::move(shared));
}

const HttpClientSettings& HttpClient::settings() const { return shared_->settings; }

Result<HttpResponse> HttpClient::send(HttpRequest request) const {
    const HttpClientSettings& s = shared_->settings;

    CurlSlist headers;
    bool has_content_type = false;
    for (const auto& h : request.headers) {
        if (h.name.empty() || !std::ranges::all_of(h.name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
            return fail(AppError::network(fmt::format("builder error: invalid header name `{}`", truncate_chars_lossy(h.name, 64))));
        // The value is never quoted back: it may hold a token.
        if (!is_valid_header_value(h.value))
            return fail(AppError::network(fmt::format("builder error: invalid value for header `{}`", h.name)));
        if (ascii_iequals(h.name, "Content-Type")) has_content_type = true;
        // "Name;" is libcurl's way of sending a header with an empty value.
        if (!headers.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
            return fail(AppError::network("builder error: out of memory"));
    }
    // libcurl would add a form content type to every body and an Expect to large ones.
    if (!has_content_type && !headers.append("Content-Type:")) return fail(AppError::network("builder error: out of memory"));
    if (!headers.append("Expect:")) return fail(AppError::network("builder error: out of memory"));

    std::string url = request.url;
    if (!request.query.empty()) {
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += form_urlencode(request.query);
    }

    CurlSlist connect_to;
    for (const auto& c : s.connect_to)
        if (!connect_to.append(c)) return fail(AppError::network("builder error: out of memory"));

    if (request.stop.stop_requested()) return fail(AppError::cancelled());

    std::unique_ptr<PooledHandle> pooled = shared_->take();
    if (pooled == nullptr) return fail(AppError::network("builder error: cannot create a transfer"));
    CURL* h = pooled->h;
    struct Return {
        Shared* shared;
        std::unique_ptr<PooledHandle>& pooled;
        ~Return() { shared->give_back(std::move(pooled)); }
    } give_back{shared_.get(), pooled};

    Transfer t;
    t.max_body = request.max_body_bytes;
    t.stop = request.stop;
    t.stall_timeout = request.stall_timeout;
    t.sockets = &pooled->sockets;
    const std::string_view body = request.body.empty() ? request.borrowed_body : std::string_view(request.body);
    t.body_size = body.size();
    t.on_body_sent = std::move(request.on_body_sent);
    t.link_moved = &shared_->link_moved;
    if (request.stall_timeout && request.speed_floor) {
        t.speed_floor = request.speed_floor;
        t.floor_watch.emplace(*request.speed_floor, std::chrono::steady_clock::now(), shared_->link_moved.load());
    }
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    // Sockets are opened and closed through the handle's record, so a transfer can ask the
    // kernel what the peer has acknowledged. Connections keep the close hook they were made with.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &pooled->sockets);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &pooled->sockets);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is the reply: following one would carry tokens, signatures and the body to
    // another origin.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    // The path goes out as given: a signed request must reach the path it signed.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.stall_timeout ? 0L : static_cast<long>(s.total_timeout.count()));
    if (request.stall_timeout || request.stop.stop_possible()) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (s.extra_ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, s.extra_ca_file->c_str());
        // CAINFO replaces the default bundle; keep trusting the system roots too.
        curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    if (connect_to.list != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);

    bool with_body = !body.empty() || request.method == Method::Post || request.method == Method::Put ||
                     request.method == Method::Patch;
    switch (request.method) {
        case Method::Get: with_body = false; break;
        case Method::Head:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            // No body follows a HEAD reply, so its Content-Length delimits nothing: libcurl would
            // refuse the whole reply over a value it cannot parse ("-1"); the caller judges it.
            curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
            with_body = false;
            break;
        case Method::Post: break;
        case Method::Put:
        case Method::Delete:
        case Method::Patch: curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str()); break;
    }
    if (with_body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // Not copied (that is COPYPOSTFIELDS): libcurl reads the caller's bytes as it sends them.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }

    const auto started = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(h);

    HttpResponse resp;
    resp.secrets = std::move(request.secrets);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    resp.url = effective != nullptr ? effective : url;

    if (t.cancelled) return fail(AppError::cancelled());
    if (request.stall_timeout && request.on_link_short) {
        // Without a total deadline a time-out is the connect limit; a refused connection comes
        // back at once and is the peer's answer. The floor judges the whole link: whether the
        // others moved meanwhile is the link share's to tell.
        const bool no_connection = !t.head_complete && (rc == CURLE_OPERATION_TIMEDOUT ||
                                                        (rc == CURLE_COULDNT_CONNECT &&
                                                         std::chrono::steady_clock::now() - started >= s.connect_timeout));
        if (t.stalled || t.too_slow || no_connection) request.on_link_short();
    }
    if (t.resend_refused)
        return fail(from_http_error("connection closed before a reply arrived; the request is not sent again"));
    if (t.stalled) return fail(from_http_error(fmt::format("no data moved for {}", duration_text(*t.stall_timeout))));
    if (t.too_slow)
        return fail(from_http_error(fmt::format("transfer too slow: under {} bytes/s for {}",
                                                t.speed_floor->bytes_per_second, duration_text(t.speed_floor->window))));
    if (t.body_too_large) return fail(from_http_error(fmt::format("response body exceeds {}", size_text(request.max_body_bytes))));
    if (rc != CURLE_OK && !t.head_complete) return fail(from_http_error(curl_error_text(rc, errbuf.data())));

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    resp.status = code != 0 ? static_cast<int>(code) : t.head_status;
    resp.headers = std::move(t.headers);
    if (rc != CURLE_OK) {
        resp.body_error = curl_error_text(rc, errbuf.data());
        return resp;
    }
    resp.body = std::move(t.body);
    return resp;
}

std::string redact_known(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
            text.replace(at, secret.size(), "redacted");
    }
    return text;
}

bool FloorWatch::too_slow(std::uint64_t moved, std::chrono::steady_clock::time_point now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_);
    if (elapsed < floor_.window) return false;
    const std::uint64_t bytes = moved - window_moved_;
    if (static_cast<unsigned __int128>(bytes) * 1000 <
        static_cast<unsigned __int128>(floor_.bytes_per_second) * static_cast<std::uint64_t>(elapsed.count()))
        return true;
    window_start_ = now;
    window_moved_ = moved;
    return false;
}

std::string status_text(int status) {
    std::string_view reason;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 103: reason = "Early Hints"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 425: reason = "Too Early"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: reason = "<unknown status code>"; break;
    }
    return fmt::format("{} {}", status, reason);
}

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' || c == '-' ||
                    c == '.' || c == '_';
        if (keep) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string form_urlencode(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += form_urlencode(k);
        out += '=';
        out += form_urlencode(v);
    }
    return out;
}

bool is_valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

}  // namespace tavik::api
