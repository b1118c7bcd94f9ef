#pragma once
// The storage configuration the backend hands out with temporary object-storage credentials,
// and the rule for how long a cached one may be used.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavik::upload {

// Temporary credentials. All four keys required; other keys ignored.
struct StsCredentials {
    std::string access_key_id{};
    std::string secret_access_key{};  // only ever used to derive the signing key
    std::string session_token{};
    std::string expired_time{};  // RFC 3339 with offset

    static json::Expected<StsCredentials> from_json(const json::Value& v);
};

// The organisation's storage configuration with its temporary credentials. Optional texts are
// absent when missing or null; the prefix is empty when missing (null is refused).
struct CollectorUploadConfig {
    std::optional<std::string> config_id{};
    std::optional<std::string> config_name{};
    std::optional<bool> is_default{};
    std::optional<std::string> storage_type{};
    std::optional<std::string> tenant_id{};
    std::string tos_src_bucket{};
    std::string tos_src_bucket_prefix{};
    std::string tos_region{};
    std::string tos_endpoint_public{};
    StsCredentials credentials{};
    // The organisation the fetch asked for (its tenant_id query): the credentials are that
    // organisation's. Set by the client, never read from the reply.
    std::optional<std::string> fetched_for_tenant{};

    static json::Expected<CollectorUploadConfig> from_json(const json::Value& v);
};

// Credentials are reused while more than this remains before their expiry.
inline constexpr std::int64_t kCredentialsRefreshMarginSeconds = 300;

// True when `expired_time` parses as RFC 3339 and its instant in whole seconds, less the margin,
// is after `now_seconds`. An unparsable expiry is never usable.
bool credentials_usable(const StsCredentials& credentials, std::int64_t now_seconds);

// The refusal of work that belongs to organisation `owner` while `active` (none: signed out or
// no organisation) is the active one; none when they are the same. `Upload`, naming both and how
// to retry once back in `owner`.
std::optional<AppError> organisation_refusal(std::string_view owner, const std::optional<std::string>& active);

}  // namespace tavik::upload
