// Scanning, previewing, binding, unbinding and unlocking on the recording card, against a real
// ledger file, with a fixed account context.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/text.hpp"
#include "ingestion/binding.hpp"
#include "ingestion/ledger.hpp"
#include "ingestion/scan.hpp"
#include "ingestion/unbind.hpp"
#include "support/files.hpp"
#include "support/recording_card.hpp"
#include "support/save_counter.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::ingestion;
using tavik::testing::read_file;
using tavik::testing::RecordingCard;
using tavik::testing::SaveCounter;
using tavik::testing::TempFolder;
using tavik::testing::write_file;

namespace {

// Builds the binding context every test uses. Environment, config id, bucket and config prefix
// stay fixed, and only the account and tenant vary, so a test can show how a second account of the
// same tenant is treated.
BindingContext context_of(std::string account = "operator", std::string tenant = "tenant-a") {
    return BindingContext{.environment = "https://backend.test",
                          .account = std::move(account),
                          .tenant_id = std::move(tenant),
                          .config_id = "cfg-default",
                          .bucket = "tavik-test-bucket",
                          .config_prefix = "raw"};
}

// Builds an enterprise task dated 2024-05-01 in scene kitchen at workstation W1. The default
// out_task_id A-1 and en_name Pick Cup are the parts that session_path_of turns into task_A-1 and
// Pick_Cup.
tasks::BusinessTask task_of(std::string out_task_id = "A-1", std::string en_name = "Pick Cup") {
    tasks::BusinessTask t;
    t.source = tasks::TaskSource::Enterprise;
    t.task_id = "t-" + out_task_id;
    t.out_task_id = out_task_id;
    t.name = "取杯";
    t.en_name = en_name;
    t.schedule_date = "2024-05-01";
    t.scene_type = "kitchen";
    t.workstation = "W1";
    return t;
}

// Spells the session path the tests expect a binding to produce. For session_path_of("X", "B-2")
// it gives raw/all_raw_data/20240501/task_B-2/kitchen/Pick_Cup/X: the config prefix, the schedule
// date without dashes, the task id, the scene, the English name with its space as an underscore,
// and the recording name.
std::string session_path_of(const std::string& name, const std::string& out_task_id = "A-1") {
    return "raw/all_raw_data/20240501/task_" + out_task_id + "/kitchen/Pick_Cup/" + name;
}

// Creates the target's parent folders first, so a copy to a deep path such as other/<name> can
// place the recursive copy there.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive);
}

// Calls inspect_recording directly and wraps its outcome in the nested shape bind_recordings takes
// as its inspector. The outer Result is always a success here, so any failure comes back as the
// inner string error.
Result<std::expected<RecordingInspection, std::string>> inspect_inline(const std::string& path) {
    return std::expected<RecordingInspection, std::string>(inspect_recording(path));
}

// Passes discover_recordings through as the discovery callback that scan_recordings takes.
Result<std::vector<RecordingInspection>> discover_inline(const std::string& root) {
    return discover_recordings(root);
}

// Sets TZ to UTC0 for the fixture's lifetime. A folder name without a zone marker is read in the
// local zone, so the expected times such as 08:30:00Z hold on any machine. The destructor unsets
// TZ and re-reads it.
class UtcZone {
public:
    UtcZone() {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    ~UtcZone() {
        ::unsetenv("TZ");
        ::tzset();
    }
};

// Gives each test a fresh temporary folder with a recording card written under card, a manual
// clock and a ledger loaded from data/ingestion-ledger.json. Members are built in declaration
// order: zone sets TZ before anything else exists and is undone last, and dir exists before SetUp
// writes into it.
class Ingestion : public ::testing::Test {
protected:
    void SetUp() override {
        card = tavik::testing::write_recording_card(dir.path() / "card");
        // The ledger file does not exist yet in the fresh folder. The tests below expect the first
        // successful save to create it, together with its data folder.
        ledger = *load_ingestion_ledger(ledger_path(), clock);
    }
    fs::path ledger_path() const { return dir.path() / "data/ingestion-ledger.json"; }

    // Binds the given paths with the default task A-1 and the operator context, and returns one
    // result per path in request order. A whole-command error becomes a non-fatal failure and an
    // empty list.
    std::vector<EntryResult> bind(const std::vector<std::string>& paths, const tasks::BusinessTask& task = task_of(),
                                  const BindingContext& ctx = context_of(),
                                  std::optional<std::string> volume = std::nullopt) {
        BindRequest req{.recording_paths = paths, .task = task, .volume_id = std::move(volume)};
        auto r = bind_recordings(*ledger, ctx, req, inspect_inline);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        return r.value_or(std::vector<EntryResult>{});
    }
    // A nullopt context stands for a signed-out scan, in which items carry no ledger entry or
    // conflict. A volume id, when given, is what a found entry's location is updated to.
    std::vector<ScannedRecording> scan(const fs::path& root, std::optional<BindingContext> ctx = context_of(),
                                       std::optional<std::string> volume = std::nullopt) {
        auto r = scan_recordings(*ledger, ctx, root.string(), volume, discover_inline);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        return r.value_or(std::vector<ScannedRecording>{});
    }
    void set_registration(const std::string& id, RegistrationState state) {
        // The assertion sits inside a void helper, so on failure it only returns from here and the
        // calling test keeps running.
        ASSERT_TRUE(update_ledger_entry(*ledger, id, [&](LedgerEntry& e) { e.registration = state; }).has_value());
    }

    // Declared first so it is constructed before, and destroyed after, the folder, card and
    // ledger.
    UtcZone zone;
    TempFolder dir{"ingest"};
    // Time moves only on clock.advance, so created_at and updated_at can be compared to exact
    // second offsets.
    ManualClock clock;
    RecordingCard card;
    std::shared_ptr<IngestionLedger> ledger;
};

}  // namespace

// The scan should list the four recordings in the same order that card.recordings() gives them.
TEST_F(Ingestion, ScanFindsTheFourRecordingsInPathOrder) {
    auto items = scan(card.root, std::nullopt);
    ASSERT_EQ(items.size(), 4u);
    const auto expected = card.recordings();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(items[i].inspection.local_path, expected[i].string());

    // The second recording's folder name has no zone marker, which yields the first diagnostic.
    // Its meta time of 09:00 differs from the name's 08:30, which yields the second diagnostic,
    // saying that meta wins.
    const auto& b = items[1].inspection;
    EXPECT_EQ(b.diagnostics,
              (std::vector<std::string>{
                  "目录名 KSX_SN0002_20240501_083000 未带时区标记，采集时间按本机当前时区解释，可能与设备实际时区不符",
                  "采集时间: meta=2024-05-01T09:00:00Z, 目录名=2024-05-01T08:30:00Z（以 meta 为准）"}));

    // Signed out: no ledger keys at all.
    const auto j = items[0].to_json();
    // Signed out, the entry and conflict keys are left out entirely rather than written as null.
    EXPECT_FALSE(j.contains("entry"));
    EXPECT_FALSE(j.contains("conflict"));
    // hasExistingTaskPath is present even when signed out.
    EXPECT_EQ(j["hasExistingTaskPath"], false);
    EXPECT_EQ(j["files"].size(), items[0].inspection.files.size());
    // Stray system files such as Thumbs.db are listed in the file map, not dropped.
    EXPECT_TRUE(j["files"].contains("Thumbs.db"));
    // The first recording's serial number comes from its folder name, and the JSON records that
    // source.
    EXPECT_EQ(j["deviceSn"]["source"], "directoryName");
    // The folder name T083000250Z carries milliseconds, so the collect time keeps .250.
    EXPECT_EQ(j["collectAt"]["value"], "2024-05-01T08:30:00.250Z");
    // This pins the serialised key order, so reordering the fields in to_json fails the test.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"localPath", "name", "deviceSn", "collectAt", "parts", "files",
                                              "totalBytes", "metaFile", "metaDigest", "diagnostics", "contentDigest",
                                              "hasExistingTaskPath"}));
}

// Scans several kinds of root and checks how the failures are reported, plus how
// existing_session_path cuts a path.
TEST_F(Ingestion, ScanRootsAndTheirFailures) {
    // A recording folder as root is the only candidate.
    auto one = scan(card.a);
    // When the root is itself a recording folder, that folder is the only item returned.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].inspection.name, "KSX_SN0001_20240501T083000250Z");
    // An existing folder with no recordings is an empty result, not an error.
    fs::create_directories(dir.path() / "empty");
    EXPECT_TRUE(scan(dir.path() / "empty").empty());

    // A root that does not exist is a command error carrying the path as given.
    auto missing = scan_recordings(*ledger, std::nullopt, (dir.path() / "nope").string(), std::nullopt, discover_inline);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), AppError::device_not_found((dir.path() / "nope").string()));
    // A root that names no folder wherever the program runs is no device either.
    for (const std::string root : {"card", ""}) {
        auto relative = scan_recordings(*ledger, std::nullopt, root, std::nullopt, discover_inline);
        ASSERT_FALSE(relative.has_value()) << root;
        EXPECT_EQ(relative.error(), AppError::device_not_found(root)) << root;
    }

    // Returns the tail of the path starting at the all_raw_data component, matched in any letter
    // case. A path that ends at that component, or has no such component, yields none.
    EXPECT_EQ(existing_session_path("/d/data/ALL_RAW_DATA/day/task_x/walk/KSX_A"),
              "ALL_RAW_DATA/day/task_x/walk/KSX_A");
    EXPECT_FALSE(existing_session_path("/d/data/all_raw_data").has_value());
    EXPECT_FALSE(existing_session_path("/d/data/raw").has_value());
}

// Binds three paths, checks the stored entry, then rescans the card in place, from a copy and
// under changed content.
TEST_F(Ingestion, BindScanAndTheMovedCard) {
    // The relative middle path is refused without an entry id while both neighbours still bind, so
    // one refused path does not abort the batch.
    auto items = bind({card.a.string(), "relative/KSX_SN0009_20240501T083000250Z", card.c.string()});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].ok);
    EXPECT_FALSE(items[1].ok);
    EXPECT_EQ(items[1].recording_name, "KSX_SN0009_20240501T083000250Z");
    EXPECT_FALSE(items[1].entry_id.has_value());
    EXPECT_TRUE(items[2].ok);
    // A successful result serialises without an error key.
    EXPECT_EQ(items[0].to_json().dump(),
              R"({"recordingName":"KSX_SN0001_20240501T083000250Z","entryId":")" + *items[0].entry_id + R"(","ok":true})");

    auto a = *find_ledger_entry(*ledger, *items[0].entry_id);
    EXPECT_EQ(a.session_path, session_path_of("KSX_SN0001_20240501T083000250Z"));
    EXPECT_EQ(a.business_session_path, "all_raw_data/20240501/task_A-1/kitchen/Pick_Cup/KSX_SN0001_20240501T083000250Z");
    // The ledger stores the collect time with a +00:00 offset, whereas the scan JSON shows it with
    // Z.
    EXPECT_EQ(a.collect_at, "2024-05-01T08:30:00.250+00:00");
    EXPECT_EQ(a.device_sn, "SN0001");
    EXPECT_EQ(a.part_list, (std::vector<std::string>{"part0001", "part0002"}));
    EXPECT_EQ(a.registration, RegistrationState::Bound);
    // A fresh binding has equal created and updated times.
    EXPECT_EQ(a.created_at, a.updated_at);
    EXPECT_EQ(a.rule_version, 4u);
    // After a successful command, the file on disk equals the serialisation of the in-memory
    // entries.
    EXPECT_EQ(read_file(ledger_path()), ledger_file_text(list_ledger_entries(*ledger)));

    // Found again where it was bound: "entry", nothing moved.
    auto here = scan(card.root);
    // Only the first recording was bound, so only items[0] carries an entry.
    ASSERT_EQ(here.size(), 4u);
    ASSERT_TRUE(here[0].entry.has_value());
    EXPECT_EQ(*here[0].entry, a);
    EXPECT_FALSE(here[1].entry.has_value());

    // The card read from another place: the entry follows it; a second scan changes nothing.
    const fs::path moved = dir.path() / "elsewhere";
    // The copy keeps the same content, so the entry is recognised at its new path. The clock moves
    // 30 seconds so that the rewrite of the location shows in updated_at.
    copy_tree(card.root, moved);
    clock.advance(std::chrono::seconds(30));
    auto there = scan(moved, context_of(), "uuid:card");
    ASSERT_TRUE(there[0].entry.has_value());
    EXPECT_EQ(there[0].entry->local_path, (moved / "100MEDIA/KSX_SN0001_20240501T083000250Z").string());
    EXPECT_EQ(there[0].entry->volume_id, "uuid:card");
    EXPECT_EQ(there[0].entry->updated_at, a.updated_at + 30);
    // The moved location is stored in the ledger, not only returned by the scan.
    EXPECT_EQ(*find_ledger_entry(*ledger, a.id), *there[0].entry);
    const std::string file_after_move = read_file(ledger_path());
    clock.advance(std::chrono::seconds(30));
    auto again = scan(moved);  // no volume given: the stored one stays
    EXPECT_EQ(again[0].entry->volume_id, "uuid:card");
    // A rescan at the same place with no new volume writes nothing, even though the clock moved.
    EXPECT_EQ(read_file(ledger_path()), file_after_move);

    // Another account sees nothing; changed files show the old entry as a conflict.
    EXPECT_FALSE(scan(moved, context_of("someone"))[0].entry.has_value());
    // The extra file changes the content. The recording no longer matches its entry, and the
    // same-named entry is reported as a conflict instead.
    write_file(moved / "100MEDIA/KSX_SN0001_20240501T083000250Z/extra.csv", "x");
    auto changed = scan(moved);
    EXPECT_FALSE(changed[0].entry.has_value());
    ASSERT_TRUE(changed[0].conflict.has_value());
    EXPECT_EQ(changed[0].conflict->id, a.id);
}

// Covers which later bindings of an already bound recording replace the entry and which are
// refused.
TEST_F(Ingestion, RebindingRules) {
    const std::string name = "KSX_SN0001_20240501T083000250Z";
    auto first = bind({card.a.string()});
    ASSERT_TRUE(first[0].ok);
    // Same folder, same task: replaced by a new entry with the same path.
    auto second = bind({card.a.string()});
    ASSERT_TRUE(second[0].ok) << second[0].error.value_or("");
    // A rebinding issues a new entry id but leaves only one entry in the ledger.
    EXPECT_NE(*second[0].entry_id, *first[0].entry_id);
    ASSERT_EQ(list_ledger_entries(*ledger).size(), 1u);
    EXPECT_EQ(list_ledger_entries(*ledger)[0].session_path, session_path_of(name));

    // Registered: refused, untouched.
    set_registration(*second[0].entry_id, RegistrationState::Registered);
    const auto before = list_ledger_entries(*ledger);
    // A registered entry cannot move to another task. The error names the recording, and the
    // ledger list is unchanged.
    auto refused = bind({card.a.string()}, task_of("B-2"));
    EXPECT_EQ(refused[0].error, name + " 已发出登记请求，不能改绑其他任务");
    EXPECT_EQ(list_ledger_entries(*ledger), before);

    // Failed: rebinding to another task replaces it and follows the new task.
    set_registration(*second[0].entry_id, RegistrationState::Failed);
    // Once registration has failed, rebinding to B-2 replaces the entry, and its session path
    // follows the new task id.
    auto moved = bind({card.a.string()}, task_of("B-2"));
    ASSERT_TRUE(moved[0].ok) << moved[0].error.value_or("");
    ASSERT_EQ(list_ledger_entries(*ledger).size(), 1u);
    EXPECT_EQ(list_ledger_entries(*ledger)[0].session_path, session_path_of(name, "B-2"));

    // Same name, other content, same account: the content message names the bound path.
    const fs::path twin = dir.path() / "other" / name;
    // The twin has the bound recording's name but an extra file, so its content differs.
    copy_tree(card.a, twin);
    write_file(twin / "extra.csv", "x");
    auto conflict = bind({twin.string()});
    // For the same account, the error names the path already bound under task B-2.
    EXPECT_EQ(conflict[0].error, name + " 与已登记的同名录制内容不一致（已登记路径 " + session_path_of(name, "B-2") +
                                     "），请先确认是否为同一次采集");

    // Another account of the organisation holding the path.
    auto taken = bind({twin.string()}, task_of("B-2"), context_of("someone"));
    // Another account is refused because the target path is occupied by the recording. The entry
    // count stays at one.
    EXPECT_EQ(taken[0].error, "目标路径 " + session_path_of(name, "B-2") + " 已被录制 " + name + " 占用");
    EXPECT_EQ(list_ledger_entries(*ledger).size(), 1u);
}

// A binding refused by a check, or whose save fails, leaves the ledger in memory exactly as
// before.
TEST_F(Ingestion, ARefusedOrUnsavedBindingChangesNothing) {
    auto first = bind({card.a.string()});
    ASSERT_TRUE(first[0].ok);
    // A later check refuses the path: the old entry stays.
    const fs::path twin = dir.path() / "other/KSX_SN0001_20240501T083000250Z";
    copy_tree(card.a, twin);
    write_file(twin / "extra.csv", "x");
    const auto before = list_ledger_entries(*ledger);
    const std::string file_before = read_file(ledger_path());
    // The refusal comes after the old entry has been found, yet that entry survives in memory.
    auto r = bind({twin.string()}, task_of(), context_of("someone"));
    ASSERT_FALSE(r[0].ok);
    EXPECT_EQ(list_ledger_entries(*ledger), before);

    // The save fails: neither the removal nor the insertion stays in memory.
    fs::remove(ledger_path());
    // A folder now stands where the ledger file was, so saving it must fail.
    write_file(ledger_path() / "keep", "x");
    auto unsaved = bind({card.a.string()});
    ASSERT_FALSE(unsaved[0].ok);
    // The save failure is reported per path rather than failing the whole command.
    EXPECT_TRUE(unsaved[0].error->starts_with("io error: 无法保存登记台账：")) << *unsaved[0].error;
    EXPECT_EQ(list_ledger_entries(*ledger), before);
    fs::remove_all(ledger_path());
    // Puts the original file back where the folder was.
    write_file(ledger_path(), file_before);
}

// A command that changes many entries decides them under one hold of the lock and saves once;
// what it reports as done is what the file holds, and a failed save reports nothing as done and
// leaves memory as the file is.
TEST_F(Ingestion, ABatchIsSavedOnceAndReportsOnlyWhatIsOnDisk) {
    // This first bind creates the data folder that SaveCounter watches.
    ASSERT_TRUE(bind({card.a.string()})[0].ok);  // the folder exists from here on
    // saves.take() is read as the number of writes of the ledger file since the previous take.
    SaveCounter saves(ledger_path().parent_path(), "ingestion-ledger.json");
    auto entry_ids = [&] {
        std::vector<std::string> ids;
        for (const auto& e : list_ledger_entries(*ledger)) ids.push_back(e.id);
        return ids;
    };

    // Rebinding a (replaced), b, c, d bound, a relative path refused: one save for all of it.
    const std::vector<std::string> paths = {card.a.string(), card.b.string(), "relative/KSX_SN0009_20240501T083000250Z",
                                            card.c.string(), card.d.string()};
    // Recording a is rebound to A-2 and replaced, b, c and d are newly bound, and the relative
    // path is refused, all in one save.
    auto items = bind(paths, task_of("A-2"));
    ASSERT_EQ(items.size(), paths.size());
    EXPECT_FALSE(items[2].ok);
    std::vector<std::string> reported;
    for (const auto& item : items)
        if (item.ok) reported.push_back(*item.entry_id);
    EXPECT_EQ(reported.size(), 4u);
    EXPECT_EQ(saves.take(), 1);
    // The ledger holds exactly the reported ids, in the same order, so a's replaced entry is gone.
    EXPECT_EQ(entry_ids(), reported);
    EXPECT_EQ(read_file(ledger_path()), ledger_file_text(list_ledger_entries(*ledger)));

    // A refusal of every path changes nothing and writes nothing.
    auto refused = bind({"relative/x", "relative/y"});
    EXPECT_FALSE(refused[0].ok || refused[1].ok);
    EXPECT_EQ(saves.take(), 0);

    // The card under a new volume id: every entry moves, in one save.
    clock.advance(std::chrono::seconds(5));
    // Scanning under a new volume id moves all four entries, and the scan makes a single save.
    auto moved = scan(card.root, context_of(), "uuid:new");
    ASSERT_EQ(moved.size(), 4u);
    for (const auto& item : moved) {
        ASSERT_TRUE(item.entry.has_value()) << item.inspection.name;
        EXPECT_EQ(item.entry->volume_id, "uuid:new");
    }
    EXPECT_EQ(saves.take(), 1);
    EXPECT_EQ(read_file(ledger_path()), ledger_file_text(list_ledger_entries(*ledger)));

    // The one save fails: no path is reported bound, no location is reported moved, and memory
    // is what the file holds.
    const auto before = list_ledger_entries(*ledger);
    const std::string file_before = read_file(ledger_path());
    fs::remove(ledger_path());
    write_file(ledger_path() / "keep", "x");
    // Both bindings must fail and carry no entry id, because nothing reached the file.
    auto unsaved = bind({card.a.string(), card.b.string()});
    for (const auto& item : unsaved) {
        EXPECT_FALSE(item.ok);
        EXPECT_FALSE(item.entry_id.has_value());
        ASSERT_TRUE(item.error.has_value());
        EXPECT_TRUE(item.error->starts_with("io error: 无法保存登记台账：")) << *item.error;
    }
    EXPECT_EQ(list_ledger_entries(*ledger), before);
    // This scan's save also fails, so each item shows its entry exactly as it was before, not with
    // uuid:other.
    auto unmoved = scan(card.root, context_of(), "uuid:other");
    for (std::size_t i = 0; i < unmoved.size(); ++i) {
        ASSERT_TRUE(unmoved[i].entry.has_value());
        EXPECT_EQ(*unmoved[i].entry, *moved[i].entry);
    }
    EXPECT_EQ(list_ledger_entries(*ledger), before);
    fs::remove_all(ledger_path());
    write_file(ledger_path(), file_before);
}

// When the one save of a rescan fails, a conflict shown for one item is the entry as the file
// holds it, not with the location another item of the same scan gave it before the save.
TEST_F(Ingestion, AFailedRescanShowsConflictsAsTheFileHoldsThem) {
    ASSERT_TRUE(bind({card.a.string()})[0].ok);
    const auto before = list_ledger_entries(*ledger);
    ASSERT_EQ(before.size(), 1u);
    const std::string file_before = read_file(ledger_path());

    // The card read from another place, with a folder of A's name but other contents after A:
    // A's folder moves the entry, the other shows that entry as its conflict.
    const fs::path moved = dir.path() / "elsewhere";
    copy_tree(card.root, moved);
    // zzcopy sorts after 100MEDIA, so the twin is scanned after the real folder has already moved
    // the entry in memory.
    const fs::path twin = moved / "zzcopy" / card.a.filename();
    copy_tree(card.a, twin);
    write_file(twin / "extra.csv", "x");

    fs::remove(ledger_path());
    write_file(ledger_path() / "keep", "x");  // the save fails
    auto items = scan(moved, context_of(), "uuid:other");
    auto at = [&](const fs::path& path) {
        return std::ranges::find_if(items, [&](const auto& i) { return i.inspection.local_path == path.string(); });
    };
    const auto same = at(moved / "100MEDIA" / card.a.filename());
    const auto other = at(twin);
    ASSERT_NE(same, items.end());
    ASSERT_NE(other, items.end());
    ASSERT_LT(same, other);  // the move happens before the conflict is looked up
    ASSERT_TRUE(same->entry.has_value());
    EXPECT_EQ(*same->entry, before[0]);
    ASSERT_TRUE(other->conflict.has_value());
    // The conflict shows the original card path, not the moved one that the earlier item assigned
    // before the failed save.
    EXPECT_EQ(other->conflict->local_path, card.a.string());
    EXPECT_EQ(*other->conflict, before[0]);
    // The move that happened within the scan is not kept in memory.
    EXPECT_EQ(list_ledger_entries(*ledger), before);
    fs::remove_all(ledger_path());
    write_file(ledger_path(), file_before);
}

// A recording folder that cannot be opened is refused, not bound with an empty file map that the
// real card would later contradict.
TEST_F(Ingestion, AFolderThatCannotBeOpenedIsNotBound) {
    // A regular file carrying a recording name, which cannot be opened as a folder.
    write_file(dir.path() / "file" / "KSX_SN0007_20240501T083000250Z", "x");
    // The expected reasons are the operating system's messages, with the error number appended.
    const struct {
        fs::path path;
        const char* reason;
    } cases[] = {
        {dir.path() / "gone" / "KSX_SN0005_20240501T083000250Z", "No such file or directory (os error 2)"},
        {dir.path() / "file" / "KSX_SN0007_20240501T083000250Z", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        // The unreadable path comes first, and the readable one after it must still bind.
        auto r = bind({c.path.string(), card.a.string()});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].recording_name, c.path.filename().string());
        EXPECT_FALSE(r[0].ok);
        EXPECT_EQ(r[0].error, "读取目录 " + c.path.string() + " 失败: " + c.reason);
        EXPECT_TRUE(r[1].ok) << r[1].error.value_or("");
    }
    auto entries = list_ledger_entries(*ledger);
    ASSERT_EQ(entries.size(), 1u);
    // Only card.a ends up in the ledger, and once only, because the second pass rebinds it.
    EXPECT_EQ(entries[0].local_path, card.a.string());
}

// Eight threads bind the same folder at the same time. Each rebind replaces the one before it, so
// one entry remains and the file matches memory.
TEST_F(Ingestion, ConcurrentBindsOfOneFolderLeaveOneEntry) {
    std::vector<std::thread> threads;
    std::vector<std::vector<EntryResult>> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            BindRequest req{.recording_paths = {card.a.string()}, .task = task_of()};
            results[i] = *bind_recordings(*ledger, context_of(), req, inspect_inline);
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r[0].ok) << r[0].error.value_or("");
    auto entries = list_ledger_entries(*ledger);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(read_file(ledger_path()), ledger_file_text(entries));
}

// Refuses session keys that the upload side would file under a different session folder.
TEST_F(Ingestion, KeysTheUploadSideWouldMisfileAreRefused) {
    struct Case {
        const char* what;
        std::string folder_name;
        tasks::BusinessTask task;
        std::string fragment;
    };
    // In the first case the folder name has no recording-like component. In the second, the
    // en_name KSX_demo makes an earlier path component look like the recording, so results would
    // be filed under .../KSX_demo.
    const std::vector<Case> cases = {
        {"no recording component", "take_01", task_of(), "不能作为录制的会话路径：上传结果会被归到 "},
        {"an earlier component matches", "KSX_SN0001_20240501T083000250Z", task_of("A-1", "KSX_demo"),
         "上传结果会被归到 raw/all_raw_data/20240501/task_A-1/kitchen/KSX_demo。"},
    };
    for (const auto& c : cases) {
        const fs::path folder = dir.path() / "keys" / c.what / c.folder_name;
        copy_tree(card.a, folder);
        // Each case uses its own account, so the cases cannot collide in the ledger.
        auto r = bind({folder.string()}, c.task, context_of("keys-" + std::string(c.what)));
        ASSERT_FALSE(r[0].ok) << c.what;
        EXPECT_NE(r[0].error->find(c.fragment), std::string::npos) << c.what << ": " << *r[0].error;
        // The preview gives the same refusal as binding does.
        auto preview = preview_binding(*ledger, context_of(), c.task, c.folder_name);
        ASSERT_FALSE(preview.has_value()) << c.what;
        EXPECT_NE(preview.error().text().find(c.fragment), std::string::npos) << preview.error().text();
    }
    EXPECT_TRUE(list_ledger_entries(*ledger).empty());
    // An ordinary key whose last component is the recording name raises no problem.
    EXPECT_FALSE(session_key_problem(session_path_of("KSX_1")).has_value());
}

// Stray files are the quality check's to judge (it fails the session with UNSAFE_FILE): the
// recording is bound with them in its file map, so the platform hears of the verdict.
TEST_F(Ingestion, StrayFilesDoNotStopABinding) {
    const fs::path folder = dir.path() / "stray" / "KSX_SN0001_20240501T083000250Z";
    copy_tree(card.a, folder);
    write_file(folder / "notes.txt", "remember the cup");
    // A file in a part folder is keyed by its path relative to the recording, with a slash.
    write_file(folder / "part0001" / "tool.exe", "MZ");
    auto r = bind({folder.string()});
    ASSERT_TRUE(r[0].ok) << r[0].error.value_or("");
    auto entries = list_ledger_entries(*ledger);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].files.contains("notes.txt"));
    EXPECT_TRUE(entries[0].files.contains("part0001/tool.exe"));
}

// Preview reports the key the binding would use and any duplicate, without writing anything.
TEST_F(Ingestion, PreviewReportsDuplicatesAndChangesNothing) {
    const std::string name = "KSX_SN0001_20240501T083000250Z";
    auto empty = preview_binding(*ledger, context_of(), task_of(), name);
    ASSERT_TRUE(empty.has_value());
    // On an empty ledger the preview JSON has no duplicateOf key.
    EXPECT_EQ(empty->to_json().dump(),
              R"({"businessSessionPath":"all_raw_data/20240501/task_A-1/kitchen/Pick_Cup/)" + name +
                  R"(","sessionPath":")" + session_path_of(name) +
                  R"(","bucket":"tavik-test-bucket","configPrefix":"raw"})");
    ASSERT_TRUE(bind({card.a.string()})[0].ok);
    const std::string file = read_file(ledger_path());
    // Another account's preview reports the bound name as the duplicate, and the ledger file is
    // untouched.
    auto dup = preview_binding(*ledger, context_of("someone"), task_of(), name);
    ASSERT_TRUE(dup.has_value());
    EXPECT_EQ(dup->duplicate_of, name);
    EXPECT_EQ(read_file(ledger_path()), file);
    // The same folder binds again (its own entry does not hold the path against it).
    EXPECT_TRUE(bind({card.a.string()})[0].ok);

    // A recording name containing a slash is refused as a whole-command error.
    auto slash = preview_binding(*ledger, context_of(), task_of(), "a/b");
    ASSERT_FALSE(slash.has_value());
    EXPECT_EQ(slash.error(), AppError::other("录制目录名不可用: a/b"));
    tasks::BusinessTask no_date = task_of();
    no_date.schedule_date.reset();
    // A task without a schedule date fails the whole command even with no paths, because no path
    // can be built.
    BindRequest req{.recording_paths = {}, .task = no_date};
    auto whole = bind_recordings(*ledger, context_of(), req, inspect_inline);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), AppError::other("排期缺少业务日期，无法生成路径"));
    req.task = task_of();
    // A valid task with an empty path list succeeds with an empty result.
    EXPECT_TRUE(bind_recordings(*ledger, context_of(), req, inspect_inline)->empty());
}

// Unbinding and unlocking, including their refusals and the fields an unlock resets or keeps.
TEST_F(Ingestion, UnbindAndUnlock) {
    auto items = bind({card.a.string(), card.b.string(), card.c.string()});
    const std::string a = *items[0].entry_id, b = *items[1].entry_id, c = *items[2].entry_id;
    // Marks a as fully registered and uploaded, with server fields, upload record u-1 and a QC
    // check.
    ASSERT_TRUE(update_ledger_entry(*ledger, a, [](LedgerEntry& e) {
                    e.registration = RegistrationState::Registered;
                    e.data_id = "d";
                    e.server_session_path = "s";
                    e.registration_error = "x";
                    e.registered_at = 5;
                    e.upload = EntryUploadState::Uploaded;
                    e.uploaded_parts = {"part0001"};
                    e.upload_record_id = "u-1";
                    e.qc_report = ReportState::Succeeded;
                    e.qc_check = qc::SessionCheck{.path = "p"};
                }).has_value());
    set_registration(b, RegistrationState::Failed);

    const std::string file = read_file(ledger_path());
    // Unbinding an unknown id is not an error: it returns false and writes nothing.
    EXPECT_FALSE(*unbind_recording(*ledger, "nope"));
    EXPECT_EQ(read_file(ledger_path()), file);
    // A registered entry cannot be unbound, while the failed entry b can.
    auto refused = unbind_recording(*ledger, a);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), kRemoveRefusedText);
    EXPECT_TRUE(*unbind_recording(*ledger, b));

    // Unlocking while the upload task still runs, or while this process works on the entry.
    auto live = unlock_recording(*ledger, a, {"u-1"});
    ASSERT_FALSE(live.has_value());
    EXPECT_EQ(live.error().text(), kUnlockBusyText);
    {
        // The claim is held until the end of this block, and during that time the unlock is
        // refused even with no running tasks.
        auto claim = claim_ledger_entry(*ledger, a);
        auto busy = unlock_recording(*ledger, a, {});
        ASSERT_FALSE(busy.has_value());
        EXPECT_EQ(busy.error().text(), kUnlockBusyText);
    }
    clock.advance(std::chrono::seconds(9));
    // The running-task list no longer contains u-1, so the unlock succeeds.
    auto unlocked = unlock_recording(*ledger, a, {"other-task"});
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().display();
    EXPECT_EQ(unlocked->registration, RegistrationState::Bound);
    EXPECT_EQ(unlocked->upload, EntryUploadState::NotUploaded);
    EXPECT_EQ(unlocked->qc_report, ReportState::NotApplicable);
    // The unlock keeps the QC check and the session path, while the registration, upload and
    // report states go back to their starting values.
    EXPECT_TRUE(unlocked->qc_check.has_value());
    EXPECT_EQ(unlocked->session_path, session_path_of("KSX_SN0001_20240501T083000250Z"));
    const std::string shown = unlocked->to_json().dump();
    // The server-side fields are cleared and left out of the JSON entirely.
    for (const char* gone : {"dataId", "serverSessionPath", "registrationError", "registeredAt", "uploadRecordId"})
        EXPECT_EQ(shown.find(gone), std::string::npos) << gone;
    // The uploaded parts are emitted as an empty array rather than omitted.
    EXPECT_NE(shown.find(R"("uploadedParts":[])"), std::string::npos);
    // updated_at is the clock's current time, nine seconds after the claim.
    EXPECT_EQ(unlocked->updated_at, unix_seconds_now(clock));
    EXPECT_TRUE(*unbind_recording(*ledger, a));

    // A "registering" entry left by an ended process, and a plain bound one, can be unlocked.
    set_registration(c, RegistrationState::Registering);
    clock.advance(std::chrono::seconds(1));
    // A Registering state that no running claim backs can be unlocked back to Bound.
    auto left = unlock_recording(*ledger, c, {});
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->registration, RegistrationState::Bound);
    // Unlocking an entry that is already Bound also succeeds.
    EXPECT_EQ(unlock_recording(*ledger, c, {})->updated_at, unix_seconds_now(clock));
    // Unlike unbind, unlock treats an unknown id as an error that names the id.
    auto unknown = unlock_recording(*ledger, "zz", {});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), AppError::other("登记记录 zz 不存在"));
}
