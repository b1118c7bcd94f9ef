// After the transfer, through the real harness against the stand-in services: result reports per
// session, the history record, verification, re-sent reports and the automatic clean-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/harness.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using tavik::testing::StandIn;
using json = nlohmann::json;

namespace {

constexpr const char* kResultPath = "/api/v1/data/upload_result";

class Harness : public tavik::testing::Harness<json> {
public:
    explicit Harness(StandIn& s)
        : tavik::testing::Harness<json>(s.harness_options(s.dir() / "harness-data", true)) {}
};

// Bytes that pass the file safety screen: an MP4 box header, or CSV text.
std::string content(std::string_view name, std::size_t size) {
    std::string bytes = name.ends_with(".mp4") ? std::string("\0\0\0\x18" "ftypisom", 12) : std::string("t,x\n");
    bytes.resize(size, '1');
    return bytes;
}

class AfterTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin.running()) << "the stand-in services did not start";
        standin.reset();
        fs::remove_all(standin.dir() / "harness-data");
        fs::remove_all(card);
        // Three sessions of two parts, two files each.
        for (int s = 1; s <= 3; ++s)
            for (int p = 1; p <= 2; ++p)
                for (const char* name : {"left.mp4", "imu.csv"})
                    tavik::testing::write_file(card / ("session_" + std::to_string(s)) / ("part" + std::to_string(p)) / name,
                                               content(name, 100 * s + p));
    }
    json request(bool delete_after, bool skip_existing = false) {
        json files = json::array();
        for (auto it = fs::recursive_directory_iterator(card); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) files.push_back({{"path", it->path().string()}});
        return {{"request",
                 {{"files", files},
                  {"basePath", card.string()},
                  {"prefix", "e2e"},
                  {"deleteAfterUpload", delete_after},
                  {"skipExisting", skip_existing}}}};
    }
    // Waits until the runner has put its record into the history (saved or not).
    json wait_for_record(Harness& h) {
        json history;
        for (int i = 0; i < 400 && (history = h.ok("list_upload_history")).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return history;
    }
    json report_bodies() {
        json out = json::object();
        for (const auto& r : standin.requests(kResultPath)) {
            auto body = json::parse(r["body"].get<std::string>());
            out[body["session_path"].get<std::string>()] = body;
        }
        return out;
    }

    StandIn& standin = StandIn::get();
    fs::path card = standin.dir() / "card";
};

}  // namespace

TEST_F(AfterTransferTest, ReportsHistoryVerifyRetryAndCleanup) {
    // One session's report is refused; the others are accepted.
    standin.script({{"method", "PUT"}, {"path", kResultPath}, {"body_contains", "session_2"},
                    {"body", R"({"code":500,"msg":"report store down"})"}});
    Harness h(standin);
    h.login();
    const auto id = h.ok("start_upload", request(true)).get<std::string>();
    auto cleanup = h.wait_event("upload://cleanup", [](const json&) { return true; }, std::chrono::seconds(120));
    ASSERT_TRUE(cleanup.has_value());
    // Only the reported sessions' files went.
    EXPECT_EQ(*cleanup, (json{{"deletedFiles", 8}, {"freedBytes", 2 * (101 + 102) + 2 * (301 + 302)}, {"removedDirs", 6},
                              {"skippedFiles", 4}, {"failed", json::array()}, {"goneFiles", 0}}));
    EXPECT_FALSE(fs::exists(card / "session_1"));
    EXPECT_FALSE(fs::exists(card / "session_3"));
    EXPECT_TRUE(fs::exists(card / "session_2/part1/left.mp4"));
    EXPECT_TRUE(fs::is_directory(card));

    // One body per session, exact apart from the times.
    auto bodies = report_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    for (int s = 1; s <= 3; ++s) {
        const std::string path = "raw/e2e/session_" + std::to_string(s);
        json b = bodies[path];
        ASSERT_TRUE(b.is_object()) << path;
        std::vector<std::string> keys;
        for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
        EXPECT_TRUE(b["upload_started_at"].get<std::string>().ends_with("+00:00"));
        EXPECT_TRUE(b["upload_duration_seconds"].is_number_float());
        b.erase("upload_started_at");
        b.erase("upload_finished_at");
        b.erase("upload_duration_seconds");
        EXPECT_EQ(b, (json{{"session_path", path}, {"tenant_id", "tenant-a"}, {"config_id", "cfg-default"},
                           {"tos_bucket", "tavik-test-bucket"}, {"storage_type", "TOS"}, {"upload_tos", true},
                           {"upload_size_bytes", 2 * (100 * s + 1) + 2 * (100 * s + 2)}}))
            << path;
    }

    // The record, with the failed session's text, and the compact listing.
    auto history = h.ok("list_upload_history");
    ASSERT_EQ(history.size(), 1u);
    const json& record = history[0];
    EXPECT_EQ(record["id"], id);
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["sessions"].size(), 3u);
    for (const auto& s : record["sessions"]) {
        const bool second = s["sessionPath"] == "raw/e2e/session_2";
        EXPECT_EQ(s["reported"], !second) << s.dump();
        EXPECT_EQ(s["reportError"], second ? json("[500] report store down") : json(nullptr)) << s.dump();
    }
    EXPECT_EQ(record.size(), 20u);  // the 19 keys and where the source really was

    // Everything the record counts as uploaded is in the bucket.
    auto verified = h.ok("verify_upload_record", {{"recordId", id}});
    EXPECT_EQ(verified["totalFiles"], 12);
    EXPECT_EQ(verified["foundFiles"], 12);
    EXPECT_EQ(verified["examples"], json::array());

    // The backend has recovered: every session is reported again, in byte order.
    auto retried = h.ok("retry_upload_report", {{"recordId", id}});
    ASSERT_EQ(retried.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(retried[i]["sessionPath"], "raw/e2e/session_" + std::to_string(i + 1));
        EXPECT_EQ(retried[i]["reported"], true);
    }
    EXPECT_EQ(h.ok("list_upload_history")[0]["sessions"], retried);

    // Now the second session may go too; the first ones count as already deleted.
    auto again = h.ok("cleanup_upload_record", {{"recordId", id}});
    EXPECT_EQ(again["deletedFiles"], 12);
    EXPECT_EQ(again["goneFiles"], 8);
    EXPECT_EQ(again["removedDirs"], 3);
    EXPECT_TRUE(fs::is_empty(card));

    EXPECT_EQ(h.err("verify_upload_record", {{"recordId", "nope"}}),
              (json{{"code", "UNKNOWN"}, {"message", "upload record nope not found"}}));

    // The history survives a restart, then clear writes "[]".
    h.finish();
    Harness h2(standin);
    EXPECT_EQ(h2.ok("list_upload_history")[0]["sessions"], retried);
    EXPECT_EQ(h2.ok("clear_upload_history"), nullptr);
    EXPECT_EQ(tavik::testing::read_file(h2.app_data() / "upload-history.json"), "[]");
}

TEST_F(AfterTransferTest, FailedReportsVerifyExamplesAndTheRecordsOwnBucketAndOrganisation) {
    // Five sessions of two files each join the three: 22 files, 8 sessions.
    for (int s = 4; s <= 8; ++s)
        for (const char* name : {"imu.csv", "gps.csv"})
            tavik::testing::write_file(card / ("session_" + std::to_string(s)) / "part1" / name, content(name, 10));
    standin.script({{"method", "PUT"}, {"path", kResultPath}, {"times", 5},
                    {"body", R"({"code":503,"msg":"busy"})"}});
    Harness h(standin);
    h.login();
    const auto id = h.ok("start_upload", request(false)).get<std::string>();
    auto reported = h.wait_event("upload://progress", [&](const json& p) {
        return p.value("taskId", "") == id && p.value("reportFailedSessions", 0) > 0;
    }, std::chrono::seconds(120));
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ((*reported)["reportFailedSessions"], 5);
    ASSERT_EQ((*reported)["reportErrors"].size(), 3u);
    EXPECT_TRUE((*reported)["reportErrors"][0].get<std::string>().ends_with(": [503] busy"));
    const json history = wait_for_record(h);
    ASSERT_EQ(history.size(), 1u);

    // 22 checked files, 21 of them absent: counts exact, 20 examples.
    standin.store_fault({{"op", "head_object"}, {"status", 404}, {"times", 21}});
    auto report = h.ok("verify_upload_record", {{"recordId", id}});
    EXPECT_EQ(report["totalFiles"], 22);
    EXPECT_EQ(report["missingFiles"], 21);
    EXPECT_EQ(report["foundFiles"], 1);
    ASSERT_EQ(report["examples"].size(), 20u);
    EXPECT_EQ(report["examples"][0].size(), 3u);  // key, status, expectedSize
    EXPECT_EQ(report["examples"][0]["status"], "missing");

    // Another active bucket: refused before any HEAD or report.
    const auto heads = standin.store_requests("head_object").size();
    const auto reports = standin.requests(kResultPath).size();
    h.ok("set_storage_config", {{"configId", "cfg-archive"}});
    EXPECT_EQ(h.err("verify_upload_record", {{"recordId", id}})["message"],
              "upload failed: history bucket tavik-test-bucket does not match active bucket tavik-archive-bucket; "
              "select the original storage configuration before verifying");
    EXPECT_EQ(h.err("retry_upload_report", {{"recordId", id}})["code"], "UPLOAD");
    // Another organisation: old sessions are not reported under it.
    h.ok("set_active_tenant", {{"tenantId", "tenant-b"}});
    EXPECT_EQ(h.err("retry_upload_report", {{"recordId", id}})["message"],
              "upload failed: history organisation tenant-a does not match active organisation tenant-b; select the "
              "original organisation before retrying the report");
    EXPECT_EQ(standin.store_requests("head_object").size(), heads);
    EXPECT_EQ(standin.requests(kResultPath).size(), reports);
}

// The data folder cannot take the history at the task's end: the task says so instead of reading
// as a clean success, nothing is deleted while the record exists only in memory, and once the
// obstacle is gone the retry saves it, the text leaves the task and the clean-up follows.
TEST_F(AfterTransferTest, AnUnsavedHistoryIsShownRetriedAndOnlyThenCleanedUp) {
    Harness h(standin);
    // The temporary file of every save is a folder with something in it: saves fail.
    const fs::path obstacle = h.app_data() / "upload-history.json.tmp";
    tavik::testing::write_file(obstacle / "keep", "x");
    h.login();
    const auto id = h.ok("start_upload", request(true)).get<std::string>();
    auto unsaved = h.wait_event("upload://progress", [&](const json& p) {
        return p.value("taskId", "") == id && p.value("reportFailedSessions", 0) > 0;
    }, std::chrono::seconds(120));
    ASSERT_TRUE(unsaved.has_value());
    EXPECT_EQ((*unsaved)["status"], "completed");
    EXPECT_EQ((*unsaved)["reportFailedSessions"], 1);
    ASSERT_EQ((*unsaved)["reportErrors"].size(), 1u);
    EXPECT_TRUE((*unsaved)["reportErrors"][0].get<std::string>().starts_with("failed to write upload history: io error: "))
        << (*unsaved)["reportErrors"];
    // The task list the page reads on opening says the same; History lists the record from memory.
    const json tasks = h.ok("list_upload_tasks");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["progress"]["reportErrors"], (*unsaved)["reportErrors"]);
    ASSERT_EQ(wait_for_record(h).size(), 1u);
    EXPECT_FALSE(fs::exists(h.app_data() / "upload-history.json"));

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    h.drain();
    for (const auto& e : h.events()) EXPECT_NE(e.value("event", ""), "upload://cleanup");
    EXPECT_TRUE(fs::exists(card / "session_1/part1/left.mp4"));

    // Progress from before the failed save is taken out of the way.
    const auto clean = [&](const json& p) { return p.value("taskId", "") == id && p.value("reportFailedSessions", 1) == 0; };
    while (h.wait_event("upload://progress", clean, std::chrono::milliseconds(0))) {
    }
    fs::remove_all(obstacle);
    auto saved = h.wait_event("upload://progress", clean, std::chrono::seconds(120));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["reportErrors"], json::array());
    EXPECT_EQ(h.ok("list_upload_tasks")[0]["progress"]["reportErrors"], json::array());
    auto cleanup = h.wait_event("upload://cleanup", [](const json&) { return true; }, std::chrono::seconds(60));
    ASSERT_TRUE(cleanup.has_value());
    EXPECT_EQ((*cleanup)["deletedFiles"], 12);
    EXPECT_FALSE(fs::exists(card / "session_1"));

    const std::string log = h.finish();
    EXPECT_NE(log.find("cleanup for " + id + " waits until the upload history is saved"), std::string::npos);
    // A new start finds the record.
    Harness h2(standin);
    const json history = h2.ok("list_upload_history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], id);
}

// The card reached through a link above it (its mount point linked from elsewhere): it uploads
// and cleans up like any other, and run again every file counts as already gone.
TEST_F(AfterTransferTest, ACardReachedThroughALinkAboveItCleansUp) {
    tavik::testing::TempFolder tmp("tavik-linked-card");
    const fs::path mount = tmp.path() / "media";
    fs::create_directory_symlink(card.parent_path(), mount);
    json req = request(true);
    for (auto& f : req["request"]["files"])
        f["path"] = (mount / "card" / fs::relative(f["path"].get<std::string>(), card)).string();
    req["request"]["basePath"] = (mount / "card").string();
    Harness h(standin);
    h.login();
    const auto id = h.ok("start_upload", req).get<std::string>();
    auto cleanup = h.wait_event("upload://cleanup", [](const json&) { return true; }, std::chrono::seconds(120));
    ASSERT_TRUE(cleanup.has_value());
    EXPECT_EQ(*cleanup, (json{{"deletedFiles", 12}, {"freedBytes", 2 * (203 + 403 + 603)}, {"removedDirs", 9},
                              {"skippedFiles", 0}, {"failed", json::array()}, {"goneFiles", 0}}));
    EXPECT_TRUE(fs::is_directory(card));
    EXPECT_TRUE(fs::is_empty(card));
    const json record = h.ok("list_upload_history")[0];
    EXPECT_EQ(record["source"], (mount / "card").string());
    EXPECT_EQ(record["sourceOrigin"]["realPath"], fs::canonical(card).string());

    auto again = h.ok("cleanup_upload_record", {{"recordId", id}});
    EXPECT_EQ(again, (json{{"deletedFiles", 12}, {"freedBytes", 0}, {"removedDirs", 0}, {"skippedFiles", 0},
                           {"failed", json::array()}, {"goneFiles", 12}}));
}

// The bucket already holds an object of the same length but other content at one file's key:
// the file is skipped, so its content never reached the bucket, and neither the automatic nor a
// later manual clean-up deletes it, although its session was reported.
TEST_F(AfterTransferTest, ASkippedFileIsNeverCleanedUp) {
    const fs::path kept = card / "session_1/part1/left.mp4";
    std::string other = content("left.mp4", fs::file_size(kept));
    other.back() = '2';
    standin.place_object("tavik-test-bucket", "raw/e2e/session_1/part1/left.mp4", other);
    Harness h(standin);
    h.login();
    const auto id = h.ok("start_upload", request(true, true)).get<std::string>();
    auto cleanup = h.wait_event("upload://cleanup", [](const json&) { return true; }, std::chrono::seconds(120));
    ASSERT_TRUE(cleanup.has_value());
    EXPECT_EQ((*cleanup)["deletedFiles"], 11);
    EXPECT_EQ((*cleanup)["skippedFiles"], 1);
    EXPECT_EQ((*cleanup)["failed"], json::array());
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(card / "session_2"));

    auto again = h.ok("cleanup_upload_record", {{"recordId", id}});
    EXPECT_EQ(again["skippedFiles"], 1);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_NE(h.finish().find("kept 1 skipped file(s): this program did not upload them"), std::string::npos);
}

// A proxy answers the session report with a page quoting the request, bearer token included:
// the token reaches neither the progress event, the history, the log nor the log export.
TEST_F(AfterTransferTest, AProxyPageQuotingTheTokenShowsItNowhere) {
    standin.script({{"method", "PUT"}, {"path", kResultPath}, {"times", -1}, {"status", 502},
                    {"body", "<html>bad gateway</html>"}, {"content_type", "text/html"}, {"echo_request", true}});
    Harness h(standin);
    h.login();
    const auto id = h.ok("start_upload", request(false)).get<std::string>();
    auto reported = h.wait_event("upload://progress", [&](const json& p) {
        return p.value("taskId", "") == id && p.value("reportFailedSessions", 0) > 0;
    }, std::chrono::seconds(120));
    ASSERT_TRUE(reported.has_value());
    const json history = wait_for_record(h);
    ASSERT_EQ(history.size(), 1u);

    const auto sent = standin.requests(kResultPath);
    ASSERT_FALSE(sent.empty());
    std::string token;
    for (const auto& header : sent[0]["headers"])
        if (header[0] == "Authorization") token = header[1].get<std::string>().substr(std::string("Bearer ").size());
    ASSERT_FALSE(token.empty());

    const std::string error = (*reported)["reportErrors"][0];
    EXPECT_NE(error.find(": network request failed: HTTP 502 Bad Gateway: <html>bad gateway</html>"), std::string::npos)
        << error;
    EXPECT_NE(error.find("Authorization: Bearer redacted"), std::string::npos) << error;
    const fs::path exported = standin.dir() / "exported-logs.txt";
    EXPECT_EQ(h.ok("export_runtime_logs", {{"path", exported.string()}}), nullptr);
    const std::string places[] = {reported->dump(), history.dump(), tavik::testing::read_file(exported), h.finish()};
    for (const auto& place : places) EXPECT_EQ(place.find(token), std::string::npos) << place;
}

// The organisation is switched while the last file of a task of tenant-a waits at the store: no
// request and no report of the task reaches tenant-b, the eleven files that did arrive are not
// deleted, and the reports reach tenant-a from the history once it is active again.
TEST_F(AfterTransferTest, AnOrganisationSwitchDuringTheUploadReportsNothingToTheOtherOne) {
    Harness h(standin);
    h.login();
    const json req = request(true);
    const std::string last = req["request"]["files"].back()["path"];
    standin.control(tavik::api::Method::Post, "/__control/store/hold",
                    {{"op", "put_object"}, {"key", "raw/e2e/" + fs::relative(last, card).generic_string()}});
    const auto id = h.ok("start_upload", req).get<std::string>();
    ASSERT_TRUE(h.wait_event("upload://progress", [&](const json& p) {
        return p.value("taskId", "") == id && p.value("completedFiles", 0) == 11;
    }, std::chrono::seconds(120)));
    bool held = false;
    for (int i = 0; i < 600 && !held; ++i) {
        held = standin.control(tavik::api::Method::Get, "/__control/store/held").value("put_object", 0) == 1;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(h.ok("set_active_tenant", {{"tenantId", "tenant-b"}}), nullptr);
    standin.control(tavik::api::Method::Post, "/__control/store/release", {{"op", "put_object"}});

    const std::string refusal =
        "upload failed: upload organisation tenant-a does not match active organisation tenant-b: the organisation was "
        "switched during the upload; switch back to tenant-a and retry from History";
    auto cleanup = h.wait_event("upload://cleanup", [](const json&) { return true; }, std::chrono::seconds(120));
    ASSERT_TRUE(cleanup.has_value());
    EXPECT_EQ((*cleanup)["deletedFiles"], 0);
    for (const auto& f : req["request"]["files"]) EXPECT_TRUE(fs::exists(f["path"].get<std::string>())) << f.dump();
    const json record = h.ok("list_upload_history")[0];
    EXPECT_EQ(record["tenantId"], "tenant-a");
    EXPECT_EQ(record["completedFiles"], 11);
    for (const auto& f : record["files"]) {
        if (f["path"] == last) {
            EXPECT_EQ(f["error"], refusal) << "its check of the object after the switch";
        }
    }
    ASSERT_EQ(record["sessions"].size(), 3u);
    for (const auto& s : record["sessions"]) {
        EXPECT_EQ(s["reported"], false) << s.dump();
        EXPECT_EQ(s["reportError"], refusal) << s.dump();
    }
    EXPECT_TRUE(standin.requests(kResultPath).empty());
    EXPECT_EQ(standin.tenants_named(), std::set<std::string>{"tenant-a"});
    EXPECT_EQ(standin.store_signers(), std::set<std::string>{"tenant-a"});

    // Back in tenant-a: reported there; nothing is deleted by the retry.
    EXPECT_EQ(h.ok("set_active_tenant", {{"tenantId", "tenant-a"}}), nullptr);
    auto retried = h.ok("retry_upload_report", {{"recordId", id}});
    ASSERT_EQ(retried.size(), 3u);
    for (const auto& s : retried) EXPECT_EQ(s["reported"], true) << s.dump();
    EXPECT_EQ(report_bodies().size(), 3u);
    EXPECT_EQ(standin.tenants_named(), std::set<std::string>{"tenant-a"});
    for (const auto& f : req["request"]["files"]) EXPECT_TRUE(fs::exists(f["path"].get<std::string>()));
}
