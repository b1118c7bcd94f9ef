#include "upload/credentials.hpp"

#include <fmt/format.h>

#include "api/pipeline.hpp"
#include "core/time.hpp"
#include "upload/tos_client.hpp"

namespace tavik::upload {

json::Expected<StsCredentials> StsCredentials::from_json(const json::Value& v) {
    json::ObjectReader r(v, "StsCredentials");
    StsCredentials c{
        .access_key_id = r.req<std::string>("access_key_id"),
        .secret_access_key = r.req<std::string>("secret_access_key"),
        .session_token = r.req<std::string>("session_token"),
        .expired_time = r.req<std::string>("expired_time"),
    };
    return r.finish(std::move(c));
}

json::Expected<CollectorUploadConfig> CollectorUploadConfig::from_json(const json::Value& v) {
    json::ObjectReader r(v, "CollectorUploadConfig");
    CollectorUploadConfig c{
        .config_id = r.opt<std::string>("config_id"),
        .config_name = r.opt<std::string>("config_name"),
        .is_default = r.opt<bool>("is_default"),
        .storage_type = r.opt<std::string>("storage_type"),
        .tenant_id = r.opt<std::string>("tenant_id"),
        .tos_src_bucket = r.req<std::string>("tos_src_bucket"),
        .tos_src_bucket_prefix = r.opt_or<std::string>("tos_src_bucket_prefix", {}),
        .tos_region = r.req<std::string>("tos_region"),
        .tos_endpoint_public = r.req<std::string>("tos_endpoint_public"),
        .credentials = r.req<StsCredentials>("credentials"),
    };
    return r.finish(std::move(c));
}

bool credentials_usable(const StsCredentials& credentials, std::int64_t now_seconds) {
    auto expiry = parse_rfc3339(credentials.expired_time);
    return expiry && expiry->seconds - kCredentialsRefreshMarginSeconds > now_seconds;
}

std::optional<AppError> organisation_refusal(std::string_view owner, const std::optional<std::string>& active) {
    if (active && *active == owner) return std::nullopt;
    if (!active)
        return AppError::upload(fmt::format(
            "upload organisation {} is not active: signed out or no organisation selected during the upload; sign in "
            "to {} and retry from History",
            owner, owner));
    return AppError::upload(fmt::format(
        "upload organisation {} does not match active organisation {}: the organisation was switched during the "
        "upload; switch back to {} and retry from History",
        owner, *active, owner));
}

// ---- the TosClient's two locked values ---------------------------------------------------------

Result<CollectorUploadConfig> TosClient::get_collector_upload_config() const {
    // Held across the fetch: concurrent callers wait here and then find the fresh configuration.
    std::lock_guard cache_lock(cache_mu_);
    std::optional<std::string> tenant = auth_->active_tenant_id();
    // Another organisation's credentials are not reused once a session is on another one; signed
    // out, the cached ones stay usable until they expire.
    const bool other_tenant = cached_ && tenant && cached_->fetched_for_tenant != tenant;
    if (cached_ && !other_tenant && credentials_usable(cached_->credentials, unix_seconds_now(clock_))) return *cached_;
    if (!tenant) return fail(AppError::tenant_not_selected());
    return fetch_locked(std::move(*tenant));
}

Result<CollectorUploadConfig> TosClient::get_collector_upload_config_for(const std::string& tenant) const {
    std::lock_guard cache_lock(cache_mu_);
    if (cached_ && cached_->fetched_for_tenant == tenant &&
        credentials_usable(cached_->credentials, unix_seconds_now(clock_)))
        return *cached_;
    // Fetched only while the organisation is the active one; the request names it itself, so a
    // switch after this check cannot turn it into another organisation's fetch.
    if (auto refused = organisation_refusal(tenant, auth_->active_tenant_id())) return fail(std::move(*refused));
    return fetch_locked(tenant);
}

Result<CollectorUploadConfig> TosClient::fetch_locked(std::string tenant) const {
    api::ApiCall call{.path = "/tos_config/collector/temporary_credentials", .query = {{"tenant_id", tenant}}};
    if (auto selected = selected_storage_config()) call.query.emplace_back("config_id", std::move(*selected));

    // A failure leaves whatever was cached in place; the next call tries again.
    auto fetched = api::call_api<CollectorUploadConfig>(http_, base_url_, auth_.get(), call);
    // The pipeline redacts secrets in the reply excerpt a refusal quotes.
    if (!fetched) return fail(std::move(fetched.error()));
    fetched->fetched_for_tenant = std::move(tenant);
    cached_ = *fetched;
    return std::move(*fetched);
}

void TosClient::select_storage_config(std::optional<std::string> id) {
    {
        std::lock_guard lock(selection_mu_);
        selected_ = std::move(id);
    }
    // Cleared after the selection changed, so a fetch still running with the old selection
    // cannot leave its result behind.
    std::lock_guard lock(cache_mu_);
    cached_.reset();
}

void TosClient::reset_upload_credentials() { select_storage_config(std::nullopt); }

std::optional<std::string> TosClient::selected_storage_config() const {
    std::lock_guard lock(selection_mu_);
    return selected_;
}

}  // namespace tavik::upload
