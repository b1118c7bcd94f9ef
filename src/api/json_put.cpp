/*
 * Sends one JSON body as an authorized PUT through the pipeline and returns only success or the
 * error, logging the request before sending and the reply's status or refusal after.
 */
#include "api/json_put.hpp"

#include "api/pipeline.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace tavik::api {

Status put_json_report(const HttpClient& client, std::string_view base_url, const SessionTokens* auth,
                       std::string_view path, nlohmann::ordered_json body, std::string_view log_target) {
    ApiCall call{.method = Method::Put, .path = std::string(path), .json = std::move(body)};
    // Takes the token first: without one nothing is logged or sent.
    auto http_request = build_api_request(base_url, auth, call);
    if (!http_request) return fail(std::move(http_request.error()));
    // Copied before the request is moved into send, so the log lines after it can still name the
    // endpoint.
    const std::string url = http_request->url;

    log::info(log_target, "platform API request: method=PUT, endpoint={}, body={}, authorization=redacted", url,
              http_request->body);
    auto response = client.send(std::move(*http_request));
    if (!response) return fail(std::move(response.error()));

    // Read as any JSON value, so absent, null or any data passes; only a reply that is no envelope
    // or carries a refusing code fails.
    auto data = parse_api_response<json::Value>(*response);
    if (!data) {
        log::warn(log_target, "platform API response: method=PUT, endpoint={}, status={}, error={}", url,
                  status_text(response->status), data.error().display());
        return fail(std::move(data.error()));
    }
    log::info(log_target, "platform API response: method=PUT, endpoint={}, status={}", url,
              status_text(response->status));
    return {};
}

}  // namespace tavik::api
