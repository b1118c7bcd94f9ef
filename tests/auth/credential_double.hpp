/*
 * Stands in for the credential store in session tests, keeping the secret in memory. Each
 * operation returns its configured error when the matching *_fails field holds one. Otherwise it
 * reads, writes or clears secret, and get_secret and delete_secret report no_entry when nothing is
 * held.
 */
#pragma once
// Credential-store double for session tests.

#include <optional>
#include <string>

#include "auth/credential_store.hpp"

namespace tavik::testing {

using auth::CredentialError;
using auth::CredentialResult;

// A credential store whose every step can be made to fail; counts what was asked of it.
class FailingCredentialStore final : public auth::CredentialStore {
public:
    std::optional<CredentialError> open_fails, get_fails, set_fails, delete_fails;
    std::optional<std::string> secret;
    int sets = 0, deletes = 0;

    CredentialResult<void> open_entry() override {
        if (open_fails) return std::unexpected(*open_fails);
        return {};
    }
    CredentialResult<std::string> get_secret() override {
        if (get_fails) return std::unexpected(*get_fails);
        if (!secret) return std::unexpected(CredentialError::no_entry());
        return *secret;
    }
    CredentialResult<void> set_secret(std::string_view s) override {
        // Counted before the failure check, so failed attempts are included in the count.
        ++sets;
        if (set_fails) return std::unexpected(*set_fails);
        secret = std::string(s);
        return {};
    }
    CredentialResult<void> delete_secret() override {
        ++deletes;
        if (delete_fails) return std::unexpected(*delete_fails);
        if (!secret) return std::unexpected(CredentialError::no_entry());
        secret.reset();
        return {};
    }
};

}  // namespace tavik::testing
