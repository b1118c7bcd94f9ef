#pragma once
// A PUT of one JSON report to the backend with the request and response log lines that every
// report sender writes (the token never logged). Any payload of the reply is accepted.

#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "api/session.hpp"
#include "core/error.hpp"

namespace tavik::api {

// Without a token: `CredentialsExpired`, nothing logged or sent. A transport failure is returned
// without a log line; a refused reply is logged at warning level and returned.
Status put_json_report(const HttpClient& client, std::string_view base_url, const SessionTokens* auth,
                       std::string_view path, nlohmann::ordered_json body, std::string_view log_target);

}  // namespace tavik::api
