#pragma once
// The one error type that crosses module boundaries and reaches the page as {"code","message"}.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tavik {

class AppError {
public:
    // Declared order is the wire order; the tables in error.cpp are indexed by it.
    enum class Kind : std::uint8_t {
        Network,
        Auth,
        CredentialsExpired,
        TenantNotSelected,
        Keyring,
        Io,
        DeviceNotFound,
        Upload,
        TaskNotFound,
        Cancelled,
        Config,
        EmptyResponseData,
        Other,
    };
    static constexpr int kKindCount = 13;

    static AppError network(std::string t) { return {Kind::Network, std::move(t)}; }
    static AppError auth(std::string t) { return {Kind::Auth, std::move(t)}; }
    static AppError credentials_expired() { return {Kind::CredentialsExpired, {}}; }
    static AppError tenant_not_selected() { return {Kind::TenantNotSelected, {}}; }
    static AppError keyring(std::string t) { return {Kind::Keyring, std::move(t)}; }
    static AppError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static AppError device_not_found(std::string t) { return {Kind::DeviceNotFound, std::move(t)}; }
    static AppError upload(std::string t) { return {Kind::Upload, std::move(t)}; }
    static AppError task_not_found(std::string t) { return {Kind::TaskNotFound, std::move(t)}; }
    static AppError cancelled() { return {Kind::Cancelled, {}}; }
    static AppError config(std::string t) { return {Kind::Config, std::move(t)}; }
    static AppError empty_response_data() { return {Kind::EmptyResponseData, {}}; }
    static AppError other(std::string t) { return {Kind::Other, std::move(t)}; }

    AppError(Kind kind, std::string text);

    Kind kind() const noexcept { return kind_; }
    // The carried text (empty for the four variants that carry none).
    const std::string& text() const noexcept { return text_; }
    bool carries_text() const noexcept;

    std::string_view code() const noexcept;      // wire code, e.g. "CREDENTIALS_EXPIRED"
    std::string_view variant_name() const noexcept;  // e.g. "CredentialsExpired"
    std::string display() const;                 // e.g. "network request failed: timeout"
    std::string debug() const;                   // e.g. Keyring("a \"b\"")
    nlohmann::ordered_json to_json() const;      // {"code": …, "message": …}

    bool operator==(const AppError&) const = default;

private:
    Kind kind_;
    std::string text_;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

// `Io` with the error's own text.
AppError from_io_error(const std::error_code& ec);
AppError from_io_error(int errno_value);
AppError from_io_error(std::string text);
// `Network` with the HTTP client's own text of a failed send.
AppError from_http_error(std::string text);

std::ostream& operator<<(std::ostream& os, const AppError& e);

}  // namespace tavik
