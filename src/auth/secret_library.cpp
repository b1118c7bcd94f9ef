#include "auth/secret_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tavik::auth::secret_abi {

namespace {

std::string last_dl_error() {
    const char* e = ::dlerror();
    return e != nullptr ? e : "unknown error";
}

// Resolves `name` in the library or the GLib libraries it depends on.
template <class Fn>
bool bind(void* handle, const std::string& file, const char* name, Fn& out, std::string& error) {
    ::dlerror();
    void* sym = ::dlsym(handle, name);
    if (sym == nullptr) {
        error = fmt::format("{} lacks {}: {}", file, name, last_dl_error());
        return false;
    }
    out = reinterpret_cast<Fn>(sym);
    return true;
}

}  // namespace

std::expected<Library, std::string> load_library(std::string_view file) {
    const std::string path(file);
    // Local: GLib's symbols stay out of the global scope, where they would resolve whatever later
    // asks for them by name.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::unexpected(fmt::format("cannot load {}: {}", path, last_dl_error()));

    Library lib{};
    std::string error;
    const bool ok = bind(handle, path, "secret_password_lookup_binary_sync", lib.password_lookup_binary_sync, error) &&
                    bind(handle, path, "secret_password_store_sync", lib.password_store_sync, error) &&
                    bind(handle, path, "secret_password_clear_sync", lib.password_clear_sync, error) &&
                    bind(handle, path, "secret_value_get", lib.value_get, error) &&
                    bind(handle, path, "secret_value_unref", lib.value_unref, error) &&
                    bind(handle, path, "secret_error_get_quark", lib.secret_error_quark, error) &&
                    bind(handle, path, "g_dbus_error_quark", lib.dbus_error_quark, error) &&
                    bind(handle, path, "g_io_error_quark", lib.io_error_quark, error) &&
                    bind(handle, path, "g_error_free", lib.error_free, error);
    // Never closed, not even on failure: what it loaded may have registered types or threads.
    if (!ok) return std::unexpected(std::move(error));
    return lib;
}

}  // namespace tavik::auth::secret_abi
