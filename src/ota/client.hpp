#pragma once
// The update client (state `client`): a copy of the backend base URL and of the shared HTTP
// client. Read-only after set-up.

#include <string>

#include "api/http_client.hpp"

namespace tavik::ota {

struct OtaClient {
    std::string base_url;
    api::HttpClient http;
};

}  // namespace tavik::ota
