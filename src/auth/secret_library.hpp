#pragma once
// libsecret, opened when the Secret Service keyring is first used: a program that never touches
// that keyring (the harness, most commands) neither maps nor relocates libsecret and the GLib/GIO
// stack behind it at start. Only what the store calls is declared, in the library's C ABI
// (libsecret 0.19 and later, GLib 2.x).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavik::auth::secret_abi {

inline constexpr std::string_view kLibraryFile = "libsecret-1.so.0";

using gboolean = int;
using GQuark = std::uint32_t;

struct GError {
    GQuark domain;
    int code;
    char* message;
};

struct SchemaAttribute {
    const char* name;
    int type;  // kAttributeString
};

struct Schema {
    const char* name;
    int flags;  // kSchemaNone
    SchemaAttribute attributes[32];
    int reserved;
    void* reserved1;
    void* reserved2;
    void* reserved3;
    void* reserved4;
    void* reserved5;
    void* reserved6;
    void* reserved7;
};

inline constexpr int kSchemaNone = 0;
inline constexpr int kAttributeString = 0;
inline constexpr const char* kDefaultCollection = "default";
inline constexpr int kSecretErrorIsLocked = 2;  // in the domain of secret_error_get_quark
inline constexpr int kIoErrorNotFound = 1;      // in the domain of g_io_error_quark
inline constexpr int kIoErrorCancelled = 19;

struct SecretValue;
struct GCancellable;

// The entry points, each variadic one ending its attribute pairs with a null pointer.
struct Library {
    SecretValue* (*password_lookup_binary_sync)(const Schema*, GCancellable*, GError**, ...);
    gboolean (*password_store_sync)(const Schema*, const char* collection, const char* label, const char* password,
                                    GCancellable*, GError**, ...);
    gboolean (*password_clear_sync)(const Schema*, GCancellable*, GError**, ...);
    const char* (*value_get)(SecretValue*, std::size_t* length);
    void (*value_unref)(void*);
    GQuark (*secret_error_quark)();
    GQuark (*dbus_error_quark)();
    GQuark (*io_error_quark)();
    void (*error_free)(GError*);
};

// Opens `file` (kept open for the life of the process: GLib cannot be unloaded) and finds every
// entry point; otherwise a text naming the file and what failed.
std::expected<Library, std::string> load_library(std::string_view file = kLibraryFile);

}  // namespace tavik::auth::secret_abi
