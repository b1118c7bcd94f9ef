#pragma once
// The backend request pipeline: every call to the platform's backend is built, sent and decoded
// here.
//
// Request side: URL = base URL + "/api/v1" + path; query pairs form-encoded in order; the bearer
// token of the session store (none usable: `CredentialsExpired`, nothing sent); a JSON or form
// body. Ids inserted into a path go through `path_segment` first.
//
//   ApiCall call{.method = Method::Put, .path = "/task/close/" + TRY(path_segment(id))};
//   Status st = call_api_empty(http, base_url, &auth, call);
//
//   ApiCall list{.path = "/tenant/", .query = {{"page", "1"}, {"page_size", "200"}}};
//   Result<TenantPage> page = call_api<TenantPage>(http, base_url, &auth, list);
//
// Reply side: the body must be the envelope {"code","msg","data"}; see `parse_api_response`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/session.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik::api {

// State `config`: the backend base URL, scheme and host without a trailing slash.
struct ApiConfig {
    std::string base_url;
};

inline constexpr std::string_view kApiPrefix = "/api/v1";

// base URL + "/api/v1" + path.
std::string api_url(std::string_view base_url, std::string_view path);

// One id as one path segment: letters, digits and "-._~" kept, every other byte percent-encoded
// ("a/b" gives "a%2Fb"). Empty, "." and ".." are refused (`Other`).
Result<std::string> path_segment(std::string_view id);

struct ApiCall {
    Method method = Method::Get;
    // The endpoint path below "/api/v1", ids already encoded with `path_segment`.
    std::string path{};
    QueryPairs query{};
    // Authorization: "Bearer {}" with the session's access token.
    bool bearer = true;
    // A JSON body (compact, Content-Type application/json) …
    std::optional<nlohmann::ordered_json> json{};
    // … or a form body (application/x-www-form-urlencoded).
    std::optional<QueryPairs> form{};
    // Secrets in the body (a refresh token): never shown where the reply is quoted. The bearer
    // token is always one.
    std::vector<std::string> secrets{};
};

// The request of a call. `auth` may be null for calls without a token. Its secrets are the bearer
// token and the call's own.
Result<HttpRequest> build_api_request(std::string_view base_url, const SessionTokens* auth, const ApiCall& call);

// Builds and sends; a failed send is `Network` with the client's text. Any status is a response.
Result<HttpResponse> send_api(const HttpClient& http, std::string_view base_url, const SessionTokens* auth,
                              const ApiCall& call);

// ---- replies ------------------------------------------------------------------------------------

struct Envelope {
    std::int64_t code = 0;
    std::string msg;
    json::Value data;  // null when absent
};

// Strict reading of a reply body as an envelope (an object; "code" an i64, "msg" a string, each
// of the three at most once; other keys skipped). Errors carry the position.
json::Expected<Envelope> read_envelope(std::string_view text);

// Code 0 with data: the data; code 0 without: `EmptyResponseData`; 401/403: `CredentialsExpired`;
// another code: `Other` "[code] msg".
Result<json::Value> unwrap_envelope(Envelope envelope);

// The URL as log lines show it: origin (port only when not the scheme's default) and path; no
// user, password, query or fragment. "null" when the URL has no such origin.
std::string url_for_log(std::string_view url);

// Log text of a reply: the values of keys naming a token, secret or password (accessToken,
// refresh_token, secret_access_key, session_token, password, …) replaced by "redacted". Works on
// text that is not valid JSON too.
std::string redact_secrets(std::string_view text);

// A reply's text as logs and error texts quote it: the request's own secrets (wherever they
// stand, a proxy's page echoing an Authorization header too) and the values of secret keys
// replaced by "redacted".
std::string redact_reply_text(std::string_view text, const HttpResponse& response);

namespace detail {

enum class Decoding : std::uint8_t { Standard, SignIn };

// Steps up to the payload: the envelope's data (null when absent or null), or the error.
Result<json::Value> decode_reply(const HttpResponse& response, Decoding decoding);
// Logs "failed to deserialize API payload: …" and makes the `Other` shape error.
AppError payload_mismatch(const HttpResponse& response, const json::Error& error, const json::Value& payload);

template <class T>
Result<T> decode_payload(const HttpResponse& response, Decoding decoding) {
    auto payload = decode_reply(response, decoding);
    if (!payload) return fail(std::move(payload.error()));
    auto value = json::read<T>(*payload);
    if (!value) return fail(payload_mismatch(response, value.error(), *payload));
    return std::move(*value);
}

}  // namespace detail

// The standard reply decoding into T (a record with from_json, a list, … or json::Value for any
// JSON). When the body is no envelope: logged, then 401 gives `CredentialsExpired`, a status
// outside 200..299 `Network` "HTTP {status}: {first 200 characters}", else `Other`
// "unexpected response body: {}". Envelope refusals as `unwrap_envelope`; absent data is null;
// a payload that does not decode is logged and gives `Other`
// "response did not match expected shape: {}". The status matters only without an envelope.
template <class T>
Result<T> parse_api_response(const HttpResponse& response) {
    return detail::decode_payload<T>(response, detail::Decoding::Standard);
}

// The same for calls without payload: data must be absent or null.
Status parse_api_response_empty(const HttpResponse& response);

// The sign-in variant: envelope code 401 or 403 gives `Auth` with the server's msg.
template <class T>
Result<T> parse_auth_response(const HttpResponse& response) {
    return detail::decode_payload<T>(response, detail::Decoding::SignIn);
}

// send_api + parse_api_response.
template <class T>
Result<T> call_api(const HttpClient& http, std::string_view base_url, const SessionTokens* auth, const ApiCall& call) {
    auto response = send_api(http, base_url, auth, call);
    if (!response) return fail(std::move(response.error()));
    return parse_api_response<T>(*response);
}

Status call_api_empty(const HttpClient& http, std::string_view base_url, const SessionTokens* auth,
                      const ApiCall& call);

}  // namespace tavik::api
