#include "ingestion/context.hpp"

#include "upload/manager.hpp"
#include "upload/storage_configs.hpp"

namespace tavik::ingestion {

Result<BindingContext> build_binding_context(const auth::AuthStore& auth, const api::ApiConfig& config,
                                             const upload::UploadManager& manager) {
    auto session = auth.snapshot_session();
    if (!session) return fail(AppError::credentials_expired());
    // Read again: a sign-out or organisation change in between shows as its own failure.
    auto tenant = auth.active_tenant_id();
    if (!tenant) return fail(AppError::tenant_not_selected());
    auto storage = upload::get_active_storage_config(manager);
    if (!storage) return fail(std::move(storage.error()));
    return BindingContext{
        .environment = config.base_url,
        .account = session->user.username,
        .tenant_id = std::move(*tenant),
        .config_id = storage->id.empty() ? std::nullopt : std::optional<std::string>(storage->id),
        .bucket = storage->bucket,
        .config_prefix = storage->prefix,
    };
}

}  // namespace tavik::ingestion
