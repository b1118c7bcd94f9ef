/*
 * Reads storage configurations in two shapes and flattens both into StorageConfigView for the
 * page. The active configuration comes from TosClient as a CollectorUploadConfig. The list comes
 * from the "/tos_config/filter" API for the active tenant, as StorageConfigItem entries whose
 * details sit under "extra". Missing values become empty strings, false, or the storage type
 * "TOS".
 */
#include "upload/storage_configs.hpp"

#include "api/pipeline.hpp"
#include "upload/manager.hpp"
#include "upload/tos_client.hpp"

namespace tavik::upload {

namespace {

// Storage type used when neither source names one.
constexpr std::string_view kDefaultStorageType = "TOS";

}  // namespace

json::Expected<StorageConfigExtra> StorageConfigExtra::from_json(const json::Value& v) {
    json::ObjectReader r(v, "StorageConfigExtra");
    StorageConfigExtra e{
        .is_default = r.opt<bool>("is_default"),
        .storage_type = r.opt<std::string>("storage_type"),
        .tos_src_bucket = r.opt<std::string>("tos_src_bucket"),
    };
    // finish turns any read error collected by the reader into the result.
    return r.finish(std::move(e));
}

json::Expected<StorageConfigItem> StorageConfigItem::from_json(const json::Value& v) {
    json::ObjectReader r(v, "StorageConfigItem");
    // Only id is required. A missing extra gives every field as nullopt, so from_item falls back
    // to its defaults.
    StorageConfigItem item{
        .id = r.req<std::string>("id"),
        .name = r.opt_or<std::string>("name", {}),
        .extra = r.opt_or<StorageConfigExtra>("extra", {}),
    };
    return r.finish(std::move(item));
}

StorageConfigView StorageConfigView::from_config(const CollectorUploadConfig& c) {
    // A missing id or name becomes "".
    return {
        .id = c.config_id.value_or(std::string()),
        .name = c.config_name.value_or(std::string()),
        .is_default = c.is_default.value_or(false),
        .storage_type = c.storage_type.value_or(std::string(kDefaultStorageType)),
        .bucket = c.tos_src_bucket,
        .prefix = c.tos_src_bucket_prefix,
        .region = c.tos_region,
    };
}

StorageConfigView StorageConfigView::from_item(const StorageConfigItem& item) {
    return {
        .id = item.id,
        .name = item.name,
        .is_default = item.extra.is_default.value_or(false),
        .storage_type = item.extra.storage_type.value_or(std::string(kDefaultStorageType)),
        .bucket = item.extra.tos_src_bucket.value_or(std::string()),
        .prefix = {},
        .region = {},
    };
}

nlohmann::ordered_json StorageConfigView::to_json() const {
    // Every field is written, empty strings included, using camelCase keys.
    nlohmann::ordered_json j;
    j["id"] = id;
    j["name"] = name;
    j["isDefault"] = is_default;
    j["storageType"] = storage_type;
    j["bucket"] = bucket;
    j["prefix"] = prefix;
    j["region"] = region;
    return j;
}

Result<StorageConfigView> get_active_storage_config(const TosClient& tos) {
    auto config = tos.get_collector_upload_config();
    if (!config) return fail(std::move(config.error()));
    return StorageConfigView::from_config(*config);
}

Result<StorageConfigView> get_active_storage_config(const UploadManager& manager) {
    return get_active_storage_config(*manager.tos_client());
}

Result<std::vector<StorageConfigView>> list_storage_configs(const api::HttpClient& http, std::string_view base_url,
                                                            const auth::AuthStore& auth) {
    std::optional<std::string> tenant = auth.active_tenant_id();
    // Without an active organisation, no request is made.
    if (!tenant) return fail(AppError::tenant_not_selected());
    // At most 20 configurations are asked for, and no further pages are requested.
    api::ApiCall call{.path = "/tos_config/filter", .query = {{"tenant_id", *tenant}, {"limit", "20"}}};
    auto items = api::call_api<std::vector<StorageConfigItem>>(http, base_url, &auth, call);
    if (!items) return fail(std::move(items.error()));
    std::vector<StorageConfigView> views;
    views.reserve(items->size());
    // The API's order is kept.
    for (const auto& item : *items) views.push_back(StorageConfigView::from_item(item));
    return views;
}

}  // namespace tavik::upload
