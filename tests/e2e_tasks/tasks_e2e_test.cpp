// The collection-task commands end to end: the real harness against the stand-in backend's task
// endpoints, with every request the backend received checked where the wire form matters.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;

using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace {

auto& standin = tavik::testing::StandInSuite::standin;

// The harness uses ordered_json so replies keep their key order, which lets the tests compare
// dumped text byte for byte.
class Harness : public tavik::testing::Harness<ordered_json> {
public:
    Harness()
        : tavik::testing::Harness<ordered_json>(standin->harness_options(standin->dir() / "harness-data")) {}
};

// Builds the create command's request with camelCase keys. The English name keeps its outer blanks
// so the tests can check they travel unchanged. The out-task id is a parameter so a second call
// with the same id can provoke a duplicate.
Json create_request(const std::string& out_task_id) {
    return {{"name", "拿杯子"},       {"enName", " Pick Cup "},     {"sceneType", "kitchen"},
            {"dataCount", 5},         {"outTaskId", out_task_id},   {"projectId", "proj-1"},
            {"collectionDevices", {"KXM4B00"}}};
}

class TasksE2E : public tavik::testing::StandInSuite {
protected:
    // The error_code overload keeps a missing directory from throwing on the first run.
    void prepare() override {
        std::error_code ec;
        fs::remove_all(standin->dir() / "harness-data", ec);
    }
    // Requests the backend received, the sign-in left out.
    static Json task_requests() {
        // The empty path asks for the whole log. Dropping the login path lets tests compare counts
        // before and after refused commands even after h.login().
        Json out = Json::array();
        for (const auto& r : standin->requests(""))
            if (r.value("path", "") != "/api/v1/auth/login") out.push_back(r);
        return out;
    }
    static std::string last_query(const std::string& path) {
        Json log = standin->requests(path);
        return log.empty() ? "<none>" : log.back().value("query", "");
    }
};

// Signed out, the organisation-bound commands report the no-organisation message and the rest
// report expired credentials. In every case nothing may reach the backend.
TEST_F(TasksE2E, SignedOutOrganisationTextOrCredentialsExpiredWithNothingSent) {
    Harness h;
    const ordered_json org = {{"code", "UNKNOWN"}, {"message", "未选择组织，无法查询任务"}};
    const ordered_json expired = {{"code", "CREDENTIALS_EXPIRED"}, {"message", "credentials expired"}};
    struct Case {
        const char* cmd;
        Json args;
        // A reference is enough because it binds to org or expired, which outlive the array.
        const ordered_json& expected;
    };
    const Case cases[] = {
        {"list_today_schedules", Json::object(), org},
        {"list_history_schedules", {{"startDate", "2024-05-01"}, {"endDate", "2024-05-31"}}, org},
        {"accept_schedule", {{"subTaskId", "sub-1"}}, org},
        {"list_my_personal_tasks", Json::object(), org},
        {"list_personal_create_options", Json::object(), org},
        {"list_scene_options", Json::object(), expired},
        {"new_out_task_id", Json::object(), expired},
        {"translate_task_name", {{"query", "拿杯子"}}, expired},
        {"create_personal_task", {{"request", create_request("OUT-1")}}, expired},
        {"close_task", {{"taskId", "task-p1"}}, expired},
        {"delete_personal_task", {{"taskId", "task-p1"}}, expired},
    };
    // The command name is streamed into each failure so a mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(h.err(c.cmd, c.args), c.expected) << c.cmd;
    EXPECT_EQ(task_requests(), Json::array());
}

TEST_F(TasksE2E, PersonalTaskQueryIsSentInTheTablesOrder) {
    Harness h;
    h.login();
    // Without arguments the defaults are current=1, size=20 and an empty kw, plus the device types
    // with their space encoded as +.
    ordered_json page = h.ok("list_my_personal_tasks");
    EXPECT_EQ(last_query("/api/v1/personal-task/my-tasks"),
              "tenant_id=tenant-a&current=1&size=20&kw=&device_types=Tavik+Kestrix");
    EXPECT_EQ(page.dump(), R"({"items":[],"total":0,"current":1,"size":20})");

    // The kw " a&b" is sent unstripped: the leading blank becomes + and & becomes %26, so it
    // cannot split the query into another field.
    h.ok("list_my_personal_tasks", {{"current", 3}, {"size", 50}, {"kw", " a&b"}});
    EXPECT_EQ(last_query("/api/v1/personal-task/my-tasks"),
              "tenant_id=tenant-a&current=3&size=50&kw=+a%26b&device_types=Tavik+Kestrix");

    // Null data answers the page that was asked for.
    standin->script({{"method", "GET"}, {"path", "/api/v1/personal-task/my-tasks"},
                     {"body", {{"code", 0}, {"msg", "success"}, {"data", nullptr}}}});
    // The scripted reply carries null data. The result still echoes the requested page, current 3
    // and size 50, with no items and total 0.
    EXPECT_EQ(h.ok("list_my_personal_tasks", {{"current", 3}, {"size", 50}}).dump(),
              R"({"items":[],"total":0,"current":3,"size":50})");

    // A page number that is no unsigned 32-bit number is refused before anything is sent.
    const auto before = task_requests().size();
    // The values are -1 (negative), 1.5 (fractional), "2" (a string) and 4294967296, which is 2^32
    // and one past the largest unsigned 32-bit value. Each must yield a plain string error.
    for (Json bad : {Json(-1), Json(1.5), Json("2"), Json(4294967296LL)}) {
        ordered_json refusal = h.err("list_my_personal_tasks", {{"current", bad}});
        EXPECT_TRUE(refusal.is_string()) << refusal.dump();
    }
    // An unchanged count proves none of the four refusals reached the backend.
    EXPECT_EQ(task_requests().size(), before);
}

TEST_F(TasksE2E, CreateListPreviewCloseDelete) {
    Harness h;
    h.login();
    // The reply adds fields the request lacked: source, the scene's display name, the signed-in
    // assignee and a UTC createdAt with optional milli- or microseconds.
    ordered_json task = h.ok("create_personal_task", {{"request", create_request("OUT-1")}});
    ASSERT_TRUE(task.is_object());
    EXPECT_EQ(task["source"], "personal");
    EXPECT_EQ(task["enName"], " Pick Cup ");
    EXPECT_EQ(task["sceneName"], "厨房");
    EXPECT_EQ(task["assigneeEmail"], "operator");
    EXPECT_EQ(task["dataCount"], 5);
    EXPECT_TRUE(std::regex_match(task.value("createdAt", ""),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?Z)")))
        << task.dump();

    // The body as sent: keys in byte order, texts as the page gave them.
    Json sent = Json::parse(standin->requests("/api/v1/task/").back().value("body", "null"));
    // The sent body adds assignee_email, task_source and tenant_id to the page's fields under
    // snake_case names. Both sides parse into the key-sorted Json type, so this compares content.
    EXPECT_EQ(sent, (Json{{"assignee_email", "operator"}, {"collection_devices", {"KXM4B00"}}, {"data_count", 5},
                          {"en_name", " Pick Cup "}, {"name", "拿杯子"}, {"out_task_id", "OUT-1"},
                          {"project_id", "proj-1"}, {"scene_type", "kitchen"}, {"task_source", "PERSONAL"},
                          {"tenant_id", "tenant-a"}}));
    EXPECT_EQ(last_query("/api/v1/task/"), "tenant_id=tenant-a");

    ordered_json duplicate = h.err("create_personal_task", {{"request", create_request("OUT-1")}});
    EXPECT_EQ(duplicate["code"], "UNKNOWN");
    EXPECT_NE(duplicate.value("message", "").find("409"), std::string::npos) << duplicate.dump();

    ordered_json page = h.ok("list_my_personal_tasks", {{"kw", "Pick"}});
    ASSERT_EQ(page["items"].size(), 1u);
    // The listed item equals the create reply field for field, so create and list shape a task the
    // same way.
    EXPECT_EQ(page["items"][0], task);

    // The created task's prefix: its UTC creation time, scene and English name.
    std::string prefix = h.ok("preview_task_prefix", {{"task", task}});
    // The prefix is eight digits, underscore, nine digits, then the scene value, then the English
    // name trimmed with its inner blank as underscore: " Pick Cup " becomes Pick_Cup.
    EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(all_raw_data/\d{8}_\d{9}/kitchen/Pick_Cup)"))) << prefix;

    // The stand-in answers close and delete with data; both are done.
    const std::string id = task["taskId"];
    // A success that carries data still yields null to the caller.
    EXPECT_EQ(h.ok("close_task", {{"taskId", id}}), nullptr);
    EXPECT_EQ(h.ok("list_my_personal_tasks")["items"][0]["status"], "CLOSED");
    EXPECT_EQ(h.ok("delete_personal_task", {{"taskId", id}}), nullptr);
    EXPECT_EQ(h.ok("list_my_personal_tasks")["items"], ordered_json::array());
    // A second delete finds nothing, and the backend's 404 is passed through as the message text
    // "[404] …".
    EXPECT_EQ(h.err("delete_personal_task", {{"taskId", id}})["message"], "[404] task " + id + " not found");
}

TEST_F(TasksE2E, UnsafeIdsAreRefusedWithNothingSent) {
    Harness h;
    h.login();
    const auto before = task_requests().size();
    // Empty, "." and ".." would vanish from or climb the path. Each is refused with UNKNOWN by all
    // three commands before any request is sent.
    for (const char* id : {"", ".", ".."}) {
        for (const char* cmd : {"close_task", "delete_personal_task"}) {
            ordered_json e = h.err(cmd, {{"taskId", id}});
            EXPECT_EQ(e["code"], "UNKNOWN") << cmd << " " << id;
        }
        EXPECT_EQ(h.err("accept_schedule", {{"subTaskId", id}})["code"], "UNKNOWN") << id;
    }
    EXPECT_EQ(task_requests().size(), before);

    // A separator inside an id stays inside its one path segment.
    EXPECT_EQ(h.err("delete_personal_task", {{"taskId", "../tenant"}})["message"], "[404] task ../tenant not found");
    // "../tenant" is not refused. Exactly one DELETE is logged, with the slash encoded as %2F, so
    // it stays one segment under /api/v1/task/ and nothing reaches /api/v1/tenant.
    Json log = task_requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back()["method"], "DELETE");
    EXPECT_EQ(log.back()["path"], "/api/v1/task/..%2Ftenant");
    EXPECT_EQ(standin->requests("/api/v1/tenant").size(), 0u);
}

TEST_F(TasksE2E, Schedules) {
    Harness h;
    h.login();
    standin->configure({{"task_today", "2024-06-01"}});
    ordered_json today = h.ok("list_today_schedules");
    ASSERT_EQ(today.size(), 1u);
    EXPECT_EQ(today[0].dump(),
              R"({"source":"enterprise","taskId":"task-e1","outTaskId":"E-001","subTaskId":"sub-1","name":"排期一",)"
              R"("enName":"Pick Cup","status":"PENDING","scheduleDate":"2024-06-01","workstation":"WS-1",)"
              R"("sceneType":"kitchen","sceneName":"厨房","dataCount":10,"currentDataCount":0,)"
              R"("collectionDevices":["KXM4B00"]})");
    // An enterprise task's prefix uses its schedule date and a task_ segment built from outTaskId,
    // unlike the personal prefix above.
    EXPECT_EQ(h.ok("preview_task_prefix", {{"task", today[0]}}), "all_raw_data/20240601/task_E-001/kitchen/Pick_Cup");
    EXPECT_EQ(last_query("/api/v1/subtask/today_tasks_by_user"), "tenant_id=tenant-a");

    // A start after the end is refused before anything is sent; equal texts pass.
    const auto before = task_requests().size();
    // Compared as text, "2024-5-1" is later than "2024-05-31" because '5' exceeds '0' at index 5.
    // It is therefore refused, though it names an earlier day.
    EXPECT_EQ(h.err("list_history_schedules", {{"startDate", "2024-5-1"}, {"endDate", "2024-05-31"}})["message"],
              "开始日期不能晚于结束日期");
    EXPECT_EQ(task_requests().size(), before);
    ordered_json history = h.ok("list_history_schedules", {{"startDate", "2024-05-01"}, {"endDate", "2024-05-01"}});
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["subTaskId"], "sub-2");
    EXPECT_EQ(last_query("/api/v1/subtask/history_tasks_by_user"),
              "tenant_id=tenant-a&start_date=2024-05-01&end_date=2024-05-01");

    // A blank workstation is not sent; one with blanks around it is sent as given.
    for (Json ws : {Json(nullptr), Json("  \u3000"), Json("")}) {
        // A null workstation, blanks including U+3000, and the empty string each leave workstation
        // out of the query entirely.
        EXPECT_EQ(h.ok("accept_schedule", {{"subTaskId", "sub-1"}, {"workstation", ws}}), nullptr);
        EXPECT_EQ(last_query("/api/v1/subtask/accept/sub-1"), "tenant_id=tenant-a") << ws.dump();
    }
    EXPECT_EQ(h.ok("accept_schedule", {{"subTaskId", "sub-1"}, {"workstation", " WS 2 "}}), nullptr);
    // A workstation that is not blank keeps its outer blanks, each sent as +.
    EXPECT_EQ(last_query("/api/v1/subtask/accept/sub-1"), "tenant_id=tenant-a&workstation=+WS+2+");
    EXPECT_EQ(h.ok("list_today_schedules")[0]["status"], "ACCEPTED");

    // One bad element fails the whole list.
    standin->script({{"method", "GET"}, {"path", "/api/v1/subtask/today_tasks_by_user"},
                     {"body", {{"code", 0}, {"data", {{{"task_id", "a"}, {"sub_task_id", "s"}}, {{"task_id", "b"}}}}}}});
    // The second element lacks sub_task_id. The whole command fails naming that field rather than
    // returning only the first element.
    EXPECT_EQ(h.err("list_today_schedules")["message"],
              "response did not match expected shape: missing field `sub_task_id`");
}

TEST_F(TasksE2E, OptionsScenesTranslationAndOutsideNumbers) {
    Harness h;
    h.login();
    EXPECT_EQ(h.ok("list_personal_create_options").dump(),
              R"({"accountType":"formal","projects":[{"id":"proj-1","name":"家居采集","demander":"Lab A",)"
              R"("models":[{"code":"KXM4B00","name":"Tavik Kestrix"}]}]})");
    EXPECT_EQ(last_query("/api/v1/personal-task/create-options"), "tenant_id=tenant-a&device_types=Tavik+Kestrix");

    ordered_json scenes = h.ok("list_scene_options");
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_EQ(scenes[0].dump(), R"({"label":"厨房","value":"kitchen","name":"Kitchen"})");
    EXPECT_EQ(last_query("/api/v1/scene/filter"), "");

    EXPECT_EQ(h.ok("translate_task_name", {{"query", "拿杯子"}}), "Pick Cup");
    // The name goes out as a JSON body rather than a query, and the reply text comes back
    // unchanged.
    EXPECT_EQ(Json::parse(standin->requests("/api/v1/task/translate").back().value("body", "")),
              (Json{{"query", "拿杯子"}}));

    // The signed-in operator's organisation has the code TVK.
    std::string number = h.ok("new_out_task_id");
    // The number is seventeen digits, an underscore, then the organisation code.
    EXPECT_TRUE(std::regex_match(number, std::regex(R"(\d{17}_TVK)"))) << number;
    h.ok("set_active_tenant", {{"tenantId", "tenant-b"}});
    // tenant-b has no code: the user's own organisation's code stands in.
    number = h.ok("new_out_task_id");
    // After the switch the pattern is unchanged, so the code comes from the user's own
    // organisation, not the active tenant.
    EXPECT_TRUE(std::regex_match(number, std::regex(R"(\d{17}_TVK)"))) << number;
}

}  // namespace
