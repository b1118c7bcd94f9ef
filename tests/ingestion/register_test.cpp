// Registration: the request body, the reading of every kind of reply, path comparison, and
// register_entry against the stand-in backend (refusals, the conditional first update, uncertain
// answers that must not allow a second registration).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ingestion/register.hpp"
#include "support/files.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::ingestion;
using tavik::testing::read_file;
using tavik::testing::StandIn;
using tavik::testing::TempFolder;
using nlohmann::ordered_json;

namespace {

// environment is the backend URL. Tenant and bucket are parameters so the refusal cases can build
// contexts that differ from the bound one.
BindingContext context_at(std::string environment, std::string tenant = "tenant-a",
                          std::string bucket = "tavik-test-bucket") {
    return BindingContext{.environment = std::move(environment),
                          .account = "operator",
                          .tenant_id = std::move(tenant),
                          .config_id = "cfg-default",
                          .bucket = std::move(bucket),
                          .config_prefix = "raw"};
}

// Builds a fully populated enterprise entry; the table cases clear or reset fields to show which
// keys are then left out.
LedgerEntry entry_of(std::string id, BindingContext ctx) {
    LedgerEntry e;
    e.id = std::move(id);
    e.recording_name = "KSX_SN1_20240501T083000000Z";
    e.local_path = "/media/card/" + e.recording_name;
    e.context = std::move(ctx);
    e.task_source = tasks::TaskSource::Enterprise;
    e.task_id = "task-e1";
    e.sub_task_id = "sub-1";
    e.out_task_id = "E-001";
    e.workstation = "WS-1";
    e.session_path = "raw/all_raw_data/20240501/task_E-001/kitchen/Pick_Cup/" + e.recording_name;
    e.device_sn = "SN1";
    // collect_at is already a formatted string and appears verbatim in the request body.
    e.collect_at = "2024-05-01T08:30:00.000+00:00";
    e.duration_seconds = 12;
    e.part_list = {"part0001", "part0002"};
    return e;
}

// One passed part with has_uploadable set yields baseline0 PASS with an empty reasons list.
qc::SessionCheck passing_check() {
    return qc::SessionCheck{.path = "/p",
                            .name = "p",
                            .parts = {qc::PartCheck{.part = "part0001", .path = "/p/part0001", .passed = true}},
                            .has_uploadable = true};
}

}  // namespace

// Bodies are compared as compact dumps, so key order matters. fixed holds the three leading keys
// shared by every case, and each case supplies the rest.
TEST(RegisterRequest, BodyTable) {
    const auto base = entry_of("e", context_at("http://b"));
    struct Case {
        const char* name;
        std::function<void(LedgerEntry&)> change;
        const char* body;
    };
    const std::string fixed =
        R"({"session_path":"raw/all_raw_data/20240501/task_E-001/kitchen/Pick_Cup/KSX_SN1_20240501T083000000Z",)"
        R"("tenant_id":"tenant-a","task_id":"task-e1",)";
    const Case cases[] = {
        {"enterprise, no check", [](LedgerEntry&) {},
         R"("sub_task_id":"sub-1","out_task_id":"E-001","tos_bucket":"tavik-test-bucket","computer_sn":"SN1",)"
         R"("collect_at":"2024-05-01T08:30:00.000+00:00","duration":12,"part_list":["part0001","part0002"],)"
         R"("workstation":"WS-1","arms":[]})"},
        {"personal sends neither sub task nor workstation; empty lists and absent facts left out",
         [](LedgerEntry& e) {
             // A personal source drops sub_task_id and workstation. The cleared list and the reset
             // optionals are omitted entirely, not sent as null or empty, while arms is still sent
             // as [].
             e.task_source = tasks::TaskSource::Personal;
             e.part_list.clear();
             e.device_sn.reset();
             e.collect_at.reset();
             e.duration_seconds.reset();
             e.out_task_id.reset();
         },
         R"("tos_bucket":"tavik-test-bucket","arms":[]})"},
        {"a passing check", [](LedgerEntry& e) {
             e.task_source = tasks::TaskSource::Personal;
             // A check appends the baseline0 keys after arms. Because the source is personal, the
             // body still has no sub_task_id or workstation.
             e.qc_check = passing_check();
         },
         R"("out_task_id":"E-001","tos_bucket":"tavik-test-bucket","computer_sn":"SN1",)"
         R"("collect_at":"2024-05-01T08:30:00.000+00:00","duration":12,"part_list":["part0001","part0002"],)"
         R"("arms":[],"baseline0":"PASS","baseline0_bad_reasons":[],"baseline0_version":"tavik-desktop-tool/1.1.0"})"},
        {"a check that stopped with an error and no failure code", [](LedgerEntry& e) {
             e.task_source = tasks::TaskSource::Personal;
             e.part_list.clear();
             // A check that stopped with an error and no failure code is sent as FAIL with
             // META_UNREADABLE. The cleared part list removes part_list from the body.
             e.qc_check = qc::SessionCheck{.path = "/p", .error = "no meta"};
         },
         R"("out_task_id":"E-001","tos_bucket":"tavik-test-bucket","computer_sn":"SN1",)"
         R"("collect_at":"2024-05-01T08:30:00.000+00:00","duration":12,)"
         R"("arms":[],"baseline0":"FAIL","baseline0_bad_reasons":["META_UNREADABLE"],)"
         R"("baseline0_version":"tavik-desktop-tool/1.1.0"})"},
    };
    for (const auto& c : cases) {
        // Every case starts from a copy of base, so one case's changes never reach the next.
        auto e = base;
        c.change(e);
        EXPECT_EQ(json::dump_compact(build_data_create_request(e).to_json()), fixed + c.body) << c.name;
    }
}

// Leading, trailing and repeated separators are ignored, and a backslash counts as a separator.
// Case matters and "." is not resolved. "" and "/" both have no segments, so they compare equal.
TEST(RegisterRequest, SameSessionPathTable) {
    struct Case {
        const char *a, *b;
        bool same;
    };
    const Case cases[] = {
        {"a/b", "a/b", true},   {"a/b", "/a//b/", true}, {"a/b", "a\\b", true}, {"a/b", "A/b", false},
        {"a/b", "a/b/c", false}, {"a/b", "a", false},    {"", "/", true},       {"a/b", "ab", false},
        {"a/./b", "a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_session_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// An envelope is judged before the HTTP status, so code 0 under HTTP 500 still registers. Without
// an envelope, 503 is unconfirmed, 404 failed and 401 credentials expired. Code 0 with a string id
// but another path is pathMismatch. A nonzero code fails as "[code] msg", except 401 and 403,
// which become CredentialsExpired.
TEST(RegisterReply, OutcomeTable) {
    const std::string sent = "raw/a/KSX_1";
    struct Case {
        const char* name;
        int status;
        std::string body;
        // Set when the reply body transfer broke off; the success with an empty, cut body must
        // then be unconfirmed.
        bool cut = false;
        // The outcome's JSON, or the error's code.
        std::string expected;
    };
    const Case cases[] = {
        {"created", 200, R"({"code":0,"msg":"ok","data":{"id":"d-1","session_path":"raw/a/KSX_1"}})", false,
         R"({"outcome":"registered","data_id":"d-1","session_path":"raw/a/KSX_1"})"},
        {"same path spelled otherwise", 200, R"({"code":0,"data":{"id":"d-1","session_path":"/raw//a/KSX_1/"}})",
         false, R"({"outcome":"registered","data_id":"d-1","session_path":"/raw//a/KSX_1/"})"},
        {"array form", 200, R"({"code":0,"data":["d-2","raw/a/KSX_1","b",false]})", false,
         R"({"outcome":"registered","data_id":"d-2","session_path":"raw/a/KSX_1"})"},
        {"no path returned", 200, R"({"code":0,"data":{"id":null,"upload_tos":true}})", false,
         R"({"outcome":"pathMismatch","expected":"raw/a/KSX_1","returned":"","data_id":null})"},
        {"another path", 200, R"({"code":0,"data":{"id":"d-3","session_path":"raw/b/KSX_1"}})", false,
         R"({"outcome":"pathMismatch","expected":"raw/a/KSX_1","returned":"raw/b/KSX_1","data_id":"d-3"})"},
        {"an envelope under HTTP 500 is an answer", 500, R"({"code":0,"data":{"id":"d-4","session_path":"raw/a/KSX_1"}})",
         false, R"({"outcome":"registered","data_id":"d-4","session_path":"raw/a/KSX_1"})"},
        {"503 without an envelope", 503, "upstream down", false,
         R"({"outcome":"unconfirmed","reason":"HTTP 503 Service Unavailable: network request failed: HTTP 503 Service Unavailable: upstream down"})"},
        {"refused with code 500", 200, R"({"code":500,"msg":"boom","data":null})", false,
         R"({"outcome":"failed","reason":"[500] boom"})"},
        {"404 without an envelope", 404, "nope", false,
         R"({"outcome":"failed","reason":"network request failed: HTTP 404 Not Found: nope"})"},
        {"code 0 with null data proves nothing", 200, R"({"code":0,"msg":"ok","data":null})", false,
         R"({"outcome":"unconfirmed","reason":"response did not match expected shape: invalid type: null, expected struct DataCreateResponse"})"},
        {"code 0 with a numeric id proves nothing", 200, R"({"code":0,"data":{"id":7,"session_path":"raw/a/KSX_1"}})",
         false, ""},
        {"a success that is no envelope", 200, "<html>ok</html>", false, ""},
        {"a success whose body was cut", 200, "", true, ""},
        {"401 without an envelope", 401, "unauthorized", false, "CREDENTIALS_EXPIRED"},
        {"code 401", 200, R"({"code":401,"msg":"token"})", false, "CREDENTIALS_EXPIRED"},
        {"code 403", 200, R"({"code":403,"msg":"forbidden"})", false, "CREDENTIALS_EXPIRED"},
    };
    for (const auto& c : cases) {
        api::HttpResponse r{.status = c.status, .url = "http://b/api/v1/data/", .body = c.body};
        if (c.cut) r.body_error = "transfer closed with 64 bytes remaining to read";
        auto outcome = registration_outcome_of(r, sent, "http://b/api/v1/data/");
        // Expired credentials come back as an error, not as an outcome value.
        if (c.expected == "CREDENTIALS_EXPIRED") {
            ASSERT_FALSE(outcome.has_value()) << c.name;
            EXPECT_EQ(outcome.error().kind(), AppError::Kind::CredentialsExpired) << c.name;
            continue;
        }
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().display();
        if (c.expected.empty()) {
            EXPECT_TRUE(std::holds_alternative<Unconfirmed>(outcome->value)) << c.name << ": " << outcome->to_json().dump();
            continue;
        }
        EXPECT_EQ(json::dump_compact(outcome->to_json()), c.expected) << c.name;
    }
}

// The shared StandIn server is reset and signed in before each test. Each test gets a fresh temp
// folder and ledger, and current points at the same backend as config.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin.running());
        standin.reset();
        standin.sign_in(*auth);
        // The ledger file does not exist yet, and loading still succeeds with an empty ledger.
        auto loaded = load_ingestion_ledger(folder.path() / "ingestion-ledger.json");
        ASSERT_TRUE(loaded.has_value());
        ledger = *loaded;
    }
    // Writes the entry with the given state and returns a copy; tests register that copy, so the
    // ledger's live state can differ from it.
    LedgerEntry add(std::string id, RegistrationState state = RegistrationState::Bound) {
        auto e = entry_of(std::move(id), current);
        e.registration = state;
        EXPECT_TRUE(upsert_ledger_entry(*ledger, e).has_value());
        return e;
    }
    Result<RegistrationOutcome> reg(const LedgerEntry& e, const BindingContext& ctx) {
        return register_entry(e, ctx, *ledger, http, config, *auth);
    }
    Result<RegistrationOutcome> reg(const LedgerEntry& e) { return reg(e, current); }
    // Counts POSTs that reached the data endpoint, which is how tests prove that nothing was sent.
    int posts() { return standin.request_count("POST /api/v1/data/"); }
    // Reading the raw ledger text lets a test show that a refusal wrote nothing, byte for byte.
    std::string file() { return read_file(folder.path() / "ingestion-ledger.json"); }

    StandIn& standin = StandIn::get();
    TempFolder folder{"tavik-register"};
    std::shared_ptr<auth::AuthStore> auth = tavik::testing::memory_auth_store();
    api::HttpClient http = standin.plain_http;
    api::ApiConfig config{standin.backend};
    BindingContext current = context_at(standin.backend);
    std::shared_ptr<IngestionLedger> ledger;
};

// After reset the server hands out ids data-1, data-2 in order. The tenant travels in the query
// string, not only in the body.
TEST_F(Registration, RegisteredOnceWithTheTenantInTheQuery) {
    auto e = add("e1");
    auto outcome = reg(e);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_TRUE(outcome->registered()) << outcome->to_json().dump();
    auto stored = *find_ledger_entry(*ledger, "e1");
    EXPECT_EQ(stored.registration, RegistrationState::Registered);
    EXPECT_EQ(stored.data_id, "data-1");
    EXPECT_EQ(stored.server_session_path, e.session_path);
    EXPECT_FALSE(stored.registration_error.has_value());
    auto sent = standin.requests("/api/v1/data/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["query"], "tenant_id=tenant-a");

    // The array form is read the same way.
    standin.configure({{"data_reply_form", "array"}});
    auto outcome2 = reg(add("e2"));
    ASSERT_TRUE(outcome2.has_value());
    EXPECT_TRUE(outcome2->registered()) << outcome2->to_json().dump();
    EXPECT_EQ(find_ledger_entry(*ledger, "e2")->data_id, "data-2");
}

// Every refusal happens before any request. The test ends by checking that there was no POST and
// that the ledger file is unchanged.
TEST_F(Registration, RefusalsSendNothingAndWriteNothing) {
    add("busy", RegistrationState::Registering);
    add("pending", RegistrationState::PendingConfirmation);
    add("done", RegistrationState::Registered);
    auto bound = add("bound");
    // Captured after all the adds, so the final comparison covers only the refusals.
    const std::string before = file();
    struct Case {
        LedgerEntry copy;
        BindingContext ctx;
        std::string text;
    };
    // Builds a copy with the given state without writing it, to mimic a stale read.
    auto as = [&](std::string id, RegistrationState s) {
        auto e = entry_of(std::move(id), current);
        e.registration = s;
        return e;
    };
    const Case cases[] = {
        {as("busy", RegistrationState::Registering), current, std::string(kRegisteringText)},
        {as("pending", RegistrationState::PendingConfirmation), current, std::string(kPendingText)},
        {as("done", RegistrationState::Registered), current, std::string(kRegisteredText)},
        // The copy was read before another registration started: the live state decides.
        {as("busy", RegistrationState::Bound), current, std::string(kRegisteringText)},
        {as("done", RegistrationState::Failed), current, std::string(kRegisteredText)},
        {bound, context_at(standin.backend, "tenant-b"),
         bound.recording_name + " 的绑定属于其他账号或组织，请切回原上下文后再登记"},
        {bound, context_at(standin.backend, "tenant-a", "other-bucket"),
         bound.recording_name + " 绑定时的存储桶为 tavik-test-bucket，当前为 other-bucket，请恢复原配置后再登记"},
    };
    for (const auto& c : cases) {
        auto r = reg(c.copy, c.ctx);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().display(), c.text);
    }
    // An entry another worker is on.
    {
        // claim stays alive for the whole block, so the entry is held while reg runs, and the
        // refusal uses the same text as Registering.
        auto claim = claim_ledger_entry(*ledger, "bound");
        ASSERT_TRUE(claim.has_value());
        auto r = reg(bound);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), kRegisteringText);
    }
    // The organisation switched after the command read its context: nothing leaves.
    auth->set_active_tenant_id("tenant-b");
    auto switched = reg(bound);
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(switched.error().display(), bound.recording_name +
                                               " 绑定于组织 tenant-a，当前组织已切换为 tenant-b，已停止后续步骤；请切回原组织后重试");
    EXPECT_EQ(posts(), 0);
    EXPECT_EQ(file(), before);
}

// For each reply the outcome is Unconfirmed, and the entry is left PendingConfirmation with an
// error recorded. In the cut-body case the server did create a record, yet the handling is the
// same.
TEST_F(Registration, UncertainAnswersLeaveItPendingAndItIsNotSentAgain) {
    struct Case {
        const char* name;
        ordered_json script;
        bool recorded;  // the stand-in created the record
    };
    const Case cases[] = {
        {"dropped", {{"drop", true}}, false},
        {"503 without an envelope", {{"status", 503}, {"body", "down"}, {"content_type", "text/plain"}}, false},
        {"cut reply body", {{"cut_body", true}}, true},
        {"null data", {{"body", R"({"code":0,"msg":"ok","data":null})"}}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Resetting per case clears earlier records and request counts, so the counts below belong
        // to this case alone.
        standin.reset();
        standin.sign_in(*auth);
        // c is const, so the script is copied before method and path aim it at the data POST.
        auto script = c.script;
        script["method"] = "POST";
        script["path"] = "/api/v1/data/";
        standin.script(script);
        auto e = add("u" + std::to_string(++n));
        auto outcome = reg(e);
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().display();
        EXPECT_TRUE(std::holds_alternative<Unconfirmed>(outcome->value)) << c.name << ": " << outcome->to_json().dump();
        auto stored = *find_ledger_entry(*ledger, e.id);
        EXPECT_EQ(stored.registration, RegistrationState::PendingConfirmation) << c.name;
        EXPECT_TRUE(stored.registration_error.has_value()) << c.name;
        // Lists the records the server actually created.
        EXPECT_EQ(standin.control(api::Method::Get, "/__control/registrations").size(), c.recorded ? 1u : 0u) << c.name;
        // A second attempt from a fresh copy is refused before anything is sent.
        auto again = reg(stored);
        ASSERT_FALSE(again.has_value()) << c.name;
        EXPECT_EQ(again.error().display(), kPendingText);
        EXPECT_EQ(posts(), 1) << c.name;
    }
}

TEST_F(Registration, NoAnswerAtAllAndNoCredentials) {
    // Nothing listens on port 1.
    auto e = add("far");
    // Nothing listens on port 1, so the connection fails and no answer arrives. This is treated as
    // unconfirmed, not as failed.
    api::ApiConfig nowhere{"http://127.0.0.1:1"};
    auto outcome = register_entry(e, current, *ledger, http, nowhere, *auth);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<Unconfirmed>(outcome->value)) << outcome->to_json().dump();
    EXPECT_EQ(find_ledger_entry(*ledger, "far")->registration, RegistrationState::PendingConfirmation);

    // Signed out: marked failed, may be registered again once signed in.
    auto signed_out = tavik::testing::memory_auth_store();
    auto e2 = add("anon");
    auto r = register_entry(e2, current, *ledger, http, config, *signed_out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::CredentialsExpired);
    auto stored = *find_ledger_entry(*ledger, "anon");
    EXPECT_EQ(stored.registration, RegistrationState::Failed);
    EXPECT_EQ(stored.registration_error, "credentials expired");
    EXPECT_EQ(posts(), 0);
    // A Failed entry may be registered again once credentials exist.
    auto retried = reg(stored);
    ASSERT_TRUE(retried.has_value());
    EXPECT_TRUE(retried->registered());

    // The platform refuses a task it does not know: failed, with the platform's text.
    auto e3 = entry_of("unknown-task", current);
    e3.task_id = "task-zz";
    ASSERT_TRUE(upsert_ledger_entry(*ledger, e3).has_value());
    auto refused = reg(e3);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(json::dump_compact(refused->to_json()),
              R"({"outcome":"failed","reason":"[404] task task-zz not found in tenant tenant-a"})");
    EXPECT_EQ(find_ledger_entry(*ledger, "unknown-task")->registration, RegistrationState::Failed);
}

TEST_F(Registration, RegisterRecordingsItems) {
    add("ok");
    // Items come back in input order, duplicates included. An unknown id gets an item with ok
    // false, and the second "ok" is refused because the first registered it, so only one POST is
    // made.
    auto items = register_recordings({"nope", "ok", "ok"}, current, *ledger, http, config, *auth);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(json::dump_compact(items[0].to_json()),
              R"({"recordingName":"nope","entryId":"nope","ok":false,"error":"登记记录不存在"})");
    EXPECT_TRUE(items[1].ok);
    EXPECT_EQ(items[1].outcome->at("outcome"), "registered");
    EXPECT_FALSE(items[2].ok);
    EXPECT_EQ(items[2].error, std::string(kRegisteredText));
    EXPECT_EQ(posts(), 1);
}
