// Uploads end to end: the real harness against the stand-in backend and object store over TLS,
// whose independent verifier checks the signature of every request.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavik::testing::read_file;
using tavik::testing::write_file;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

auto& standin = tavik::testing::StandInSuite::standin;

constexpr std::uint64_t KiB = 1024;

class Harness : public tavik::testing::Harness<ordered_json> {
public:
    explicit Harness(const fs::path& data)
        : tavik::testing::Harness<ordered_json>(standin->harness_options(data, true, 120s)) {}

    // Small settings so a few hundred KiB go in parts.
    void small_parts(std::uint64_t max_tasks = 4, std::uint32_t retries = 3, std::uint64_t file_concurrency = 3) {
        ok("set_upload_config", {{"config",
                                  {{"multipart_threshold", 256 * KiB},
                                   {"chunk_size", 64 * KiB},
                                   {"part_concurrency", 4},
                                   {"file_concurrency", file_concurrency},
                                   {"max_retries", retries},
                                   {"max_concurrent_tasks", max_tasks}}}});
    }
    // Parts of one KiB from four KiB on, so many multipart files cost the store little.
    void tiny_parts(std::uint64_t max_tasks, std::uint64_t file_concurrency, std::uint32_t retries = 3) {
        ok("set_upload_config", {{"config",
                                  {{"multipart_threshold", 4 * KiB},
                                   {"chunk_size", 1 * KiB},
                                   {"part_concurrency", 4},
                                   {"file_concurrency", file_concurrency},
                                   {"max_retries", retries},
                                   {"max_concurrent_tasks", max_tasks}}}});
    }
    std::string start(const json& request) {
        auto id = ok("start_upload", {{"request", request}});
        EXPECT_TRUE(id.is_string()) << id.dump();
        return id.is_string() ? id.get<std::string>() : std::string();
    }
    // Waits for a final progress event of every task in `ids`; those events by id.
    std::map<std::string, ordered_json> final_events(std::set<std::string> ids, std::chrono::milliseconds timeout) {
        std::map<std::string, ordered_json> finals;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ids.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto e = wait_event("upload://progress", [&](const ordered_json& p) {
                const std::string s = p.value("status", "");
                return ids.contains(p.value("taskId", "")) && s != "pending" && s != "running" && s != "paused";
            }, std::max(left, std::chrono::milliseconds(0)));
            if (!e) break;
            const std::string id = e->value("taskId", "");
            ids.erase(id);
            finals[id] = std::move(*e);
        }
        EXPECT_TRUE(ids.empty()) << ids.size() << " tasks did not end, e.g. " << (ids.empty() ? "" : *ids.begin());
        return finals;
    }
    // The task's progress event with a final status.
    ordered_json final_event(const std::string& id, std::chrono::milliseconds timeout = 120s) {
        auto e = wait_event("upload://progress", [&](const ordered_json& p) {
            const std::string s = p.value("status", "");
            return p.value("taskId", "") == id && s != "pending" && s != "running" && s != "paused";
        }, timeout);
        EXPECT_TRUE(e.has_value()) << "no final progress event for " << id;
        return e.value_or(ordered_json::object());
    }
    ordered_json first_event(const std::string& id, std::chrono::milliseconds timeout = 60s) {
        auto e = wait_event("upload://progress", [&](const ordered_json& p) { return p.value("taskId", "") == id; },
                            timeout);
        EXPECT_TRUE(e.has_value());
        return e.value_or(ordered_json::object());
    }
    ordered_json task(const std::string& id) { return ok("get_upload_task", {{"taskId", id}}); }
    // The saved history once its newest record is the task's: the record is written after the
    // reports that follow the final event.
    json history_after(const std::string& id) {
        json history;
        for (int i = 0; i < 400; ++i) {
            history = json::parse(read_file(app_data() / "upload-history.json"), nullptr, false);
            if (history.is_array() && !history.empty() && history[0].value("id", "") == id) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return history;
    }
};

json store_get(const std::string& path) { return standin->control(tavik::api::Method::Get, path); }

// Waits until `n` requests of `op` sit at the store's hold gate.
bool held(const std::string& op, int n) {
    for (int i = 0; i < 600; ++i) {
        if (store_get("/__control/store/held").value(op, 0) >= n) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}
void hold(const json& h) { standin->control(tavik::api::Method::Post, "/__control/store/hold", h); }
void release(const std::string& op) { standin->control(tavik::api::Method::Post, "/__control/store/release", {{"op", op}}); }

// Waits until at least `least` requests of `op` sit at the hold gate and no more arrive for a
// second: every transfer that could start has.
int held_settled(const std::string& op, int least) {
    int last = -1;
    for (int i = 0; i < 600; ++i) {
        const int now = store_get("/__control/store/held").value(op, 0);
        if (now >= least && now == last) return now;
        last = now;
        std::this_thread::sleep_for(1s);
    }
    return last;
}

std::string mp4_bytes(std::size_t size, char seed) {
    std::string s = std::string("\0\0\0\x18" "ftypisom", 12);
    s.reserve(size);
    std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        s.push_back(static_cast<char>(x >> 16));
    }
    s.resize(size);
    return s;
}

// Every store request passed the verifier (no signature, hash or credential refusal).
void expect_all_signed_requests_accepted() {
    for (const auto& r : store_get("/__control/store/requests")) {
        const std::string code = r["error_code"].is_string() ? r["error_code"].get<std::string>() : "";
        EXPECT_TRUE(code.empty() || code == "InjectedFault" || code == "NoSuchKey" || code == "NoSuchUpload")
            << r.dump();
    }
}

class UploadE2E : public tavik::testing::StandInSuite {
protected:
    void prepare() override {
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work);
    }

    // Three sessions of two parts each: per part a video above the threshold and a small CSV.
    json drive_request() {
        json files = json::array();
        char seed = 'a';
        for (int s = 1; s <= 3; ++s)
            for (int p = 1; p <= 2; ++p) {
                const fs::path dir = work / "drive" / fmt::format("KSX_SN000{}", s) / fmt::format("part{}", p);
                write_file(dir / "left.mp4", mp4_bytes(300 * KiB + 17 * s + p, seed++));
                write_file(dir / "imu.csv", fmt::format("ts,x\n{},{}\n", s, p));
                files.push_back({{"path", (dir / "left.mp4").string()}});
                files.push_back({{"path", (dir / "imu.csv").string()}});
            }
        return {{"files", files}, {"basePath", (work / "drive").string()}};
    }
    fs::path one_file(const std::string& name, const std::string& content) {
        write_file(work / "one" / name, content);
        return work / "one" / name;
    }

    fs::path work = standin->dir() / "work";
};

}  // namespace

TEST_F(UploadE2E, DriveOfThreeSessionsArrivesWhole) {
    Harness h(work / "data");
    h.login();
    h.small_parts();
    const json request = drive_request();
    const std::string id = h.start(request);

    auto first = h.first_event(id);
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "status", "totalFiles", "completedFiles", "failedFiles",
                                              "skippedFiles", "totalBytes", "uploadedBytes", "speed", "etaSeconds",
                                              "reportFailedSessions", "reportErrors", "files"}));
    EXPECT_EQ(first["status"], "running");
    EXPECT_EQ(first["totalFiles"], 12);

    auto last = h.final_event(id);
    EXPECT_EQ(last["status"], "completed");
    EXPECT_EQ(last["completedFiles"], 12);
    EXPECT_EQ(last["uploadedBytes"], last["totalBytes"]);
    // The final status is the last word: nothing "running" follows it.
    const std::size_t before_final = h.events().size();
    h.drain(600ms);
    for (std::size_t i = before_final; i < h.events().size(); ++i)
        EXPECT_EQ(h.events()[i]["payload"]["status"], "completed") << h.events()[i].dump();

    std::map<std::string, json> objects;
    for (const auto& o : store_get("/__control/store/objects")) objects[o["key"].get<std::string>()] = o;
    ASSERT_EQ(objects.size(), 12u);
    for (const auto& f : request["files"]) {
        const std::string path = f["path"];
        const std::string key = "raw/" + fs::relative(path, work / "drive").string();
        ASSERT_TRUE(objects.contains(key)) << key;
        EXPECT_EQ(objects[key]["sha256"], tavik::sha256_hex(read_file(path))) << key;
        EXPECT_EQ(objects[key]["content_type"], key.ends_with(".mp4") ? "video/mp4" : "text/csv") << key;
    }
    EXPECT_EQ(store_get("/__control/store/uploads"), json::array());
    EXPECT_EQ(store_get("/__control/store/counters").value("create_multipart_upload", 0), 6);
    EXPECT_LE(store_get("/__control/store/inflight")["upload_part"]["max"].get<int>(), 12);
    expect_all_signed_requests_accepted();

    auto listed = h.ok("list_upload_tasks");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "completed");
    auto history = h.history_after(id);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], id);
    EXPECT_EQ(history[0]["tenantId"], "tenant-a");
    EXPECT_EQ(h.ok("clear_finished_tasks"), 1);
    EXPECT_EQ(h.err("get_upload_task", {{"taskId", id}})["code"], "TASK_NOT_FOUND");
}

TEST_F(UploadE2E, PauseHoldsTheBytesResumeCompletesCancelAborts) {
    Harness h(work / "data");
    h.login();
    h.small_parts(4, 3, 1);
    hold({{"op", "upload_part"}});
    const std::string id = h.start(drive_request());
    ASSERT_TRUE(held("upload_part", 1));
    EXPECT_EQ(h.ok("pause_upload", {{"taskId", id}}), nullptr);
    EXPECT_EQ(h.task(id)["status"], "paused");
    release("upload_part");
    std::this_thread::sleep_for(1500ms);  // parts in flight end; no new part starts
    const auto before = h.task(id)["progress"]["uploadedBytes"];
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(h.task(id)["progress"]["uploadedBytes"], before);
    EXPECT_EQ(h.task(id)["status"], "paused");
    EXPECT_EQ(h.ok("resume_upload", {{"taskId", id}}), nullptr);
    EXPECT_EQ(h.final_event(id)["status"], "completed");

    // Cancel while parts are held: the upload is aborted and the task ends cancelled.
    hold({{"op", "upload_part"}});
    const std::string second = h.start(drive_request());
    ASSERT_TRUE(held("upload_part", 1));
    EXPECT_EQ(h.ok("cancel_upload", {{"taskId", second}}), nullptr);
    release("upload_part");
    auto last = h.final_event(second);
    EXPECT_EQ(last["status"], "cancelled");
    EXPECT_GE(store_get("/__control/store/counters").value("abort_multipart_upload", 0), 1);
    EXPECT_EQ(store_get("/__control/store/uploads"), json::array());
    auto history = h.history_after(second);
    ASSERT_TRUE(history.is_array() && !history.empty());
    EXPECT_EQ(history[0]["id"], second);
    EXPECT_EQ(history[0]["status"], "cancelled");
    EXPECT_EQ(history[0]["files"][11]["status"], "cancelled");
}

TEST_F(UploadE2E, OneSlotOrdersTasksAndARaiseStartsTheNextAtOnce) {
    Harness h(work / "data");
    h.login();
    h.small_parts(1);
    hold({{"op", "put_object"}});
    const auto a = h.start({{"files", {{{"path", one_file("a.csv", "x\n1\n").string()}}}}});
    ASSERT_TRUE(held("put_object", 1));
    const auto b = h.start({{"files", {{{"path", one_file("b.csv", "x\n2\n").string()}}}}});
    EXPECT_EQ(h.ok("pause_upload", {{"taskId", b}}), nullptr);
    h.drain(500ms);
    for (const auto& e : h.events()) EXPECT_NE(e["payload"].value("taskId", ""), b) << "second task spoke early";
    EXPECT_EQ(h.task(b)["status"], "pending");

    // A raise lets the waiting task start at once; it was paused while pending, so it starts paused.
    h.small_parts(2);
    EXPECT_EQ(h.first_event(b, 10s)["status"], "paused");
    EXPECT_EQ(h.ok("resume_upload", {{"taskId", b}}), nullptr);
    release("put_object");
    EXPECT_EQ(h.final_event(a)["status"], "completed");
    EXPECT_EQ(h.final_event(b)["status"], "completed");
}

TEST_F(UploadE2E, InjectedFaultsAreRetriedWithBackoff) {
    Harness h(work / "data");
    h.login();
    h.small_parts();
    const auto video = one_file("clip.mp4", mp4_bytes(300 * KiB, 'v'));
    standin->store_fault(json::array({{{"op", "upload_part"}, {"part_number", 1}, {"status", 500}},
                                      {{"op", "upload_part"}, {"part_number", 2}, {"drop", true}},
                                      {{"op", "upload_part"}, {"part_number", 3}, {"omit_etag", true}},
                                      {{"op", "put_object"}, {"status", 503}, {"times", 2}}}));
    const auto small = one_file("s.csv", "x\n1\n");
    const auto id = h.start({{"files", {{{"path", video.string()}}, {{"path", small.string()}}}}});
    auto last = h.final_event(id);
    EXPECT_EQ(last["status"], "completed") << last.dump();
    for (int part : {1, 2, 3}) {
        std::vector<double> times;
        for (const auto& r : store_get("/__control/store/requests?op=upload_part"))
            if (r["part_number"] == std::to_string(part)) times.push_back(r["time"]);
        ASSERT_EQ(times.size(), 2u) << part;
        EXPECT_GE(times[1] - times[0], 0.55) << part;
    }
    std::vector<double> puts;
    for (const auto& r : store_get("/__control/store/requests?op=put_object")) puts.push_back(r["time"]);
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_GE(puts[1] - puts[0], 0.55);
    EXPECT_GE(puts[2] - puts[1], 1.15);
    expect_all_signed_requests_accepted();
}

TEST_F(UploadE2E, NoRetriesGiveTheExactError) {
    Harness h(work / "data");
    h.login();
    h.small_parts(4, 0);
    standin->store_fault({{"op", "put_object"}, {"status", 500}, {"body", "boom"}, {"times", -1}});
    const auto id = h.start({{"files", {{{"path", one_file("a.csv", "x\n1\n").string()}}}}});
    auto last = h.final_event(id);
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["files"][0]["error"], "upload failed: put_object raw/a.csv: HTTP 500 Internal Server Error boom");
    EXPECT_EQ(store_get("/__control/store/counters").value("put_object", 0), 1);
}

// A store redirect is the reply, not a new address: the operation fails and neither the signed
// headers nor the file's bytes go to the other host (here the backend's listener, which logs
// every request it gets).
TEST_F(UploadE2E, StoreRedirectFailsAndNothingReachesTheOtherHost) {
    Harness h(work / "data");
    h.login();
    h.small_parts(4, 0);
    const struct {
        const char* op;
        std::string file;
        std::string content;
    } cases[] = {
        {"put_object", "a.csv", "x\n1\n"},
        {"upload_part", "v.mp4", mp4_bytes(300 * KiB, 'r')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const std::string key = "raw/" + c.file;
        json fault = {{"op", c.op},
                      {"key", key},
                      {"status", 307},
                      {"body", ""},
                      {"headers", {{"Location", standin->backend + "/elsewhere/" + key}}}};
        if (std::string_view(c.op) == "upload_part") fault["part_number"] = 1;
        standin->store_fault(fault);
        const auto id = h.start({{"files", {{{"path", one_file(c.file, c.content).string()}}}}});
        auto last = h.final_event(id);
        EXPECT_EQ(last["status"], "failed") << last.dump();
        const std::string error = last["files"][0].value("error", "");
        EXPECT_NE(error.find("HTTP 307"), std::string::npos) << error;
        EXPECT_GE(store_get("/__control/store/counters").value(c.op, 0), 1);
        EXPECT_EQ(store_get("/__control/store/objects"), json::array());
        for (const auto& r : standin->requests("")) EXPECT_FALSE(r["path"].get<std::string>().starts_with("/elsewhere")) << r.dump();
    }
}

TEST_F(UploadE2E, SixHundredTasksThroughTwoSlotsAllComplete) {
    Harness h(work / "data");
    h.login();
    h.small_parts(2);
    std::set<std::string> ids;
    const auto file = one_file("a.csv", "x\n1\n");
    for (int i = 0; i < 600; ++i) ids.insert(h.start({{"files", {{{"path", file.string()}}}}, {"prefix", fmt::format("t{}", i)}}));
    ASSERT_EQ(ids.size(), 600u);
    while (!ids.empty()) {
        auto e = h.wait_event("upload://progress", [](const ordered_json& p) { return p["status"] == "completed"; }, 180s);
        ASSERT_TRUE(e.has_value()) << ids.size() << " tasks not completed";
        ids.erase(e->value("taskId", ""));
    }
    EXPECT_LE(store_get("/__control/store/inflight")["put_object"]["max"].get<int>(), 2 * 3);
}

TEST_F(UploadE2E, RefusalsChangeNothing) {
    Harness h(work / "data");
    h.login();
    const auto defaults = h.ok("get_upload_config");
    EXPECT_EQ(defaults.dump(),
              R"({"multipart_threshold":16777216,"chunk_size":8388608,"part_concurrency":4,"file_concurrency":3,"max_retries":3,"max_concurrent_tasks":4})");
    json bad = {{"multipart_threshold", 1}, {"chunk_size", 0},  {"part_concurrency", 4},
                {"file_concurrency", 3},   {"max_retries", 3}, {"max_concurrent_tasks", 4}};
    EXPECT_EQ(h.err("set_upload_config", {{"config", bad}})["code"], "CONFIG");
    bad["chunk_size"] = 1;
    bad["max_retries"] = 4294967295u;
    EXPECT_EQ(h.err("set_upload_config", {{"config", bad}})["code"], "CONFIG");
    bad.erase("max_retries");
    EXPECT_TRUE(h.err("set_upload_config", {{"config", bad}}).is_string());
    EXPECT_EQ(h.ok("get_upload_config"), defaults);

    const auto secret = one_file("secret.csv", "x\n1\n");
    fs::create_symlink(secret, work / "one" / "link.csv");
    fs::create_directories(work / "one" / "folder.csv");
    // A link below the source, and the source named by the request being one itself.
    fs::create_directories(work / "card");
    fs::create_directory_symlink(work / "one", work / "one-link");
    fs::create_directory_symlink(work / "one", work / "card" / "session_1");
    const struct {
        json request;
        std::string message;
    } cases[] = {
        {{{"files", json::array()}}, "upload failed: no files selected"},
        {{{"files", {{{"path", (work / "one" / "Thumbs.db").string()}}}}}, "upload failed: no files selected"},
        {{{"files", {{{"path", (work / "one" / "link.csv").string()}}, {{"path", (work / "one" / "folder.csv").string()}}}}},
         fmt::format("upload failed: {0}/link.csv is a symbolic link: 1 selected file(s) are reached through a "
                     "symbolic link, which is not followed. Examples: {0}/link.csv (not a file). not a file: 1 "
                     "selected path(s) are not regular files. Examples: {0}/folder.csv (not a file)",
                     (work / "one").string())},
        {{{"files", {{{"path", secret.string()}, {"relativeKey", "k.csv"}}, {{"path", secret.string()}, {"relativeKey", "k.csv"}}}}},
         fmt::format("upload failed: 2 file(s) share an object key with another file. Examples: {0} (raw/k.csv); {0} (raw/k.csv)",
                     secret.string())},
        {{{"files", {{{"path", (work / "card/session_1/secret.csv").string()}}}}, {"basePath", (work / "card").string()}},
         fmt::format("upload failed: {0}/session_1 is a symbolic link: 1 selected file(s) are reached through a "
                     "symbolic link, which is not followed. Examples: {0}/session_1/secret.csv ({0}/session_1 is a "
                     "symbolic link)",
                     (work / "card").string())},
        {{{"files", {{{"path", (work / "one-link/secret.csv").string()}}}}, {"basePath", (work / "one-link").string()}},
         fmt::format("upload failed: {0} is a symbolic link: 1 selected file(s) are reached through a symbolic link, "
                     "which is not followed. Examples: {0}/secret.csv ({0} is a symbolic link)",
                     (work / "one-link").string())},
        {{{"files", {{{"path", secret.string()}}}}, {"bucket", "other-bucket"}},
         "upload failed: upload bucket other-bucket does not match active bucket tavik-test-bucket; select the "
         "original storage configuration before uploading"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.err("start_upload", {{"request", c.request}})["message"], c.message);
    EXPECT_EQ(h.ok("list_upload_tasks"), ordered_json::array());
    EXPECT_EQ(store_get("/__control/store/counters"), json::object());
}

// A path holding U+0000 names one file to the page and, cut at the NUL by the system calls,
// another to the disk. It is refused before anything is probed, uploaded or deleted; a record
// holding one (written before the refusal) deletes nothing on clean-up.
TEST_F(UploadE2E, PathsHoldingANulAreRefusedAndNeverDeleteTheShorterPath) {
    const fs::path real = work / "drive" / "KSX_SN0009" / "part1" / "imu.csv";
    write_file(real, "ts,x\n1,2\n");
    const std::string cut = real.string() + std::string("\0zzz", 4);
    std::string id;
    {
        Harness h(work / "data");
        h.login();
        const json refused[] = {
            {{"files", {{{"path", cut}}}}, {"deleteAfterUpload", true}},
            {{"files", {{{"path", real.string()}}}}, {"basePath", (work / "drive").string() + std::string("\0", 1)},
             {"deleteAfterUpload", true}},
        };
        for (const auto& request : refused) {
            auto e = h.err("start_upload", {{"request", request}});
            ASSERT_TRUE(e.is_string()) << e.dump();
            EXPECT_NE(e.get<std::string>().find("expected a path without NUL characters"), std::string::npos) << e;
        }
        EXPECT_EQ(h.ok("list_upload_tasks"), ordered_json::array());
        EXPECT_EQ(store_get("/__control/store/counters"), json::object());
        EXPECT_TRUE(fs::exists(real));

        // An upload of the real file, its session reported, kept in the history.
        id = h.start({{"files", {{{"path", real.string()}}}}, {"basePath", (work / "drive").string()}});
        EXPECT_EQ(h.final_event(id)["status"], "completed");
        auto history = h.history_after(id);
        ASSERT_EQ(history.size(), 1u);
        ASSERT_EQ(history[0]["sessions"][0]["reported"], true) << history.dump();
        h.finish();
    }
    // The record as a build without the refusal would have written it.
    const fs::path file = work / "data" / "com.tavik.desktop.tool.test" / "upload-history.json";
    json history = json::parse(read_file(file));
    history[0]["files"][0]["path"] = cut;
    write_file(file, history.dump(2));
    Harness h(work / "data");
    auto report = h.ok("cleanup_upload_record", {{"recordId", id}});
    EXPECT_EQ(report["deletedFiles"], 0) << report.dump();
    ASSERT_EQ(report["failed"].size(), 1u) << report.dump();
    EXPECT_EQ(report["failed"][0]["error"], "refusing to delete a path holding a NUL character");
    EXPECT_TRUE(fs::exists(real));
}

// Each completion reply decides the file on its own: a confirmation completes it; a refusal,
// also one sent with status 200, fails it and aborts the upload, even when the key already holds
// an older object of the same length; a 2xx reply whose body never arrived completes it only when
// the object is the one completed from its parts.
TEST_F(UploadE2E, CompletionRepliesDecideTheFile) {
    Harness h(work / "data");
    h.login();
    h.small_parts(4, 0);
    standin->control(tavik::api::Method::Post, "/__control/store/config", {{"upload_id_style", "tricky"}});
    const std::string error_document = R"({"Code":"InternalError","Message":"try again"})";
    const struct {
        std::string file;
        json fault;  // of the completion; null: none
        bool old_object;
        std::string status;
        std::string error;
        int aborts;
    } cases[] = {
        {"confirm.mp4", nullptr, false, "completed", "", 0},
        {"document.mp4", {{"status", 200}, {"body", error_document}, {"content_type", "application/json"}}, false,
         "failed", "upload failed: complete_multipart_upload raw/document.mp4: HTTP 200 OK " + error_document, 1},
        {"document-old.mp4", {{"status", 200}, {"body", error_document}, {"content_type", "application/json"}}, true,
         "failed", "upload failed: complete_multipart_upload raw/document-old.mp4: HTTP 200 OK " + error_document, 1},
        {"cut.mp4", {{"cut_body", true}}, false, "completed", "", 0},
        {"cut-undone-old.mp4", {{"status", 200}, {"body", "{}"}, {"cut_body", true}}, true, "failed",
         "upload failed: TOS verification failed for raw/cut-undone-old.mp4: the object is not the one completed from 5 "
         "part(s) (ETag ",
         1},
        {"refused.mp4", {{"status", 500}, {"body", "down"}}, false, "failed",
         "upload failed: complete_multipart_upload raw/refused.mp4: HTTP 500 Internal Server Error down", 1},
    };
    json files = json::array();
    std::map<std::string, std::string> old_sha;
    for (const auto& c : cases) {
        const std::string key = "raw/" + c.file;
        const std::string bytes = mp4_bytes(300 * KiB, c.file[0]);
        files.push_back({{"path", one_file(c.file, bytes).string()}});
        if (!c.fault.is_null()) {
            json fault = c.fault;
            fault["op"] = "complete_multipart_upload";
            fault["key"] = key;
            standin->store_fault(fault);
        }
        if (c.old_object) {
            const std::string old = mp4_bytes(bytes.size(), 'z');
            standin->place_object("tavik-test-bucket", key, old);
            old_sha[key] = tavik::sha256_hex(old);
        }
    }
    const auto id = h.start({{"files", files}});
    auto last = h.final_event(id);
    EXPECT_EQ(last["status"], "partiallyFailed");

    std::map<std::string, int> aborts;
    for (const auto& r : store_get("/__control/store/requests?op=abort_multipart_upload")) ++aborts[r["key"].get<std::string>()];
    std::map<std::string, json> objects;
    for (const auto& o : store_get("/__control/store/objects")) objects[o["key"].get<std::string>()] = o;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string key = "raw/" + c.file;
        SCOPED_TRACE(key);
        EXPECT_EQ(last["files"][i]["status"], c.status);
        const auto& error = last["files"][i]["error"];
        if (c.error.empty()) {
            EXPECT_EQ(error, nullptr);
        } else {
            EXPECT_TRUE(error.is_string() && error.get<std::string>().starts_with(c.error)) << error;
        }
        EXPECT_EQ(aborts[key], c.aborts);
        // An older object at the key stays what it was: nothing claims it was replaced.
        if (c.old_object) {
            EXPECT_EQ(objects[key]["sha256"], old_sha[key]);
        }
    }
    EXPECT_EQ(store_get("/__control/store/uploads"), json::array());
    for (const auto& r : store_get("/__control/store/requests?op=upload_part"))
        EXPECT_NE(r["query"].get<std::string>().find("uploadId=a%2Bb%2Fc%3Dd"), std::string::npos) << r["query"];
    expect_all_signed_requests_accepted();
}

TEST_F(UploadE2E, AFileChangedOrAStorageSwitchAfterQueuingFails) {
    Harness h(work / "data");
    h.login();
    h.small_parts(0, 0, 1);  // no slot: the task waits while the files change
    const auto grows = one_file("grows.csv", "x\n1\n");
    const auto video = one_file("v.mp4", mp4_bytes(300 * KiB, 'g'));
    const auto id = h.start({{"files", {{{"path", grows.string()}}, {{"path", video.string()}}}}});
    write_file(grows, "x\n1\n2\n");
    write_file(video, mp4_bytes(300 * KiB + 1, 'g'));
    h.small_parts(1, 0, 1);
    auto last = h.final_event(id);
    EXPECT_EQ(last["status"], "failed");
    for (int i : {0, 1}) EXPECT_EQ(last["files"][i]["error"], "upload failed: file changed since it was queued");
    EXPECT_EQ(store_get("/__control/store/objects"), json::array());

    // The storage configuration switched while a task runs: no later request of the task follows
    // it (the first file's check of its object included).
    hold({{"op", "put_object"}});
    const auto a = one_file("a.csv", "x\n1\n"), b = one_file("b.csv", "x\n2\n");
    const auto second = h.start({{"files", {{{"path", a.string()}}, {{"path", b.string()}}}}});
    ASSERT_TRUE(held("put_object", 1));
    EXPECT_EQ(h.ok("set_storage_config", {{"configId", "cfg-archive"}}), nullptr);
    release("put_object");
    last = h.final_event(second);
    EXPECT_EQ(last["status"], "failed");
    for (int i : {0, 1}) EXPECT_EQ(last["files"][i]["error"], "upload failed: storage configuration changed during upload");
    auto objects = store_get("/__control/store/objects");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["bucket"], "tavik-test-bucket");
    auto history = h.history_after(second);
    EXPECT_EQ(history[0]["bucket"], "tavik-test-bucket");
    EXPECT_EQ(history[0]["configName"], "默认存储");
}

// Files swapped while their task waits for a slot, each keeping its name, size and mtime: a
// session folder replaced by a link to a folder holding another file, and a file rewritten in
// place with its mtime put back. Both fail as changed and nothing reaches the store.
TEST_F(UploadE2E, AFileSwappedWhileQueuedFailsAsChanged) {
    Harness h(work / "data");
    h.login();
    h.small_parts(0, 0, 1);  // no slot: the task waits while the files are swapped
    const fs::path drive = work / "swap";
    const fs::path a = drive / "session_1/a.csv", b = drive / "session_2/b.csv";
    write_file(a, "x\n1\n");
    write_file(b, "x\n2\n");
    write_file(work / "decoy/a.csv", "x\n9\n");
    fs::last_write_time(work / "decoy/a.csv", fs::last_write_time(a));
    const auto id = h.start({{"files", {{{"path", a.string()}}, {{"path", b.string()}}}}, {"basePath", drive.string()}});

    fs::rename(drive / "session_1", work / "session_1-away");
    fs::create_directory_symlink(work / "decoy", drive / "session_1");
    struct stat queued {};
    ASSERT_EQ(::stat(b.c_str(), &queued), 0);
    const auto mtime = fs::last_write_time(b);
    struct stat now = queued;
    // The change time moves at the clock's granularity: rewrite until it has.
    for (int i = 0; i < 200 && now.st_ctim.tv_sec == queued.st_ctim.tv_sec && now.st_ctim.tv_nsec == queued.st_ctim.tv_nsec; ++i) {
        std::this_thread::sleep_for(5ms);
        write_file(b, "x\n3\n");
        fs::last_write_time(b, mtime);
        ASSERT_EQ(::stat(b.c_str(), &now), 0);
    }
    ASSERT_EQ(now.st_size, queued.st_size);
    ASSERT_EQ(now.st_mtim.tv_nsec, queued.st_mtim.tv_nsec);

    h.small_parts(1, 0, 1);
    auto last = h.final_event(id);
    EXPECT_EQ(last["status"], "failed");
    for (int i : {0, 1}) EXPECT_EQ(last["files"][i]["error"], "upload failed: file changed since it was queued") << i;
    EXPECT_EQ(store_get("/__control/store/objects"), json::array());
    EXPECT_EQ(read_file(work / "decoy/a.csv"), "x\n9\n");
}

// A line break in a request's text cannot start a line of the log that reads like a record.
TEST_F(UploadE2E, ANewlineInTheBasePathWritesNoLogLineOfItsOwn) {
    Harness h(work / "data");
    h.login();
    const std::string forged = "[2024-01-01][00:00:00][ERROR][tavik_desktop_tool_lib::upload::manager] forged";
    const auto file = one_file("a.csv", "x\n1\n");
    const auto id = h.start({{"files", {{{"path", file.string()}}}}, {"basePath", (work / "one").string() + "\n" + forged}});
    EXPECT_EQ(h.final_event(id)["status"], "completed");
    const std::string log = h.finish();
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    EXPECT_NE(log.find("source=" + (work / "one").string() + "\\n" + forged), std::string::npos) << log;
}

// Forty tasks of sixteen multipart files each, started together with the default part
// concurrency: the workers of every file and task may not all end up waiting for helpers that
// never get a thread. Every task ends, and every file arrives, or fails only because the
// stand-in store could not take its connection in time: hundreds of TLS handshakes at once can
// outlast that Python server on a loaded machine, which is not the fault this test looks for.
TEST_F(UploadE2E, FortyTasksOfSixteenMultipartFilesAllEnd) {
    Harness h(work / "data");
    h.login();
    h.tiny_parts(0, 16);  // no slot yet: the tasks queue, then start together
    json files = json::array();
    for (int f = 0; f < 16; ++f)
        files.push_back({{"path", one_file(fmt::format("v{}.mp4", f), mp4_bytes(5 * KiB + f, static_cast<char>('a' + f))).string()}});
    std::set<std::string> ids;
    for (int t = 0; t < 40; ++t) ids.insert(h.start({{"files", files}, {"prefix", fmt::format("t{}", t)}}));
    ASSERT_EQ(ids.size(), 40u);
    h.tiny_parts(40, 16, 10);  // the most retries the settings allow
    std::size_t arrived = 0;
    for (const auto& [id, last] : h.final_events(ids, 300s)) {
        ASSERT_TRUE(last["files"].is_array()) << last.dump();
        for (const auto& f : last["files"]) {
            if (f["status"] == "completed") {
                ++arrived;
                continue;
            }
            const std::string error = f["error"].is_string() ? f["error"].get<std::string>() : "";
            EXPECT_NE(error.find("Timeout was reached"), std::string::npos) << f.dump();
        }
    }
    EXPECT_GT(arrived, 0u);
    const std::size_t stored = store_get("/__control/store/objects").size();
    if (arrived == 40u * 16u) {
        EXPECT_EQ(stored, arrived);
        EXPECT_EQ(store_get("/__control/store/uploads"), json::array());
    } else {
        EXPECT_GE(stored, arrived);  // a file may be whole in the store and still fail its check's connection
    }
}

// Beside sixty-four running tasks whose parts the store holds, commands are still answered at
// once: transfers cannot take the threads commands run on.
TEST_F(UploadE2E, CommandsAnswerBesideSixtyFourHeldTasks) {
    Harness h(work / "data");
    h.login();
    h.tiny_parts(64, 3);
    hold({{"op", "upload_part"}});
    json files = json::array();
    for (int f = 0; f < 3; ++f)
        files.push_back({{"path", one_file(fmt::format("v{}.mp4", f), mp4_bytes(5 * KiB + f, static_cast<char>('k' + f))).string()}});
    std::vector<std::string> started;
    for (int t = 0; t < 64; ++t) started.push_back(h.start({{"files", files}, {"prefix", fmt::format("t{}", t)}}));
    ASSERT_GE(held_settled("upload_part", 64), 64);

    const json cancelled = {{"taskId", started[0]}};
    const struct {
        const char* cmd;
        json args;
    } calls[] = {{"get_upload_config", json::object()}, {"cancel_upload", cancelled}, {"list_upload_tasks", json::object()}};
    for (const auto& c : calls) {
        SCOPED_TRACE(c.cmd);
        const auto sent = std::chrono::steady_clock::now();
        const auto a = h.call(c.cmd, c.args);
        // A liveness bound, not a speed figure: a command stuck behind the held parts never answers.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
        EXPECT_TRUE(a.contains("ok")) << a.dump();
    }

    release("upload_part");
    for (const auto& [id, last] : h.final_events(std::set<std::string>(started.begin(), started.end()), 300s))
        EXPECT_EQ(last["status"], id == started[0] ? "cancelled" : "completed") << last.dump();
}
