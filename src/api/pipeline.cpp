/*
 * Builds, sends and decodes backend calls and prepares reply text for logs and error messages.
 * build_api_request joins the URL, adds the bearer token and body and collects the request's
 * secrets; send_api hands the request to the client. decode_reply reads the envelope and unwraps
 * its data for the header's typed readers, with payload_mismatch reporting data that does not fit.
 * Reply text is quoted only after the request's known secrets, and then the values of secret-named
 * keys, are replaced by a scanner that also works on invalid JSON. url_for_log cuts URLs down to
 * origin and path.
 */
#include "api/pipeline.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tavik::api {

namespace {

const std::string kLogTarget = log::target("api");

// Log lines quote at most 300 characters of a reply; error texts shown to the user quote at most
// 200.
constexpr std::size_t kLogChars = 300;
constexpr std::size_t kErrorChars = 200;

bool is_unreserved(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// ---- redaction ----

bool names_secret(std::string_view raw_key) {
    // A key spelled with escapes ("\u0073ecret") names the same field once decoded.
    std::string decoded(raw_key);
    if (raw_key.find('\\') != std::string_view::npos) {
        if (auto d = json::parse_as<std::string>("\"" + decoded + "\"")) decoded = std::move(*d);
    }
    // Substring match on the lowercased name, so "accessToken", "refresh_token" and "db_password"
    // all count, as does any key merely containing one of these words.
    std::string k = ascii_lower(decoded);
    return k.find("token") != std::string::npos || k.find("secret") != std::string::npos ||
           k.find("password") != std::string::npos || k.find("passwd") != std::string::npos;
}

// End (one past the closing quote, or the text's end) of the string whose opening quote is at i.
std::size_t string_end(std::string_view t, std::size_t i) {
    // Starts after the opening quote; a backslash skips the next character, so the escaped quote
    // in "a\"b" does not end the string.
    for (std::size_t j = i + 1; j < t.size(); ++j) {
        if (t[j] == '\\') {
            ++j;
        } else if (t[j] == '"') {
            return j + 1;
        }
    }
    return t.size();
}

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

// End of the value starting at i: a string, a bracketed structure (balanced, strings respected)
// or a scalar up to the next delimiter.
std::size_t value_end(std::string_view t, std::size_t i) {
    if (i >= t.size()) return i;
    if (t[i] == '"') return string_end(t, i);
    if (t[i] == '{' || t[i] == '[') {
        // Braces and brackets are counted together without pairing them by kind, so "{[}]" ends at
        // its last character.
        int depth = 0;
        for (std::size_t j = i; j < t.size();) {
            char c = t[j];
            if (c == '"') {
                j = string_end(t, j);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return j + 1;
            }
            ++j;
        }
        return t.size();
    }
    // A scalar such as true, 12 or a bare word runs until a comma, closing bracket or whitespace:
    // in "12, " it ends before the comma.
    std::size_t j = i;
    while (j < t.size() && std::string_view(",}] \t\r\n").find(t[j]) == std::string_view::npos) ++j;
    return j;
}

// ---- URLs ----

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
};

std::optional<UrlParts> split_url(std::string_view url) {
    auto colon = url.find("://");
    // No "://" or an empty scheme gives nullopt, as do an unclosed IPv6 bracket and an empty host
    // below.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts p;
    p.scheme = ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    auto auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host keeps its brackets, and its port comes only from a colon right after
    // "]".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return std::nullopt;
    p.host = ascii_lower(host);
    // "0443" is port 443.
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    p.port = std::string(port);
    std::string_view path = tail.substr(0, tail.find_first_of("?#"));
    p.path = path.empty() ? "/" : std::string(path);
    return p;
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

}  // namespace

std::string api_url(std::string_view base_url, std::string_view path) {
    return fmt::format("{}{}{}", base_url, kApiPrefix, path);
}

Result<std::string> path_segment(std::string_view id) {
    // Checked before encoding because "." is unreserved, so "." and ".." would pass unchanged and
    // act as dot segments in the path.
    if (id.empty() || id == "." || id == "..")
        return fail(AppError::other(fmt::format("invalid id \"{}\" in a request path: empty, \".\" and \"..\" are not ids", id)));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (char ch : id) {
        // Works per byte: a UTF-8 "é" (bytes C3 A9) becomes "%C3%A9", with upper-case hex digits.
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

Result<HttpRequest> build_api_request(std::string_view base_url, const SessionTokens* auth, const ApiCall& call) {
    HttpRequest req;
    req.method = call.method;
    req.url = api_url(base_url, call.path);
    req.query = call.query;
    // The token is fetched only for bearer calls; a null auth or a session without a usable token
    // fails here, before any body is built.
    if (call.bearer) {
        std::optional<std::string> token = auth != nullptr ? auth->access_token() : std::nullopt;
        if (!token) return fail(AppError::credentials_expired());
        req.headers.push_back({"Authorization", fmt::format("Bearer {}", *token)});
        // The token also goes into the request's secrets, so any reply echoing it has it replaced
        // when quoted.
        req.secrets.push_back(std::move(*token));
    }
    // A JSON body wins when both json and form are set; with neither, there is no Content-Type and
    // no body.
    if (call.json) {
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = json::dump_compact(*call.json);
    } else if (call.form) {
        req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        req.body = form_urlencode(*call.form);
    }
    req.secrets.insert(req.secrets.end(), call.secrets.begin(), call.secrets.end());
    return req;
}

Result<HttpResponse> send_api(const HttpClient& http, std::string_view base_url, const SessionTokens* auth,
                              const ApiCall& call) {
    auto req = build_api_request(base_url, auth, call);
    if (!req) return fail(std::move(req.error()));
    return http.send(std::move(*req));
}

json::Expected<Envelope> read_envelope(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    // The array form some readers accept is refused: no backend call answers with one.
    if (!v->is<json::Object>()) return std::unexpected(json::invalid_type(*v, "struct Envelope"));
    json::ObjectReader r(*v, "Envelope");
    Envelope e;
    // A missing code reads as 0, so an object with no "code" counts as success; a missing msg is
    // empty.
    e.code = r.opt_or<std::int64_t>("code", 0);
    e.msg = r.opt_or<std::string>("msg", {});
    if (const json::Value* d = r.raw("data")) e.data = *d;
    return r.finish(std::move(e));
}

Result<json::Value> unwrap_envelope(Envelope envelope) {
    if (envelope.code != 0) {
        // Every other non-zero code keeps the server's text: code 7 with msg "busy" gives "[7]
        // busy".
        if (envelope.code == 401 || envelope.code == 403) return fail(AppError::credentials_expired());
        return fail(AppError::other(fmt::format("[{}] {}", envelope.code, envelope.msg)));
    }
    if (envelope.data.is_null()) return fail(AppError::empty_response_data());
    return std::move(envelope.data);
}

std::string url_for_log(std::string_view url) {
    auto p = split_url(url);
    if (!p || default_port(p->scheme).empty()) return "null" + (p ? p->path : std::string());
    std::string out = p->scheme + "://" + p->host;
    if (!p->port.empty() && p->port != default_port(p->scheme)) out += ":" + p->port;
    return out + p->path;
}

std::string redact_secrets(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    std::size_t i = 0;
    while (i < t.size()) {
        if (t[i] != '"') {
            out += t[i++];
            continue;
        }
        std::size_t end = string_end(t, i);
        out.append(t.substr(i, end - i));
        std::size_t after = skip_space(t, end);
        // A string is a key when the next non-space character is a colon; the length check keeps i
        // + 1 to end - 1 a valid range for the name.
        bool is_key = after < t.size() && t[after] == ':' && end - i >= 2;
        if (!is_key || !names_secret(t.substr(i + 1, end - i - 2))) {
            i = end;
            continue;
        }
        std::size_t vstart = skip_space(t, after + 1);
        out.append(t.substr(end, vstart - end));
        std::size_t vend = value_end(t, vstart);
        std::string_view value = t.substr(vstart, vend - vstart);
        // null and a missing value stay visible; any other value, objects and arrays included,
        // becomes one string: {"token": {"a":1}} gives {"token": "redacted"}.
        if (value == "null" || value.empty()) out.append(value);
        else out += "\"redacted\"";
        // Scanning resumes after the value, so keys inside a redacted structure are not visited
        // again.
        i = vend;
    }
    return out;
}

std::string redact_reply_text(std::string_view text, const HttpResponse& response) {
    return redact_secrets(redact_known(std::string(text), response.secrets));
}

namespace detail {

Result<json::Value> decode_reply(const HttpResponse& response, Decoding decoding) {
    // A body that could not be read counts as empty; the read failure itself is not reported.
    std::string text = response.body_error ? std::string() : from_utf8_lossy(response.body);
    auto envelope = read_envelope(text);
    if (!envelope) {
        const std::string quoted = redact_reply_text(text, response);
        log::error(kLogTarget, "failed to parse API envelope: url={}, status={}, body={}", url_for_log(response.url),
                   status_text(response.status), truncate_chars(quoted, kLogChars));
        // The HTTP status is consulted only here, when the body is no envelope: 401 first, then
        // any non-2xx, so a 2xx body that is no envelope gives the parse error.
        if (response.status == 401) return fail(AppError::credentials_expired());
        if (response.status < 200 || response.status > 299)
            return fail(AppError::network(
                fmt::format("HTTP {}: {}", status_text(response.status), truncate_chars(quoted, kErrorChars))));
        return fail(AppError::other("unexpected response body: " + envelope.error().full()));
    }
    // Checked before unwrap_envelope, which would turn the same codes into CredentialsExpired.
    if (decoding == Decoding::SignIn && (envelope->code == 401 || envelope->code == 403))
        return fail(AppError::auth(std::move(envelope->msg)));
    auto data = unwrap_envelope(std::move(*envelope));
    if (!data) {
        // Absent data becomes a null payload; whether null is acceptable is decided by the type
        // read from it.
        if (data.error().kind() == AppError::Kind::EmptyResponseData) return json::Value{};
        return fail(std::move(data.error()));
    }
    return std::move(*data);
}

namespace {

// A structure sent double-encoded arrives as a string: its secrets are inside string values.
void redact_string_values(nlohmann::ordered_json& j) {
    // Recurses through arrays and object values; each string goes through redact_secrets, while
    // numbers, booleans and object keys stay as they are.
    if (j.is_string()) {
        j = redact_secrets(j.get_ref<const std::string&>());
        return;
    }
    if (j.is_structured())
        for (auto& v : j) redact_string_values(v);
}

// The reader quotes a string it did not expect (`string "…"`); that excerpt is redacted like
// the payload before it reaches the page or the log.
std::string redact_reader_message(std::string_view message) {
    constexpr std::string_view kMark = "string \"";
    std::string out;
    std::size_t i = 0;
    for (;;) {
        auto p = message.find(kMark, i);
        if (p == std::string_view::npos) {
            out.append(message.substr(i));
            return out;
        }
        std::size_t open = p + kMark.size() - 1;
        std::size_t end = string_end(message, open);
        out.append(message.substr(i, open - i));
        std::string_view quoted = message.substr(open, end - open);
        auto text = nlohmann::json::parse(quoted, nullptr, false);
        std::string redacted = text.is_string() ? redact_secrets(text.get_ref<const std::string&>()) : std::string();
        // The excerpt is re-encoded only when redaction changed its text, so untouched excerpts
        // keep their original escaping; invalid UTF-8 is replaced on dumping.
        if (text.is_string() && redacted != text.get_ref<const std::string&>())
            out += nlohmann::json(redacted).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        else
            out.append(quoted);
        i = end;
    }
}

}  // namespace

AppError payload_mismatch(const HttpResponse& response, const json::Error& error, const json::Value& payload) {
    // The payload is copied, its double-encoded strings redacted, then the dumped text redacted
    // again as a reply and cut to 300 characters for the log.
    nlohmann::ordered_json shown = json::to_ordered_json(payload);
    redact_string_values(shown);
    std::string message = redact_known(redact_reader_message(error.message), response.secrets);
    log::error(kLogTarget, "failed to deserialize API payload: url={}, error={}, payload={}", url_for_log(response.url),
               message, truncate_chars(redact_reply_text(json::dump_compact(shown), response), kLogChars));
    return AppError::other("response did not match expected shape: " + message);
}

}  // namespace detail

namespace {

// Decodes only from null: the payload of calls that answer nothing.
struct NoPayload {
    static json::Expected<NoPayload> from_json(const json::Value& v) {
        if (!v.is_null()) return std::unexpected(json::invalid_type(v, "unit"));
        return NoPayload{};
    }
};

}  // namespace

Status parse_api_response_empty(const HttpResponse& response) {
    auto r = parse_api_response<NoPayload>(response);
    if (!r) return fail(std::move(r.error()));
    return {};
}

Status call_api_empty(const HttpClient& http, std::string_view base_url, const SessionTokens* auth,
                      const ApiCall& call) {
    auto response = send_api(http, base_url, auth, call);
    if (!response) return fail(std::move(response.error()));
    return parse_api_response_empty(*response);
}

}  // namespace tavik::api
