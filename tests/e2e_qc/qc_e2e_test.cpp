// The quality-check commands end to end: the real harness against the stand-in backend, on a
// recording tree written to disk. Run a check, list, export as CSV and JSON, clear, import.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "qc/history.hpp"
#include "qc/platform.hpp"
#include "qc/results.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using tavik::testing::read_file;
using tavik::testing::SessionFixture;
using tavik::testing::StandIn;
using nlohmann::ordered_json;

namespace {

// The stand-in backend for the whole suite.
StandIn* standin = nullptr;

// One harness process on the stand-in backend with an in-memory credential store; a check over a
// recording tree may take a while under the sanitizers.
class Harness : public tavik::testing::Harness<ordered_json> {
public:
    explicit Harness(fs::path data)
        : tavik::testing::Harness<ordered_json>({.base_url = standin->backend,
                                                 .data = std::move(data),
                                                 .stderr_file = standin->dir() / "harness.err",
                                                 .answer_timeout = std::chrono::seconds(60)}) {}
};

qc::SessionCheck session_from(const ordered_json& j) {
    auto v = json::from_nlohmann(j);
    EXPECT_TRUE(v.has_value());
    auto s = qc::SessionCheck::from_json(*v);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().full());
    return s.value_or(qc::SessionCheck{});
}

class QcE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin = new StandIn("tavik-e2e-qc"); }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(standin->running()) << "the stand-in backend did not start";
        standin->reset();
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work);
    }

    fs::path work = standin->dir() / "work";
};

}  // namespace

TEST_F(QcE2E, CheckListExportClearImport) {
    // A drive: one failing session below all_raw_data, one failing outside it, one passing.
    const fs::path root = work / "drive";
    auto drop_right_pts = [](const tavik::testing::SessionPaths& s) { fs::remove(s.part(1).right_pts); };
    SessionFixture::write(root / "all_raw_data/task_7/KSX_SN0001", {.serial = "SN0001", .mutate = drop_right_pts});
    SessionFixture::write(root / "all_raw_data/task_7/KSX_SN0003", {.serial = "SN0003"});
    SessionFixture::write(root / "other/KSX_SN0002", {.serial = "SN0002", .mutate = drop_right_pts});

    Harness h(work / "data");
    h.ok("login", {{"req", {{"username", "operator"}, {"password", "operator-pass"}, {"remember", false}}}});

    // ---- run ----
    auto summary = h.ok("run_quality_check", {{"path", root.string()}});
    ASSERT_TRUE(summary.is_object()) << summary.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : summary.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"root", "sessions", "uploadableSessions", "passedParts", "failedParts"}));
    EXPECT_EQ(summary["root"], root.string());
    EXPECT_EQ(summary["uploadableSessions"], 1);
    EXPECT_EQ(summary["passedParts"], 1);
    EXPECT_EQ(summary["failedParts"], 2);
    ASSERT_EQ(summary["sessions"].size(), 3u);
    std::vector<qc::SessionCheck> sessions;
    for (const auto& s : summary["sessions"]) sessions.push_back(session_from(s));
    EXPECT_EQ(sessions[0].path, (root / "all_raw_data/task_7/KSX_SN0001").string());
    EXPECT_EQ(sessions[1].path, (root / "all_raw_data/task_7/KSX_SN0003").string());
    EXPECT_EQ(sessions[2].path, (root / "other/KSX_SN0002").string());
    EXPECT_EQ(qc::qc_baseline(sessions[0]), "FAIL");
    EXPECT_EQ(qc::qc_bad_reasons(sessions[0]), std::vector<std::string>{"MISSING_FILES"});

    // The backend saw exactly one report: the failing session below all_raw_data.
    auto reports = standin->requests("/api/v1/data/local_evaluate");
    ASSERT_EQ(reports.size(), 1u) << reports.dump();
    EXPECT_EQ(reports[0]["method"], "PUT");
    EXPECT_EQ(reports[0]["query"], "");
    const std::string expected_body = json::dump_compact(
        qc::build_local_evaluate("task_7/KSX_SN0001", "tenant-a", sessions[0], {}).to_json());
    EXPECT_EQ(reports[0]["body"], expected_body);
    auto sent = ordered_json::parse(reports[0]["body"].get<std::string>());
    EXPECT_EQ(sent["session_path"], "task_7/KSX_SN0001");
    EXPECT_EQ(sent["tenant_id"], "tenant-a");
    EXPECT_EQ(sent["baseline0"], "FAIL");
    EXPECT_EQ(sent["baseline0_bad_reasons"], ordered_json::array({"MISSING_FILES"}));
    EXPECT_EQ(sent["baseline0_parts"][0]["uploaded"], false);
    bool bearer = false;
    for (const auto& hdr : reports[0]["headers"])
        if (hdr[0] == "Authorization") bearer = hdr[1].get<std::string>().starts_with("Bearer ");
    EXPECT_TRUE(bearer);

    // ---- list: newest first, one record per session, all from this root ----
    auto list = h.ok("list_quality_checks");
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i]["source"], root.string());
        EXPECT_EQ(list[i]["path"], sessions[2 - i].path);
        EXPECT_EQ(list[i]["id"].get<std::string>().size(), 36u);
    }
    auto history_file = qc::parse_qc_file(read_file(h.app_data() / "qc-history.json"));
    ASSERT_TRUE(history_file.has_value());
    EXPECT_EQ(history_file->size(), 3u);

    // ---- export ----
    const fs::path csv = work / "exports" / "report.csv";
    EXPECT_EQ(h.ok("export_quality_report", {{"path", csv.string()}}), csv.string());
    const std::string csv_text = read_file(csv);
    EXPECT_TRUE(csv_text.starts_with("session,part,passed,failures,warnings,duration_sec,")) << csv_text;
    EXPECT_NE(csv_text.find("\nKSX_SN0001,part0001,false,MISSING_FILES,,"), std::string::npos) << csv_text;
    EXPECT_EQ(std::count(csv_text.begin(), csv_text.end(), '\n'), 4);

    const fs::path one = work / "exports" / "one.json";
    EXPECT_EQ(h.ok("export_quality_report", {{"path", one.string()}, {"sessionPaths", {sessions[0].path}}}), one.string());
    auto one_records = qc::parse_qc_file("{\"records\":" + read_file(one) + "}");
    ASSERT_TRUE(one_records.has_value());
    ASSERT_EQ(one_records->size(), 1u);
    EXPECT_EQ((*one_records)[0].check, sessions[0]);

    const fs::path all = work / "exports" / "all.json";
    EXPECT_EQ(h.ok("export_quality_report", {{"path", all.string()}, {"sessionPaths", nullptr}}), all.string());
    auto none = h.err("export_quality_report", {{"path", all.string()}, {"sessionPaths", nlohmann::json::array()}});
    EXPECT_EQ(none, (ordered_json{{"code", "UNKNOWN"}, {"message", "没有可导出的质检结果"}}));

    // ---- clear, then import what was exported ----
    EXPECT_EQ(h.ok("clear_quality_checks"), nullptr);
    EXPECT_EQ(h.ok("list_quality_checks"), ordered_json::array());
    EXPECT_EQ(read_file(h.app_data() / "qc-history.json"), "{\n  \"records\": []\n}");

    auto refused = h.err("import_quality_report", {{"path", csv.string()}});
    EXPECT_EQ(refused["code"], "UNKNOWN");
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with("无法解析质检报告：")) << refused.dump();

    EXPECT_EQ(h.ok("import_quality_report", {{"path", all.string()}}), 3);
    auto imported = h.ok("list_quality_checks");
    ASSERT_EQ(imported.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(imported[i]["path"], list[i]["path"]);
        EXPECT_NE(imported[i]["id"], list[i]["id"]);
    }

    // ---- argument and path refusals ----
    EXPECT_EQ(h.err("run_quality_check"),
              "invalid args `path` for command `run_quality_check`: command run_quality_check missing required key path");
    EXPECT_EQ(h.err("run_quality_check", {{"path", (work / "absent").string()}}),
              (ordered_json{{"code", "DEVICE_NOT_FOUND"}, {"message", "device not found: " + (work / "absent").string()}}));

    // Nothing else was reported along the way.
    EXPECT_EQ(standin->requests("/api/v1/data/local_evaluate").size(), 1u);

    const std::string log = h.finish();
    EXPECT_NE(log.find("[tavik_desktop_tool_lib::upload::manager] not reporting failed quality check outside all_raw_data: " +
                       (root / "other/KSX_SN0002").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[tavik_desktop_tool_lib::upload::manager] reported failed qc result for task_7/KSX_SN0001: FAIL"),
              std::string::npos);
    EXPECT_NE(log.find("platform API request: method=PUT, endpoint=" + standin->backend +
                       "/api/v1/data/local_evaluate, body=" + expected_body + ", authorization=redacted"),
              std::string::npos);
}

TEST_F(QcE2E, HistorySurvivesARestart) {
    const fs::path first_root = work / "drive";
    SessionFixture::write(first_root / "KSX_SN0001", {.serial = "SN0001"});
    SessionFixture::write(first_root / "KSX_SN0002",
                          {.serial = "SN0002", .mutate = [](const auto& s) { fs::remove(s.part(1).right_pts); }});
    const fs::path data = work / "data";

    ordered_json before;
    std::string file_before;
    fs::path history_file;
    {
        Harness h(data);
        h.ok("run_quality_check", {{"path", first_root.string()}});
        before = h.ok("list_quality_checks");
        ASSERT_EQ(before.size(), 2u) << before.dump();
        history_file = h.app_data() / "qc-history.json";
        file_before = read_file(history_file);
        h.finish();
    }
    EXPECT_FALSE(fs::exists(history_file.string() + ".tmp"));

    // A new process on the same data folder answers the same records: ids, order and checks.
    Harness h(data);
    EXPECT_EQ(h.ok("list_quality_checks"), before);
    EXPECT_EQ(read_file(history_file), file_before);  // loading writes nothing

    // The loaded records are the live history: a new check goes in front of them.
    const fs::path second_root = work / "second";
    SessionFixture::write(second_root / "KSX_SN0003", {.serial = "SN0003"});
    h.ok("run_quality_check", {{"path", second_root.string()}});
    auto after = h.ok("list_quality_checks");
    ASSERT_EQ(after.size(), 3u) << after.dump();
    EXPECT_EQ(after[0]["path"], (second_root / "KSX_SN0003").string());
    EXPECT_EQ(after[1], before[0]);
    EXPECT_EQ(after[2], before[1]);
    h.finish();
}
