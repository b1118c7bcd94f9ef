#include "auth/credential_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/text.hpp"

namespace tavik::auth {

CredentialError CredentialError::platform_failure(std::string_view detail) {
    return {Kind::PlatformFailure, fmt::format("Platform secure storage failure: {}", detail)};
}
CredentialError CredentialError::no_storage_access(std::string_view detail) {
    return {Kind::NoStorageAccess, fmt::format("Couldn't access platform secure storage: {}", detail)};
}
CredentialError CredentialError::no_entry() { return {Kind::NoEntry, "No matching entry found in secure storage"}; }
CredentialError CredentialError::bad_encoding() { return {Kind::BadEncoding, "Data is not UTF-8 encoded"}; }

// ---- in memory ---------------------------------------------------------------------------------

CredentialResult<std::string> MemoryCredentialStore::get_secret() {
    std::lock_guard lock(mu_);
    if (!secret_) return std::unexpected(CredentialError::no_entry());
    return *secret_;
}

CredentialResult<void> MemoryCredentialStore::set_secret(std::string_view secret) {
    std::lock_guard lock(mu_);
    secret_ = std::string(secret);
    return {};
}

CredentialResult<void> MemoryCredentialStore::delete_secret() {
    std::lock_guard lock(mu_);
    if (!secret_) return std::unexpected(CredentialError::no_entry());
    secret_.reset();
    return {};
}

// ---- Secret Service ------------------------------------------------------------------------------

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.tavik.desktop.tool.test",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// A locked store or an unreachable bus means the store cannot be used now; everything else is a
// failure of the platform.
CredentialError from_gerror(GError* error) {
    std::string msg = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    bool no_access = false;
    if (error != nullptr) {
        no_access = (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) ||
                    error->domain == G_DBUS_ERROR || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                    g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    }
    g_clear_error(&error);
    return no_access ? CredentialError::no_storage_access(msg) : CredentialError::platform_failure(msg);
}

class SecretServiceStore final : public CredentialStore {
public:
    CredentialResult<void> open_entry() override { return {}; }

    CredentialResult<std::string> get_secret() override {
        std::lock_guard lock(mu_);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", kService.c_str(),
                                                                "user", kUser.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(from_gerror(error));
        if (value == nullptr) return std::unexpected(CredentialError::no_entry());
        gsize len = 0;
        const gchar* data = secret_value_get(value, &len);
        std::string secret(data != nullptr ? data : "", data != nullptr ? len : 0);
        secret_value_unref(value);
        if (!is_valid_utf8(secret)) return std::unexpected(CredentialError::bad_encoding());
        return secret;
    }

    CredentialResult<void> set_secret(std::string_view secret) override {
        std::lock_guard lock(mu_);
        std::string text(secret);
        std::string label = fmt::format("Password for '{}' on '{}'", kUser, kService);
        GError* error = nullptr;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                 nullptr, &error, "service", kService.c_str(), "user", kUser.c_str(),
                                                 nullptr);
        if (error != nullptr || !ok) return std::unexpected(from_gerror(error));
        return {};
    }

    CredentialResult<void> delete_secret() override {
        std::lock_guard lock(mu_);
        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", kService.c_str(), "user",
                                                      kUser.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(from_gerror(error));
        if (!removed) return std::unexpected(CredentialError::no_entry());
        return {};
    }

private:
    const std::string kService{kCredentialService};
    const std::string kUser{kCredentialUser};
    // libsecret's synchronous calls each spin their own main loop; one at a time keeps them
    // simple.
    std::mutex mu_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tavik::auth
