// How the task commands shape the backend's replies for the page, against a scripted server.

#include <gtest/gtest.h>

#include <string>

#include "api/scripted_server.hpp"
#include "tasks/api.hpp"
#include "tasks/personal.hpp"
#include "tasks/schedules.hpp"
#include "tasks/task_fixture.hpp"

namespace tavik::tasks {
namespace {

using tavik::tasks::testing::envelope;
using tavik::tasks::testing::signed_in;
using tavik::testing::http_reply;
using tavik::testing::ScriptedServer;

// One server answering every request with `body` (status 200), and a client on it.
struct Backend {
    // Scripts one reply, with status 200 unless one is given, and builds the API client on the
    // server's origin for a signed-in user. The default session's tenant appears as
    // tenant_id=tenant-a in the request lines below.
    explicit Backend(const std::string& body, int status = 200, std::string_view reason = "OK")
        : server({http_reply(status, reason, body)}), api(server.origin(), *api::HttpClient::build(), signed_in()) {}
    // The request line of the only request.
    std::string request_line() const {
        auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        // Cuts the raw request at the first CRLF. It returns an empty string when no request
        // arrived, after the count check has already failed.
        return requests.empty() ? "" : requests[0].substr(0, requests[0].find("\r\n"));
    }
    ScriptedServer server;
    TaskApi api;
};

// account_type becomes accountType and defaults to formal when data or the field is null or
// missing, but an empty string is kept. Projects keep only models whose code is exactly KXM4B00,
// case and spaces included, and duplicates stay. A project left with no models is dropped. A
// missing name is written as an empty string and a missing demander as null.
TEST(CreateOptions, AccountTypeAndModelFilter) {
    struct Case {
        const char* data;
        const char* expected;
    };
    const Case cases[] = {
        {"null", R"({"accountType":"formal","projects":[]})"},
        {"{}", R"({"accountType":"formal","projects":[]})"},
        {R"({"account_type":null})", R"({"accountType":"formal","projects":[]})"},
        {R"({"account_type":""})", R"({"accountType":"","projects":[]})"},
        {R"({"account_type":"trial","projects":[
            {"id":"p1","name":"P","models":[{"code":"KXM4B00","name":"a"},{"code":"X"},{"code":"KXM4B00","name":"b"}]},
            {"id":"p2","models":[{"code":"kxm4b00"}]},
            {"id":"p3","models":[{"code":"KXM4B00 "}]},
            {"id":"p4"},
            {"id":"p5","demander":"D","models":[{"code":"KXM4B00"}]}]})",
         R"({"accountType":"trial","projects":[{"id":"p1","name":"P","demander":null,"models":[)"
         R"({"code":"KXM4B00","name":"a"},{"code":"KXM4B00","name":"b"}]},)"
         R"({"id":"p5","name":"","demander":"D","models":[{"code":"KXM4B00","name":""}]}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        Backend b(envelope(c.data));
        auto options = list_personal_create_options(b.api);
        ASSERT_TRUE(options.has_value()) << options.error().display();
        EXPECT_EQ(options->to_json().dump(), c.expected);
        EXPECT_EQ(b.request_line(),
                  "GET /api/v1/personal-task/create-options?tenant_id=tenant-a&device_types=Tavik+Kestrix HTTP/1.1");
    }
}

// Null data falls back to the requested page 3 and size 50, while an object without them gets 1
// and 1. Each item maps id to taskId, with source personal and an empty name. A blank created_at,
// or one that leaves 0000 to 9999 once in UTC, is dropped from the item. A space-separated time
// without an offset is read as UTC.
TEST(PersonalTaskPage, DefaultsOfTheReplyAndOfTheRequest) {
    struct Case {
        const char* data;
        const char* expected;
    };
    const Case cases[] = {
        {"null", R"({"items":[],"total":0,"current":3,"size":50})"},
        {"{}", R"({"items":[],"total":0,"current":1,"size":1})"},
        {R"({"items":[{"id":"a","created_at":"  "}],"total":7,"current":3,"size":1})",
         R"({"items":[{"source":"personal","taskId":"a","name":""}],"total":7,"current":3,"size":1})"},
        {R"({"items":[{"id":"far","created_at":"9999-12-31T23:59:59-01:00"},{"id":"b","created_at":"2024-05-01 08:00:00"}],"total":2,"current":3,"size":50})",
         R"({"items":[{"source":"personal","taskId":"far","name":""},)"
         R"({"source":"personal","taskId":"b","name":"","createdAt":"2024-05-01T08:00:00Z"}],"total":2,"current":3,"size":50})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        Backend b(envelope(c.data));
        auto page = list_my_personal_tasks(b.api, {.current = 3, .size = 50, .kw = " k w"});
        ASSERT_TRUE(page.has_value()) << page.error().display();
        EXPECT_EQ(page->to_json().dump(), c.expected);
        // kw is sent untrimmed, with its spaces encoded as +, and the device filter is appended
        // after it.
        EXPECT_EQ(b.request_line(), "GET /api/v1/personal-task/my-tasks?tenant_id=tenant-a&current=3&size=50&kw=+k+w"
                                    "&device_types=Tavik+Kestrix HTTP/1.1");
    }
}

// An unreadable datetime fails the whole page, unlike a blank or out-of-range one. The other shape
// errors here likewise fail the call rather than giving partial data.
TEST(TaskReplies, ShapeErrorsFailTheWholeCall) {
    Backend page(envelope(R"({"items":[{"id":"a"},{"id":"b","created_at":"2024/05/01"}]})"));
    EXPECT_EQ(list_my_personal_tasks(page.api, {}).error(),
              AppError::other("response did not match expected shape: unrecognised datetime format: 2024/05/01"));

    Backend scenes(envelope(R"([{"label":"l","value":"v"}])"));
    EXPECT_EQ(list_scene_options(scenes.api).error(),
              AppError::other("response did not match expected shape: missing field `name`"));

    Backend translation(envelope("5"));
    EXPECT_TRUE(translate_task_name(translation.api, "").error().text().starts_with("response did not match"));
    EXPECT_EQ(translation.request_line(), "POST /api/v1/task/translate HTTP/1.1");

    // A reply with no data key fails the shape check for creation, while close, delete and accept
    // take any data.
    Backend created(R"({"code":0,"msg":"success"})");
    EXPECT_TRUE(create_personal_task(created.api, {.name = "n", .en_name = "e", .scene_type = "s", .out_task_id = "o",
                                                   .project_id = "p", .collection_devices = {"KXM4B00"}})
                    .error()
                    .text()
                    .starts_with("response did not match expected shape: "));
}

// Null data and missing data both give empty lists, for scenes and for today's schedules.
TEST(TaskReplies, EmptyListsForNullData) {
    for (const char* body : {R"({"code":0,"msg":"success","data":null})", R"({"code":0})"}) {
        Backend scenes(body);
        EXPECT_EQ(list_scene_options(scenes.api).value(), std::vector<SceneOption>{});
        EXPECT_EQ(scenes.request_line(), "GET /api/v1/scene/filter HTTP/1.1");
        Backend today(body);
        EXPECT_EQ(list_today_schedules(today.api).value(), std::vector<BusinessTask>{});
    }
    Backend empty(envelope("[]"));
    EXPECT_EQ(list_today_schedules(empty.api).value(), std::vector<BusinessTask>{});
}

TEST(TaskReplies, CloseDeleteAndAcceptIgnoreTheData) {
    // Path ids are percent-encoded, so the space and slash in "a b/c" stay inside one segment.
    // Accept with std::nullopt sends only tenant_id in its query.
    for (const char* data : {"true", "{\"id\":\"t\"}", "5", "\"done\"", "[]", "null"}) {
        SCOPED_TRACE(data);
        Backend close(envelope(data));
        EXPECT_TRUE(close_task(close.api, "a b/c").has_value());
        EXPECT_EQ(close.request_line(), "PUT /api/v1/task/close/a%20b%2Fc HTTP/1.1");
        Backend remove(envelope(data));
        EXPECT_TRUE(delete_personal_task(remove.api, "t-1").has_value());
        EXPECT_EQ(remove.request_line(), "DELETE /api/v1/task/t-1 HTTP/1.1");
        Backend accept(envelope(data));
        EXPECT_TRUE(accept_schedule(accept.api, "sub-1", std::nullopt).has_value());
        EXPECT_EQ(accept.request_line(), "PUT /api/v1/subtask/accept/sub-1?tenant_id=tenant-a HTTP/1.1");
    }
    // A nonzero code fails the call as the code in brackets followed by msg, even when data is
    // present.
    Backend refused(R"({"code":500,"msg":"busy","data":true})");
    EXPECT_EQ(close_task(refused.api, "t").error(), AppError::other("[500] busy"));
}

// Without a tenant, the scene, close, delete and translate calls still reach the server, four
// connections in all. Tenant-scoped calls fail with kNoTenantText before connecting, so the count
// stays at four.
TEST(TaskReplies, CallsThatNeedNoOrganisation) {
    ScriptedServer server({http_reply(200, "OK", envelope("[]"))});
    const TaskApi api(server.origin(), *api::HttpClient::build(), signed_in("op", std::nullopt));
    EXPECT_TRUE(list_scene_options(api).has_value());
    EXPECT_TRUE(close_task(api, "t").has_value());
    EXPECT_TRUE(delete_personal_task(api, "t").has_value());
    EXPECT_TRUE(translate_task_name(api, "").error().text().starts_with("response did not match"));
    EXPECT_EQ(server.connections(), 4);
    const AppError no_tenant = AppError::other(std::string(kNoTenantText));
    EXPECT_EQ(list_today_schedules(api).error(), no_tenant);
    EXPECT_EQ(accept_schedule(api, "s", "w").error(), no_tenant);
    EXPECT_EQ(list_my_personal_tasks(api, {}).error(), no_tenant);
    EXPECT_EQ(list_personal_create_options(api).error(), no_tenant);
    EXPECT_EQ(server.connections(), 4);
}

// The start date must not be greater than the end when compared as bytes, not as dates, and a
// refusal happens before any connection is opened.
TEST(TaskReplies, HistoryOrderIsByteOrder) {
    struct Case {
        const char* start;
        const char* end;
        bool refused;
    };
    const Case cases[] = {
        {"2024-05-01", "2024-05-01", false},
        {"", "2024-05-01", false},
        {"2024-05", "2024-05-01", false},  // a proper prefix is the smaller
        {"2024-05-01", "2024-05", true},
        {"2024-5-1", "2024-05-31", true},  // the earlier day, but the greater text
        {"\xC3\xA9", "z", true},           // bytes compare unsigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " .. " + c.end);
        Backend b(envelope("[]"));
        auto r = list_history_schedules(b.api, c.start, c.end);
        if (c.refused) {
            EXPECT_EQ(r.error(), AppError::other("开始日期不能晚于结束日期"));
            EXPECT_EQ(b.server.connections(), 0);
        } else {
            EXPECT_TRUE(r.has_value());
            EXPECT_EQ(b.server.connections(), 1);
        }
    }
}

}  // namespace
}  // namespace tavik::tasks
