/*
 * Tests AuthStore with FailingCredentialStore and a ManualClock. The tests cover when an access
 * token still counts as usable, and how store_session keeps, replaces or drops the refresh token
 * in the credential store. They also check that a credential failure leaves the previous session
 * untouched, that clear_session signs out even when the delete fails, and how the active tenant is
 * chosen. A final test pins the JSON shape of SessionView.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "auth/credential_double.hpp"
#include "auth/store.hpp"

using namespace tavik;
using namespace tavik::auth;
using tavik::testing::FailingCredentialStore;

namespace {

// Builds a minimal user; only the tenant differs between callers, and it may be absent.
UserInfo user_with_tenant(std::optional<std::string> tenant) {
    UserInfo u;
    u.username = "op";
    u.nickname = "op";
    u.tenant_id = std::move(tenant);
    return u;
}

// Each test gets a fresh double and clock. The store shares creds, so tests can arm failures on
// the double and then inspect what AuthStore did to it.
struct StoreTest : ::testing::Test {
    ManualClock clock;
    std::shared_ptr<FailingCredentialStore> creds = std::make_shared<FailingCredentialStore>();
    AuthStore store{creds, clock};
    // Reads the same manual clock AuthStore uses, so offsets below are relative to the instant the
    // store sees.
    std::int64_t now() const { return unix_seconds_now(clock); }
};

}  // namespace

TEST_F(StoreTest, TokenCountsAsExpiredSixtySecondsEarly) {
    // Offsets in seconds from now. 61 is the smallest that still passes, because 60 or fewer
    // seconds left counts as expired.
    const struct {
        std::int64_t offset;
        bool usable;
    } cases[] = {{61, true}, {60, false}, {59, false}, {0, false}, {-3600, false}, {7200, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(store.store_session("tok", "", user_with_tenant("t"), now() + c.offset, false));
        EXPECT_EQ(store.access_token().has_value(), c.usable) << c.offset;
        // An expired session is still shown.
        ASSERT_TRUE(store.snapshot_session().has_value());
        EXPECT_EQ(store.snapshot_session()->expires_at, now() + c.offset);
    }
    ASSERT_TRUE(store.store_session("tok", "", user_with_tenant("t"), now() + 61, false));
    // One second later the token has 60 seconds left, which falls inside the margin.
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(store.access_token().has_value());
}

TEST_F(StoreTest, StoreSessionKeepsOrForgetsTheRefreshToken) {
    // remember false without a stored entry: fine.
    ASSERT_TRUE(store.store_session("a1", "r1", user_with_tenant("t"), now() + 3600, false));
    // Succeeds even though the double holds no entry to remove.
    EXPECT_FALSE(creds->secret.has_value());

    ASSERT_TRUE(store.store_session("a2", "r2", user_with_tenant("t"), now() + 3600, true));
    EXPECT_EQ(creds->secret, "r2");

    // remember true without a refresh token: the entry is not touched.
    int sets = creds->sets, deletes = creds->deletes;
    ASSERT_TRUE(store.store_session("a3", "", user_with_tenant("t"), now() + 3600, true));
    EXPECT_EQ(creds->secret, "r2");
    EXPECT_EQ(creds->sets, sets);
    EXPECT_EQ(creds->deletes, deletes);
    EXPECT_EQ(store.access_token(), "a3");

    // remember false removes a stored entry even when a new refresh token is supplied.
    ASSERT_TRUE(store.store_session("a4", "r4", user_with_tenant("t"), now() + 3600, false));
    EXPECT_FALSE(creds->secret.has_value());
}

TEST_F(StoreTest, ACredentialFailureLeavesTheSessionAsItWas) {
    ASSERT_TRUE(store.store_session("old", "", user_with_tenant("t-old"), now() + 3600, false));
    const struct {
        const char* label;
        bool remember;
        // Member pointer to one of the double's failure fields, so a single loop can make a
        // different step fail in each case.
        std::optional<CredentialError> FailingCredentialStore::*step;
    } cases[] = {
        {"delete fails", false, &FailingCredentialStore::delete_fails},
        {"write fails", true, &FailingCredentialStore::set_fails},
        {"open fails, remember", true, &FailingCredentialStore::open_fails},
        {"open fails, forget", false, &FailingCredentialStore::open_fails},
    };
    for (const auto& c : cases) {
        (*creds).*c.step = CredentialError::no_storage_access("bus gone");
        // The failure is armed for this call only and cleared right after, so each case sees just
        // its own failure.
        auto st = store.store_session("new", "r", user_with_tenant("t-new"), now() + 3600, c.remember);
        (*creds).*c.step = std::nullopt;
        ASSERT_FALSE(st.has_value()) << c.label;
        // The credential error surfaces as a keyring-style AppError whose display wraps the
        // credential error's text.
        EXPECT_EQ(st.error().display(), "secure storage error: Couldn't access platform secure storage: bus gone") << c.label;
        // None of the new session is applied: the token and tenant are still the old ones.
        EXPECT_EQ(store.access_token(), "old") << c.label;
        EXPECT_EQ(store.active_tenant_id(), "t-old") << c.label;
    }
}

TEST_F(StoreTest, ClearSessionSignsOutEvenWhenTheDeleteFails) {
    creds->secret = "r";
    ASSERT_TRUE(store.store_session("a", "", user_with_tenant("t"), now() + 3600, true));
    creds->delete_fails = CredentialError::platform_failure("boom");
    auto st = store.clear_session();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), "KEYRING");
    EXPECT_EQ(st.error().display(), "secure storage error: Platform secure storage failure: boom");
    // The in-memory session is dropped despite the failed delete, so the user is signed out.
    EXPECT_FALSE(store.snapshot_session().has_value());

    // Signed out already: still deletes the stored entry; a missing one counts as deleted.
    creds->delete_fails.reset();
    int deletes = creds->deletes;
    EXPECT_TRUE(store.clear_session().has_value());
    // Even with no session, clear calls delete on the store. A further clear with no entry left
    // still succeeds.
    EXPECT_EQ(creds->deletes, deletes + 1);
    EXPECT_FALSE(creds->secret.has_value());
    EXPECT_TRUE(store.clear_session().has_value());
}

TEST_F(StoreTest, ReadingTheRefreshToken) {
    // A missing entry is success holding an empty optional. Only a failing read becomes an error.
    auto none = store.read_refresh_token();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    creds->secret = "r";
    EXPECT_EQ(store.read_refresh_token().value(), "r");
    creds->get_fails = CredentialError::bad_encoding();
    auto bad = store.read_refresh_token();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "secure storage error: Data is not UTF-8 encoded");
}

TEST_F(StoreTest, ActiveTenantFollowsTheUserUntilChosen) {
    store.set_active_tenant_id("x");
    // Choosing a tenant with no session in place is ignored.
    EXPECT_FALSE(store.snapshot_session().has_value());
    EXPECT_FALSE(store.active_tenant_id().has_value());

    ASSERT_TRUE(store.store_session("a", "", user_with_tenant(std::nullopt), now() + 3600, false));
    EXPECT_FALSE(store.active_tenant_id().has_value());
    // An empty string is kept as a real choice, distinct from none, and a tenant outside the
    // user's list is accepted too.
    store.set_active_tenant_id("");
    EXPECT_EQ(store.active_tenant_id(), "");
    store.set_active_tenant_id("not-mine");
    EXPECT_EQ(store.snapshot_session()->active_tenant_id, "not-mine");

    // A new session resets the active tenant to the user's own one, discarding the earlier choice.
    ASSERT_TRUE(store.store_session("b", "", user_with_tenant("own"), now() + 3600, false));
    EXPECT_EQ(store.active_tenant_id(), "own");
}

TEST(SessionViewTest, JsonKeysInDeclaredOrderWithoutTheToken) {
    SessionView v;
    v.user.username = "op";
    v.user.nickname = "Op";
    v.user.roles = {"r"};
    v.user.tenant_id = "t1";
    v.user.tenants = {{"t1", "One", "C1"}, {"t2", "Two", std::nullopt}};
    v.expires_at = 1700000000;
    v.active_tenant_id = "t2";
    // Absent optionals print as null, unset lists as [] and avatar as an empty string. No access
    // token appears anywhere.
    EXPECT_EQ(v.to_json().dump(),
              R"({"user":{"username":"op","nickname":"Op","avatar":"","roles":["r"],"permissions":[],"tenantId":"t1",)"
              R"("tenantName":null,"tenantCode":null,"tenants":[{"id":"t1","name":"One","code":"C1"},)"
              R"({"id":"t2","name":"Two","code":null}]},"expiresAt":1700000000,"activeTenantId":"t2"})");
}
