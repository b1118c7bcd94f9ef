// Recording ingestion end to end: the real harness against the stand-in backend, on the recording
// card written to disk. Scan, preview, bind, unbind, unlock; the ledger across a restart; start-up
// refusals for a newer ledger and for a second running program.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/mounted_card.hpp"
#include "support/recording_card.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using tavik::testing::read_file;
using tavik::testing::RecordingCard;
using tavik::testing::run_output;
using tavik::testing::write_file;
using nlohmann::ordered_json;

namespace {

auto& standin = tavik::testing::StandInSuite::standin;

class Harness : public tavik::testing::Harness<ordered_json> {
public:
    explicit Harness(fs::path data)
        : tavik::testing::Harness<ordered_json>(standin->harness_options(std::move(data), true, std::chrono::seconds(60))) {}
};

ordered_json task() {
    return {{"source", "enterprise"}, {"taskId", "t-1"},       {"outTaskId", "A-1"},      {"name", "取杯"},
            {"enName", "Pick Cup"},   {"scheduleDate", "2024-05-01"}, {"sceneType", "kitchen"}};
}

std::string session_path_of(const std::string& name) {
    return "raw/all_raw_data/20240501/task_A-1/kitchen/Pick_Cup/" + name;
}

// Starts a harness process directly and returns what it wrote to stderr once it has ended.
std::pair<int, std::string> start_and_end(const fs::path& data, const fs::path& err) {
    tavik::testing::Child child({TAVIK_HARNESS_PATH, "--base-url", standin->backend, "--keyring", "memory"},
                                {{"XDG_DATA_HOME", data.string()}}, err);
    child.write_line(R"({"id":1,"cmd":"current_session","args":{}})");
    auto line = child.read_line(std::chrono::seconds(30));
    child.close_stdin();
    EXPECT_TRUE(child.wait_for(std::chrono::seconds(30)));
    return {line ? 0 : child.exit_status(), read_file(err)};
}

class IngestE2E : public tavik::testing::StandInSuite {
protected:
    void prepare() override {
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work);
        card = tavik::testing::write_recording_card(work / "card");
    }
    fs::path ledger_file() const { return work / "data/com.tavik.desktop.tool.test/ingestion-ledger.json"; }

    fs::path work = standin->dir() / "work";
    RecordingCard card;
};

}  // namespace

TEST_F(IngestE2E, ScanPreviewBindUnbindUnlockAndRestart) {
    const std::string a_name = "KSX_SN0001_20240501T083000250Z";
    std::string ledger_bytes;
    std::string a_id, c_id;
    {
        Harness h(work / "data");
        // Signed out: the four recordings, without ledger facts.
        auto scanned = h.ok("scan_recordings", {{"root", card.root.string()}});
        ASSERT_EQ(scanned.size(), 4u) << scanned.dump();
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(scanned[i]["localPath"], card.recordings()[i].string());
            EXPECT_FALSE(scanned[i].contains("entry"));
        }
        EXPECT_EQ(h.err("preview_binding", {{"recordingName", a_name}, {"task", task()}})["code"],
                  "CREDENTIALS_EXPIRED");
        EXPECT_EQ(h.err("scan_recordings", {{"root", (work / "nope").string()}}),
                  (ordered_json{{"code", "DEVICE_NOT_FOUND"}, {"message", "device not found: " + (work / "nope").string()}}));

        h.login();
        auto preview = h.ok("preview_binding", {{"recordingName", a_name}, {"task", task()}});
        EXPECT_EQ(preview["sessionPath"], session_path_of(a_name));
        EXPECT_EQ(preview["bucket"], "tavik-test-bucket");
        EXPECT_FALSE(preview.contains("duplicateOf"));
        EXPECT_FALSE(fs::exists(ledger_file()));

        auto bound = h.ok("bind_recordings",
                          {{"request", {{"recordingPaths", {card.a.string(), "/", card.c.string()}},
                                        {"task", task()},
                                        {"volumeId", "uuid:card"}}}});
        ASSERT_EQ(bound.size(), 3u) << bound.dump();
        EXPECT_EQ(bound[0]["ok"], true);
        EXPECT_EQ(bound[1], (ordered_json{{"recordingName", "/"}, {"ok", false}, {"error", "无法读取目录名: /"}}));
        EXPECT_EQ(bound[2]["ok"], true);
        a_id = bound[0]["entryId"];
        c_id = bound[2]["entryId"];

        auto dup = h.ok("preview_binding", {{"recordingName", a_name}, {"task", task()}});
        EXPECT_EQ(dup["duplicateOf"], a_name);

        scanned = h.ok("scan_recordings", {{"root", card.root.string()}, {"volumeId", "uuid:card"}});
        ASSERT_EQ(scanned.size(), 4u);
        EXPECT_EQ(scanned[0]["entry"]["id"], a_id);
        EXPECT_EQ(scanned[0]["entry"]["sessionPath"], session_path_of(a_name));
        EXPECT_EQ(scanned[0]["entry"]["volumeId"], "uuid:card");
        EXPECT_FALSE(scanned[1].contains("entry"));
        EXPECT_EQ(scanned[2]["entry"]["id"], c_id);

        EXPECT_EQ(h.ok("unbind_recording", {{"entryId", "nope"}}), false);
        auto unlocked = h.ok("unlock_recording", {{"entryId", c_id}});
        EXPECT_EQ(unlocked["registration"], "bound");
        EXPECT_EQ(h.err("unlock_recording", {{"entryId", "nope"}}),
                  (ordered_json{{"code", "UNKNOWN"}, {"message", "登记记录 nope 不存在"}}));
        EXPECT_EQ(h.ok("unbind_recording", {{"entryId", c_id}}), true);
        EXPECT_TRUE(h.call("unbind_recording", ordered_json::object()).contains("err"));
        ledger_bytes = read_file(ledger_file());
        h.finish();
    }
    // The ledger survives a restart byte for byte and is read back whole.
    {
        Harness h(work / "data");
        h.login();
        auto scanned = h.ok("scan_recordings", {{"root", card.root.string()}});
        ASSERT_EQ(scanned.size(), 4u);
        EXPECT_EQ(scanned[0]["entry"]["id"], a_id);
        EXPECT_FALSE(scanned[2].contains("entry"));
        h.finish();
    }
    EXPECT_EQ(read_file(ledger_file()), ledger_bytes);
}

// A recording path holding U+0000 would be inspected cut at the NUL (recording A) and bound
// under the made-up name after it; the call is refused and the ledger never written.
TEST_F(IngestE2E, RecordingPathsHoldingANulAreRefused) {
    Harness h(work / "data");
    h.login();
    const std::string fake = card.a.string() + std::string("\0", 1) + "/x/KSX_FAKE_SN0009_20240501T083000250Z";
    auto e = h.err("bind_recordings", {{"request", {{"recordingPaths", {card.b.string(), fake}}, {"task", task()}}}});
    ASSERT_TRUE(e.is_string()) << e.dump();
    EXPECT_NE(e.get<std::string>().find("expected a path without NUL characters"), std::string::npos) << e;
    // A scan root holding one cannot be examined: it names no device.
    EXPECT_EQ(h.err("scan_recordings", {{"root", fake}}).value("code", ""), "DEVICE_NOT_FOUND");
    EXPECT_FALSE(fs::exists(ledger_file()));
    EXPECT_EQ(h.ok("list_ingestion_entries"), ordered_json::array());
}

// Times at the edge of the years a time is written in. The backend's task list holds one task
// past them and one at the last second: the first is listed without its time (the list stays
// usable) and its time given back by the page is refused; the second is bound, and the ledger
// holding it is read after a restart.
TEST_F(IngestE2E, FarDatesAreRefusedWhereReadAndTheLastOneBindsAcrossARestart) {
    const ordered_json far_task = {{"id", "task-far"},        {"name", "远"},           {"en_name", "Far"},
                                   {"scene_type", "kitchen"}, {"created_at", "9999-12-31T23:59:59-01:00"}};
    const ordered_json last_task = {{"id", "task-last"},       {"name", "末"},           {"en_name", "Last"},
                                    {"scene_type", "kitchen"}, {"created_at", "9999-12-31T23:59:59+00:00"}};
    std::string entry_id;
    {
        Harness h(work / "data");
        h.login();
        standin->script({{"method", "GET"},
                         {"path", "/api/v1/personal-task/my-tasks"},
                         {"body", {{"code", 0}, {"msg", "success"}, {"data", {{"items", {far_task, last_task}}, {"total", 2}}}}}});
        auto page = h.ok("list_my_personal_tasks");
        ASSERT_EQ(page["items"].size(), 2u) << page.dump();
        EXPECT_FALSE(page["items"][0].contains("createdAt")) << page.dump();
        EXPECT_EQ(page["items"][1]["createdAt"], "9999-12-31T23:59:59Z");

        auto far = page["items"][0];
        EXPECT_EQ(h.err("bind_recordings", {{"request", {{"recordingPaths", {card.a.string()}}, {"task", far}}}}),
                  (ordered_json{{"code", "UNKNOWN"}, {"message", "任务缺少创建时间，无法生成稳定路径"}}));
        far["createdAt"] = "9999-12-31T23:59:59-01:00";
        const auto refused = h.call("bind_recordings", {{"request", {{"recordingPaths", {card.a.string()}}, {"task", far}}}});
        ASSERT_TRUE(refused.contains("err")) << refused.dump();
        EXPECT_NE(refused["err"].dump().find("outside the years 0000 to 9999"), std::string::npos) << refused.dump();

        auto bound = h.ok("bind_recordings",
                          {{"request", {{"recordingPaths", {card.a.string()}}, {"task", page["items"][1]}}}});
        ASSERT_EQ(bound[0]["ok"], true) << bound.dump();
        entry_id = bound[0]["entryId"];
        h.finish();
    }
    Harness h(work / "data");
    h.login();
    auto scanned = h.ok("scan_recordings", {{"root", card.root.string()}});
    ASSERT_FALSE(scanned.empty());
    EXPECT_EQ(scanned[0]["entry"]["id"], entry_id) << scanned.dump();
    EXPECT_NE(read_file(ledger_file()).find(R"("created_at":"9999-12-31T23:59:59Z")"), std::string::npos);
    h.finish();
}

// A program killed while a registration request was out leaves the entry "registering" on disk.
// After a restart it shows as unconfirmed, with why, so a new registration is refused for the
// right reason and unlocking is the way on; the load itself writes nothing.
TEST_F(IngestE2E, ARegistrationCutOffByAnEndedRunIsUnconfirmedAfterRestart) {
    std::string id;
    {
        Harness h(work / "data");
        h.login();
        auto bound = h.ok("bind_recordings", {{"request", {{"recordingPaths", {card.a.string()}}, {"task", task()}}}});
        ASSERT_EQ(bound[0]["ok"], true) << bound.dump();
        id = bound[0]["entryId"];
        h.finish();
    }
    std::string text = read_file(ledger_file());
    const auto at = text.find(R"("registration":"bound")");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 22, R"("registration":"registering")");
    write_file(ledger_file(), text);

    Harness h(work / "data");
    h.login();
    auto listed = h.ok("list_ingestion_entries");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["registration"], "pendingConfirmation");
    EXPECT_EQ(listed[0]["registrationError"],
              "上次运行在登记请求发出后意外结束，登记结果未确认，平台可能已保存该记录，请先确认结果");
    EXPECT_EQ(read_file(ledger_file()), text);
    auto refused = h.ok("register_recordings", {{"entryIds", {id}}});
    ASSERT_EQ(refused.size(), 1u) << refused.dump();
    EXPECT_EQ(refused[0]["ok"], false);
    EXPECT_EQ(refused[0]["error"],
              "该录制上次登记结果未确认，重复登记会覆盖平台上已有记录（包括已回传的质检结论），请先确认结果");
    EXPECT_EQ(h.ok("unlock_recording", {{"entryId", id}})["registration"], "bound");
    h.finish();
}

TEST_F(IngestE2E, ANewerLedgerEndsStartUpAndIsLeftAlone) {
    const std::string text = R"({"version":2,"entries":[]})";
    write_file(ledger_file(), text);
    auto [status, err] = start_and_end(work / "data", work / "v2.err");
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("Failed to setup app: "), std::string::npos) << err;
    EXPECT_NE(err.find("登记台账版本 2 高于本程序支持的 1，请升级桌面工具。"), std::string::npos) << err;
    EXPECT_EQ(read_file(ledger_file()), text);
}

TEST_F(IngestE2E, ASecondRunningProgramIsRefused) {
    fs::create_directories(ledger_file().parent_path());
    Harness first(work / "data");
    first.login();
    auto [status, err] = start_and_end(work / "data", work / "second.err");
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("io error: 另一个桌面工具实例正在使用登记台账"), std::string::npos) << err;
    // The first one goes on working.
    auto bound = first.ok("bind_recordings", {{"request", {{"recordingPaths", {card.b.string()}}, {"task", task()}}}});
    EXPECT_EQ(bound[0]["ok"], true) << bound.dump();
}

// The card bound from one place, then read from an ext4 image of it mounted elsewhere: the scan
// moves the entry to the mount and stores the volume.
TEST_F(IngestE2E, TheMovedCardOnALoopMountedImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the loop-mounted card case needs mount rights";
    const std::string a_name = "KSX_SN0001_20240501T083000250Z";
    Harness h(work / "data");
    h.login();
    auto bound = h.ok("bind_recordings", {{"request", {{"recordingPaths", {card.a.string()}}, {"task", task()}}}});
    ASSERT_EQ(bound[0]["ok"], true) << bound.dump();

    tavik::testing::MountedCard mounted(card.root, work);
    if (!mounted.mounted()) GTEST_SKIP() << mounted.why_not << " here: loop-mounted card case not run";
    const fs::path mount_point = mounted.mount_point;
    auto scanned = h.ok("scan_recordings", {{"root", mount_point.string()}, {"volumeId", "uuid:card"}});
    mounted.unmount();

    ASSERT_EQ(scanned.size(), 4u) << scanned.dump();
    const std::string moved = (mount_point / "100MEDIA" / a_name).string();
    EXPECT_EQ(scanned[0]["localPath"], moved);
    ASSERT_TRUE(scanned[0].contains("entry")) << scanned[0].dump();
    EXPECT_EQ(scanned[0]["entry"]["id"], bound[0]["entryId"]);
    EXPECT_EQ(scanned[0]["entry"]["localPath"], moved);
    EXPECT_EQ(scanned[0]["entry"]["volumeId"], "uuid:card");
    const std::string file = read_file(ledger_file());
    EXPECT_NE(file.find("\"localPath\":\"" + moved + "\""), std::string::npos) << file;
}
