/*
 * Tests how the task API reads replies and builds requests: task creation times in several forms;
 * personal-task pages, single tasks, create options, scenes and schedules decoded into records or
 * refused with shape errors; lookup of an organisation's code; outside task numbers; and creating
 * a personal task. Record tests go through `decode`, so they see the errors the reply pipeline
 * itself produces. Creation tests run against a scripted server and check two things: refused
 * forms open no connection, and accepted ones send exact bytes. Outside-number tests fix TZ at +08
 * through TimeZoneTest, which puts the previous zone back after each test.
 */
#include "tasks/api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "api/scripted_server.hpp"
#include "tasks/personal.hpp"
#include "tasks/schedules.hpp"
#include "support/time_zone.hpp"
#include "tasks/task_fixture.hpp"

namespace tavik::tasks {
namespace {

using tavik::testing::http_reply;
using tavik::testing::ScriptedServer;
using tavik::tasks::testing::envelope;
using tavik::tasks::testing::signed_in;
using tavik::tasks::testing::signed_out;

// The pipeline's decoding of one reply body (status 200) into T.
template <class T>
Result<T> decode(const std::string& body) {
    // Status is fixed at 200 and the URL is fixed, so only the body's shape decides the outcome.
    api::HttpResponse response{.status = 200, .url = "http://backend/api/v1/x", .body = body};
    // Yields either T or an error whose text starts with "response did not match expected shape:
    // ", as the refusal tests below check.
    return api::parse_api_response<T>(response);
}

// Offsets are subtracted to reach UTC: 08:00+08:00 gives 00:00Z, and 08:00-01:30 gives 09:30Z.
// With no offset the time is taken as UTC. Fractions keep their digits down to nanoseconds: ".5"
// prints as ".500", and nine digits print all nine.
TEST(TaskCreatedAt, Forms) {
    struct Case {
        const char* json;
        const char* expected;  // RFC 3339 UTC, "" for absent, or "error: …"
    };
    // Surrounding whitespace, U+3000 included, is trimmed before parsing, and error messages show
    // the trimmed text. Blank, empty and null read as absent. Impossible dates such as February 30
    // are refused, and out-of-range years read as absent rather than as an error.
    const Case cases[] = {
        {R"("2024-05-01T08:00:00+08:00")", "2024-05-01T00:00:00Z"},
        {R"("2024-05-01T08:00:00Z")", "2024-05-01T08:00:00Z"},
        {R"("2024-05-01 08:00:00-01:30")", "2024-05-01T09:30:00Z"},
        {R"("2024-05-01T08:00:00")", "2024-05-01T08:00:00Z"},
        {R"("2024-05-01 08:00:00.5")", "2024-05-01T08:00:00.500Z"},
        {R"("2024-05-01T08:00:00.123456789")", "2024-05-01T08:00:00.123456789Z"},
        {R"("2024-05-01 08:00:00.000000001")", "2024-05-01T08:00:00.000000001Z"},
        {"\"\u3000 2024-05-01 08:00:00 \u3000\"", "2024-05-01T08:00:00Z"},
        {R"("   ")", ""},
        {"\"\u3000\"", ""},
        {R"("")", ""},
        {"null", ""},
        {R"("2024/05/01")", "error: unrecognised datetime format: 2024/05/01"},
        {R"(" 2024-05-01 ")", "error: unrecognised datetime format: 2024-05-01"},
        {R"("2024-05-01T08:00")", "error: unrecognised datetime format: 2024-05-01T08:00"},
        {R"("2024-02-30 08:00:00")", "error: unrecognised datetime format: 2024-02-30 08:00:00"},
        {"1714550400", "error: invalid type"},
        // Past the years a time is written in: absent, so the rest of the list stays usable.
        {R"("9999-12-31T23:59:59-01:00")", ""},
        {R"("0000-01-01T00:00:00+00:01")", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read_task_created_at(*json::parse(c.json));
        // Folds the three outcomes into one string: "error: " plus the message, the formatted
        // instant, or "" when absent.
        std::string got = !r ? "error: " + r.error().message : *r ? format_task_instant(**r) : "";
        // The invalid-type message can carry trailing detail, so for that case only its prefix is
        // compared.
        if (std::string_view(c.expected).starts_with("error: invalid type"))
            EXPECT_TRUE(got.starts_with(c.expected)) << got;
        else
            EXPECT_EQ(got, c.expected);
    }
}

TEST(TaskRecords, PersonalPageDefaultsAndRefusals) {
    // Exercises the page defaults. Missing total, current and size read as 0, 1 and 1. The item's
    // negative data_count is kept, its null current_data_count is left out, and the unknown
    // data_count_extra key is ignored.
    auto page = decode<std::optional<PersonalPageDto>>(envelope(R"({"items":[{"id":"p1","data_count":-1,
        "data_count_extra":1,"current_data_count":null,"name":"n","scene_type":"s","scene_name":"S"}]})"));
    ASSERT_TRUE(page.has_value()) << page.error().display();
    ASSERT_TRUE(*page);
    EXPECT_EQ((*page)->total, 0);
    EXPECT_EQ((*page)->current, 1);
    EXPECT_EQ((*page)->size, 1);
    const BusinessTask t = business_task_from_personal((*page)->items.at(0));
    EXPECT_EQ(t.to_json().dump(),
              R"({"source":"personal","taskId":"p1","name":"n","sceneType":"s","sceneName":"S","dataCount":-1})");

    // Null data, and a raw reply with no data key at all, both decode to an empty optional rather
    // than an error.
    EXPECT_FALSE(*decode<std::optional<PersonalPageDto>>(envelope("null")));
    EXPECT_FALSE(*decode<std::optional<PersonalPageDto>>(R"({"code":0})"));

    struct Bad {
        const char* data;
        const char* message;
    };
    // Each refusal must contain its message somewhere in the error text. 9223372036854775808 is
    // 2^63, one past the int64 maximum, so it fails as an invalid value rather than an invalid
    // type. Repeated keys in one object are refused. Null is refused where a list or number is
    // expected.
    const Bad cases[] = {
        {R"({"items":[{"name":"n"}]})", "missing field `id`"},
        {R"({"items":[{"id":"a"},{"id":"b","name":null}]})", "invalid type: null"},
        {R"({"items":[{"id":"a","data_count":2.5}]})", "invalid type"},
        {R"({"items":[{"id":"a","data_count":9223372036854775808}]})", "invalid value"},
        {R"({"items":[{"id":"a","created_at":"2024/05/01"}]})", "unrecognised datetime format: 2024/05/01"},
        {R"({"items":[["a","n"]]})", "invalid type"},
        {R"({"items":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
        {R"({"items":null})", "invalid type: null"},
        {R"({"total":null})", "invalid type: null"},
        {R"([])", "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto r = decode<std::optional<PersonalPageDto>>(envelope(c.data));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text().starts_with("response did not match expected shape: ")) << r.error().text();
        EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
    }
}

TEST(TaskRecords, PersonalTaskEveryMemberMovesAcross) {
    // Every member moves to its camelCase key. The space-separated, offset-free created_at becomes
    // "2024-05-01T08:00:00.500Z", and non-ASCII text passes through unchanged.
    auto dto = decode<PersonalTaskDto>(envelope(R"({"id":"p","name":"拿杯子","en_name":"Pick Cup","status":"ACTIVE",
        "remark":"r","created_at":"2024-05-01 08:00:00.5","out_task_id":"O","assignee_email":"a@b","data_count":3,
        "current_data_count":1,"collection_devices":["KXM4B00"],"scene_type":"kitchen","scene_name":"厨房"})"));
    ASSERT_TRUE(dto.has_value()) << dto.error().display();
    EXPECT_EQ(business_task_from_personal(*dto).to_json().dump(),
              R"({"source":"personal","taskId":"p","outTaskId":"O","name":"拿杯子","enName":"Pick Cup","remark":"r",)"
              R"("status":"ACTIVE","createdAt":"2024-05-01T08:00:00.500Z","sceneType":"kitchen","sceneName":"厨房",)"
              R"("assigneeEmail":"a@b","dataCount":3,"currentDataCount":1,"collectionDevices":["KXM4B00"]})");
    // Null data is no task.
    EXPECT_FALSE(decode<PersonalTaskDto>(envelope("null")).has_value());
}

TEST(TaskRecords, CreateOptionsAndScenes) {
    struct Case {
        const char* data;
        const char* error;  // nullptr: reads
    };
    // Projects require only id, and models require only code. Null is accepted for scalar members
    // such as account_type and demander, but refused for the models and projects lists.
    const Case cases[] = {
        {R"({"projects":[{"id":"p"}]})", nullptr},
        {R"({"account_type":null,"projects":[{"id":"p","name":"n","demander":null,"models":[{"code":"c"}]}]})", nullptr},
        {R"({"projects":[{"name":"n"}]})", "missing field `id`"},
        {R"({"projects":[{"id":"p","models":[{"name":"m"}]}]})", "missing field `code`"},
        {R"({"projects":[{"id":"p","models":null}]})", "invalid type: null"},
        {R"({"projects":null})", "invalid type: null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto r = decode<std::optional<CreateOptionsDto>>(envelope(c.data));
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().display();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        }
    }
    auto project = decode<CreateOptionsDto>(envelope(R"({"projects":[{"id":"p"}]})"));
    // A project given only its id gets an empty name, no demander and no models.
    EXPECT_EQ(project->projects.at(0), (CreateOptionProjectDto{.id = "p", .name = "", .demander = {}, .models = {}}));

    // The unknown key x is dropped from the scene's JSON. The two bad rows show that value and
    // name are both required.
    auto scenes = decode<std::vector<SceneOption>>(envelope(R"([{"label":"l","value":"v","name":"n","x":1}])"));
    ASSERT_TRUE(scenes.has_value());
    EXPECT_EQ(scenes->at(0).to_json().dump(), R"({"label":"l","value":"v","name":"n"})");
    for (const char* bad : {R"([{"label":"l","name":"n"}])", R"([{"label":"l","value":"v"}])"})
        EXPECT_NE(decode<std::vector<SceneOption>>(envelope(bad)).error().text().find("missing field"), std::string::npos);
}

TEST(TaskRecords, Schedules) {
    // The row maps to an enterprise task: null out_task_id is omitted, name defaults to "",
    // start_date becomes scheduleDate, and the unknown key x is ignored.
    auto list = decode<std::vector<ScheduleDto>>(envelope(R"([{"task_id":"t","sub_task_id":"s","out_task_id":null,
        "subtask_status":"PENDING","start_date":"2024-05-01","workstation":"W","data_count":2,"x":[1]}])"));
    ASSERT_TRUE(list.has_value()) << list.error().display();
    EXPECT_EQ(list->at(0).task.to_json().dump(),
              R"({"source":"enterprise","taskId":"t","subTaskId":"s","name":"","status":"PENDING",)"
              R"("scheduleDate":"2024-05-01","workstation":"W","dataCount":2})");
    // Refused rows are: missing sub_task_id, null name, numeric task_id, a non-string device, a
    // fractional count, and a row given as an array.
    const char* bad[] = {
        R"([{"task_id":"t"}])",
        R"([{"task_id":"t","sub_task_id":"s","name":null}])",
        R"([{"task_id":1,"sub_task_id":"s"}])",
        R"([{"task_id":"t","sub_task_id":"s","collection_devices":[1]}])",
        R"([{"task_id":"t","sub_task_id":"s","current_data_count":1.5}])",
        R"([["t","s"]])",
    };
    for (const char* b : bad) EXPECT_FALSE(decode<std::vector<ScheduleDto>>(envelope(b)).has_value()) << b;
}

// ---- outside task numbers ------------------------------------------------------------------------

auth::SessionView session_with(std::optional<std::string> own_id, std::optional<std::string> own_code,
                               std::vector<auth::Tenant> tenants) {
    // Entries in the tenant list are given as three values, the third being the code that
    // find_tenant_code returns for that id.
    return {.user = {.username = "op", .tenant_id = std::move(own_id), .tenant_code = std::move(own_code),
                     .tenants = std::move(tenants)}};
}

TEST(FindTenantCode, Table) {
    // Organisation b is listed twice, first without a code, so the case below can show which entry
    // wins.
    const auth::SessionView s = session_with(
        "own", "OWN", {{"a", "A", "HZ 01"}, {"b", "B", std::nullopt}, {"b", "B2", "B2"}, {"own", "Own", std::nullopt}});
    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> expected;
    };
    // Ids are matched exactly. The first match decides even when it has no code. The user's own
    // organisation listed without a code, or no id at all, falls back to the user's own code.
    const Case cases[] = {
        {"a", "HZ 01"},
        {"b", std::nullopt},  // the first entry decides; later ones are not looked at
        {"own", "OWN"},       // listed without a code: the user's own code
        {std::nullopt, "OWN"},
        {"missing", std::nullopt},
        {"A", std::nullopt},  // byte for byte
    };
    for (const auto& c : cases) EXPECT_EQ(find_tenant_code(s, c.id), c.expected) << c.id.value_or("<none>");
    // With no own id, a missing id gives nothing even though the user has own code X.
    EXPECT_EQ(find_tenant_code(session_with(std::nullopt, "X", {}), std::nullopt), std::nullopt);
    // With no own code there is nothing to fall back on, so the own id yields nothing.
    EXPECT_EQ(find_tenant_code(session_with("own", std::nullopt, {}), "own"), std::nullopt);
}

class OutTaskId : public tavik::testing::TimeZoneTest {
protected:
    void SetUp() override {
        // Must run before use_tz, so the saved zone is the one from before this test; otherwise
        // TearDown would restore +08.
        TimeZoneTest::SetUp();
        use_tz("<+08>-8");
    }
};

TEST_F(OutTaskId, LocalTimeAndCleanedCode) {
    // 1714961730 s is 02:15:30Z, which is 10:15:30 at +08. The 123'999'999 ns are cut to 123 ms,
    // not rounded to 124. The result has the form yyyyMMddHHmmssSSS_code.
    const UtcTime now{1714961730, 123'999'999};  // 2024-05-06T02:15:30.123Z, 10:15:30.123 at +08
    struct Case {
        std::optional<std::string> code;
        std::optional<std::string> active;
        const char* expected;
    };
    // Cleaning removes the space from "HZ 01", giving HZ01. A code made only of non-ASCII letters
    // cleans to nothing and becomes UNKNOWN. In the padded case, U+3000 is trimmed and '!'
    // dropped, while underscore and hyphen are kept.
    const Case cases[] = {
        {"HZ 01", "t", "20240506101530123_HZ01"},
        {"研发", "t", "20240506101530123_UNKNOWN"},
        // Listed without a code: the user's own organisation's code.
        {std::nullopt, "t", "20240506101530123_OWN"},
        {"\u3000a_b-c!\u3000", "t", "20240506101530123_a_b-c"},
        // The active organisation is not in the list: the user's own code.
        {"HZ 01", "elsewhere", "20240506101530123_OWN"},
        {"HZ 01", std::nullopt, "20240506101530123_OWN"},
    };
    for (const auto& c : cases) {
        const auth::SessionView s = session_with("own", "OWN", {{"t", "T", c.code}});
        EXPECT_EQ(format_out_task_id(now, s, c.active), c.expected) << c.code.value_or("<none>");
    }
    // The user's own organisation listed without a code, and no own code either, gives UNKNOWN.
    EXPECT_EQ(format_out_task_id(now, session_with("t", std::nullopt, {{"t", "T", std::nullopt}}), "t"),
              "20240506101530123_UNKNOWN");
    // Midnight rolls the local date.
    EXPECT_EQ(format_out_task_id({1767196800, 0}, session_with(std::nullopt, std::nullopt, {}), std::nullopt),
              "20260101000000000_UNKNOWN");
}

TEST_F(OutTaskId, SignedOutIsCredentialsExpired) {
    // With no session the error is credentials expired, before any code lookup.
    EXPECT_EQ(new_out_task_id(*signed_out()).error(), AppError::credentials_expired());
}

// ---- creation -----------------------------------------------------------------------------------

class Creation : public ::testing::Test {
protected:
    // A form that passes every check. The padded en_name is sent as given, as the body test below
    // shows.
    static CreatePersonalTaskRequest good() {
        return {.name = "拿杯子", .en_name = " Pick Cup ", .scene_type = "kitchen", .data_count = std::nullopt,
                .out_task_id = "OUT-1", .project_id = "proj-1", .collection_devices = {"KXM4B00"}};
    }
};

// Each case breaks one part of good() and expects the first check that fails. The order is:
// account (blank username), name, English name, number, scene, recording-like path, project, then
// exactly one device written exactly. In the path check, " session cup" is trimmed and its space
// replaced, giving session_cup, which starts with session_.
TEST_F(Creation, ChecksInOrderWithNothingSent) {
    using Edit = void (*)(CreatePersonalTaskRequest&);
    struct Case {
        const char* label;
        const char* username;
        Edit edit;
        const char* error;
    };
    const Case cases[] = {
        {"account before the form", " \u3000", [](CreatePersonalTaskRequest& r) { r = {}; },
         "当前账号缺少邮箱，无法创建采集任务"},
        {"name before the number", "op", [](CreatePersonalTaskRequest& r) { r.name = " "; r.out_task_id = ""; },
         "任务名称不能为空"},
        {"chinese en name", "op", [](CreatePersonalTaskRequest& r) { r.en_name = "中文"; },
         "任务英文名称不能为空，且至少包含一个英文字母、数字、下划线或短横线"},
        {"underscores only", "op", [](CreatePersonalTaskRequest& r) { r.en_name = "___"; },
         "任务英文名称不能为空，且至少包含一个英文字母、数字、下划线或短横线"},
        {"number", "op", [](CreatePersonalTaskRequest& r) { r.out_task_id = "\u3000"; }, "任务编号不能为空"},
        {"scene", "op", [](CreatePersonalTaskRequest& r) { r.scene_type = ""; }, "请选择场景类型"},
        {"en name like a recording", "op", [](CreatePersonalTaskRequest& r) { r.en_name = " session cup"; },
         "任务路径中的 session_cup 以 KSX_ 或 session_ 开头，会被当作录制目录，录制无法绑定到该任务；请修改任务的英文名称或场景"},
        {"scene like a recording", "op", [](CreatePersonalTaskRequest& r) { r.scene_type = "KSX room"; },
         "任务路径中的 KSX_room 以 KSX_ 或 session_ 开头，会被当作录制目录，录制无法绑定到该任务；请修改任务的英文名称或场景"},
        {"project", "op", [](CreatePersonalTaskRequest& r) { r.project_id = " "; }, "请选择所属采集项目"},
        {"no device", "op", [](CreatePersonalTaskRequest& r) { r.collection_devices = {}; },
         "设备型号只能选择 Tavik Kestrix"},
        {"two devices", "op", [](CreatePersonalTaskRequest& r) { r.collection_devices = {"KXM4B00", "KXM4B00"}; },
         "设备型号只能选择 Tavik Kestrix"},
        {"lower case", "op", [](CreatePersonalTaskRequest& r) { r.collection_devices = {"kxm4b00"}; },
         "设备型号只能选择 Tavik Kestrix"},
        {"padded", "op", [](CreatePersonalTaskRequest& r) { r.collection_devices = {"KXM4B00 "}; },
         "设备型号只能选择 Tavik Kestrix"},
    };
    // One reply is scripted, but the check at the end expects that no case ever connects.
    ScriptedServer server({http_reply(200, "OK", envelope(R"({"id":"x"})"))});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CreatePersonalTaskRequest request = good();
        c.edit(request);
        // A fresh client per case signs in with that case's username, so the account check sees
        // it.
        TaskApi api(server.origin(), *api::HttpClient::build(), signed_in(c.username));
        EXPECT_EQ(create_personal_task(api, request).error(), AppError::other(c.error));
    }
    // Signed out: the session check comes first; no organisation: after the form.
    TaskApi nobody(server.origin(), *api::HttpClient::build(), signed_out());
    // Signed out comes before every form check, so even an empty form gives credentials expired.
    EXPECT_EQ(create_personal_task(nobody, {}).error(), AppError::credentials_expired());
    TaskApi no_tenant(server.origin(), *api::HttpClient::build(), signed_in("op", std::nullopt));
    // The missing-organisation check runs only after a good form.
    EXPECT_EQ(create_personal_task(no_tenant, good()).error(), AppError::other(std::string(kNoTenantText)));
    // None of the refusals above opened a connection.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(Creation, BodyKeysInByteOrderTextsAsSent) {
    struct Case {
        std::optional<std::int64_t> data_count;
        const char* data_count_json;  // "" when the key is left out
    };
    // data_count is sent only when positive; absent, 0 and -5 all leave the key out.
    const Case cases[] = {{std::nullopt, ""}, {0, ""}, {-5, ""}, {3, R"("data_count":3,)"}};
    for (const auto& c : cases) {
        // A new server per case keeps requests() to this case's single request.
        ScriptedServer server({http_reply(200, "OK", envelope(R"({"id":"task-1","name":"拿杯子",
            "created_at":"2024-05-01 08:00:00","scene_type":"kitchen"})"))});
        // The username's spaces and U+3000 are trimmed before it is sent as assignee_email.
        TaskApi api(server.origin(), *api::HttpClient::build(), signed_in("  op@example.com \u3000"));
        CreatePersonalTaskRequest request = good();
        request.data_count = c.data_count;
        auto task = create_personal_task(api, request);
        ASSERT_TRUE(task.has_value()) << task.error().display();
        EXPECT_EQ(task->source, TaskSource::Personal);
        // "2024-05-01 08:00:00" has no offset, so it reads as UTC: 1714550400 s.
        EXPECT_EQ(task->created_at, (UtcTime{1714550400, 0}));
        const std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string& raw = requests[0];
        EXPECT_TRUE(raw.starts_with("POST /api/v1/task/?tenant_id=tenant-a HTTP/1.1\r\n")) << raw;
        // The body starts after the blank line that ends the headers.
        const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
        // Keys come in byte order. The tenant goes into both the query and the body.
        EXPECT_EQ(body, std::string(R"({"assignee_email":"op@example.com","collection_devices":["KXM4B00"],)") +
                            c.data_count_json +
                            R"("en_name":" Pick Cup ","name":"拿杯子","out_task_id":"OUT-1","project_id":"proj-1",)"
                            R"("scene_type":"kitchen","task_source":"PERSONAL","tenant_id":"tenant-a"})");
    }
}

TEST_F(Creation, RequestArgumentReader) {
    CreatePersonalTaskRequest out;
    auto full = nlohmann::json::parse(R"({"name":"n","enName":"e","sceneType":"s","dataCount":null,"outTaskId":"o",
        "projectId":"p","collectionDevices":["KXM4B00"],"extra":1})");
    // read_arg gives nullopt on success and a message otherwise. The unknown key "extra" is
    // ignored, and null dataCount leaves data_count empty.
    EXPECT_EQ(read_arg(*tavik::json::from_nlohmann(full), out), std::nullopt);
    EXPECT_FALSE(out.data_count);
    struct Case {
        const char* edit_key;
        nlohmann::json value;
        const char* message;
    };
    const Case cases[] = {
        {"name", nullptr, "invalid type: null"},
        {"enName", 5, "invalid type"},
        {"collectionDevices", "KXM4B00", "invalid type"},
        {"dataCount", 1.5, "invalid type"},
        {"dataCount", "3", "invalid type"},
    };
    // Each case replaces one key in a copy of the full arguments.
    for (const auto& c : cases) {
        auto j = full;
        j[c.edit_key] = c.value;
        auto err = read_arg(*tavik::json::from_nlohmann(j), out);
        ASSERT_TRUE(err) << c.edit_key;
        EXPECT_NE(err->find(c.message), std::string::npos) << *err;
    }
    auto missing = full;
    missing.erase("projectId");
    // A missing required key is named by its camelCase argument name.
    EXPECT_EQ(read_arg(*tavik::json::from_nlohmann(missing), out), "missing field `projectId`");
}

}  // namespace
}  // namespace tavik::tasks
