// The quality-check commands end to end: the real harness against the stand-in backend, on a
// recording tree written to disk. Run a check, list, export as CSV and JSON, clear, import.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "core/json.hpp"
#include "support/process.hpp"
#include "qc/history.hpp"
#include "qc/platform.hpp"
#include "qc/results.hpp"
#include "support/session_fixture.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using tavik::testing::Child;
using tavik::testing::SessionFixture;
using nlohmann::ordered_json;

namespace {

constexpr auto kTimeout = std::chrono::seconds(60);

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path make_temp_dir(const std::string& stem) {
    std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

// The stand-in backend for the whole suite.
struct Services {
    fs::path dir = make_temp_dir("tavik-e2e-qc");
    std::unique_ptr<Child> standin;
    std::string backend, control;
    api::HttpClient http = *api::HttpClient::build();

    Services() {
        standin = std::make_unique<Child>(
            std::vector<std::string>{"python3", std::string(TAVIK_SOURCE_DIR) + "/tests/fakes/standin.py", "--state-dir",
                                     (dir / "standin").string()},
            std::map<std::string, std::optional<std::string>>{}, dir / "standin.err");
        if (auto line = standin->read_line(kTimeout)) {
            auto ports = nlohmann::json::parse(*line, nullptr, false);
            if (ports.is_object()) {
                backend = ports.value("backend", "");
                control = ports.value("control", "");
            }
        }
    }
    ~Services() {
        standin.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    nlohmann::json control_call(api::Method method, const std::string& path, const nlohmann::json& body = nullptr) {
        api::HttpRequest req{.method = method, .url = control + path};
        if (!body.is_null()) {
            req.headers.push_back({"Content-Type", "application/json"});
            req.body = body.dump();
        }
        auto r = http.send(std::move(req));
        if (!r || r->status != 200) {
            ADD_FAILURE() << "control call " << path << " failed";
            return nullptr;
        }
        return nlohmann::json::parse(r->body, nullptr, false);
    }
    nlohmann::json requests(const std::string& path) {
        return control_call(api::Method::Get, "/__control/requests?path=" + path);
    }
};

Services* services = nullptr;

// One harness process with an in-memory credential store; commands answered in order.
class Harness {
public:
    explicit Harness(fs::path data) : data_(std::move(data)), stderr_(services->dir / "harness.err") {
        child_ = std::make_unique<Child>(
            std::vector<std::string>{TAVIK_HARNESS_PATH, "--base-url", services->backend, "--keyring", "memory"},
            std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", data_.string()},
                                                              {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
            stderr_);
    }

    ordered_json call(const std::string& cmd, const nlohmann::json& args) {
        int id = ++next_id_;
        child_->write_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
        while (auto line = child_->read_line(kTimeout)) {
            auto j = ordered_json::parse(*line, nullptr, false);
            if (j.is_object() && j.contains("id") && j["id"] == id) return j;
        }
        ADD_FAILURE() << "no answer to " << cmd;
        return nullptr;
    }
    ordered_json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        auto a = call(cmd, args);
        EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
        return a.value("ok", ordered_json());
    }
    ordered_json err(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        auto a = call(cmd, args);
        EXPECT_TRUE(a.contains("err")) << cmd << ": " << a.dump();
        return a.value("err", ordered_json());
    }

    fs::path app_data() const { return data_ / "com.tavik.desktop.tool.test"; }
    // Ends the process; its stderr and log files.
    std::string finish() {
        child_.reset();
        std::string text = read_file(stderr_);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(app_data() / "logs", ec); !ec && it != fs::end(it); ++it)
            if (it->is_regular_file()) text += read_file(it->path());
        return text;
    }

private:
    fs::path data_, stderr_;
    std::unique_ptr<Child> child_;
    int next_id_ = 0;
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
    static void SetUpTestSuite() { services = new Services(); }
    static void TearDownTestSuite() {
        delete services;
        services = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(services->backend.empty()) << "the stand-in backend did not start";
        services->control_call(api::Method::Post, "/__control/reset", nlohmann::json::object());
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work);
    }

    fs::path work = services->dir / "work";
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
    auto reports = services->requests("/api/v1/data/local_evaluate");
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
    EXPECT_EQ(services->requests("/api/v1/data/local_evaluate").size(), 1u);

    const std::string log = h.finish();
    EXPECT_NE(log.find("[tavik_desktop_tool_lib::upload::manager] not reporting failed quality check outside all_raw_data: " +
                       (root / "other/KSX_SN0002").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[tavik_desktop_tool_lib::upload::manager] reported failed qc result for task_7/KSX_SN0001: FAIL"),
              std::string::npos);
    EXPECT_NE(log.find("platform API request: method=PUT, endpoint=" + services->backend +
                       "/api/v1/data/local_evaluate, body=" + expected_body + ", authorization=redacted"),
              std::string::npos);
}
