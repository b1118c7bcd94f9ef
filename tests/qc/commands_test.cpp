/*
 * Tests path_below_all_raw_data and run_quality_check from end to end. The RunQualityCheck fixture
 * wires together a headless shell, a command context that runs jobs inline, an in-memory auth
 * store, and an upload manager aimed at a ScriptedServer that answers success. The manager's
 * QcFailureReports is passed into the check, so failing sessions under all_raw_data are posted to
 * that server. Each test then inspects the returned summary, the request bodies the server
 * received, the history store loaded from the temp folder, and the captured log lines.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "api/scripted_server.hpp"
#include "command/command.hpp"
#include "auth/store.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "shell/headless/headless_shell.hpp"
#include "qc/commands.hpp"
#include "qc/platform.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"
#include "upload/manager.hpp"
#include "upload/qc_reports.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::qc;
using tavik::testing::read_file;
using tavik::testing::http_reply;
using tavik::testing::ScriptedServer;
using tavik::testing::SessionFixture;

namespace {

// Drops the HTTP head of a request, since the body follows the first blank line (CRLF CRLF).
std::string body_of(const std::string& raw_request) { return raw_request.substr(raw_request.find("\r\n\r\n") + 4); }

// Deletes one part's right_pts file, which makes that part fail its check.
void remove_right_pts(const tavik::testing::SessionPaths& s, std::size_t part) { fs::remove(s.part(part).right_pts); }

// A check run against a scripted backend, with the history in a temp folder.
class RunQualityCheck : public ::testing::Test {
protected:
    // The session expires an hour from now. The tenant defaults to tenant-a, and nullopt signs in
    // without an organisation.
    void sign_in(std::optional<std::string> tenant = "tenant-a") {
        ASSERT_TRUE(auth->store_session("at-1", "", auth::UserInfo{.username = "op", .tenant_id = std::move(tenant)},
                                        unix_seconds_now() + 3600, false));
    }
    Result<QualityCheckSummary> run(const std::string& path) {
        // Builds a fresh manager for each run. It shares the fixture's server, HTTP client, auth
        // and history, so whatever it sends shows up in server.requests().
        upload::UploadManager manager{ctx.shell, ctx.workers(), server.origin(), tos, http, auth, nullptr, history};
        return run_quality_check(ctx, path, *history, upload::QcFailureReports(manager));
    }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(body_of(r));
        return out;
    }

    // root/all_raw_data/KSX_meta_bad          meta unreadable: fails, reported as "KSX_meta_bad"
    // root/all_raw_data/task_7/KSX_SN0001     part 2 misses a file: fails, reported
    // root/all_raw_data/task_7/KSX_SN0003     passes
    // root/other/KSX_SN0002                   fails, outside all_raw_data
    void write_tree() {
        SessionFixture::write(root / "all_raw_data/task_7/KSX_SN0001",
                              {.parts = 2, .serial = "SN0001", .mutate = [](const auto& s) { remove_right_pts(s, 2); }});
        SessionFixture::write(root / "all_raw_data/task_7/KSX_SN0003", {.serial = "SN0003"});
        SessionFixture::write(root / "other/KSX_SN0002",
                              {.serial = "SN0002", .mutate = [](const auto& s) { remove_right_pts(s, 1); }});
        tmp.write("root/all_raw_data/KSX_meta_bad/meta_1.json", "{");
    }

    tavik::testing::TempFolder tmp;
    fs::path root = tmp.path() / "root";
    ScriptedServer server{{http_reply(200, "OK", R"({"code":0,"msg":"success","data":null})")}};
    shell::HeadlessShell shell{std::nullopt};
    command::StateRegistry states;
    // Jobs run at once on the calling thread, so the check and its reports have finished by the
    // time run() returns.
    command::Context ctx{shell, states, [](std::function<void()> job) { job(); }};
    std::shared_ptr<auth::AuthStore> auth =
        std::make_shared<auth::AuthStore>(std::make_shared<auth::MemoryCredentialStore>());
    api::HttpClient http = *api::HttpClient::build();
    std::shared_ptr<upload::TosClient> tos = std::make_shared<upload::TosClient>(server.origin(), http, auth);
    // The history lives under data/ in the temp folder, so a test can block saves by writing a
    // plain file named data.
    std::shared_ptr<QcHistoryStore> history = load_qc_history(tmp.path() / "data" / "qc-history.json");
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
};

// Matches the text form of a version 4 UUID: 36 characters, dashes at indexes 8, 13, 18 and 23,
// lowercase hex everywhere else, and the digit 4 at index 14.
bool looks_like_uuid_v4(const std::string& s) {
    if (s.size() != 36 || s[14] != '4') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

TEST(PathBelowAllRawData, Cases) {
    const struct {
        const char* path;
        std::optional<std::string> platform;
    } cases[] = {
        {"E:\\data\\ALL_RAW_DATA\\task_7\\s1\\", "task_7/s1"},
        {"/mnt//x/all_raw_data//a/all_raw_data/b/", "a/all_raw_data/b"},
        {"/media/u/All_Raw_Data/KSX_1", "KSX_1"},
        {"D:\\all_raw_data", std::nullopt},
        {"D:\\all_raw_data\\", std::nullopt},
        {"D:\\all-raw-data\\a", std::nullopt},
        {"/x/all_raw_data2/a", std::nullopt},
        {"/x/ａll_raw_data/a", std::nullopt},  // full-width letter
        {"/x/y", std::nullopt},
        {"", std::nullopt},
        {"all_raw_data/a\\b", "a/b"},
    };
    // The marker must be a whole component but matches in any letter case, and both slash kinds
    // separate components. The first occurrence wins, empty components collapse, and a trailing
    // separator is dropped. With nothing below the marker the result is nullopt.
    for (const auto& c : cases) EXPECT_EQ(path_below_all_raw_data(c.path), c.platform) << c.path;
}

TEST_F(RunQualityCheck, RecordsEverySessionAndReportsOnlyFailingOnesBelowAllRawData) {
    write_tree();
    sign_in();
    auto summary = run(root.string());
    ASSERT_TRUE(summary.has_value()) << summary.error();

    EXPECT_EQ(summary->root, root.string());
    std::vector<std::string> names;
    for (const auto& s : summary->sessions) names.push_back(s.name);
    // Sessions arrive in discovery's path order. all_raw_data sorts before other, and KSX_meta_bad
    // sorts before task_7 because upper-case K is a smaller byte than t.
    ASSERT_EQ(names, (std::vector<std::string>{"KSX_meta_bad", "KSX_SN0001", "KSX_SN0003", "KSX_SN0002"}));
    const auto& meta_bad = summary->sessions[0];
    const auto& sn1 = summary->sessions[1];
    ASSERT_TRUE(meta_bad.error.has_value());
    ASSERT_EQ(sn1.parts.size(), 2u);
    EXPECT_TRUE(sn1.parts[0].passed);
    EXPECT_FALSE(sn1.parts[1].passed);
    EXPECT_EQ(qc_baseline(summary->sessions[2]), "PASS");
    EXPECT_EQ(summary->uploadable_sessions, 2u);
    // SN0001 gives one passing and one failing part, SN0003 one pass, SN0002 one failure, and the
    // meta_bad session has no parts, which makes 2 passed and 2 failed.
    EXPECT_EQ(summary->passed_parts, 2u);
    EXPECT_EQ(summary->failed_parts, 2u);
    auto j = summary->to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The JSON keys keep their declared order rather than sorting alphabetically.
    EXPECT_EQ(keys, (std::vector<std::string>{"root", "sessions", "uploadableSessions", "passedParts", "failedParts"}));

    // Reports: one at a time, in session order, nothing uploaded, with the active organisation.
    EXPECT_EQ(bodies(),
              (std::vector<std::string>{
                  json::dump_compact(build_local_evaluate("KSX_meta_bad", "tenant-a", meta_bad, {}).to_json()),
                  json::dump_compact(build_local_evaluate("task_7/KSX_SN0001", "tenant-a", sn1, {}).to_json())}));

    // History: one record per session, newest first, all from this root.
    auto records = list_qc_records(*history);
    // Records are stored newest first and a batch goes in reversed, so record i holds session 3 -
    // i.
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].check, summary->sessions[3 - i]);
        EXPECT_EQ(records[i].source, root.string());
        EXPECT_TRUE(looks_like_uuid_v4(records[i].id)) << records[i].id;
    }
    // The file on disk parses back to exactly the records held in memory.
    auto saved = parse_qc_file(read_file(history->path()));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, records);

    const std::string log = logs.text();
    const std::string cmd = "[tavik_desktop_tool_lib::qc::commands] ";
    const std::string mgr = "[tavik_desktop_tool_lib::upload::manager] ";
    for (const std::string& line : {
             "[INFO]" + cmd + "quality check started: root=" + root.string() + "\n",
             "[INFO]" + mgr + "reported failed qc result for KSX_meta_bad: FAIL\n",
             "[INFO]" + mgr + "reported failed qc result for task_7/KSX_SN0001: FAIL\n",
             "[INFO]" + mgr + "not reporting failed quality check outside all_raw_data: " + (root / "other/KSX_SN0002").string() + "\n",
             "[INFO]" + cmd + "quality check completed: root=" + root.string() +
                 ", sessions=4, uploadable_sessions=2, passed_parts=2, failed_parts=2, elapsed_ms=",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("KSX_SN0003:"), std::string::npos);  // a passing session is never mentioned
}

TEST_F(RunQualityCheck, FailedReportsAndSavesAreLoggedAndTheSummaryStands) {
    write_tree();
    // Signed out, and the history cannot be written (its folder is a file).
    tmp.write("data", "not a folder");
    auto summary = run(root.string());
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->sessions.size(), 4u);
    EXPECT_EQ(list_qc_records(*history).size(), 4u);  // kept in memory
    // Because no one signed in, each report fails with credentials expired before any connection
    // is made, and the summary is still returned.
    EXPECT_EQ(server.connections(), 0);

    const std::string log = logs.text();
    const std::string mgr = "[WARN][tavik_desktop_tool_lib::upload::manager] ";
    EXPECT_NE(log.find("[WARN][tavik_desktop_tool_lib::qc::commands] failed to persist qc history: "), std::string::npos) << log;
    EXPECT_NE(log.find(mgr + "failed to report failed qc result for KSX_meta_bad: credentials expired\n"), std::string::npos) << log;
    EXPECT_NE(log.find(mgr + "failed to report failed qc result for task_7/KSX_SN0001: credentials expired\n"), std::string::npos) << log;
}

TEST_F(RunQualityCheck, WithoutOrganisationTheReportHasNoTenant) {
    SessionFixture::write(root / "all_raw_data" / "KSX_SN0001",
                          {.serial = "SN0001", .mutate = [](const auto& s) { remove_right_pts(s, 1); }});
    sign_in(std::nullopt);
    ASSERT_TRUE(run(root.string()).has_value());
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    // The single failing session's body begins with its path below all_raw_data and a FAIL
    // baseline.
    EXPECT_TRUE(sent[0].starts_with(R"({"session_path":"KSX_SN0001","baseline0":"FAIL",)")) << sent[0];
}

TEST_F(RunQualityCheck, RootWithoutSessionsStillRewritesTheHistory) {
    fs::create_directories(root / "empty");
    sign_in();
    auto summary = run((root / "empty").string());
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(json::dump_compact(summary->to_json()),
              R"({"root":")" + (root / "empty").string() +
                  R"(","sessions":[],"uploadableSessions":0,"passedParts":0,"failedParts":0})");
    // Even with no sessions the history file is rewritten, here in its empty three-line form.
    EXPECT_EQ(read_file(history->path()), "{\n  \"records\": []\n}");
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(RunQualityCheck, PathThatCannotBeExaminedIsDeviceNotFound) {
    sign_in();
    // Tries an empty path, a missing one, and one with an embedded NUL, built with an explicit
    // length of 3 because a C string would stop at the NUL.
    for (const std::string& path : {std::string(), (root / "nowhere").string(), std::string("a\0b", 3)}) {
        auto r = run(path);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error(), AppError::device_not_found(path));
        // The log writes the NUL escaped, so the record stays one line.
        EXPECT_NE(logs.text().find("[WARN][tavik_desktop_tool_lib::qc::commands] quality check rejected: source does not exist: " +
                                  log::escape_controls(path) + "\n"),
                  std::string::npos);
    }
    // The display text is the fixed prefix followed by the path unchanged, which is empty here.
    EXPECT_EQ(AppError::device_not_found("").display(), "device not found: ");
    // A rejected root stops before the check starts, so no history file is written and no start
    // line is logged.
    EXPECT_FALSE(fs::exists(history->path()));
    EXPECT_EQ(logs.text().find("quality check started"), std::string::npos);
}

TEST_F(RunQualityCheck, AFileAsRootIsExaminedAndGivesNoSession) {
    tmp.write("root/file.txt", "x");
    auto summary = run((root / "file.txt").string());
    // A plain file given as the root is examined without error, but it holds no session folder.
    ASSERT_TRUE(summary.has_value());
    EXPECT_TRUE(summary->sessions.empty());
}
