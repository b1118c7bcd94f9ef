#pragma once
// The organisation's storage configurations as the page sees them: the list from the backend,
// the operator's choice, and the one in use.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "auth/store.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "upload/credentials.hpp"

namespace tavik::upload {

class TosClient;
class UploadManager;

// The "extra" of a listed configuration; every field optional.
struct StorageConfigExtra {
    std::optional<bool> is_default{};
    std::optional<std::string> storage_type{};
    std::optional<std::string> tos_src_bucket{};

    static json::Expected<StorageConfigExtra> from_json(const json::Value& v);
};

// One element of GET "/tos_config/filter": "id" required, "name" empty when missing, "extra"
// all-absent when missing (null is refused).
struct StorageConfigItem {
    std::string id{};
    std::string name{};
    StorageConfigExtra extra{};

    static json::Expected<StorageConfigItem> from_json(const json::Value& v);
};

// What the page shows of a storage configuration.
struct StorageConfigView {
    std::string id{};
    std::string name{};
    bool is_default = false;
    std::string storage_type{};
    std::string bucket{};
    std::string prefix{};
    std::string region{};

    static StorageConfigView from_config(const CollectorUploadConfig& config);
    // A listed configuration: prefix and region are not part of the list and stay empty.
    static StorageConfigView from_item(const StorageConfigItem& item);
    // {"id","name","isDefault","storageType","bucket","prefix","region"} in that order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const StorageConfigView&) const = default;
};

// The configuration in use, as the page and recording ingestion see it; fails as
// `get_collector_upload_config` does.
Result<StorageConfigView> get_active_storage_config(const TosClient& tos);
Result<StorageConfigView> get_active_storage_config(const UploadManager& manager);

// Up to 20 configurations of the active organisation, in the backend's order. Touches neither the
// cached configuration nor the selection. `TenantNotSelected` when signed out or without an
// organisation, `CredentialsExpired` without a usable token, else the backend call's error.
Result<std::vector<StorageConfigView>> list_storage_configs(const api::HttpClient& http, std::string_view base_url,
                                                            const auth::AuthStore& auth);

}  // namespace tavik::upload
