// Temporary storage credentials: the reply record, the 300 s reuse rule, the single shared fetch,
// the selection, and that the secrets never reach a log line or an error text. The fetches go to
// the stand-in backend; the client's clock is a manual one.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "upload/tos_client.hpp"

using namespace tavik;
using namespace tavik::upload;
using tavik::testing::StandIn;
using namespace std::chrono_literals;

namespace {

// Path of the credentials request; fetches() counts requests as "GET " plus this path, and
// last_query() reads the query pairs recorded for it.
constexpr const char* kCredentialsPath = "/api/v1/tos_config/collector/temporary_credentials";

// Wraps members in a success envelope, e.g. reply_with(R"("a":1)") gives
// {"code":0,"msg":"success","data":{"a":1}}; the argument must be members without braces.
std::string reply_with(std::string_view data_members) {
    return std::string(R"({"code":0,"msg":"success","data":{)") + std::string(data_members) + "}}";
}

// A complete data body with no trailing comma, so it always goes last in an object built from it;
// "SK" is the secret the first test reads back.
const std::string kValidMembers =
    R"("tos_src_bucket":"b","tos_region":"r","tos_endpoint_public":"e",)"
    R"("credentials":{"access_key_id":"AK","secret_access_key":"SK","session_token":"ST","expired_time":"2030-01-01T00:00:00Z"})";

}  // namespace

// Checks how CollectorUploadConfig is read from JSON: unknown members are skipped, the descriptive
// members accept null, and each refusal carries one exact message naming the first problem found.
TEST(CredentialsRecord, ReadingRules) {
    // The "unknown":[1] member must be ignored, not refused, or this parse fails and the ASSERT
    // below stops the test.
    auto full = json::parse_as<CollectorUploadConfig>(
        R"({"config_id":"c1","config_name":"N","is_default":true,"storage_type":"TOS","tenant_id":"t",)"
        R"("tos_src_bucket_prefix":"raw","unknown":[1],)" + kValidMembers + "}");
    ASSERT_TRUE(full.has_value()) << full.error().full();
    EXPECT_EQ(full->config_id, "c1");
    EXPECT_EQ(full->is_default, true);
    EXPECT_EQ(full->tos_src_bucket_prefix, "raw");
    EXPECT_EQ(full->credentials.secret_access_key, "SK");

    // Null is accepted for the four descriptive members, while an absent tos_src_bucket_prefix
    // reads as "", yet the first refused case shows an explicit null for that prefix is refused:
    // absent and null differ there.
    auto sparse = json::parse_as<CollectorUploadConfig>(
        R"({"config_id":null,"config_name":null,"is_default":null,"storage_type":null,)" + kValidMembers + "}");
    ASSERT_TRUE(sparse.has_value()) << sparse.error().full();
    // The || chain is false only when none of the four optionals holds a value.
    EXPECT_FALSE(sparse->config_id || sparse->config_name || sparse->is_default || sparse->storage_type);
    EXPECT_EQ(sparse->tos_src_bucket_prefix, "");

    // Each pair is input text and the exact error message; messages are compared whole, so any
    // wording change in the decoder fails here. Required members are checked in nested records
    // too, and a null record is refused with its type name.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"tos_src_bucket_prefix":null,)" + kValidMembers + "}", "invalid type: null, expected a string"},
        {R"({"tos_src_bucket":"b","tos_endpoint_public":"e","credentials":{"access_key_id":"A","secret_access_key":"S","session_token":"T","expired_time":"x"}})",
         "missing field `tos_region`"},
        {R"({"tos_src_bucket":5,"tos_region":"r","tos_endpoint_public":"e","credentials":{"access_key_id":"A","secret_access_key":"S","session_token":"T","expired_time":"x"}})",
         "invalid type: integer `5`, expected a string"},
        {R"({"tos_src_bucket":"b","tos_region":"r","tos_endpoint_public":"e","credentials":{"access_key_id":"A","secret_access_key":"S","expired_time":"x"}})",
         "missing field `session_token`"},
        {R"({"tos_src_bucket":"b","tos_region":"r","tos_endpoint_public":"e","credentials":null})",
         "invalid type: null, expected struct StsCredentials"},
        {"null", "invalid type: null, expected struct CollectorUploadConfig"},
    };
    for (const auto& [text, message] : refused) {
        auto r = json::parse_as<CollectorUploadConfig>(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, message) << text;
    }
}

// Reuse rule at now = 00:00:00Z: 00:05:01 leaves 301 s and is usable, 00:05:00 leaves exactly 300
// s and is not. Fractions are dropped, so .999 still counts as 300 s. A space separator and
// lowercase t or z are accepted; digit-only text and empty text are not usable.
TEST(CredentialsRecord, ReusedOnlyWhileMoreThan300SecondsRemain) {
    // Dereferenced directly because this literal is expected to parse.
    const std::int64_t now = parse_rfc3339("2030-01-01T00:00:00Z")->seconds;
    const struct {
        std::string expired_time;
        bool usable;
    } cases[] = {
        {"2030-01-01T00:05:01Z", true},
        {"2030-01-01T00:05:00Z", false},
        {"2030-01-01T00:05:00.999Z", false},  // whole seconds
        {"2029-12-31T23:00:00Z", false},
        // An offset is part of the instant: +08:00 is eight hours before the same clock time in Z.
        {"2030-01-01T08:05:01+08:00", true},
        {"2030-01-01T08:05:00+08:00", false},
        {"2030-01-01 00:10:00z", true},
        {"2030-01-01t00:10:00Z", true},
        {"1893456000", false},
        {"", false},
    };
    // Only expired_time is set, so usability is shown to depend on that text and the given now
    // alone.
    for (const auto& c : cases)
        EXPECT_EQ(credentials_usable({.expired_time = c.expired_time}, now), c.usable) << c.expired_time;
}

// ---- against the stand-in backend -----------------------------------------------------------------

class CredentialsTest : public ::testing::Test {
protected:
    // ASSERT inside SetUp ends the test before any request is made; reset() runs before sign_in()
    // so every test starts with zero recorded fetches and a fresh session in auth.
    void SetUp() override {
        ASSERT_TRUE(standin.running()) << "the stand-in services did not start";
        standin.reset();
        standin.sign_in(*auth);
    }

    // Every credentials request the backend received, scripted replies included.
    int fetches() { return standin.request_count(std::string("GET ") + kCredentialsPath); }
    // Query pairs of the most recent credentials request, as an array of [name, value] pairs in
    // the order sent.
    nlohmann::json last_query() { return standin.requests(kCredentialsPath).back()["query_pairs"]; }

    // Members are initialised in declaration order, so standin, clock and auth must stay above
    // tos, which is built from all three.
    StandIn& standin = StandIn::get();
    ManualClock clock;
    std::shared_ptr<auth::AuthStore> auth = tavik::testing::memory_auth_store();
    TosClient tos{standin.backend, standin.plain_http, auth, clock};
};

TEST_F(CredentialsTest, ReusedUntil300SecondsBeforeExpiryAndKeptWhenARefetchFails) {
    // 08:00+08:00 is the same instant as 00:00Z, so expiry below is the reply's expiry.
    standin.configure({{"credentials_expired_time_text", "2030-01-01T08:00:00+08:00"}});
    const auto expiry = parse_rfc3339("2030-01-01T00:00:00Z")->to_sys();

    // 301 s remain, so the first fetch is cached and the second call reuses it without a request.
    clock.set_now(expiry - 301s);
    auto first = tos.get_collector_upload_config();
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->tos_src_bucket, "tavik-test-bucket");
    auto again = tos.get_collector_upload_config();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->credentials.access_key_id, first->credentials.access_key_id);
    EXPECT_EQ(fetches(), 1);

    // Now only 300 s remain, which is not more than 300, so the call refetches and gets a
    // different key.
    clock.advance(1s);  // exactly 300 s left
    auto second = tos.get_collector_upload_config();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->credentials.access_key_id, first->credentials.access_key_id);
    EXPECT_EQ(fetches(), 2);

    // Past expiry the cache is unusable; the scripted 502 makes the refetch fail, and its error
    // text quotes status and body.
    clock.set_now(expiry + 10s);
    standin.script({{"method", "GET"}, {"path", kCredentialsPath}, {"status", 502}, {"body", "upstream down"}});
    auto failed = tos.get_collector_upload_config();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "network request failed: HTTP 502 Bad Gateway: upstream down");
    EXPECT_EQ(fetches(), 3);

    // The failure left the previous configuration cached: with time to spare it is used again.
    clock.set_now(expiry - 400s);
    // Moving the clock back to 400 s before expiry shows the second configuration is still stored
    // and usable; no request is made.
    auto cached = tos.get_collector_upload_config();
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->credentials.access_key_id, second->credentials.access_key_id);
    EXPECT_EQ(fetches(), 3);
}

// Signing out does not drop the cache: it keeps serving until 300 s remain, then the refetch is
// refused as TenantNotSelected before any request, leaving fetches at 1.
TEST_F(CredentialsTest, SignedOutTheCachedCredentialsServeUntilTheirMargin) {
    standin.configure({{"credentials_expired_time_text", "2030-01-01T00:00:00Z"}});
    const auto expiry = parse_rfc3339("2030-01-01T00:00:00Z")->to_sys();
    clock.set_now(expiry - 1h);
    ASSERT_TRUE(tos.get_collector_upload_config().has_value());
    // clear_session returns a result; the test stops if clearing fails.
    ASSERT_TRUE(auth->clear_session().has_value());

    EXPECT_TRUE(tos.get_collector_upload_config().has_value());
    clock.set_now(expiry - 300s);
    auto after = tos.get_collector_upload_config();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind(), AppError::Kind::TenantNotSelected);
    EXPECT_EQ(fetches(), 1);
}

// A digit-only expiry never counts as usable, so each call fetches again, yet the configuration is
// returned rather than refused; fetches() rises by one each round.
TEST_F(CredentialsTest, AnUnparsableExpiryFetchesEveryTimeAndIsStillReturned) {
    standin.configure({{"credentials_expired_time_text", "1893456000"}});
    for (int i = 1; i <= 3; ++i) {
        auto c = tos.get_collector_upload_config();
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->credentials.expired_time, "1893456000");
        EXPECT_EQ(fetches(), i);
    }
}

// Three sessions refused before sending: none at all, one without a tenant, and one whose token
// has under 60 s left. fetches() must stay 0.
TEST_F(CredentialsTest, RefusedBeforeAnythingIsSent) {
    auto signed_out = tavik::testing::memory_auth_store();
    TosClient out{standin.backend, standin.plain_http, signed_out, clock};
    EXPECT_EQ(out.get_collector_upload_config().error().kind(), AppError::Kind::TenantNotSelected);

    auth::UserInfo no_org{.username = "operator"};
    auto without_tenant = tavik::testing::memory_auth_store();
    // The token expiry here comes from the real clock, not from the manual clock held by the
    // client.
    ASSERT_TRUE(without_tenant->store_session("tok", "", no_org, unix_seconds_now() + 3600, false));
    TosClient none{standin.backend, standin.plain_http, without_tenant, clock};
    EXPECT_EQ(none.get_collector_upload_config().error().kind(), AppError::Kind::TenantNotSelected);

    // An organisation but a token within 60 s of its expiry.
    auth::UserInfo with_org{.username = "operator", .tenant_id = "tenant-a"};
    auto expiring = tavik::testing::memory_auth_store();
    // 59 s left is inside the 60 s margin, so the result is CredentialsExpired, not
    // TenantNotSelected.
    ASSERT_TRUE(expiring->store_session("tok", "", with_org, unix_seconds_now() + 59, false));
    TosClient late{standin.backend, standin.plain_http, expiring, clock};
    EXPECT_EQ(late.get_collector_upload_config().error().kind(), AppError::Kind::CredentialsExpired);

    EXPECT_EQ(fetches(), 0);
}

// Mapping of replies to errors: missing or null data is a shape error, code 403 and HTTP 401 both
// become "credentials expired", other codes read "[code] msg", and a non-JSON body is a body
// error.
TEST_F(CredentialsTest, RefusedRepliesAsTheBackendDecodingSays) {
    const struct {
        int status;
        std::string body;
        std::string error;
    } replies[] = {
        {200, R"({"code":0,"msg":"success"})",
         "response did not match expected shape: invalid type: null, expected struct CollectorUploadConfig"},
        {200, R"({"code":0,"data":null})",
         "response did not match expected shape: invalid type: null, expected struct CollectorUploadConfig"},
        {200, R"({"code":403,"msg":"no"})", "credentials expired"},
        {200, R"({"code":500,"msg":"boom"})", "[500] boom"},
        {401, "denied", "credentials expired"},
        {200, "<html>", "unexpected response body: expected value at line 1 column 1"},
    };
    for (const auto& r : replies) {
        standin.script({{"method", "GET"}, {"path", kCredentialsPath}, {"status", r.status}, {"body", r.body}});
        auto c = tos.get_collector_upload_config();
        ASSERT_FALSE(c.has_value()) << r.body;
        EXPECT_EQ(c.error().display(), r.error) << r.body;
    }
    // Nothing was cached by the refusals: the next call fetches.
    ASSERT_TRUE(tos.get_collector_upload_config().has_value());
    // One request per refusal plus the final success proves no refusal was cached.
    EXPECT_EQ(fetches(), static_cast<int>(std::size(replies)) + 1);
}

// The selection travels as a config_id pair after tenant_id; nullopt removes it, "" is still sent,
// and reset_upload_credentials also clears it.
TEST_F(CredentialsTest, TheSelectionTravelsAsConfigId) {
    ASSERT_TRUE(tos.get_collector_upload_config().has_value());
    EXPECT_EQ(last_query(), nlohmann::json::parse(R"([["tenant_id","tenant-a"]])"));

    tos.select_storage_config("cfg-archive");
    auto archive = tos.get_collector_upload_config();
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(archive->tos_src_bucket, "tavik-archive-bucket");
    EXPECT_EQ(last_query(), nlohmann::json::parse(R"([["tenant_id","tenant-a"],["config_id","cfg-archive"]])"));

    tos.select_storage_config(std::nullopt);
    ASSERT_TRUE(tos.get_collector_upload_config().has_value());
    EXPECT_EQ(last_query(), nlohmann::json::parse(R"([["tenant_id","tenant-a"]])"));

    // The empty id is an id: sent as it is, and the backend's refusal comes back unchanged.
    tos.select_storage_config("");
    auto unknown = tos.get_collector_upload_config();
    EXPECT_EQ(last_query(), nlohmann::json::parse(R"([["tenant_id","tenant-a"],["config_id",""]])"));
    ASSERT_FALSE(unknown.has_value());
    // The double space is where the empty id sits between "config" and "not".
    EXPECT_EQ(unknown.error().display(), "[404] storage config  not found");

    tos.reset_upload_credentials();
    EXPECT_EQ(tos.selected_storage_config(), std::nullopt);
    ASSERT_TRUE(tos.get_collector_upload_config().has_value());
    EXPECT_EQ(last_query(), nlohmann::json::parse(R"([["tenant_id","tenant-a"]])"));
}

// The 400 ms delay keeps the first fetch running while the other callers arrive; all eight must
// get one key from one request.
TEST_F(CredentialsTest, ConcurrentCallersShareOneFetch) {
    // The backend answers slowly, so all callers arrive while the first fetch is running.
    standin.script({{"method", "GET"}, {"path", kCredentialsPath}, {"delay_ms", 400}});
    // The count must equal the number of callers, or arrive_and_wait blocks for ever.
    std::latch start(8);
    std::vector<std::future<Result<CollectorUploadConfig>>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return tos.get_collector_upload_config();
        }));
    // A set of keys has size 1 only if every caller received the same credentials.
    std::set<std::string> keys;
    for (auto& f : callers) {
        auto c = f.get();
        ASSERT_TRUE(c.has_value()) << c.error().display();
        keys.insert(c->credentials.access_key_id);
    }
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(fetches(), 1);
}

// A reset during a fetch waits for it: the waiting caller still gets its archive result, but the
// cache and the selection are dropped, so the next call fetches the default bucket without
// config_id.
TEST_F(CredentialsTest, ResetDuringAFetchDiscardsItsResult) {
    tos.select_storage_config("cfg-archive");
    standin.script({{"method", "GET"}, {"path", kCredentialsPath}, {"delay_ms", 500}});
    auto running = std::async(std::launch::async, [&] { return tos.get_collector_upload_config(); });
    // Polls up to 500 × 10 ms = 5 s for the backend to record the request, so the reset lands
    // inside the 500 ms delay.
    for (int i = 0; i < 500 && fetches() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fetches(), 1) << "the fetch did not start";

    tos.reset_upload_credentials();  // waits for the fetch, then drops what it cached
    auto stale = running.get();
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(stale->tos_src_bucket, "tavik-archive-bucket");

    auto fresh = tos.get_collector_upload_config();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->tos_src_bucket, "tavik-test-bucket");
    EXPECT_EQ(fetches(), 2);
    EXPECT_EQ(last_query(), nlohmann::json::parse(R"([["tenant_id","tenant-a"]])"));
}

// The reply carries secret_access_key and session_token: no log line and no error text may.
TEST_F(CredentialsTest, SecretsOfTheReplyAreNeverLogged) {
    // Log output is captured into a temporary folder so its text can be searched afterwards.
    const tavik::testing::TempFolder dir("tavik-credentials-log");
    const tavik::testing::LogCapture logs(dir.path());
    const std::string creds =
        R"("credentials":{"access_key_id":"AK","secret_access_key":"SK-LEAK-1","session_token":"ST-LEAK-2","expired_time":"2030-01-01T00:00:00Z"})";
    const struct {
        int status;
        std::string body;
    } replies[] = {
        {200, reply_with(creds)},                                           // missing bucket, region, endpoint
        {200, reply_with(R"("tos_src_bucket":"b","tos_region":"r","tos_endpoint_public":7,)" + creds)},
        {200, reply_with(creds) + " trailing"},                             // no envelope at all
        {200, R"({"code":0,"code":1,"data":{)" + creds + "}}"},             // duplicate key: no envelope
        {401, reply_with(creds) + "!"},
        {502, reply_with(creds) + "!"},                                     // quoted in the error text
    };
    // Error texts are kept too, since a secret quoted in an error is as exposed as one in a log.
    std::vector<std::string> errors;
    for (const auto& r : replies) {
        standin.script({{"method", "GET"}, {"path", kCredentialsPath}, {"status", r.status}, {"body", r.body}});
        auto c = tos.get_collector_upload_config();
        ASSERT_FALSE(c.has_value()) << r.body;
        errors.push_back(c.error().display());
    }
    // A good reply is not logged either.
    ASSERT_TRUE(tos.get_collector_upload_config().has_value());
    // The secret of the good reply joins the two planted ones in the checks below.
    const std::string real_secret = tos.get_collector_upload_config()->credentials.secret_access_key;

    const std::string text = logs.text();

    // Both failure messages must appear, so the secret checks cannot pass merely because nothing
    // was logged.
    EXPECT_NE(text.find("failed to deserialize API payload"), std::string::npos) << text;
    EXPECT_NE(text.find("failed to parse API envelope"), std::string::npos) << text;
    for (const std::string& secret : {std::string("SK-LEAK-1"), std::string("ST-LEAK-2"), real_secret}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " logged:\n" << text;
        for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
    }
}

// Work of one organisation is served that organisation's credentials or refused: a cache filled
// for another one never signs it, and none is fetched for it while it is not the active one.
TEST_F(CredentialsTest, CredentialsOfOneOrganisationNeverServeAnothersWork) {
    // One hour before expiry keeps every cached configuration usable, so only the tenant rules
    // decide below.
    standin.configure({{"credentials_expired_time_text", "2030-01-01T00:00:00Z"}});
    clock.set_now(parse_rfc3339("2030-01-01T00:00:00Z")->to_sys() - 1h);
    // The _for call names the organisation the work belongs to; fetched_for_tenant records which
    // organisation the fetch was made for.
    auto a = tos.get_collector_upload_config_for("tenant-a");
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_EQ(a->fetched_for_tenant, "tenant-a");
    EXPECT_EQ(last_query(), nlohmann::json::parse(R"([["tenant_id","tenant-a"]])"));

    // Switched, the cache not yet dropped: tenant-a's work keeps its own credentials, the active
    // organisation gets its own.
    auth->set_active_tenant_id("tenant-b");
    // With tenant-b active but the cache still holding tenant-a's fetch, tenant-a's work is served
    // from it without a request.
    auto still_a = tos.get_collector_upload_config_for("tenant-a");
    ASSERT_TRUE(still_a.has_value());
    EXPECT_EQ(still_a->credentials.access_key_id, a->credentials.access_key_id);
    EXPECT_EQ(fetches(), 1);
    // The active organisation gets its own fetch, with tenant-b in the query and a different key.
    auto b = tos.get_collector_upload_config();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->fetched_for_tenant, "tenant-b");
    EXPECT_NE(b->credentials.access_key_id, a->credentials.access_key_id);
    EXPECT_EQ(last_query(), nlohmann::json::parse(R"([["tenant_id","tenant-b"]])"));
    EXPECT_EQ(fetches(), 2);

    // Exact texts for the two refusals: one when another organisation is active, one when none is.
    const std::string switched =
        "upload failed: upload organisation tenant-a does not match active organisation tenant-b: the organisation was "
        "switched during the upload; switch back to tenant-a and retry from History";
    const std::string signed_out =
        "upload failed: upload organisation tenant-a is not active: signed out or no organisation selected during the "
        "upload; sign in to tenant-a and retry from History";
    // Once tenant-b's configuration has been fetched, tenant-a's work is refused with the switched
    // text, and no request is made for it.
    auto refused = tos.get_collector_upload_config_for("tenant-a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), switched);
    // Signed out, the cached credentials still serve their own organisation's work only.
    ASSERT_TRUE(auth->clear_session().has_value());
    // Signed out, tenant-b's cached credentials still serve tenant-b's work, while tenant-a is
    // refused with the signed-out text; fetches stays at 2.
    auto own = tos.get_collector_upload_config_for("tenant-b");
    ASSERT_TRUE(own.has_value()) << own.error().display();
    EXPECT_EQ(own->credentials.access_key_id, b->credentials.access_key_id);
    auto other = tos.get_collector_upload_config_for("tenant-a");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().display(), signed_out);
    EXPECT_EQ(fetches(), 2);
}

// A pin compares the organisation fetched for, the owner in the reply, the configuration id,
// bucket, endpoint and region; the display name and the credentials are ignored.
TEST(StoragePin, MatchesOnlyTheSameConfigurationOfTheSameOrganisation) {
    const CollectorUploadConfig pinned{.config_id = "cfg",
                                       .config_name = "Default",
                                       .tenant_id = "tenant-a",
                                       .tos_src_bucket = "bucket",
                                       .tos_region = "region",
                                       .tos_endpoint_public = "endpoint",
                                       .fetched_for_tenant = "tenant-a"};
    struct Case {
        const char* name;
        std::function<void(CollectorUploadConfig&)> change;
        bool matches;
    };
    const Case cases[] = {
        {"the same", [](CollectorUploadConfig&) {}, true},
        {"another name only", [](CollectorUploadConfig& c) { c.config_name = "Renamed"; }, true},
        {"fresh credentials", [](CollectorUploadConfig& c) { c.credentials.access_key_id = "AK2"; }, true},
        {"fetched for another organisation", [](CollectorUploadConfig& c) { c.fetched_for_tenant = "tenant-b"; },
         false},
        {"fetched for no organisation", [](CollectorUploadConfig& c) { c.fetched_for_tenant.reset(); }, false},
        {"another owner in the reply", [](CollectorUploadConfig& c) { c.tenant_id = "tenant-b"; }, false},
        {"another configuration", [](CollectorUploadConfig& c) { c.config_id = "cfg-2"; }, false},
        {"another bucket", [](CollectorUploadConfig& c) { c.tos_src_bucket = "other"; }, false},
        {"another endpoint", [](CollectorUploadConfig& c) { c.tos_endpoint_public = "elsewhere"; }, false},
        {"another region", [](CollectorUploadConfig& c) { c.tos_region = "r2"; }, false},
    };
    const StoragePin pin = StoragePin::of(pinned);
    // StoragePin::of copies fetched_for_tenant from the configuration it pins.
    EXPECT_EQ(pin.fetched_for_tenant, "tenant-a");
    for (const auto& c : cases) {
        // Each case changes a fresh copy, so only one member differs from the pinned value at a
        // time.
        CollectorUploadConfig now = pinned;
        c.change(now);
        EXPECT_EQ(pin.matches(now), c.matches) << c.name;
    }
}
