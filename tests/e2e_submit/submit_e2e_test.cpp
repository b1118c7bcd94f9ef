// The operator's one button end to end: the real harness against the stand-in backend and object
// store, on the recording card (loop-mounted where the machine allows it). Sign in, storage
// configuration, card, scan, personal task, preview, bind, submit, the uploads' end, the listing;
// then the faults that must leave every recording in a true state.

#include <gtest/gtest.h>


#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/mounted_card.hpp"
#include "support/recording_card.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavik::testing::read_file;
using tavik::testing::RecordingCard;
using tavik::testing::MountedCard;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Every test in this file shares the suite's one standin backend and object store; each test reads
// its recorded requests and control endpoints.
auto& standin = tavik::testing::StandInSuite::standin;

class Harness : public tavik::testing::Harness<ordered_json> {
public:
    explicit Harness(fs::path data) : tavik::testing::Harness<ordered_json>(standin->harness_options(std::move(data), true, 120s)) {}

    // Waits until every upload task has finished and its record is in the history.
    void wait_uploads_saved(std::size_t tasks) {
        // The wait polls up to 1200 times at 100 ms, about 120 s. It ends once exactly `tasks`
        // tasks exist, none of them is pending, running or paused, and the history holds at least
        // `tasks` records.
        for (int i = 0; i < 1200; ++i) {
            auto listed = ok("list_upload_tasks");
            bool finished = listed.size() == tasks;
            for (const auto& t : listed) {
                const std::string s = t.value("status", "");
                finished = finished && s != "pending" && s != "running" && s != "paused";
            }
            if (finished && ok("list_upload_history").size() >= tasks) return;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the upload tasks did not finish";
    }
};

// Reads one of the standin's control endpoints, such as the recorded registrations, stored objects
// or store counters.
json control_get(const std::string& path) { return standin->control(tavik::api::Method::Get, path); }

// The personal-task request used by every bind.
ordered_json create_request() {
    return {{"name", "拿杯子"},   {"enName", "Pick Cup"},     {"sceneType", "kitchen"},
            {"dataCount", 5},     {"outTaskId", "OUT-SUBMIT"}, {"projectId", "proj-1"},
            {"collectionDevices", {"KXM4B00"}}};
}

// Junk names the upload must never carry.
bool junk(const std::string& rel) {
    // Keeps only the file name after the last slash, or the whole path when there is no slash, so
    // junk files are caught in any folder.
    const std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    return name.starts_with("._") || name == "Thumbs.db" || name == "desktop.ini" || name == ".DS_Store";
}

class SubmitE2E : public tavik::testing::StandInSuite {
protected:
    // A fresh recording card is written before every test, so faults such as stray files or
    // renames in one test never reach another.
    void prepare() override {
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work);
        tavik::testing::write_recording_card(work / "card");
    }
    // The ingestion ledger persisted under the data folder. Tests compare its bytes to prove that
    // a command wrote nothing.
    fs::path ledger_file() const { return work / "data/com.tavik.desktop.tool.test/ingestion-ledger.json"; }

    // Signs in, chooses the default storage configuration, creates a personal task and binds
    // `paths`; the entry ids in order.
    std::vector<std::string> bind(Harness& h, const std::vector<fs::path>& paths) {
        // Binding needs a signed-in user, a storage configuration and a task. The task is kept in
        // the fixture for later preview calls.
        h.login();
        EXPECT_EQ(h.ok("set_storage_config", {{"configId", "cfg-default"}}), nullptr);
        task = h.ok("create_personal_task", {{"request", create_request()}});
        EXPECT_TRUE(task.is_object()) << task.dump();
        ordered_json list = ordered_json::array();
        for (const auto& p : paths) list.push_back(p.string());
        auto bound = h.ok("bind_recordings", {{"request", {{"recordingPaths", list}, {"task", task}}}});
        std::vector<std::string> ids;
        for (const auto& item : bound) {
            // Each bound item must report ok. A missing entryId becomes an empty string rather
            // than ending the loop.
            EXPECT_EQ(item.value("ok", false), true) << item.dump();
            ids.push_back(item.value("entryId", ""));
        }
        return ids;
    }
    // Counts registration POSTs to the data API; tests use it to show that no second registration
    // was sent.
    int data_posts() { return standin->request_count("POST /api/v1/data/"); }

    fs::path work = standin->dir() / "work";
    ordered_json task;
};

}  // namespace

TEST_F(SubmitE2E, TheWholeCardFromScanToTheBucket) {
    // MountedCard tries a loop mount of the card folder. When the machine does not allow one, the
    // test reads the folder directly and logs why.
    MountedCard mounted(work / "card", work);
    if (!mounted.mounted())
        std::fprintf(stderr, "note: %s here; the card is read from its folder instead of a loop mount\n",
                     mounted.why_not.c_str());
    const fs::path root = mounted.mounted() ? mounted.mount_point : work / "card";
    const RecordingCard card = tavik::testing::recording_card_at(root);

    Harness h(work / "data");
    // Only a real mount shows up in the device listing, so the device check is skipped for the
    // folder fallback.
    if (mounted.mounted()) {
        auto devices = h.ok("list_storage_devices", {{"removableOnly", false}});
        bool listed = false;
        for (const auto& d : devices) listed = listed || d.value("mountPoint", "") == root.string();
        EXPECT_TRUE(listed) << devices.dump();
    }
    auto scanned = h.ok("scan_recordings", {{"root", root.string()}});
    ASSERT_EQ(scanned.size(), 4u) << scanned.dump();

    auto ids = bind(h, card.recordings());
    ASSERT_EQ(ids.size(), 4u);
    // Previewing A again after it is bound names A itself as the duplicate.
    auto preview = h.ok("preview_binding", {{"recordingName", card.a.filename().string()}, {"task", task}});
    EXPECT_EQ(preview["duplicateOf"], card.a.filename().string()) << preview.dump();

    json ids_json = ids;
    auto results = h.ok("submit_recordings", {{"entryIds", ids_json}});
    ASSERT_EQ(results.size(), 4u) << results.dump();
    // Groups the submit-progress events by entry, keeping the stages in the order they were
    // emitted.
    std::map<std::string, std::vector<std::string>> stages;
    for (const auto& e : h.events())
        if (e.value("event", "") == "ingestion://submit-progress")
            stages[e["payload"].value("entryId", "")].push_back(e["payload"].value("stage", ""));
    const std::vector<std::string> all = {"qualityCheck", "registering", "reporting", "uploading"};
    const std::vector<std::string> no_upload = {"qualityCheck", "registering", "reporting"};
    for (int i = 0; i < 4; ++i) {
        const auto& r = results[i];
        EXPECT_EQ(r["stage"], "done") << r.dump();
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["registrationOutcome"]["outcome"], "registered") << r.dump();
        // The first three recordings pass through all four stages. The fourth has nothing to
        // upload, so it has no uploading stage and no upload task.
        EXPECT_EQ(stages[ids[i]], i < 3 ? all : no_upload) << i;
        EXPECT_EQ(r["nothingToUpload"], i == 3) << r.dump();
        EXPECT_EQ(r.contains("uploadTaskId"), i < 3) << r.dump();
    }
    // Four registrations under the signed-in organisation, with this run's verdicts.
    auto registrations = control_get("/__control/registrations");
    ASSERT_EQ(registrations.size(), 4u) << registrations.dump();
    EXPECT_EQ(data_posts(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(registrations[i]["tenant_id"], "tenant-a");
        EXPECT_EQ(registrations[i]["body"]["baseline0"], results[i]["baseline0"]) << registrations[i].dump();
    }
    // The fourth recording's FAIL verdict still registers, which explains its empty upload.
    EXPECT_EQ(results[3]["baseline0"], "FAIL");

    h.wait_uploads_saved(3);
    auto listed = h.ok("list_ingestion_entries");
    std::map<std::string, ordered_json> entries;
    for (const auto& e : listed) entries[e.value("id", "")] = e;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[ids[i]]["upload"], i < 3 ? "uploaded" : "qualityRejected") << entries[ids[i]].dump();
        EXPECT_EQ(entries[ids[i]]["registration"], "registered");
    }
    const std::string ledger_bytes = read_file(ledger_file());
    // A second listing must leave the ledger's bytes unchanged.
    h.ok("list_ingestion_entries");
    EXPECT_EQ(read_file(ledger_file()), ledger_bytes) << "a second listing writes nothing";

    // The bucket holds exactly each session's passing parts and top-level files.
    std::set<std::string> stored;
    for (const auto& o : control_get("/__control/store/objects")) {
        EXPECT_EQ(o["bucket"], "tavik-test-bucket");
        stored.insert(o.value("key", ""));
    }
    std::set<std::string> expected;
    std::set<std::string> sessions;
    for (int i = 0; i < 3; ++i) {
        const auto& e = entries[ids[i]];
        const std::string session = e["sessionPath"];
        sessions.insert(session);
        std::set<std::string> passed;
        for (const auto& p : e["qcCheck"]["parts"])
            if (p.value("passed", false)) passed.insert(p.value("part", ""));
        // The expected keys are session/rel for every file that is neither junk nor inside a
        // failed part. A part folder is "part" followed only by digits: "part0002" counts as one,
        // "partial" does not.
        for (const auto& [rel, size] : e["files"].items()) {
            const auto slash = rel.find('/');
            const std::string first = slash == std::string::npos ? "" : rel.substr(0, slash);
            const bool failed_part = first.starts_with("part") && !passed.contains(first) &&
                                     first.find_first_not_of("0123456789", 4) == std::string::npos;
            if (!junk(rel) && !failed_part) expected.insert(session + "/" + rel);
        }
    }
    EXPECT_EQ(stored, expected);
    // Recording C (ids[2]) has part0001 passed and part0002 failed, so only the first part's video
    // is stored.
    const std::string c_session = entries[ids[2]]["sessionPath"];
    EXPECT_TRUE(stored.contains(c_session + "/part0001/camera_left_part0001.mp4"));
    EXPECT_FALSE(stored.contains(c_session + "/part0002/camera_left_part0002.mp4")) << "C's failed part";
    EXPECT_TRUE(stored.contains(entries[ids[0]]["sessionPath"].get<std::string>() + "/logs/run.csv"));
    for (const auto& key : stored) {
        EXPECT_EQ(key.find("._"), std::string::npos) << key;
        EXPECT_EQ(key.find("Thumbs.db"), std::string::npos) << key;
    }
    // The session paths the platform heard of after the transfer are the ones of the verdicts.
    std::set<std::string> reported, evaluated;
    for (const auto& r : standin->requests("/api/v1/data/upload_result"))
        reported.insert(json::parse(r.value("body", "{}")).value("session_path", ""));
    for (const auto& r : standin->requests("/api/v1/data/local_evaluate")) {
        const std::string s = json::parse(r.value("body", "{}")).value("session_path", "");
        // D's session is left out, so both sets can be compared to the three uploaded sessions.
        if (s != entries[ids[3]]["sessionPath"]) evaluated.insert(s);
    }
    EXPECT_EQ(reported, sessions);
    EXPECT_EQ(evaluated, sessions);

    // Re-submitting A: no second registration, every object already there.
    const int writes_before = [] {
        auto c = control_get("/__control/store/counters");
        return c.value("put_object", 0) + c.value("upload_part", 0);
    }();
    auto again = h.ok("submit_recordings", {{"entryIds", {ids[0]}}});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["stage"], "done") << again.dump();
    // A is already registered, so the re-submit sends no registration and its result has no
    // outcome field.
    EXPECT_FALSE(again[0].contains("registrationOutcome"));
    EXPECT_EQ(data_posts(), 4);
    const std::string task_id = again[0].value("uploadTaskId", "");
    h.wait_uploads_saved(4);
    auto resubmitted = h.ok("get_upload_task", {{"taskId", task_id}});
    EXPECT_EQ(resubmitted["status"], "completed") << resubmitted.dump();
    // Every file was already in the bucket, so the upload task skips all of them and completes
    // without writing.
    EXPECT_EQ(resubmitted["progress"]["skippedFiles"], resubmitted["progress"]["totalFiles"]) << resubmitted.dump();
    auto writes = [] {
        auto c = control_get("/__control/store/counters");
        return c.value("put_object", 0) + c.value("upload_part", 0);
    };
    EXPECT_EQ(writes(), writes_before) << "nothing was sent again";
    h.finish();
}

TEST_F(SubmitE2E, SwitchedContextIsRefusedAndNothingIsSent) {
    const RecordingCard card = tavik::testing::recording_card_at(work / "card");
    Harness h(work / "data");
    // Even an empty list needs the context: signed out, both commands fail as a whole.
    for (const char* cmd : {"submit_recordings", "register_recordings"})
        EXPECT_EQ(h.err(cmd, {{"entryIds", json::array()}})["code"], "CREDENTIALS_EXPIRED") << cmd;
    auto ids = bind(h, {card.a});
    ASSERT_EQ(ids.size(), 1u);
    // Once signed in, an empty list succeeds with an empty result.
    EXPECT_EQ(h.ok("submit_recordings", {{"entryIds", json::array()}}), ordered_json::array());
    const std::string name = card.a.filename().string();
    const std::string before = read_file(ledger_file());
    // Switching the storage configuration after binding makes the submit stop at registering,
    // naming the bound bucket and the current one.
    EXPECT_EQ(h.ok("set_storage_config", {{"configId", "cfg-archive"}}), nullptr);
    auto r = h.ok("submit_recordings", {{"entryIds", {ids[0]}}});
    EXPECT_EQ(r[0]["stage"], "registering");
    EXPECT_EQ(r[0]["error"], name + " 绑定时的存储桶为 tavik-test-bucket，当前为 tavik-archive-bucket，请恢复原配置后再登记");
    // Switching the tenant also stops the submit, and a direct register gives the same refusal.
    EXPECT_EQ(h.ok("set_active_tenant", {{"tenantId", "tenant-b"}}), nullptr);
    r = h.ok("submit_recordings", {{"entryIds", {ids[0]}}});
    EXPECT_EQ(r[0]["stage"], "registering");
    EXPECT_EQ(r[0]["error"], name + " 的绑定属于其他账号或组织，请切回原上下文后再登记");
    r = h.ok("register_recordings", {{"entryIds", {ids[0]}}});
    EXPECT_EQ(r[0]["error"], name + " 的绑定属于其他账号或组织，请切回原上下文后再登记");
    // Neither refusal sent a registration or a verdict, or changed the ledger.
    EXPECT_EQ(data_posts(), 0);
    EXPECT_EQ(standin->request_count("PUT /api/v1/data/local_evaluate"), 0);
    EXPECT_EQ(read_file(ledger_file()), before);
    // After draining pending events, no submit-progress event may have been emitted.
    h.drain();
    for (const auto& e : h.events()) EXPECT_NE(e.value("event", ""), "ingestion://submit-progress") << e.dump();
}

TEST_F(SubmitE2E, TwoRegistrationsAtOnceSendOne) {
    const RecordingCard card = tavik::testing::recording_card_at(work / "card");
    Harness h(work / "data");
    auto ids = bind(h, {card.a});
    // The registration reply is held for 5 s so that the later calls arrive while it is in flight.
    standin->script({{"method", "POST"}, {"path", "/api/v1/data/"}, {"delay_ms", 5000}});
    const int first = h.send("register_recordings", {{"entryIds", {ids[0]}}});
    // The entry is saved as registering before the request leaves.
    bool registering = false;
    // The test polls the ledger every 10 ms, up to 30 s, until the entry is saved as registering,
    // which happens before the request leaves.
    for (int i = 0; i < 3000 && !registering; ++i) {
        const std::string text = read_file(ledger_file());
        registering = text.find("\"registration\":\"registering\"") != std::string::npos;
        if (!registering) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(registering);
    const int second = h.send("register_recordings", {{"entryIds", {ids[0]}}});
    const int third = h.send("submit_recordings", {{"entryIds", {ids[0]}}});
    // The first call registers. The second register is refused as already registering, and the
    // submit is refused at qualityCheck because a registration or submit is in progress.
    auto a = h.answer(first), b = h.answer(second), c = h.answer(third);
    EXPECT_EQ(a["ok"][0]["ok"], true) << a.dump();
    EXPECT_EQ(b["ok"][0]["error"], "该录制正在登记中") << b.dump();
    EXPECT_EQ(c["ok"][0]["stage"], "qualityCheck") << c.dump();
    EXPECT_EQ(c["ok"][0]["error"], "该录制正在登记或提交中，请等待当前操作结束后再试") << c.dump();
    EXPECT_EQ(data_posts(), 1);
}

TEST_F(SubmitE2E, UncertainRepliesLeaveTheEntryUnconfirmed) {
    const RecordingCard card = tavik::testing::recording_card_at(work / "card");
    Harness h(work / "data");
    auto ids = bind(h, {card.a, card.b, card.c});
    // One scripted fault per registration POST, in order: a dropped connection, an HTTP 503 with a
    // text body, and a cut-off body.
    standin->script(ordered_json::array(
        {{{"method", "POST"}, {"path", "/api/v1/data/"}, {"drop", true}},
         {{"method", "POST"}, {"path", "/api/v1/data/"}, {"status", 503}, {"body", "down"}, {"content_type", "text/plain"}},
         {{"method", "POST"}, {"path", "/api/v1/data/"}, {"cut_body", true}}}));
    json ids_json = ids;
    auto results = h.ok("submit_recordings", {{"entryIds", ids_json}});
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        EXPECT_EQ(r["stage"], "registering") << r.dump();
        EXPECT_EQ(r["registrationOutcome"]["outcome"], "unconfirmed") << r.dump();
        EXPECT_TRUE(r.value("error", "").starts_with("登记结果未确认，已停止后续步骤：")) << r.dump();
    }
    // The 503 reason includes both the status and the body text.
    EXPECT_EQ(results[1]["registrationOutcome"]["reason"],
              "HTTP 503 Service Unavailable: network request failed: HTTP 503 Service Unavailable: down");
    // Every entry whose reply was uncertain is left in pendingConfirmation.
    for (const auto& e : h.ok("list_ingestion_entries")) EXPECT_EQ(e["registration"], "pendingConfirmation") << e.dump();
    // Submitting again sends nothing more: an unconfirmed registration is not repeated.
    results = h.ok("submit_recordings", {{"entryIds", ids_json}});
    for (const auto& r : results) EXPECT_EQ(r["stage"], "registering") << r.dump();
    // Still three POSTs in total, and no verdict was reported, because an unconfirmed registration
    // stops the submit before reporting.
    EXPECT_EQ(data_posts(), 3);
    EXPECT_EQ(standin->request_count("PUT /api/v1/data/local_evaluate"), 0);
}

// A recording holding one stray file is bound; the check fails it with UNSAFE_FILE, the verdict
// is registered and reported, and nothing is uploaded.
TEST_F(SubmitE2E, AStrayFileIsBoundAndRejectedByTheCheck) {
    const RecordingCard card = tavik::testing::recording_card_at(work / "card");
    // A .txt file is not an allowed extension, so the check fails recording A with UNSAFE_FILE.
    tavik::testing::write_file(card.a / "notes.txt", "remember the cup");
    Harness h(work / "data");
    auto ids = bind(h, {card.a});
    ASSERT_EQ(ids.size(), 1u);
    auto r = h.ok("submit_recordings", {{"entryIds", {ids[0]}}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["stage"], "done") << r.dump();
    EXPECT_EQ(r[0]["baseline0"], "FAIL") << r.dump();
    EXPECT_EQ(r[0]["nothingToUpload"], true) << r.dump();
    EXPECT_EQ(r[0]["registrationOutcome"]["outcome"], "registered") << r.dump();
    auto registrations = control_get("/__control/registrations");
    ASSERT_EQ(registrations.size(), 1u) << registrations.dump();
    EXPECT_EQ(registrations[0]["body"]["baseline0"], "FAIL");
    auto evaluated = standin->requests("/api/v1/data/local_evaluate");
    ASSERT_EQ(evaluated.size(), 1u);
    const json report = json::parse(evaluated[0].value("body", "{}"));
    EXPECT_EQ(report["baseline0"], "FAIL");
    EXPECT_EQ(report["baseline0_bad_reasons"], json::array({"UNSAFE_FILE"})) << report.dump();
    // A failing verdict creates no upload task and stores no objects, and the entry is marked
    // qualityRejected.
    EXPECT_EQ(h.ok("list_upload_tasks"), ordered_json::array());
    EXPECT_EQ(control_get("/__control/store/objects"), json::array());
    EXPECT_EQ(h.ok("list_ingestion_entries")[0]["upload"], "qualityRejected");
}

TEST_F(SubmitE2E, AnUnpluggedCardStopsAtTheCheck) {
    MountedCard mounted(work / "card", work);
    const fs::path root = mounted.mounted() ? mounted.mount_point : work / "card";
    const RecordingCard card = tavik::testing::recording_card_at(root);
    Harness h(work / "data");
    auto ids = bind(h, {card.a});
    const std::string before = read_file(ledger_file());
    // The card is unplugged by unmounting it or, for the folder fallback, by renaming the folder
    // away.
    if (mounted.mounted()) mounted.unmount();
    else fs::rename(work / "card", work / "card-elsewhere");
    auto r = h.ok("submit_recordings", {{"entryIds", {ids[0]}}});
    EXPECT_EQ(r[0]["stage"], "qualityCheck") << r.dump();
    // The submit stops at qualityCheck: there is no verdict, the ledger is unchanged, nothing is
    // registered, and no quality-check record is kept.
    EXPECT_EQ(r[0]["error"], "录制目录不存在或无法访问：" + card.a.string() + "。请确认存储卡已连接并重新扫描后再提交");
    EXPECT_FALSE(r[0].contains("baseline0"));
    EXPECT_EQ(read_file(ledger_file()), before);
    EXPECT_EQ(data_posts(), 0);
    EXPECT_TRUE(h.ok("list_quality_checks").empty());
}

TEST_F(SubmitE2E, AnUploadCutByACrashIsReleasedAtTheNextListing) {
    const RecordingCard card = tavik::testing::recording_card_at(work / "card");
    std::string id, task_id;
    {
        Harness h(work / "data");
        id = bind(h, {card.b})[0];
        // Holds every put_object at the store, so the upload stays running until released.
        standin->control(tavik::api::Method::Post, "/__control/store/hold", {{"op", "put_object"}});
        auto r = h.ok("submit_recordings", {{"entryIds", {id}}});
        ASSERT_EQ(r[0]["stage"], "done") << r.dump();
        task_id = r[0]["uploadTaskId"].get<std::string>();
        bool held = false;
        // Polls every 50 ms, up to 30 s, until the store reports a held put_object.
        for (int i = 0; i < 600 && !held; ++i) {
            held = control_get("/__control/store/held").value("put_object", 0) > 0;
            if (!held) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(held);
        auto listed = h.ok("list_ingestion_entries");
        EXPECT_EQ(listed[0]["upload"], "uploading") << "a live task keeps its entry";
        // The process is killed without a clean finish, which leaves the upload cut off
        // mid-transfer.
        h.kill();
    }
    // The held requests are released before the new process starts.
    standin->control(tavik::api::Method::Post, "/__control/store/release", json::object());
    Harness h(work / "data");
    auto listed = h.ok("list_ingestion_entries");
    ASSERT_EQ(listed.size(), 1u);
    // The next listing releases the dead upload: the entry returns to notUploaded but keeps the
    // task id as its uploadRecordId.
    EXPECT_EQ(listed[0]["upload"], "notUploaded") << listed.dump();
    EXPECT_EQ(listed[0]["uploadRecordId"], task_id);
    // The release is written once; a further listing changes no bytes.
    const std::string bytes = read_file(ledger_file());
    h.ok("list_ingestion_entries");
    EXPECT_EQ(read_file(ledger_file()), bytes);
}

// The organisation is switched while a submit registers the first of two recordings, and again
// while the upload of a later submit waits at the store. The registration already sent names
// tenant-a; then each submit stops, and no verdict, credentials fetch, object request or result
// report reaches tenant-b. Once tenant-a is active again the submit goes through and the upload's
// reports reach tenant-a from the history.
TEST_F(SubmitE2E, AnOrganisationSwitchStopsTheSubmitAndReportsNothingToTheOtherOne) {
    const RecordingCard card = tavik::testing::recording_card_at(work / "card");
    Harness h(work / "data");
    auto ids = bind(h, {card.a, card.b});
    ASSERT_EQ(ids.size(), 2u);
    const auto stopped = [](const fs::path& recording) {
        return recording.filename().string() +
               " 绑定于组织 tenant-a，当前组织已切换为 tenant-b，已停止后续步骤；请切回原组织后重试";
    };
    // The registration's reply is held long enough for the switch to land while it is in flight.
    standin->script({{"method", "POST"}, {"path", "/api/v1/data/"}, {"delay_ms", 10000}});
    json ids_json = ids;
    const int submitted = h.send("submit_recordings", {{"entryIds", ids_json}});
    // Waits every 10 ms, up to 60 s, for the first registration POST to reach the standin.
    for (int i = 0; i < 6000 && data_posts() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(data_posts(), 1);
    EXPECT_EQ(h.ok("set_active_tenant", {{"tenantId", "tenant-b"}}), nullptr);
    auto r = h.answer(submitted)["ok"];
    ASSERT_EQ(r.size(), 2u) << r.dump();
    // A was registered under tenant-a and then stopped before reporting; B stopped at its check,
    // before registering.
    EXPECT_EQ(r[0]["stage"], "reporting") << r.dump();
    EXPECT_EQ(r[0]["registrationOutcome"]["outcome"], "registered") << r.dump();
    EXPECT_EQ(r[0]["error"], stopped(card.a));
    EXPECT_EQ(r[1]["stage"], "qualityCheck") << r.dump();
    EXPECT_EQ(r[1]["error"], stopped(card.b));
    EXPECT_EQ(data_posts(), 1);
    EXPECT_EQ(standin->request_count("PUT /api/v1/data/local_evaluate"), 0);
    EXPECT_EQ(h.ok("list_upload_tasks"), ordered_json::array());
    // Only tenant-a was ever named in a request to the standin.
    EXPECT_EQ(standin->tenants_named(), std::set<std::string>{"tenant-a"});

    // Back in tenant-a the submit of A goes through; its upload waits at the store while
    // tenant-b is chosen again.
    EXPECT_EQ(h.ok("set_active_tenant", {{"tenantId", "tenant-a"}}), nullptr);
    h.ok("set_upload_config", {{"config",
                                {{"multipart_threshold", 16777216},
                                 {"chunk_size", 8388608},
                                 {"part_concurrency", 4},
                                 {"file_concurrency", 3},
                                 {"max_retries", 0},
                                 {"max_concurrent_tasks", 4}}}});
    // Holds uploads at the store, so the tenant switch below lands during the transfer.
    standin->control(tavik::api::Method::Post, "/__control/store/hold", {{"op", "put_object"}});
    r = h.ok("submit_recordings", {{"entryIds", {ids[0]}}});
    ASSERT_EQ(r[0]["stage"], "done") << r.dump();
    const std::string task_id = r[0]["uploadTaskId"].get<std::string>();
    bool held = false;
    for (int i = 0; i < 600 && !held; ++i) {
        held = control_get("/__control/store/held").value("put_object", 0) > 0;
        if (!held) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(held);
    // Switching to tenant-b while the put is held, then releasing it, makes the upload end with an
    // organisation-mismatch failure.
    EXPECT_EQ(h.ok("set_active_tenant", {{"tenantId", "tenant-b"}}), nullptr);
    standin->control(tavik::api::Method::Post, "/__control/store/release", json::object());
    h.wait_uploads_saved(1);
    const std::string refusal =
        "upload failed: upload organisation tenant-a does not match active organisation tenant-b: the organisation was "
        "switched during the upload; switch back to tenant-a and retry from History";
    auto record = h.ok("list_upload_history")[0];
    EXPECT_EQ(record["id"], task_id);
    EXPECT_EQ(record["tenantId"], "tenant-a");
    ASSERT_EQ(record["sessions"].size(), 1u) << record.dump();
    EXPECT_EQ(record["sessions"][0]["reported"], false);
    // The history record keeps tenant-a and marks the session unreported with the refusal. No
    // upload_result was sent, and the store was signed only for tenant-a.
    EXPECT_EQ(record["sessions"][0]["reportError"], refusal);
    EXPECT_TRUE(standin->requests("/api/v1/data/upload_result").empty());
    EXPECT_EQ(standin->request_count("PUT /api/v1/data/local_evaluate"), 1) << "the submit's own verdict only";
    EXPECT_EQ(standin->tenants_named(), std::set<std::string>{"tenant-a"});
    EXPECT_EQ(standin->store_signers(), std::set<std::string>{"tenant-a"});

    // Back in tenant-a the report goes there.
    EXPECT_EQ(h.ok("set_active_tenant", {{"tenantId", "tenant-a"}}), nullptr);
    // Back in tenant-a, retrying from the history sends the single upload_result report, still
    // naming only tenant-a.
    auto retried = h.ok("retry_upload_report", {{"recordId", task_id}});
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0]["reported"], true) << retried.dump();
    EXPECT_EQ(standin->requests("/api/v1/data/upload_result").size(), 1u);
    EXPECT_EQ(standin->tenants_named(), std::set<std::string>{"tenant-a"});
}
