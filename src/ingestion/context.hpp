#pragma once
// The account and storage context the operator works under right now: who, in which
// organisation, against which backend, into which bucket and prefix.

#include "api/pipeline.hpp"
#include "auth/store.hpp"
#include "core/error.hpp"
#include "ingestion/ledger.hpp"

namespace tavik::upload {
class UploadManager;
}

namespace tavik::ingestion {

// `CredentialsExpired` when signed out, `TenantNotSelected` without an organisation, else the
// storage side's error of fetching the active configuration. Takes no ledger lock.
Result<BindingContext> build_binding_context(const auth::AuthStore& auth, const api::ApiConfig& config,
                                             const upload::UploadManager& manager);

// Why work on `entry` must not go on now: its organisation is not `active` (another one is, or,
// when none, nobody is signed in or no organisation is chosen). None while it is. A step checks
// right before it sends; what it sends still names the entry's own organisation.
std::optional<std::string> tenant_switch_refusal(const LedgerEntry& entry, const std::optional<std::string>& active);

}  // namespace tavik::ingestion
