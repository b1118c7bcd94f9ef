#pragma once
// Small builders shared by the task suites: a signed-in session store and reply envelopes.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/credential_store.hpp"
#include "auth/store.hpp"
#include "core/time.hpp"

namespace tavik::tasks::testing {

// Signed in as `username` with `tenant` as the user's own (and so active) organisation; none
// leaves the session without an active organisation. The token is valid for an hour.
inline std::shared_ptr<auth::AuthStore> signed_in(std::string username = "op",
                                                  std::optional<std::string> tenant = "tenant-a") {
    auto auth = std::make_shared<auth::AuthStore>(std::make_shared<auth::MemoryCredentialStore>());
    auth::UserInfo user{.username = std::move(username), .tenant_id = std::move(tenant)};
    EXPECT_TRUE(auth->store_session("at-1", "", user, unix_seconds_now() + 3600, false).has_value());
    return auth;
}

inline std::shared_ptr<auth::AuthStore> signed_out() {
    return std::make_shared<auth::AuthStore>(std::make_shared<auth::MemoryCredentialStore>());
}

// A success envelope around `data` (JSON text).
inline std::string envelope(const std::string& data) { return R"({"code":0,"msg":"success","data":)" + data + "}"; }

}  // namespace tavik::tasks::testing
