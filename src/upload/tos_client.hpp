#pragma once
// The object-storage client. It holds the storage configuration the backend handed out with its
// temporary credentials (cache lock) and the operator's choice of configuration (selection lock).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/http_client.hpp"
#include "auth/store.hpp"

namespace tavik::upload {

// The temporary object-storage credentials of a storage configuration.
struct StsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    std::string expired_time;  // RFC 3339 with offset
};

// The organisation's storage configuration with its temporary credentials.
struct CollectorUploadConfig {
    std::optional<std::string> config_id;
    std::optional<std::string> config_name;
    std::optional<bool> is_default;
    std::optional<std::string> storage_type;
    std::optional<std::string> tenant_id;
    std::string tos_src_bucket;
    std::string tos_src_bucket_prefix;
    std::string tos_region;
    std::string tos_endpoint_public;
    StsCredentials credentials;
};

class TosClient {
public:
    TosClient(std::string base_url, api::HttpClient http, std::shared_ptr<auth::AuthStore> auth);
    TosClient(const TosClient&) = delete;
    TosClient& operator=(const TosClient&) = delete;

    // Forgets the selected configuration, then the cached configuration and credentials, each
    // under its own lock (never both at once). Waits for a credentials fetch in progress, whose
    // result is then dropped.
    void reset_upload_credentials();

    // Stores the operator's choice (none: the backend's default), then forgets the cached
    // configuration, so a fetch running with the old choice cannot leave its result behind.
    void select_storage_config(std::optional<std::string> id);
    std::optional<std::string> selected_storage_config() const;

private:
    std::string base_url_;
    api::HttpClient http_;
    std::shared_ptr<auth::AuthStore> auth_;

    // The credentials cache lock is held across a whole credentials fetch.
    mutable std::mutex cache_mu_;
    std::optional<CollectorUploadConfig> cached_;
    mutable std::mutex selection_mu_;
    std::optional<std::string> selected_;
};

}  // namespace tavik::upload
