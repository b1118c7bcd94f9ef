// The Secret Service store opens libsecret itself, from declarations of its own: those must match
// the library's headers, every entry point must be found in the installed library, and a library
// that cannot be used must leave the store answering with a clear error.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <libsecret/secret.h>

#include "auth/credential_store.hpp"
#include "auth/secret_library.hpp"

namespace {

namespace abi = tavik::auth::secret_abi;
using tavik::auth::CredentialError;

// Checked against the headers here only, so the program itself includes none of them.
static_assert(sizeof(abi::Schema) == sizeof(SecretSchema));
static_assert(offsetof(abi::Schema, flags) == offsetof(SecretSchema, flags));
static_assert(offsetof(abi::Schema, attributes) == offsetof(SecretSchema, attributes));
static_assert(offsetof(abi::Schema, reserved) == offsetof(SecretSchema, reserved));
static_assert(offsetof(abi::Schema, reserved7) == offsetof(SecretSchema, reserved7));
static_assert(sizeof(abi::SchemaAttribute) == sizeof(SecretSchemaAttribute));
static_assert(offsetof(abi::SchemaAttribute, type) == offsetof(SecretSchemaAttribute, type));
static_assert(sizeof(abi::GError) == sizeof(GError));
static_assert(offsetof(abi::GError, code) == offsetof(GError, code));
static_assert(offsetof(abi::GError, message) == offsetof(GError, message));
static_assert(sizeof(abi::GQuark) == sizeof(GQuark) && sizeof(abi::gboolean) == sizeof(gboolean));
static_assert(sizeof(std::size_t) == sizeof(gsize));
static_assert(abi::kSchemaNone == SECRET_SCHEMA_NONE && abi::kAttributeString == SECRET_SCHEMA_ATTRIBUTE_STRING);
static_assert(abi::kSecretErrorIsLocked == SECRET_ERROR_IS_LOCKED);
static_assert(abi::kIoErrorNotFound == G_IO_ERROR_NOT_FOUND && abi::kIoErrorCancelled == G_IO_ERROR_CANCELLED);

TEST(SecretLibraryTest, InstalledLibraryHasEveryEntryPoint) {
    auto lib = abi::load_library();
    ASSERT_TRUE(lib.has_value()) << lib.error();
    EXPECT_NE(lib->io_error_quark(), lib->secret_error_quark());
    EXPECT_NE(lib->dbus_error_quark(), lib->secret_error_quark());
}

TEST(SecretLibraryTest, AStoreWhoseLibraryCannotBeUsedAnswersEveryOperationWithNoStorageAccess) {
    struct Case {
        const char* file;
        std::string text;
    };
    const Case cases[] = {
        {"libtavik-absent.so.0", "Couldn't access platform secure storage: cannot load libtavik-absent.so.0: "},
        {"libc.so.6", "Couldn't access platform secure storage: libc.so.6 lacks secret_password_lookup_binary_sync: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto store = tavik::auth::make_secret_service_store(c.file);
        const CredentialError errors[] = {store->open_entry().error(), store->get_secret().error(),
                                          store->set_secret("token").error(), store->delete_secret().error()};
        for (const auto& e : errors) {
            EXPECT_EQ(e.kind, CredentialError::Kind::NoStorageAccess);
            EXPECT_TRUE(e.text.starts_with(c.text)) << e.text;
        }
    }
}

}  // namespace
