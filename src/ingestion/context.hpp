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

}  // namespace tavik::ingestion
