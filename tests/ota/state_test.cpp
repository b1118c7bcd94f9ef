// The pending-update marker: its bytes, and the start-up report that reads, reports and removes it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "api/scripted_server.hpp"
#include "app/app.hpp"
#include "app/setup.hpp"
#include "ota/state.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::ota;
using tavik::testing::http_reply;
using tavik::testing::read_file;
using tavik::testing::ScriptedReply;
using tavik::testing::ScriptedServer;

namespace {

// A reply body with code 0, the form the report treats as accepted.
const std::string kAccepted = R"({"code":0,"msg":"success","data":null})";

// The body of a raw HTTP request: everything after the first blank line, which ends the headers.
std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// Each `run` replaces the server with a new one holding a single reply, so `requests()` covers
// only the latest run, while the marker file carries over between runs in a loop.
class PendingReport : public ::testing::Test {
protected:
    // Runs the report with the marker holding `marker` (none: no file) against `reply`.
    void run(std::optional<std::string> marker, ScriptedReply reply = http_reply(200, "OK", kAccepted)) {
        // With no marker nothing is written, but a file left by an earlier run in the same test
        // stays.
        if (marker) tavik::testing::write_file(marker_path, *marker);
        server = std::make_unique<ScriptedServer>(std::vector{std::move(reply)});
        // The report finishes before returning, so requests and the marker can be checked right
        // after.
        report_pending_update(OtaClient{server->origin(), *api::HttpClient::build()}, data);
    }
    std::vector<std::string> requests() const { return server->requests(); }

    tavik::testing::TempFolder tmp{"tavik-ota-state"};
    fs::path data = tmp.path() / "data";
    fs::path marker_path = data / "ota_pending.json";
    std::unique_ptr<ScriptedServer> server;
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
};

}  // namespace

TEST(PendingUpdateMarker, ExactBytes) {
    tavik::testing::TempFolder tmp{"tavik-ota-marker"};
    write_pending_update(tmp.path(), "rel-1", "v1.2.0");
    // Two-space indent, release_id before target_version, and no trailing newline.
    EXPECT_EQ(read_file(tmp.path() / "ota_pending.json"),
              "{\n  \"release_id\": \"rel-1\",\n  \"target_version\": \"v1.2.0\"\n}");
    // Escaped as JSON strings; non-ASCII stays UTF-8; an existing marker is replaced.
    write_pending_update(tmp.path(), "发布\"1\"\\", "v2\n");
    EXPECT_EQ(read_file(tmp.path() / "ota_pending.json"),
              "{\n  \"release_id\": \"发布\\\"1\\\"\\\\\",\n  \"target_version\": \"v2\\n\"\n}");
    // No `.tmp` sibling is left behind after the marker is replaced.
    EXPECT_FALSE(fs::exists(tmp.path() / "ota_pending.json.tmp"));
}

TEST(PendingUpdateMarker, AMissingDataFolderIsNotCreated) {
    tavik::testing::TempFolder tmp{"tavik-ota-marker"};
    // Writing into a folder that does not exist fails quietly rather than creating it.
    write_pending_update(tmp.path() / "absent", "r", "v");
    EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
}

TEST_F(PendingReport, NoMarkerSendsNothing) {
    run(std::nullopt);
    EXPECT_TRUE(requests().empty());
}

// The report as sent, its status decided by the marker's target version; accepted: removed.
TEST_F(PendingReport, StatusTable) {
    struct Case {
        std::string marker;
        std::string release, target, status, message;
    };
    // SUCCESS only when the marker's target equals the running version, v1.1.0 here, character for
    // character: "1.1.0" and "V1.1.0" fail, and an extra field such as written_at is ignored. r5,
    // the writer's own format with a trailing newline, fails only because it targets v1.2.0.
    const std::vector<Case> cases{
        {R"({"release_id":"r1","target_version":"v1.1.0"})", "r1", "v1.1.0", "SUCCESS", "Silent install completed"},
        {R"({"release_id":"r2","target_version":"1.1.0"})", "r2", "1.1.0", "FAILED",
         "Install did not take effect or was cancelled"},
        {R"({"release_id":"r3","target_version":"V1.1.0"})", "r3", "V1.1.0", "FAILED",
         "Install did not take effect or was cancelled"},
        {R"({"written_at":12,"release_id":"r4","target_version":"v1.1.0"})", "r4", "v1.1.0", "SUCCESS",
         "Silent install completed"},
        {"{\n  \"release_id\": \"r5\",\n  \"target_version\": \"v1.2.0\"\n}\n", "r5", "v1.2.0", "FAILED",
         "Install did not take effect or was cancelled"},
    };
    for (const auto& c : cases) {
        run(c.marker);
        ASSERT_EQ(requests().size(), 1u) << c.marker;
        const std::string raw = requests()[0];
        EXPECT_TRUE(raw.starts_with("POST /api/v1/ota/device/report_result HTTP/1.1\r\n")) << raw;
        EXPECT_EQ(raw.find("Authorization"), std::string::npos);
        // `ordered_json` keeps insertion order, so the dump matches the exact field order of the
        // sent body; installed_version is the running version whatever the marker says, and
        // device_sn is "*" in every case.
        nlohmann::ordered_json expected{{"device_sn", "*"},           {"release_id", c.release},
                                        {"software_type", "windows_upload_tool"},
                                        {"software_name", "Tavik Upload Tool"},
                                        {"target_version", c.target}, {"status", c.status},
                                        {"installed_version", "v1.1.0"}, {"message", c.message}};
        EXPECT_EQ(body_of(raw), expected.dump()) << c.marker;
        // An accepted report removes the marker in every case.
        EXPECT_FALSE(fs::exists(marker_path)) << c.marker;
    }
}

// Not a `PendingUpdate`: removed without a report.
TEST_F(PendingReport, UndecodableMarkersAreDeletedUnreported) {
    // Trailing text, a repeated key, a missing field, a non-string or null value and an empty file
    // each fail decoding; the marker is deleted and nothing is sent.
    for (const std::string& marker : std::vector<std::string>{"not json", R"({"release_id":"r","target_version":"v1.1.0"} trailing)",
                                     R"({"release_id":"r","target_version":"v1.1.0","release_id":"s"})",
                                     R"({"release_id":"r"})", R"({"release_id":"r","target_version":110})",
                                     R"({"release_id":null,"target_version":"v1.1.0"})", ""}) {
        run(marker);
        EXPECT_TRUE(requests().empty()) << marker;
        EXPECT_FALSE(fs::exists(marker_path)) << marker;
    }
}

// A refused or failed report keeps the marker byte for byte for the next start.
TEST_F(PendingReport, RefusedReportsKeepTheMarker) {
    const std::string marker = R"({"release_id":"r","target_version":"v1.1.0"})";
    // A JSON code other than 0, a non-JSON 502, and a connection closed with no bytes all count as
    // not accepted.
    for (const auto& reply : {http_reply(200, "OK", R"({"code":500,"msg":"later","data":null})"),
                              http_reply(200, "OK", R"({"code":401,"msg":"no","data":null})"),
                              http_reply(502, "Bad Gateway", "<html></html>", "text/html"),
                              tavik::testing::reply_bytes("")}) {
        run(marker, reply);
        EXPECT_EQ(requests().size(), 1u);
        // Byte for byte: the marker is not rewritten when the report is refused.
        EXPECT_EQ(read_file(marker_path), marker);
    }
}

TEST_F(PendingReport, AcceptedWithDataStillRemovesTheMarker) {
    // A 200 body with no code field but non-null data still counts as accepted.
    run(R"({"release_id":"r","target_version":"v1.1.0"})", http_reply(200, "OK", R"({"data":{"id":7}})"));
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_FALSE(fs::exists(marker_path));
}

// A marker that cannot be read (here a folder of that name) is left as it is.
TEST_F(PendingReport, UnreadableMarkerIsLeftAlone) {
    // A folder at the marker's path makes the read fail; it is neither reported nor removed.
    fs::create_directories(marker_path);
    run(std::nullopt);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(fs::is_directory(marker_path));
}

// An install that writes a newer marker while the report is on its way keeps that marker.
TEST_F(PendingReport, ANewerMarkerWrittenDuringTheReportStays) {
    // The reply is written out by hand so an 800 ms delay can be set, long enough for the other
    // thread to write a newer marker after the request arrives but before the answer.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kAccepted.size()) + "\r\nConnection: close\r\n\r\n";
    tavik::testing::write_file(marker_path, R"({"release_id":"r","target_version":"v1.1.0"})");
    server = std::make_unique<ScriptedServer>(std::vector{ScriptedReply{{head, kAccepted}, std::chrono::milliseconds(800)}});
    std::thread newer([&] {
        // Waits up to 500 × 10 ms, about 5 s, for the report's connection before replacing the
        // marker.
        for (int i = 0; i < 500 && server->connections() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        write_pending_update(data, "newer", "v1.3.0");
    });
    report_pending_update(OtaClient{server->origin(), *api::HttpClient::build()}, data);
    newer.join();
    EXPECT_EQ(requests().size(), 1u);
    // The accepted report removes only the marker it read, so the one written mid-flight survives.
    EXPECT_EQ(read_file(marker_path), "{\n  \"release_id\": \"newer\",\n  \"target_version\": \"v1.3.0\"\n}");
}

// Set-up starts the report only with a data folder: never from the working folder.
TEST(PendingReportAtStartUp, SkippedWithoutADataFolder) {
    tavik::testing::TempFolder tmp{"tavik-ota-setup"};
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
    const std::string marker = R"({"release_id":"r","target_version":"v1.1.0"})";
    // The marker sits in the working folder, which the test makes current, so a lookup relative to
    // it would find and report it.
    tavik::testing::write_file(tmp.path() / "ota_pending.json", marker);
    ScriptedServer server({http_reply(200, "OK", kAccepted)});
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    {
        shell::HeadlessShell shell(std::nullopt);
        app::Options options;
        options.base_url = server.origin();
        options.keyring = app::Options::Keyring::Memory;
        app::App application(shell, options);
        ASSERT_TRUE(app::setup_app(application));
        // `wait_idle` lets any background work started by set-up, the report included, finish
        // before the checks.
        application.wait_idle();
    }
    fs::current_path(cwd);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(read_file(tmp.path() / "ota_pending.json"), marker);
}

TEST(PendingReportAtStartUp, ReportsFromTheDataFolder) {
    tavik::testing::TempFolder tmp{"tavik-ota-setup"};
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
    tavik::testing::write_file(tmp.path() / "data/ota_pending.json", R"({"release_id":"r","target_version":"v1.1.0"})");
    ScriptedServer server({http_reply(200, "OK", kAccepted)});
    shell::HeadlessShell shell(tmp.path() / "data");
    app::Options options;
    options.base_url = server.origin();
    options.keyring = app::Options::Keyring::Memory;
    app::App application(shell, options);
    // Set-up starts the report with the shell's data folder; one connection and a removed marker
    // show it ran and was accepted.
    ASSERT_TRUE(app::setup_app(application));
    application.wait_idle();
    EXPECT_EQ(server.connections(), 1);
    EXPECT_FALSE(fs::exists(tmp.path() / "data/ota_pending.json"));
}
