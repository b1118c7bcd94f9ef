// The submit pipeline's rules: which files go with an upload, the texts a recording stops with,
// and submit_entry's stops that must leave the ledger, the platform and the page untouched.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/time.hpp"
#include "ingestion/submit.hpp"
#include "shell/headless/headless_shell.hpp"
#include "qc/history.hpp"
#include "qc/session_check.hpp"
#include "support/files.hpp"
#include "support/session_fixture.hpp"
#include "support/standin.hpp"
#include "upload/manager.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::ingestion;
using tavik::testing::read_file;
using tavik::testing::SessionFixture;
using tavik::testing::StandIn;
using tavik::testing::TempFolder;
using ojson = nlohmann::ordered_json;

namespace {

// Builds one part's verdict for a SessionCheck; the path is "/r/" followed by the name, so
// part("part0003", false) gives a failed part with path "/r/part0003".
qc::PartCheck part(std::string name, bool passed) {
    return qc::PartCheck{.part = name, .path = "/r/" + name, .passed = passed};
}

}  // namespace

// One ledger entry's file map is run through collect_upload_files under three different check
// results. Each case's expected list gives both which relative keys go with the upload and the
// order they come back in.
TEST(SubmitRules, CollectUploadFilesTable) {
    LedgerEntry e;
    e.local_path = "/media/card/KSX_1_20250101T000000000Z";
    // All sizes are 1, since only the keys matter here. No case expects "Thumbs.db" in any folder
    // or any name starting with "._". "part0003x/left.mp4" is expected whenever anything uploads,
    // even when part0003 failed, so a folder whose name only begins with a part's name is not
    // treated as that part.
    e.files = {{"meta_1.json", 1},        {"calib.yaml", 1},          {"Thumbs.db", 1},
               {"logs/run.csv", 1},       {"logs/Thumbs.db", 1},      {"part0001/left.mp4", 1},
               {"part0001/._left.mp4", 1}, {"part0003/left.mp4", 1},  {"part0003x/left.mp4", 1},
               {"part0002/deep/a.csv", 1}, {"._meta.json", 1}};
    // Each case has a name that tags failure messages, the check result handed to
    // collect_upload_files, and the keys expected in order.
    struct Case {
        const char* name;
        qc::SessionCheck check;
        std::vector<std::string> keys;
    };
    // In the first case part0001 passed but has_uploadable is false, and no file at all is chosen.
    // In the third case part0001 and part0002 are not listed, and their files drop out while the
    // top-level files stay.
    const Case cases[] = {
        {"nothing uploadable", qc::SessionCheck{.parts = {part("part0001", true)}, .has_uploadable = false}, {}},
        {"part0003 failed",
         qc::SessionCheck{.parts = {part("part0001", true), part("part0002", true), part("part0003", false)},
                          .has_uploadable = true},
         {"calib.yaml", "logs/run.csv", "meta_1.json", "part0001/left.mp4", "part0002/deep/a.csv",
          "part0003x/left.mp4"}},
        {"only part0003 passed", qc::SessionCheck{.parts = {part("part0003", true)}, .has_uploadable = true},
         {"calib.yaml", "logs/run.csv", "meta_1.json", "part0003/left.mp4", "part0003x/left.mp4"}},
    };
    for (const auto& c : cases) {
        auto files = collect_upload_files(e, c.check);
        std::vector<std::string> keys;
        for (const auto& f : files) {
            // An absent relative_key would show as "" in the key list, so the comparison below
            // would name the case rather than the test stopping here.
            keys.push_back(f.relative_key.value_or(""));
            // Each absolute path is the entry's folder, "/", then the key. For example,
            // "calib.yaml" becomes "/media/card/KSX_1_20250101T000000000Z/calib.yaml".
            EXPECT_EQ(f.path, e.local_path + "/" + *f.relative_key) << c.name;
        }
        // The expected lists are in ascending string order ("calib.yaml" < "logs/run.csv" <
        // "meta_1.json" < "part…"). So this comparison also pins the order collect_upload_files
        // returns.
        EXPECT_EQ(keys, c.keys) << c.name;
    }
    // A folder given with a trailing slash joins the same way.
    e.local_path += "/";
    // Case 2 is "only part0003 passed", which yields files, so files[0] below exists.
    auto files = collect_upload_files(e, cases[2].check);
    ASSERT_FALSE(files.empty());
    // The folder now ends in "/", yet the joined path has a single separator before "calib.yaml".
    EXPECT_EQ(files[0].path, "/media/card/KSX_1_20250101T000000000Z/calib.yaml");
}

TEST(SubmitRules, StopMessagesAndConsistency) {
    // PathMismatch carries three texts, but the stop message names only the first two, as preview
    // and returned path.
    EXPECT_EQ(registration_stop_message({PathMismatch{"a/b", "a/c", "d"}}), "平台保存的路径与预览不一致：预览 a/b，返回 a/c");
    EXPECT_EQ(registration_stop_message({Unconfirmed{"timeout"}}), "登记结果未确认，已停止后续步骤：timeout");
    // A refusal's text is passed through unchanged, with no prefix added.
    EXPECT_EQ(registration_stop_message({Refused{"[500] boom"}}), "[500] boom");
    // A successful registration produces no stop text, so the submit goes on.
    EXPECT_EQ(registration_stop_message({Registered{"d", "a/b"}}), std::nullopt);

    // Each case holds a registration state, the path the platform returned (if any), and whether
    // is_registration_consistent should accept the entry against the session path "raw/a/b".
    struct Case {
        RegistrationState state;
        std::optional<std::string> server;
        bool consistent;
    };
    // "raw//a/b/" counts as equal to "raw/a/b", so doubled and trailing slashes are tolerated. A
    // different path, no path, or any state other than Registered gives false, even when the path
    // matches exactly.
    const Case cases[] = {
        {RegistrationState::Registered, "raw//a/b/", true},  {RegistrationState::Registered, "raw/a/c", false},
        {RegistrationState::Registered, std::nullopt, false}, {RegistrationState::PendingConfirmation, "raw/a/b", false},
        {RegistrationState::Bound, "raw/a/b", false},
    };
    for (const auto& c : cases) {
        LedgerEntry e;
        e.session_path = "raw/a/b";
        e.registration = c.state;
        e.server_session_path = c.server;
        EXPECT_EQ(is_registration_consistent(e), c.consistent) << c.server.value_or("(none)");
    }
    // Only some fields are set. The expected JSON shows that ok defaults to false, that the stage
    // is written in camel case, that the keys come in a fixed order, and that no "error" key
    // appears when no error was set.
    SubmitResult r{.entry_id = "e", .recording_name = "n", .stage = SubmitStage::Registering, .baseline0 = "PASS"};
    EXPECT_EQ(json::dump_compact(r.to_json()),
              R"({"entryId":"e","recordingName":"n","stage":"registering","ok":false,"baseline0":"PASS","nothingToUpload":false})");
}

class SubmitEntry : public ::testing::Test {
protected:
    // reset runs first so the request counts and scripted replies a test sees are only its own.
    // The ledger is loaded from the new temporary data folder, and loading must succeed there.
    void SetUp() override {
        ASSERT_TRUE(standin.running());
        standin.reset();
        standin.sign_in(*auth);
        auto loaded = load_ingestion_ledger(tmp.path() / "data" / "ingestion-ledger.json");
        ASSERT_TRUE(loaded.has_value());
        ledger = *loaded;
    }
    // A recording on disk, bound (and, when `registered`, registered consistently) under `current`.
    LedgerEntry add(std::string id, bool passing = true, bool registered = true) {
        // For example, add("a") writes the recording under <tmp>/card/KSX_SN0001_a, and that
        // folder name becomes recording_name.
        const fs::path folder = tmp.path() / "card" / ("KSX_SN0001_" + id);
        SessionFixture::write(folder, {.mutate = [passing](const tavik::testing::SessionPaths& s) {
                                  // Removing part 1's right_pts file makes the quality check fail.
                                  // The later tests then see baseline0 "FAIL" and no uploadable
                                  // parts.
                                  if (!passing) fs::remove(s.part(1).right_pts);
                              }});
        LedgerEntry e;
        e.id = id;
        e.recording_name = folder.filename().string();
        e.local_path = folder.string();
        // The entry is bound under the fixture's current context. Submitting with a context that
        // differs in tenant or bucket therefore hits the binding checks.
        e.context = current;
        e.task_id = "task-e1";
        e.session_path = "raw/all_raw_data/x/" + e.recording_name;
        // The file map is taken from disk, with forward-slash keys relative to the folder and real
        // sizes. These are the keys collect_upload_files joins back onto local_path.
        for (const auto& f : fs::recursive_directory_iterator(folder))
            if (f.is_regular_file()) e.files[fs::relative(f.path(), folder).generic_string()] = f.file_size();
        if (registered) {
            e.registration = RegistrationState::Registered;
            // Setting the server path equal to session_path is what makes
            // is_registration_consistent accept the entry.
            e.server_session_path = e.session_path;
        }
        // upsert writes the entry to the ledger file, so file() taken after add already includes
        // it.
        EXPECT_TRUE(upsert_ledger_entry(*ledger, e).has_value());
        return e;
    }
    SubmitServices services() {
        return SubmitServices{
            .ledger = *ledger,
            .http = standin.plain_http,
            .config = config,
            .auth = *auth,
            .manager = manager,
            .qc_history = *qc_history,
            .check = [](const std::string& p, const FileMap& files) {
                // The outer Result is always a success here. A failing check shows up only in the
                // inner expected, so the outer error path is reached only when a test replaces
                // check.
                return Result<std::expected<qc::SessionCheck, std::string>>(std::in_place,
                                                                            check_recording_folder(p, files));
            },
            .emit = [this](const SubmitProgress& p) { events.push_back(json::variant_name(p.stage)); },
        };
    }
    SubmitResult submit(const LedgerEntry& e, const BindingContext& ctx) {
        auto s = services();
        auto r = submit_entry(e, ctx, s);
        // Stops are reported inside SubmitResult, so submit_entry itself must succeed. If it does
        // not, a default result is returned so that the remaining expectations still run.
        EXPECT_TRUE(r.has_value());
        return r.value_or(SubmitResult{});
    }
    SubmitResult submit(const LedgerEntry& e) { return submit(e, current); }
    // The raw ledger file text; tests compare it before and after a submit to show nothing was
    // written.
    std::string file() { return read_file(tmp.path() / "data" / "ingestion-ledger.json"); }
    int backend_requests() { return static_cast<int>(standin.requests("").size()); }

    StandIn& standin = StandIn::get();
    TempFolder tmp{"tavik-submit"};
    shell::HeadlessShell shell{std::nullopt};
    command::StateRegistry states;
    // The job runner calls each job at once on the calling thread, so work handed to the workers
    // finishes before the call that queued it returns.
    command::Context ctx{shell, states, [](std::function<void()> job) { job(); }};
    std::shared_ptr<auth::AuthStore> auth = tavik::testing::memory_auth_store();
    api::ApiConfig config{standin.backend};
    std::shared_ptr<upload::TosClient> tos = std::make_shared<upload::TosClient>(standin.backend, standin.plain_http, auth);
    std::shared_ptr<qc::QcHistoryStore> qc_history = qc::load_qc_history(tmp.path() / "data" / "qc-history.json");
    // The manager shares the fixture's auth, TOS client and QC history, so list_upload_tasks shows
    // exactly what a submit queued.
    upload::UploadManager manager{ctx.shell, ctx.workers(), standin.backend, tos, standin.plain_http, auth, nullptr, qc_history};
    // The context entries are bound under. The stop tests copy it and change only tenant_id or
    // bucket.
    BindingContext current{.environment = standin.backend,
                           .account = "operator",
                           .tenant_id = "tenant-a",
                           .config_id = "cfg-default",
                           .bucket = "tavik-test-bucket",
                           .config_prefix = "raw"};
    std::shared_ptr<IngestionLedger> ledger;
    std::vector<std::string_view> events;
};

TEST_F(SubmitEntry, StopsThatTouchNothing) {
    // The entry is not registered, so every stop below has to happen before or at registration.
    auto e = add("a", true, false);
    const std::string before = file();
    const int requests_before = backend_requests();
    struct Case {
        const char* name;
        LedgerEntry entry;
        BindingContext ctx;
        SubmitStage stage;
        std::string error;
        std::vector<std::string_view> events;
    };
    // A copy of the entry pointing at a card folder that was never created.
    auto moved = e;
    moved.local_path = (tmp.path() / "card" / "gone").string();
    auto other_org = current;
    other_org.tenant_id = "tenant-b";
    auto other_bucket = current;
    other_bucket.bucket = "tavik-archive-bucket";
    // The two context changes stop at Registering before any stage is emitted. The missing folder
    // stops at QualityCheck after "qualityCheck" was emitted.
    const Case cases[] = {
        {"organisation switched", e, other_org, SubmitStage::Registering,
         e.recording_name + " 的绑定属于其他账号或组织，请切回原上下文后再登记", {}},
        {"storage switched", e, other_bucket, SubmitStage::Registering,
         e.recording_name + " 绑定时的存储桶为 tavik-test-bucket，当前为 tavik-archive-bucket，请恢复原配置后再登记", {}},
        {"card gone", moved, current, SubmitStage::QualityCheck,
         "录制目录不存在或无法访问：" + moved.local_path + "。请确认存储卡已连接并重新扫描后再提交", {"qualityCheck"}},
    };
    for (const auto& c : cases) {
        events.clear();
        auto r = submit(c.entry, c.ctx);
        EXPECT_EQ(r.stage, c.stage) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        // No stop here got as far as a quality verdict, so baseline0 stays absent.
        EXPECT_FALSE(r.baseline0.has_value()) << c.name;
        EXPECT_EQ(events, c.events) << c.name;
    }
    // Another worker on the entry.
    {
        // The claim is held until this block ends, so the submit below finds the entry busy. It
        // refuses before any stage event.
        auto claim = claim_ledger_entry(*ledger, "a");
        events.clear();
        auto r = submit(e);
        EXPECT_EQ(r.stage, SubmitStage::QualityCheck);
        EXPECT_EQ(r.error, "该录制正在登记或提交中，请等待当前操作结束后再试");
        EXPECT_TRUE(events.empty());
    }
    // Across all the stops, the ledger file is byte-identical, the backend saw no new request, and
    // no QC record was stored.
    EXPECT_EQ(file(), before);
    EXPECT_EQ(backend_requests(), requests_before);
    EXPECT_TRUE(qc::list_qc_records(*qc_history).empty());
}

// A card pulled while the check reads the folder: what failed is the drive, not the recording,
// so no verdict is stored, registered or reported.
TEST_F(SubmitEntry, ACardPulledDuringTheCheckStopsWithNothingRegistered) {
    struct Case {
        const char* name;
        // Changes the recording folder from inside the check, after check_recording_folder has
        // begun.
        std::function<void(const fs::path&)> pull;
    };
    const Case cases[] = {
        {"the whole folder", [](const fs::path& f) { fs::remove_all(f); }},
        {"a part's files", [](const fs::path& f) { fs::remove_all(f / "part0001"); }},
        // Another card at the same path, without the part: the files are still where the check
        // began, only the folder is not the same.
        {"another folder in its place",
         [](const fs::path& f) {
             // The rename and recursive copy put a different folder with the same contents at the
             // same path. Removing part0001 then makes it differ.
             fs::rename(f, f.string() + ".old");
             fs::copy(f.string() + ".old", f, fs::copy_options::recursive);
             fs::remove_all(f / "part0001");
         }},
    };
    // A fresh id per case ("pulled1", "pulled2", …) gives each case its own ledger entry and
    // folder.
    int n = 0;
    for (const auto& c : cases) {
        const auto e = add("pulled" + std::to_string(++n), true, false);
        const std::string before = file();
        const int requests_before = backend_requests();
        events.clear();
        auto s = services();
        // The reader passed to check_recording_folder pulls the card and then runs check_session
        // on what is left. The folder is therefore intact when the check begins and changed when
        // it is read.
        s.check = [&c](const std::string& p, const FileMap& files) {
            return Result<std::expected<qc::SessionCheck, std::string>>(
                std::in_place, check_recording_folder(p, files, [&c](const fs::path& folder) {
                    c.pull(folder);
                    return qc::check_session(folder);
                }));
        };
        // The list entry point is used here, and it turns the single id into exactly one item.
        auto items = submit_recordings({e.id}, current, s);
        ASSERT_EQ(items.size(), 1u) << c.name;
        // The item has no baseline0 key and carries the same text as a folder missing from the
        // start. The drive failing is reported as inaccessible, not as a quality verdict.
        EXPECT_EQ(json::dump_compact(items[0].to_json()),
                  json::dump_compact(ojson{{"entryId", e.id},
                                           {"recordingName", e.recording_name},
                                           {"stage", "qualityCheck"},
                                           {"ok", false},
                                           {"error", "录制目录不存在或无法访问：" + e.local_path +
                                                         "。请确认存储卡已连接并重新扫描后再提交"},
                                           {"nothingToUpload", false}}))
            << c.name;
        EXPECT_EQ(events, (std::vector<std::string_view>{"qualityCheck"})) << c.name;
        EXPECT_EQ(file(), before) << c.name;
        EXPECT_EQ(backend_requests(), requests_before) << c.name;
        EXPECT_TRUE(qc::list_qc_records(*qc_history).empty()) << c.name;
        EXPECT_TRUE(manager.list_upload_tasks().empty()) << c.name;
    }
}

TEST_F(SubmitEntry, BrokenCheckTaskBecomesAnItem) {
    auto e = add("a");
    const std::string before = file();
    auto s = services();
    // This check fails in the outer Result, not the inner expected.
    s.check = [](const std::string&, const FileMap&) -> Result<std::expected<qc::SessionCheck, std::string>> {
        return fail(AppError::other("task 7 panicked"));
    };
    // "nope" has no ledger entry. Items come back in the order the ids were given, and the unknown
    // id's recordingName is the id itself.
    auto items = submit_recordings({"nope", "a"}, current, s);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(json::dump_compact(items[0].to_json()),
              R"({"entryId":"nope","recordingName":"nope","stage":"qualityCheck","ok":false,"error":"登记记录不存在","nothingToUpload":false})");
    EXPECT_EQ(items[1].stage, SubmitStage::QualityCheck);
    // The outer error's text is appended to a fixed prefix.
    EXPECT_EQ(items[1].error, "质检任务异常终止：task 7 panicked");
    EXPECT_EQ(file(), before);
}

TEST_F(SubmitEntry, RegisteredWithoutAPathStopsWithAText) {
    auto e = add("a");
    // The entry stays Registered but loses its server path, which makes is_registration_consistent
    // false.
    ASSERT_TRUE(update_ledger_entry(*ledger, "a", [](LedgerEntry& x) { x.server_session_path.reset(); }).has_value());
    auto r = submit(*find_ledger_entry(*ledger, "a"));
    EXPECT_EQ(r.stage, SubmitStage::Registering);
    // The quality check has already passed (baseline0 "PASS"), yet the inconsistent registration
    // stops the submit before any POST to the data route.
    EXPECT_EQ(r.error, "登记状态未确认或平台未返回保存路径，已停止后续步骤");
    EXPECT_EQ(r.baseline0, "PASS");
    EXPECT_EQ(events, (std::vector<std::string_view>{"qualityCheck"}));
    EXPECT_EQ(standin.request_count("POST /api/v1/data/"), 0);
}

TEST_F(SubmitEntry, QualityRejectedForgetsTheOldUploadTask) {
    // A failing recording whose ledger entry still records an earlier finished upload under
    // "old-task".
    auto e = add("a", false);
    ASSERT_TRUE(update_ledger_entry(*ledger, "a", [](LedgerEntry& x) {
                    x.upload = EntryUploadState::Uploaded;
                    x.upload_record_id = "old-task";
                }).has_value());
    auto r = submit(*find_ledger_entry(*ledger, "a"));
    // A rejected recording ends as a successful submit with nothing to upload, after the report
    // stage.
    EXPECT_EQ(r.stage, SubmitStage::Done);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.nothing_to_upload);
    EXPECT_EQ(r.baseline0, "FAIL");
    EXPECT_EQ(events, (std::vector<std::string_view>{"qualityCheck", "reporting"}));
    auto stored = *find_ledger_entry(*ledger, "a");
    EXPECT_EQ(stored.upload, EntryUploadState::QualityRejected);
    // The rejection moves the entry to QualityRejected and drops the old task id. The verdict is
    // reported once and stored once.
    EXPECT_FALSE(stored.upload_record_id.has_value());
    EXPECT_EQ(stored.qc_report, ReportState::Succeeded);
    ASSERT_TRUE(stored.qc_check.has_value());
    EXPECT_FALSE(stored.qc_check->has_uploadable);
    EXPECT_EQ(qc::list_qc_records(*qc_history).size(), 1u);
    EXPECT_EQ(standin.request_count("PUT /api/v1/data/local_evaluate"), 1);
}

// The same id twice in one call: one check, one report, one record; both items say the same.
TEST_F(SubmitEntry, AnIdGivenTwiceIsSubmittedOnce) {
    // An unregistered check is not needed here: a failing recording stops after reporting, which
    // shows whether the id was processed once or twice.
    add("a", false);
    auto s = services();
    auto items = submit_recordings({"a", "a"}, current, s);
    ASSERT_EQ(items.size(), 2u);
    // The second item is the same JSON as the first, and the stage events, QC records and report
    // requests each occur once.
    EXPECT_EQ(json::dump_compact(items[1].to_json()), json::dump_compact(items[0].to_json()));
    EXPECT_EQ(items[0].baseline0, "FAIL");
    EXPECT_EQ(events, (std::vector<std::string_view>{"qualityCheck", "reporting"}));
    EXPECT_EQ(qc::list_qc_records(*qc_history).size(), 1u);
    EXPECT_EQ(standin.request_count("PUT /api/v1/data/local_evaluate"), 1);
}

TEST_F(SubmitEntry, NoSecondUploadWhileTheFirstIsLive) {
    auto e = add("a");
    upload::UploadTask::Init init;
    init.id = "live-task";
    // The task is built on the manager's own monotonic clock and registered under the id the
    // ledger names. The manager therefore counts it as live.
    auto task = std::make_shared<upload::UploadTask>(std::move(init), *manager.mono_clock());
    manager.register_task(task);
    ASSERT_TRUE(update_ledger_entry(*ledger, "a", [](LedgerEntry& x) {
                    x.upload = EntryUploadState::Uploading;
                    x.upload_record_id = "live-task";
                }).has_value());
    auto r = submit(*find_ledger_entry(*ledger, "a"));
    // The check and report still run. Only the upload stage stops, and the ledger's upload state
    // and task id are left as they were.
    EXPECT_EQ(r.stage, SubmitStage::Uploading);
    EXPECT_EQ(r.error, "该录制上一次的上传任务仍在进行，请等待其结束后再提交");
    EXPECT_EQ(events, (std::vector<std::string_view>{"qualityCheck", "reporting"}));
    auto stored = *find_ledger_entry(*ledger, "a");
    EXPECT_EQ(stored.upload, EntryUploadState::Uploading);
    EXPECT_EQ(stored.upload_record_id, "live-task");
}

TEST_F(SubmitEntry, ARefusedReportQueuesNothing) {
    auto e = add("a");
    // The HTTP exchange succeeds, but the envelope's code 500 and msg "no" become the error text
    // "[500] no".
    standin.script({{"method", "PUT"}, {"path", "/api/v1/data/local_evaluate"}, {"body", R"({"code":500,"msg":"no"})"}});
    auto r = submit(e);
    EXPECT_EQ(r.stage, SubmitStage::Reporting);
    EXPECT_EQ(r.error, "[500] no");
    EXPECT_EQ(r.baseline0, "PASS");
    auto stored = *find_ledger_entry(*ledger, "a");
    // The failed report is recorded, and no upload task is queued or written to the ledger.
    EXPECT_EQ(stored.qc_report, ReportState::Failed);
    EXPECT_EQ(stored.upload, EntryUploadState::NotUploaded);
    EXPECT_TRUE(manager.list_upload_tasks().empty());
}
