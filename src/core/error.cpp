/*
 * Maps each AppError kind to its name, wire code, display prefix and whether it keeps text,
 * through one table indexed by the enum's value. The display, debug and JSON forms are all built
 * from that table. The constructor drops text for kinds that carry none, so equality and output
 * ignore it. The from_io_error overloads turn OS errors into Io errors with the OS's own text, and
 * from_http_error wraps HTTP client text as Network.
 */
#include "core/error.hpp"

#include <array>
#include <ostream>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace tavik {

namespace {

struct KindInfo {
    std::string_view name;
    std::string_view code;
    std::string_view prefix;  // display text before the carried text
    bool carries;
};

// Rows must follow the Kind enum order, since info indexes by the enum's value. Other has an empty
// prefix, so its display is the carried text alone.
constexpr std::array<KindInfo, AppError::kKindCount> kInfo{{
    {"Network", "NETWORK", "network request failed: ", true},
    {"Auth", "AUTH", "authentication failed: ", true},
    {"CredentialsExpired", "CREDENTIALS_EXPIRED", "credentials expired", false},
    {"TenantNotSelected", "TENANT_NOT_SELECTED", "no organisation selected", false},
    {"Keyring", "KEYRING", "secure storage error: ", true},
    {"Io", "IO", "io error: ", true},
    {"DeviceNotFound", "DEVICE_NOT_FOUND", "device not found: ", true},
    {"Upload", "UPLOAD", "upload failed: ", true},
    {"TaskNotFound", "TASK_NOT_FOUND", "task not found: ", true},
    {"Cancelled", "CANCELLED", "operation cancelled", false},
    {"Config", "CONFIG", "invalid configuration: ", true},
    {"EmptyResponseData", "EMPTY_RESPONSE_DATA", "response contained no data", false},
    {"Other", "UNKNOWN", "", true},
}};

const KindInfo& info(AppError::Kind k) { return kInfo[static_cast<std::size_t>(k)]; }

}  // namespace

AppError::AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
    // Clearing here makes equality and to_json ignore text given to a kind that carries none:
    // AppError(Kind::Cancelled, "x") equals cancelled().
    if (!info(kind_).carries) text_.clear();
}

bool AppError::carries_text() const noexcept { return info(kind_).carries; }
std::string_view AppError::code() const noexcept { return info(kind_).code; }
std::string_view AppError::variant_name() const noexcept { return info(kind_).name; }

std::string AppError::display() const {
    const auto& i = info(kind_);
    std::string out(i.prefix);
    if (i.carries) out += text_;
    return out;
}

std::string AppError::debug() const {
    const auto& i = info(kind_);
    std::string out(i.name);
    // Kinds without text print as the bare name, e.g. "Cancelled", with no parentheses.
    if (!i.carries) return out;
    out += '(';
    out += quote_debug(text_);
    out += ')';
    return out;
}

nlohmann::ordered_json AppError::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = std::string(code());
    j["message"] = display();
    return j;
}

AppError from_io_error(const std::error_code& ec) {
    // Generic and system errno values go through os_error_text, giving e.g. "No such file or
    // directory (os error 2)"; other categories use their own message.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return AppError::io(os_error_text(ec.value()));
    return AppError::io(ec.message());
}
AppError from_io_error(int errno_value) { return AppError::io(os_error_text(errno_value)); }
AppError from_io_error(std::string text) { return AppError::io(std::move(text)); }
AppError from_http_error(std::string text) { return AppError::network(std::move(text)); }

std::ostream& operator<<(std::ostream& os, const AppError& e) { return os << e.debug(); }

}  // namespace tavik
