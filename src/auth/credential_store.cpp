/*
 * Provides two credential stores behind one interface: one held in memory and one backed by the
 * desktop Secret Service through a dynamically loaded library. Both keep a single secret and
 * serialise every operation on their own mutex. The Secret Service store loads the library on
 * first use and looks entries up under one schema by fixed service and user attributes. It turns
 * the library's GError values into the CredentialError kinds built at the top, so callers see
 * no_entry, no_storage_access, platform_failure or bad_encoding.
 */
#include "auth/credential_store.hpp"

#include <fmt/format.h>

#include "auth/secret_library.hpp"
#include "core/text.hpp"

namespace tavik::auth {

// Each factory fixes the kind and puts a readable sentence before the detail. no_entry and
// bad_encoding carry fixed text only.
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
    // Reading an empty store gives no_entry, the same result the Secret Service store returns when
    // nothing is found.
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
    // Deleting when nothing is stored also gives no_entry rather than success.
    if (!secret_) return std::unexpected(CredentialError::no_entry());
    secret_.reset();
    return {};
}

// ---- Secret Service ------------------------------------------------------------------------------

namespace {

namespace abi = secret_abi;

const abi::Schema* schema() {
    // The schema is built once as a static, so the pointer handed to the library stays valid. Its
    // attribute list ends with a null-named entry and holds only the two string attributes used in
    // every call.
    static const abi::Schema s = {
        "com.tavik.desktop.tool.test",
        abi::kSchemaNone,
        {
            {"service", abi::kAttributeString},
            {"user", abi::kAttributeString},
            {nullptr, abi::kAttributeString},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// A locked store or an unreachable bus means the store cannot be used now; everything else is a
// failure of the platform.
CredentialError from_gerror(const abi::Library& lib, abi::GError* error) {
    // A missing error or a missing message yields "unknown error".
    std::string msg = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    bool no_access = false;
    if (error != nullptr) {
        const abi::GQuark io = lib.io_error_quark();
        // A locked collection, any D-Bus error, or an I/O not-found or cancelled code counts as no
        // access. Every other domain and code is a platform failure.
        no_access = (error->domain == lib.secret_error_quark() && error->code == abi::kSecretErrorIsLocked) ||
                    error->domain == lib.dbus_error_quark() ||
                    (error->domain == io && (error->code == abi::kIoErrorNotFound || error->code == abi::kIoErrorCancelled));
        // The GError is freed here, so callers must not touch it after this call.
        lib.error_free(error);
    }
    return no_access ? CredentialError::no_storage_access(msg) : CredentialError::platform_failure(msg);
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::string library_file) : library_file_(std::move(library_file)) {}

    // This only loads the library, so a missing library is reported before any secret is read.
    CredentialResult<void> open_entry() override {
        std::lock_guard lock(mu_);
        if (auto lib = library(); !lib) return std::unexpected(lib.error());
        return {};
    }

    CredentialResult<std::string> get_secret() override {
        std::lock_guard lock(mu_);
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        abi::GError* error = nullptr;
        abi::SecretValue* value = (*lib)->password_lookup_binary_sync(schema(), nullptr, &error, "service", kService.c_str(),
                                                                      "user", kUser.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(from_gerror(**lib, error));
        // No error and no value means no entry matched.
        if (value == nullptr) return std::unexpected(CredentialError::no_entry());
        std::size_t len = 0;
        const char* data = (*lib)->value_get(value, &len);
        // The length reported by the library is used, so bytes past an embedded zero are kept. A
        // null data pointer gives an empty string.
        std::string secret(data != nullptr ? data : "", data != nullptr ? len : 0);
        (*lib)->value_unref(value);
        if (!is_valid_utf8(secret)) return std::unexpected(CredentialError::bad_encoding());
        return secret;
    }

    CredentialResult<void> set_secret(std::string_view secret) override {
        std::lock_guard lock(mu_);
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        std::string text(secret);
        std::string label = fmt::format("Password for '{}' on '{}'", kUser, kService);
        abi::GError* error = nullptr;
        abi::gboolean ok =
            (*lib)->password_store_sync(schema(), abi::kDefaultCollection, label.c_str(), text.c_str(), nullptr, &error,
                                        "service", kService.c_str(), "user", kUser.c_str(), nullptr);
        // A false result with no GError still fails: from_gerror(nullptr) turns it into a platform
        // failure with "unknown error".
        if (error != nullptr || !ok) return std::unexpected(from_gerror(**lib, error));
        return {};
    }

    CredentialResult<void> delete_secret() override {
        std::lock_guard lock(mu_);
        auto lib = library();
        if (!lib) return std::unexpected(lib.error());
        abi::GError* error = nullptr;
        abi::gboolean removed = (*lib)->password_clear_sync(schema(), nullptr, &error, "service", kService.c_str(),
                                                            "user", kUser.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(from_gerror(**lib, error));
        // Nothing removed and no error means there was no entry.
        if (!removed) return std::unexpected(CredentialError::no_entry());
        return {};
    }

private:
    // Loaded at the first operation and kept, success or failure; under mu_.
    CredentialResult<const abi::Library*> library() {
        // Because a failed load is kept, every later call returns no_storage_access with the same
        // message, and this object never tries to load again.
        if (!library_) library_ = abi::load_library(library_file_);
        if (!*library_) return std::unexpected(CredentialError::no_storage_access(library_->error()));
        return &**library_;
    }

    const std::string kService{kCredentialService};
    const std::string kUser{kCredentialUser};
    const std::string library_file_;
    std::optional<std::expected<abi::Library, std::string>> library_;
    // libsecret's synchronous calls each spin their own main loop; one at a time keeps them
    // simple.
    std::mutex mu_;
};

}  // namespace

// Uses the library file name from the ABI header; the overload that takes a name loads another
// file.
std::shared_ptr<CredentialStore> make_secret_service_store() { return make_secret_service_store(abi::kLibraryFile); }

std::shared_ptr<CredentialStore> make_secret_service_store(std::string_view library_file) {
    return std::make_shared<SecretServiceStore>(std::string(library_file));
}

}  // namespace tavik::auth
