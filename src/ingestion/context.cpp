/*
 * Collects the identity and storage target of a binding (API base URL, account, tenant, storage
 * config id, bucket, prefix) into a BindingContext, with its own error for each missing piece. It
 * also words the refusal shown when an entry's tenant is not the active one.
 */
#include "ingestion/context.hpp"

#include <fmt/format.h>

#include "upload/manager.hpp"
#include "upload/storage_configs.hpp"

namespace tavik::ingestion {

Result<BindingContext> build_binding_context(const auth::AuthStore& auth, const api::ApiConfig& config,
                                             const upload::UploadManager& manager) {
    // The checks run in order: session, then tenant, then the active storage config; the first one
    // missing decides the error.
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

std::optional<std::string> tenant_switch_refusal(const LedgerEntry& entry, const std::optional<std::string>& active) {
    // Only a matching active tenant passes; for example, with entry tenant "a", an active "b"
    // gives the switched-organisation text and no active tenant gives the signed-out text.
    if (active && *active == entry.context.tenant_id) return std::nullopt;
    if (!active)
        return fmt::format("{} 绑定于组织 {}，当前已退出登录或未选择组织，已停止后续步骤；请登录并切回原组织后重试",
                           entry.recording_name, entry.context.tenant_id);
    return fmt::format("{} 绑定于组织 {}，当前组织已切换为 {}，已停止后续步骤；请切回原组织后重试", entry.recording_name,
                       entry.context.tenant_id, *active);
}

}  // namespace tavik::ingestion
