#pragma once
// The one credential-store entry that keeps the refresh token across runs: service
// "com.tavik.desktop.tool.test", user "refresh_token". The Secret Service (libsecret) serves it on
// Linux; the in-memory store stands in for tests and the harness.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::auth {

inline constexpr std::string_view kCredentialService = "com.tavik.desktop.tool.test";
inline constexpr std::string_view kCredentialUser = "refresh_token";

struct CredentialError {
    enum class Kind : std::uint8_t {
        PlatformFailure,  // "Platform secure storage failure: {}"
        NoStorageAccess,  // "Couldn't access platform secure storage: {}"
        NoEntry,          // "No matching entry found in secure storage"
        BadEncoding,      // "Data is not UTF-8 encoded"
        TooLong,          // "Attribute '{}' is longer than platform limit of {} chars"
        Invalid,          // "Attribute {} is invalid: {}"
        Ambiguous,        // "Entry is matched by {} credentials: {}"
    };
    Kind kind = Kind::PlatformFailure;
    // The store's full text, as listed above.
    std::string text;

    static CredentialError platform_failure(std::string_view detail);
    static CredentialError no_storage_access(std::string_view detail);
    static CredentialError no_entry();
    static CredentialError bad_encoding();
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// One entry, addressed by service and user. Thread-safe.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Opening the entry: a refusal here fails the operation before the store is touched.
    virtual CredentialResult<void> open_entry() = 0;
    // NoEntry when there is none.
    virtual CredentialResult<std::string> get_secret() = 0;
    // Replaces any earlier secret.
    virtual CredentialResult<void> set_secret(std::string_view secret) = 0;
    // NoEntry when there is none.
    virtual CredentialResult<void> delete_secret() = 0;
};

// The Secret Service through libsecret (the default collection of the session bus). The library
// is opened at the store's first operation; when it cannot be, every operation fails with
// NoStorageAccess naming it. The second form names the library file (tests).
std::shared_ptr<CredentialStore> make_secret_service_store();
std::shared_ptr<CredentialStore> make_secret_service_store(std::string_view library_file);

// Keeps the secret in memory for the life of the object.
class MemoryCredentialStore final : public CredentialStore {
public:
    CredentialResult<void> open_entry() override { return {}; }
    CredentialResult<std::string> get_secret() override;
    CredentialResult<void> set_secret(std::string_view secret) override;
    CredentialResult<void> delete_secret() override;

private:
    std::mutex mu_;
    std::optional<std::string> secret_;
};

}  // namespace tavik::auth
