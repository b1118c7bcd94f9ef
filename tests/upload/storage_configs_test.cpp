// The storage configuration commands through the real harness against the stand-in services.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/standin.hpp"
#include "upload/storage_configs.hpp"

using tavik::testing::StandIn;
using json = nlohmann::json;

namespace {

// Backend paths whose recorded requests the tests inspect. The assertions below show that
// active_storage_config queries kCredentialsPath and list_storage_configs queries kFilterPath.
constexpr const char* kCredentialsPath = "/api/v1/tos_config/collector/temporary_credentials";
constexpr const char* kFilterPath = "/api/v1/tos_config/filter";

// One harness process on the stand-ins, reaching the store through the test CA and mapping.
class Harness : public tavik::testing::Harness<json> {
public:
    // Each harness keeps its data under the StandIn directory's "harness-data", which SetUp
    // deletes, so a new Harness in each test starts without a previous test's saved state.
    explicit Harness(StandIn& s)
        : tavik::testing::Harness<json>(s.harness_options(s.dir() / "harness-data", true)) {}
};

// Builds the expected page form of one config. The empty-string defaults are what fields absent
// from the source record come back as, and storageType falls back to "TOS"; for example, view("x",
// "", false, "") matches a record holding only the id "x".
json view(std::string id, std::string name, bool is_default, std::string bucket, std::string prefix = "",
          std::string region = "", std::string type = "TOS") {
    return {{"id", id},        {"name", name},     {"isDefault", is_default}, {"storageType", type},
            {"bucket", bucket}, {"prefix", prefix}, {"region", region}};
}

class StorageCommandsTest : public ::testing::Test {
protected:
    // The assertion comes first so that a failed startup stops the test before any control call.
    // reset then puts the StandIn back to its start state, and removing harness-data drops
    // anything an earlier harness left there.
    void SetUp() override {
        ASSERT_TRUE(standin.running()) << "the stand-in services did not start";
        standin.reset();
        std::filesystem::remove_all(standin.dir() / "harness-data");
    }
    // Query pairs of the most recent credentials request. back() needs at least one recorded
    // request, so call this only after a command that fetched credentials.
    json last_credentials_query() { return standin.requests(kCredentialsPath).back()["query_pairs"]; }

    // A reference to the one instance per binary; every fixture shares it.
    StandIn& standin = StandIn::get();
};

}  // namespace

// Comparing dump() text makes this check the key order as well as the key names and values.
TEST(StorageConfigView, PageFormKeysInDeclaredOrder) {
    tavik::upload::StorageConfigView v{.id = "c", .name = "n", .is_default = true, .storage_type = "TOS",
                                .bucket = "b", .prefix = "p", .region = "r"};
    EXPECT_EQ(v.to_json().dump(),
              R"({"id":"c","name":"n","isDefault":true,"storageType":"TOS","bucket":"b","prefix":"p","region":"r"})");
}

// One harness goes through these steps: refusal while signed out, listing, the default config, an
// explicit choice, clearing it, an unknown id, a wrongly typed id and an organisation change. Each
// step also checks the query the backend received.
TEST_F(StorageCommandsTest, ListChooseAndShowTheConfigurationInUse) {
    Harness h(standin);
    const json not_selected = {{"code", "TENANT_NOT_SELECTED"}, {"message", "no organisation selected"}};
    EXPECT_EQ(h.err("list_storage_configs"), not_selected);
    EXPECT_EQ(h.err("active_storage_config"), not_selected);
    // Both refusals happen before any request reaches either path.
    EXPECT_TRUE(standin.requests(kFilterPath).empty());
    EXPECT_TRUE(standin.requests(kCredentialsPath).empty());

    h.login();
    EXPECT_EQ(h.ok("list_storage_configs"),
              json::array({view("cfg-default", "默认存储", true, "tavik-test-bucket"),
                           view("cfg-archive", "Archive", false, "tavik-archive-bucket")}));
    // The list request carries the tenant and then a limit of 20, in that order.
    EXPECT_EQ(standin.requests(kFilterPath).back()["query_pairs"], json::parse(R"([["tenant_id","tenant-a"],["limit","20"]])"));

    // With nothing chosen, the config in use is the default one with prefix "raw" and the
    // StandIn's region, which the list entries leave empty.
    const json in_use = view("cfg-default", "默认存储", true, "tavik-test-bucket", "raw", standin.region);
    EXPECT_EQ(h.ok("active_storage_config"), in_use);
    // Without config_id in the query, the backend picks the config.
    EXPECT_EQ(last_credentials_query(), json::parse(R"([["tenant_id","tenant-a"]])"));

    EXPECT_EQ(h.ok("set_storage_config", {{"configId", "cfg-archive"}}), nullptr);
    EXPECT_EQ(h.ok("active_storage_config"), view("cfg-archive", "Archive", false, "tavik-archive-bucket", "", standin.region));
    // A chosen config adds config_id after tenant_id.
    EXPECT_EQ(last_credentials_query(), json::parse(R"([["tenant_id","tenant-a"],["config_id","cfg-archive"]])"));

    // Both an absent configId and an explicit null clear the choice. Each round first selects
    // cfg-archive so the clear has something to undo, then expects the default config and a
    // tenant-only query again.
    for (const json& clear : {json::object(), json{{"configId", nullptr}}}) {
        EXPECT_EQ(h.ok("set_storage_config", {{"configId", "cfg-archive"}}), nullptr);
        EXPECT_EQ(h.ok("set_storage_config", clear), nullptr);
        EXPECT_EQ(h.ok("active_storage_config"), in_use);
        EXPECT_EQ(last_credentials_query(), json::parse(R"([["tenant_id","tenant-a"]])"));
    }

    // An unknown id is accepted; the backend's refusal comes with the next use.
    EXPECT_EQ(h.ok("set_storage_config", {{"configId", "nope"}}), nullptr);
    // The backend's 404 is passed on as an UNKNOWN error with the status in brackets.
    EXPECT_EQ(h.err("active_storage_config"), (json{{"code", "UNKNOWN"}, {"message", "[404] storage config nope not found"}}));

    // call() is used because an argument type failure comes back as a plain string under "err",
    // not as a code and message object.
    EXPECT_EQ(h.call("set_storage_config", {{"configId", 5}})["err"],
              "invalid args `configId` for command `set_storage_config`: invalid type: integer `5`, expected a string");

    // Changing the organisation forgets the choice.
    EXPECT_EQ(h.ok("set_active_tenant", {{"tenantId", "tenant-b"}}), nullptr);
    // Under tenant-b, the cfg-archive choice is gone: the default comes back and the query names
    // only the new tenant.
    EXPECT_EQ(h.ok("active_storage_config"), in_use);
    EXPECT_EQ(last_credentials_query(), json::parse(R"([["tenant_id","tenant-b"]])"));
}

TEST_F(StorageCommandsTest, SparseRecordsAndMalformedLists) {
    // This record holds only a bucket, a region and an endpoint. As a result, the id, name and
    // prefix come back empty and isDefault comes back false.
    standin.configure({{"storage_configs",
                        {{{"tos_src_bucket", "only-bucket"},
                          {"tos_region", standin.region},
                          {"tos_endpoint_public", standin.endpoint}}}}});
    Harness h(standin);
    h.login();
    EXPECT_EQ(h.ok("active_storage_config"), view("", "", false, "only-bucket", "", standin.region));

    // Scripts the next GET on the filter path to answer with body, then runs the list command;
    // each call scripts its own reply.
    const auto list_reply = [&](const std::string& body) {
        standin.script({{"method", "GET"}, {"path", kFilterPath}, {"body", body}});
        return h.call("list_storage_configs");
    };
    EXPECT_EQ(list_reply(R"({"code":0,"data":[]})")["ok"], json::array());
    // Missing members read as empty strings and a null is_default inside extra reads as false. The
    // storage_type inside extra replaces the "TOS" default.
    EXPECT_EQ(list_reply(R"({"code":0,"data":[{"id":"x"},{"id":"y","extra":{"is_default":null,"storage_type":"S3"}}]})")["ok"],
              json::array({view("x", "", false, ""), view("y", "", false, "", "", "", "S3")}));
    // A wrongly typed id, a missing data array, a null name and a null extra are shape errors. A
    // non-zero code becomes "[code] msg". All of them reach the caller as UNKNOWN.
    const struct {
        std::string body;
        std::string message;
    } refused[] = {
        {R"({"code":0,"data":[{"id":5}]})", "response did not match expected shape: invalid type: integer `5`, expected a string"},
        {R"({"code":0,"msg":"success"})", "response did not match expected shape: invalid type: null, expected a sequence"},
        {R"({"code":0,"data":[{"id":"x","name":null}]})", "response did not match expected shape: invalid type: null, expected a string"},
        {R"({"code":0,"data":[{"id":"x","extra":null}]})",
         "response did not match expected shape: invalid type: null, expected struct StorageConfigExtra"},
        {R"({"code":500,"msg":"boom"})", "[500] boom"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(list_reply(r.body)["err"], (json{{"code", "UNKNOWN"}, {"message", r.message}})) << r.body;
}

// The organisation is looked at before the token, and neither refusal sends anything.
TEST_F(StorageCommandsTest, ListRefusedBeforeAnythingIsSent) {
    // A token 59 seconds from expiry counts as expired, while one an hour ahead does not. Without
    // a tenant, the tenant error is returned even when the token has also expired.
    const auto in_an_hour = tavik::unix_seconds_now() + 3600;
    const struct {
        std::optional<std::string> tenant;
        std::int64_t token_expiry;
        tavik::AppError::Kind kind;
    } cases[] = {
        {std::nullopt, in_an_hour, tavik::AppError::Kind::TenantNotSelected},
        {std::nullopt, tavik::unix_seconds_now() + 59, tavik::AppError::Kind::TenantNotSelected},
        {"tenant-a", tavik::unix_seconds_now() + 59, tavik::AppError::Kind::CredentialsExpired},
    };
    for (const auto& c : cases) {
        // A new in-memory store for each case, so no session carries over between cases.
        auto auth = tavik::testing::memory_auth_store();
        // Writes the session directly, setting the tenant and expiry without a backend login.
        ASSERT_TRUE(auth->store_session("tok", "", {.username = "operator", .tenant_id = c.tenant}, c.token_expiry, false));
        // Calls the library function directly, with the plain client and the backend URL rather
        // than through a harness.
        auto r = tavik::upload::list_storage_configs(standin.plain_http, standin.backend, *auth);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
    }
    // Checked once after the loop, so none of the three refusals may have sent a filter request.
    EXPECT_TRUE(standin.requests(kFilterPath).empty());
}
