// The listing's reconciliation of upload states with the upload history and the live tasks,
// including snapshots that went stale before the change, and the listing's order.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "command/command.hpp"
#include "ingestion/listing.hpp"
#include "shell/headless/headless_shell.hpp"
#include "upload/manager.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/save_counter.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::ingestion;
using tavik::testing::read_file;
using tavik::testing::TempFolder;
using S = tavik::upload::UploadTaskStatus;
using U = tavik::ingestion::EntryUploadState;

namespace {

// Builds a ledger entry whose recording name and session path both derive from the id, so "e1"
// gets "KSX_e1" and "raw/KSX_e1"; created_at defaults to 0 for tests that don't check the order.
LedgerEntry entry_of(std::string id, U upload, std::optional<std::string> task, std::int64_t created_at = 0) {
    LedgerEntry e;
    e.id = std::move(id);
    e.recording_name = "KSX_" + e.id;
    e.session_path = "raw/" + e.recording_name;
    e.upload = upload;
    e.upload_record_id = std::move(task);
    e.created_at = created_at;
    return e;
}

// An upload history record carrying only an id and a status, which are all the reconciliation
// reads in these tests.
upload::UploadRecord record(std::string id, S status) {
    upload::UploadRecord r;
    r.id = std::move(id);
    r.status = status;
    return r;
}

}  // namespace

// Each case stores two versions of one entry: the snapshot taken before reconciling, and the live
// ledger entry that may have changed since. The expected state shows whether the live entry or the
// snapshot decides.
TEST(Reconcile, Table) {
    struct Case {
        const char* name;
        U upload;
        std::optional<std::string> task;
        // The live entry's task id, when it changed after the snapshot was taken.
        std::optional<std::optional<std::string>> live_task{};
        // Because SourceOffline means "no override", no case can make the live entry itself
        // SourceOffline.
        U live_upload_override = U::SourceOffline;  // SourceOffline: same as `upload`
        U expected;
    };
    const Case cases[] = {
        {"no task", U::Uploading, std::nullopt, {}, U::SourceOffline, U::Uploading},
        {"completed", U::Uploading, "t-done", {}, U::SourceOffline, U::Uploaded},
        {"partially failed", U::Uploading, "t-partial", {}, U::SourceOffline, U::PartiallyUploaded},
        {"failed", U::Uploaded, "t-failed", {}, U::SourceOffline, U::NotUploaded},
        {"cancelled", U::Uploading, "t-cancelled", {}, U::SourceOffline, U::NotUploaded},
        {"record still running", U::Uploading, "t-running", {}, U::SourceOffline, U::Uploading},
        {"rejected with an old completed task", U::QualityRejected, "t-done", {}, U::SourceOffline, U::Uploaded},
        {"live task", U::Uploading, "t-live", {}, U::SourceOffline, U::Uploading},
        {"vanished task", U::Uploading, "t-gone", {}, U::SourceOffline, U::NotUploaded},
        {"vanished task, not uploading", U::PartiallyUploaded, "t-gone", {}, U::SourceOffline, U::PartiallyUploaded},
        {"re-submitted meanwhile", U::Uploading, "t-done", std::optional<std::string>("t-new"), U::Uploading,
         U::Uploading},
        {"task forgotten meanwhile", U::Uploading, "t-failed", std::optional<std::string>(), U::QualityRejected,
         U::QualityRejected},
        {"orphan already moved on", U::Uploading, "t-gone", {}, U::Uploaded, U::Uploaded},
    };
    // "t-done" appears twice, first as Completed and later as Failed; the "completed" case expects
    // Uploaded, so the first record with an id must win.
    const std::vector<upload::UploadRecord> records = {
        record("t-done", S::Completed),       record("t-partial", S::PartiallyFailed), record("t-failed", S::Failed),
        record("t-cancelled", S::Cancelled), record("t-running", S::Running),         record("t-done", S::Failed)};
    // The transparent std::less<> lets contains take the string_view from the predicate without
    // building a std::string.
    const std::set<std::string, std::less<>> live = {"t-live", "t-new"};
    // The predicate stands in for the live upload tasks; a task id in neither this set nor the
    // records counts as vanished.
    auto has = [&](std::string_view id) { return live.contains(id); };

    TempFolder tmp("tavik-reconcile");
    auto ledger = *load_ingestion_ledger(tmp.path() / "ingestion-ledger.json");
    std::vector<LedgerEntry> snapshot;
    int n = 0;
    for (const auto& c : cases) {
        // Ids run e1, e2, … in case order; the check loop rebuilds them with the same counter
        // after resetting n.
        auto e = entry_of("e" + std::to_string(++n), c.upload, c.task);
        snapshot.push_back(e);
        // An outer value means the task changed after the snapshot; an inner nullopt means it was
        // cleared, as in "task forgotten meanwhile".
        if (c.live_task) e.upload_record_id = *c.live_task;
        if (c.live_upload_override != U::SourceOffline) e.upload = c.live_upload_override;
        // The ledger holds the live version while the snapshot keeps the old one, which is how the
        // "meanwhile" cases arise.
        ASSERT_TRUE(upsert_ledger_entry(*ledger, e).has_value());
    }
    // Every change of the pass in one save.
    tavik::testing::SaveCounter saves(tmp.path(), "ingestion-ledger.json");
    reconcile_entries(*ledger, snapshot, records, has);
    EXPECT_EQ(saves.take(), 1);
    n = 0;
    for (const auto& c : cases) {
        auto stored = find_ledger_entry(*ledger, "e" + std::to_string(++n));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(json::variant_name(stored->upload), json::variant_name(c.expected)) << c.name;
        // The task id is never rewritten: even "failed", which drops to NotUploaded, keeps
        // "t-failed", and changed cases keep the live id.
        EXPECT_EQ(stored->upload_record_id, c.live_task.value_or(c.task)) << c.name;
    }
    // Reconciled: the same pass again writes nothing.
    const auto mtime = fs::last_write_time(tmp.path() / "ingestion-ledger.json");
    const std::string bytes = read_file(tmp.path() / "ingestion-ledger.json");
    // A fresh snapshot from the ledger matches the live entries, so every state is already
    // settled.
    reconcile_entries(*ledger, list_ledger_entries(*ledger), records, has);
    EXPECT_EQ(read_file(tmp.path() / "ingestion-ledger.json"), bytes);
    EXPECT_EQ(fs::last_write_time(tmp.path() / "ingestion-ledger.json"), mtime);
}

// "removed" and "orphan" exist only in the snapshot; "removed" takes the history path (t-done is
// Completed) and "orphan" the release path (t-gone is unknown). Each must log the ledger's
// missing-entry error and let the pass go on.
TEST(Reconcile, AnEntryRemovedMeanwhileIsLoggedAndSkipped) {
    TempFolder tmp("tavik-reconcile");
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
    auto ledger = *load_ingestion_ledger(tmp.path() / "ingestion-ledger.json");
    auto kept = entry_of("kept", U::Uploading, "t-gone");
    ASSERT_TRUE(upsert_ledger_entry(*ledger, kept).has_value());
    const std::vector<LedgerEntry> snapshot = {entry_of("removed", U::Uploading, "t-done"),
                                               entry_of("orphan", U::Uploading, "t-gone"), kept};
    // The predicate reports no task as live, so t-gone counts as vanished for every entry.
    reconcile_entries(*ledger, snapshot, {record("t-done", S::Completed)}, [](std::string_view) { return false; });
    // The entry that does exist is still released after the two failures before it.
    EXPECT_EQ(find_ledger_entry(*ledger, "kept")->upload, U::NotUploaded);
    const std::string log = logs.text();
    EXPECT_NE(log.find("could not reconcile ingestion upload removed from history t-done: 登记记录 removed 不存在"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("could not release orphaned upload orphan (task t-gone): 登记记录 orphan 不存在"), std::string::npos)
        << log;
}

TEST(Reconcile, AFailedSavePutsEveryChangeBackAndLogsEach) {
    TempFolder tmp("tavik-reconcile");
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
    const fs::path path = tmp.path() / "ingestion-ledger.json";
    auto ledger = *load_ingestion_ledger(path);
    const std::vector<LedgerEntry> snapshot = {entry_of("done", U::Uploading, "t-done"),
                                               entry_of("orphan", U::Uploading, "t-gone")};
    for (const auto& e : snapshot) ASSERT_TRUE(upsert_ledger_entry(*ledger, e).has_value());
    // A non-empty directory takes the ledger file's place so that the pass's single save fails.
    fs::remove(path);
    fs::create_directories(path / "keep");
    reconcile_entries(*ledger, snapshot, {record("t-done", S::Completed)}, [](std::string_view) { return false; });
    // After the failed save, the in-memory entries must equal the snapshot again: both changes are
    // undone, not just the last.
    EXPECT_EQ(list_ledger_entries(*ledger), snapshot);
    const std::string log = logs.text();
    // Each undone change logs its own line, through the same two message forms as when the entry
    // is missing, now carrying the save error.
    EXPECT_NE(log.find("could not reconcile ingestion upload done from history t-done: io error: 无法保存登记台账："),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("could not release orphaned upload orphan (task t-gone): io error: 无法保存登记台账："),
              std::string::npos)
        << log;
}

TEST(Listing, NewestFirstAfterTheUploadsAreFollowed) {
    TempFolder tmp("tavik-listing");
    shell::HeadlessShell shell{std::nullopt};
    command::StateRegistry states;
    // Jobs run inline on the calling thread, so the manager's work finishes before each call
    // returns.
    command::Context ctx{shell, states, [](std::function<void()> job) { job(); }};
    auto auth = std::make_shared<auth::AuthStore>(std::make_shared<auth::MemoryCredentialStore>());
    api::HttpClient http = *api::HttpClient::build();
    auto tos = std::make_shared<upload::TosClient>("http://127.0.0.1:1", http, auth);
    // The history holds only t-done as Completed, so t-done resolves to Uploaded, while t-gone, in
    // neither the history nor the manager's tasks, is released.
    auto history = std::make_shared<upload::UploadHistoryStore>(tmp.path() / "upload-history.json",
                                                                 std::vector{record("t-done", S::Completed)});
    upload::UploadManager manager{ctx.shell, ctx.workers(), "http://127.0.0.1:1", tos, http, auth, history, nullptr};

    auto ledger = *load_ingestion_ledger(tmp.path() / "ingestion-ledger.json");
    // Listing an empty ledger must neither return entries nor create the ledger file.
    EXPECT_TRUE(list_ingestion_entries(manager, *ledger).empty());
    EXPECT_FALSE(fs::exists(tmp.path() / "ingestion-ledger.json")) << "an empty ledger writes nothing";
    for (auto e : {entry_of("old", U::NotUploaded, std::nullopt, 100), entry_of("same-1", U::Uploading, "t-done", 200),
                   entry_of("new", U::Uploading, "t-gone", 300), entry_of("same-2", U::NotUploaded, std::nullopt, 200)})
        ASSERT_TRUE(upsert_ledger_entry(*ledger, e).has_value());
    auto listed = list_ingestion_entries(manager, *ledger);
    std::vector<std::string> order;
    for (const auto& e : listed) order.push_back(e.id + ":" + std::string(json::variant_name(e.upload)));
    // Sorted by created_at, newest first: "new" (300) is released to notUploaded, and the two 200
    // entries keep insertion order, same-1 before same-2.
    EXPECT_EQ(order, (std::vector<std::string>{"new:notUploaded", "same-1:uploaded", "same-2:notUploaded",
                                               "old:notUploaded"}));
    const std::string bytes = read_file(tmp.path() / "ingestion-ledger.json");
    // The first listing already stored the reconciled states, so listing again leaves the file's
    // bytes unchanged.
    list_ingestion_entries(manager, *ledger);
    EXPECT_EQ(read_file(tmp.path() / "ingestion-ledger.json"), bytes);
}

namespace {

// The upload side the listing reconciles against: a history holding "t-done" as completed.
struct UploadSide {
    // Only history is set here; every other member uses its default initializer.
    explicit UploadSide(const fs::path& dir)
        : history(std::make_shared<upload::UploadHistoryStore>(dir / "upload-history.json",
                                                               std::vector{record("t-done", S::Completed)})) {}
    shell::HeadlessShell shell{std::nullopt};
    command::StateRegistry states;
    command::Context ctx{shell, states, [](std::function<void()> job) { job(); }};
    std::shared_ptr<auth::AuthStore> auth =
        std::make_shared<auth::AuthStore>(std::make_shared<auth::MemoryCredentialStore>());
    api::HttpClient http = *api::HttpClient::build();
    std::shared_ptr<upload::TosClient> tos = std::make_shared<upload::TosClient>("http://127.0.0.1:1", http, auth);
    std::shared_ptr<upload::UploadHistoryStore> history;
    // Members initialize in declaration order whatever the constructor's list says, so the manager
    // must stay declared after ctx, http, auth, tos and history, which it takes.
    upload::UploadManager manager{ctx.shell, ctx.workers(), "http://127.0.0.1:1", tos, http, auth, history, nullptr};
};

}  // namespace

// The answer is written as text from the ledger; it must stay the dump of the list's tree form,
// entry by entry in the listed order, with the reconciled states and every escape.
TEST(Listing, TextIsTheTreeOfTheListNewestFirst) {
    TempFolder tmp("tavik-listing");
    UploadSide side(tmp.path());
    auto ledger = *load_ingestion_ledger(tmp.path() / "ingestion-ledger.json");
    // An empty ledger lists as the empty JSON array.
    EXPECT_EQ(list_ingestion_entries_text(side.manager, *ledger), "[]");

    LedgerEntry awkward = entry_of("awkward", U::Uploading, "t-gone", 300);
    // The NUL is appended as a char because building a std::string from a literal stops at the
    // first NUL; the rest mixes control characters, quotes, backslashes and multi-byte characters
    // that the dump must escape or keep.
    awkward.task_name =
        std::string("tab\t quote\" back\\ nul") + '\0' + "\x01\x1f del\x7f 取杯 \xF0\x9F\x98\x80 a/b";
    // Invalid UTF-8 sequences, as labelled in the string, which the dump must encode without
    // failing.
    awkward.local_path = "bad \xff\xfe bytes \xc0\xaf overlong \xed\xa0\x80 surrogate \xe4\xb8";
    awkward.volume_id = "uuid:1234";
    awkward.context.config_id = "cfg-1";
    // File names with a quote, a slash, a newline, a stray byte and an empty name;
    // 18446744073709551615 is the largest 64-bit unsigned size.
    awkward.files = {{"a\"b/\n.csv", 0}, {"\xff.bin", 18446744073709551615ull}, {"", 1}};
    awkward.part_list = {"", "part\u00e9"};
    // Negative times must be serialised as they are.
    awkward.qc_check = qc::SessionCheck{.path = "/p", .name = "p", .checked_at = -7};
    awkward.registered_at = -5;
    // Enough equal times that an unstable sort would reorder them.
    std::vector<LedgerEntry> entries = {entry_of("old", U::NotUploaded, std::nullopt, 100),
                                        entry_of("tie-1", U::Uploading, "t-done", 200), awkward,
                                        entry_of("negative", U::Uploaded, std::nullopt, -5)};
    // Adds 38 entries for i = 2..39: the 19 even ones at 200 and the 19 odd ones at 100, on top of
    // the four above.
    for (int i = 2; i < 40; ++i)
        entries.push_back(entry_of("tie-" + std::to_string(i), U::NotUploaded, std::nullopt, i % 2 == 0 ? 200 : 100));
    for (const auto& e : entries) ASSERT_TRUE(upsert_ledger_entry(*ledger, e).has_value());

    // "awkward" is uploading under a task neither in the history nor live: released as it is listed.
    const std::string text = list_ingestion_entries_text(side.manager, *ledger);
    // The expected tree groups entries by created_at from newest to oldest and keeps insertion
    // order within each group, which is what a stable sort gives. It takes each entry's stored,
    // reconciled form.
    nlohmann::ordered_json tree = nlohmann::ordered_json::array();
    for (std::int64_t at : {300, 200, 100, -5})
        for (const auto& e : entries)
            if (e.created_at == at) tree.push_back(find_ledger_entry(*ledger, e.id)->to_json());
    // Checks that the four times cover every entry once, so a missed entry can't make the
    // comparison pass.
    ASSERT_EQ(tree.size(), entries.size());
    EXPECT_EQ(text, json::dump_compact(tree));
    // tie-1 resolves through the history to Uploaded, and awkward was released while the text was
    // built.
    EXPECT_EQ(find_ledger_entry(*ledger, "tie-1")->upload, U::Uploaded);
    EXPECT_EQ(find_ledger_entry(*ledger, "awkward")->upload, U::NotUploaded);
}
