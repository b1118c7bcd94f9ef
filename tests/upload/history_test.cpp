/*
 * Checks the upload history store: load_upload_history reads a JSON array of records, starts empty
 * with a logged warning when the file can't be used, and never writes while loading. Adding a
 * record puts it first and trims the list to 500. save_upload_history writes the whole list as
 * pretty JSON by way of a ".tmp" file beside the target. The HistoryTest fixture gives each test
 * its own temporary folder and a log capture, so files and warnings can be compared exactly.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "support/bounded_run.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "upload/history.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::upload;
using tavik::testing::read_file;
using tavik::testing::write_file;

namespace {

// A filled-in record with one session and one file, reused where field content matters more than
// variety.
UploadRecord record(std::string id) {
    UploadRecord r;
    r.id = std::move(id);
    r.source = "/media/a";
    r.bucket = "b";
    r.prefix = "p/";
    r.status = UploadTaskStatus::PartiallyFailed;
    r.total_files = 2;
    r.started_at = 100;
    r.finished_at = 160;
    r.sessions = {{"p/KSX_1", 10, true, std::nullopt}};
    r.error = "e";
    r.files = {{"/media/a/x", "p/KSX_1/x", 10, "completed", std::nullopt}};
    return r;
}

// Every test gets a fresh folder; the history file lives under data/, which does not exist until
// something creates it.
class HistoryTest : public ::testing::Test {
protected:
    tavik::testing::TempFolder tmp{"tavik-history"};
    fs::path dir = tmp.path();
    fs::path path = dir / "data" / "upload-history.json";
    // The log capture writes under logs/, so warning text from the store can be read back.
    tavik::testing::LogCapture logs{dir / "logs"};
};

// Holds only the required keys plus an unknown "extra" key, which loading accepts and saving
// drops.
const char* kMinimalRecord =
    R"({"id":"u1","source":"s","bucket":"b","prefix":"p","status":"completed","totalFiles":1,"completedFiles":1,)"
    R"("failedFiles":0,"skippedFiles":0,"totalBytes":5,"uploadedBytes":5,"startedAt":1,"finishedAt":2,"extra":true})";

}  // namespace

TEST_F(HistoryTest, UnreadableFilesGiveAnEmptyHistory) {
    const struct {
        const char* label;
        // When absent, no history file exists at all.
        std::optional<std::string> content;  // none: no file
        bool warned;
        // When set, the content sits in a good file elsewhere and the history path is a symbolic
        // link to it.
        bool link = false;  // the file is a symbolic link to a good history holding `content`
    } cases[] = {
        {"no file", std::nullopt, false},
        {"not UTF-8", std::string("[\xff]"), false},
        {"empty file", std::string(""), true},
        {"an object", std::string(R"({"records":[]})"), true},
        {"unknown status", std::string(R"([{"id":"u1","status":"done"}])"), true},
        {"finishedAt missing", std::string(kMinimalRecord).replace(std::string(kMinimalRecord).find(",\"finishedAt\":2"), 15, ""), true},
        {"duplicate key", std::string("[") + std::string(kMinimalRecord).replace(1, 0, R"("id":"x",)") + "]", true},
        // Only the seven status strings and record objects are this file's.
        {"status as a map", std::string("[") + std::string(kMinimalRecord).replace(std::string(kMinimalRecord).find(R"("completed")"), 11, R"({"completed":null})") + "]", true},
        {"record as a sequence", R"([["u1","s","b","p","completed",1,1,0,0,5,5,1,2]])", true},
        {"symbolic link", std::string("[") + kMinimalRecord + "]", true, true},
    };
    for (const auto& c : cases) {
        // Each case starts without the data folder, so files left by an earlier case cannot affect
        // it.
        fs::remove_all(path.parent_path());
        fs::remove_all(dir / "elsewhere");
        if (c.link) {
            write_file(dir / "elsewhere" / "history.json", *c.content);
            fs::create_directories(path.parent_path());
            // Even a link to a well-formed history is refused with a warning.
            fs::create_symlink(dir / "elsewhere" / "history.json", path);
        } else if (c.content) {
            write_file(path, *c.content);
        }
        // The log text is taken before loading, so only lines written by this load are compared.
        std::string before = logs.text();
        auto store = load_upload_history(path);
        EXPECT_TRUE(store->list_upload_records().empty()) << c.label;
        std::string added = logs.text().substr(before.size());
        if (c.warned) {
            // The warning names the level, the module and the full history path before the reason.
            EXPECT_NE(added.find("[WARN][tavik_desktop_tool_lib::upload::history] upload history at " + path.string() +
                                 " is unreadable: "),
                      std::string::npos)
                << c.label << ": " << added;
        } else {
            EXPECT_EQ(added, "") << c.label;
        }
        // Loading never writes.
        if (c.content) EXPECT_EQ(read_file(path), *c.content) << c.label;
        else EXPECT_FALSE(fs::exists(path.parent_path())) << c.label;
    }
}

TEST_F(HistoryTest, MissingOptionalKeysTakeDefaultsAndAreWrittenBack) {
    // The history file is written directly, with no earlier save.
    write_file(path, std::string("[") + kMinimalRecord + "]");
    auto store = load_upload_history(path);
    auto records = store->list_upload_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].sessions.empty());
    EXPECT_FALSE(records[0].error || records[0].tenant_id || records[0].config_name);
    EXPECT_EQ(records[0].average_speed, 0u);
    ASSERT_TRUE(store->save_upload_history());
    // Defaults are written back as [], null and 0, "extra" is gone, and keys follow the declared
    // order with two-space indents and no trailing newline.
    EXPECT_EQ(read_file(path),
              "[\n  {\n    \"id\": \"u1\",\n    \"source\": \"s\",\n    \"bucket\": \"b\",\n    \"prefix\": \"p\",\n"
              "    \"status\": \"completed\",\n    \"totalFiles\": 1,\n    \"completedFiles\": 1,\n    \"failedFiles\": 0,\n"
              "    \"skippedFiles\": 0,\n    \"totalBytes\": 5,\n    \"uploadedBytes\": 5,\n    \"startedAt\": 1,\n"
              "    \"finishedAt\": 2,\n    \"sessions\": [],\n    \"error\": null,\n    \"tenantId\": null,\n"
              "    \"configName\": null,\n    \"averageSpeed\": 0,\n    \"files\": []\n  }\n]");
}

TEST_F(HistoryTest, RoundTripKeepsEveryField) {
    auto store = load_upload_history(path);
    UploadRecord r = record("a");
    r.tenant_id = "t";
    // Non-ASCII text must survive the write and the read unchanged.
    r.config_name = "默认存储";
    r.average_speed = 7;
    // Where the source and the file really were when queued (a link above "/media/a").
    r.source_origin = SourceOrigin{"/mnt/real/a", 2049, 77};
    // Every field of the file origin is set to a distinct value, so a dropped or swapped field
    // would show in the comparison.
    r.files[0].origin = FileOrigin{"/mnt/real/a/x", 2049, 78, 1'700'000'000, 123'456'789};
    store->add_upload_record(r);
    ASSERT_TRUE(store->save_upload_history());
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(path.parent_path() / "upload-history.json.tmp"));
    auto again = load_upload_history(path);
    EXPECT_EQ(again->list_upload_records(), std::vector<UploadRecord>{r});
}

TEST_F(HistoryTest, NewestFirstCappedAtFiveHundredOnAdd) {
    std::string text = "[";
    // The file holds 600 records, more than the cap, to show that loading keeps them all.
    for (int i = 0; i < 600; ++i) {
        std::string rec = kMinimalRecord;
        rec.replace(rec.find("\"u1\""), 4, "\"r" + std::to_string(i) + "\"");
        text += (i ? "," : "") + rec;
    }
    write_file(path, text + "]");
    auto store = load_upload_history(path);
    EXPECT_EQ(store->list_upload_records().size(), 600u);
    // The trim happens only on add: "new" goes first and the oldest entries are dropped, keeping
    // r0 through r498.
    store->add_upload_record(record("new"));
    auto records = store->list_upload_records();
    ASSERT_EQ(records.size(), 500u);
    EXPECT_EQ(records.front().id, "new");
    EXPECT_EQ(records.back().id, "r498");
}

TEST_F(HistoryTest, LookupsSessionsAndClearing) {
    auto store = load_upload_history(path);
    store->add_upload_record(record("x"));
    // Records with the same id are both kept.
    store->add_upload_record(record("x"));
    // Only the first match, the newer of the two, is changed; an unknown id returns false.
    EXPECT_TRUE(store->set_record_sessions("x", {}));
    auto list = store->list_upload_records();
    EXPECT_TRUE(list[0].sessions.empty());
    EXPECT_FALSE(list[1].sessions.empty());
    EXPECT_FALSE(store->set_record_sessions("y", {}));

    auto missing = store->find_upload_record("nope");
    ASSERT_FALSE(missing.has_value());
    // A missing id gives code UNKNOWN and a message naming that id.
    EXPECT_EQ(missing.error().code(), "UNKNOWN");
    EXPECT_EQ(missing.error().display(), "upload record nope not found");
    EXPECT_TRUE(store->find_upload_record("x").has_value());

    store->clear_upload_records();
    ASSERT_TRUE(store->save_upload_history());
    // An empty history is saved as "[]".
    EXPECT_EQ(read_file(path), "[]");
}

TEST_F(HistoryTest, OverlappingSavesLeaveOneWholeSnapshot) {
    auto store = load_upload_history(path);
    for (int i = 0; i < 50; ++i) store->add_upload_record(record("r" + std::to_string(i)));
    std::vector<std::thread> savers;
    // Eight threads save the same store at the same time, five times each.
    for (int i = 0; i < 8; ++i)
        savers.emplace_back([&] {
            for (int k = 0; k < 5; ++k) EXPECT_TRUE(store->save_upload_history());
        });
    for (auto& t : savers) t.join();
    // Whatever save finished last, the file reads back as one complete list of 50.
    EXPECT_EQ(load_upload_history(path)->list_upload_records().size(), 50u);
}

TEST_F(HistoryTest, ASaveThatCannotWriteIsAnIoError) {
    // The folder to create is a file.
    write_file(dir / "blocked", "x");
    // The parent of the history's folder is a regular file, so the folder cannot be created.
    auto store = load_upload_history(dir / "blocked" / "upload-history.json");
    auto st = store->save_upload_history();
    ASSERT_FALSE(st.has_value());
    // The failure has code IO rather than a crash or a silent success.
    EXPECT_EQ(st.error().code(), "IO");
}

// The save streams the records' text; the file must hold exactly the bytes the pretty dump of
// the records' trees gives, as it always has.
TEST_F(HistoryTest, ASaveWritesThePrettyDumpOfTheRecordsByteForByte) {
    UploadRecord full = record("full");
    // Quotes, backslashes, control characters, an emoji, the largest 64-bit speed, a negative time
    // and an invalid UTF-8 byte all test that streamed escaping matches the tree dump.
    full.source = "/media/卡 \"one\"\\two";
    full.prefix = "p/\n\t\x01\x7f/😀";
    full.tenant_id = "t";
    full.config_name = "默认存储";
    full.average_speed = 18'446'744'073'709'551'615ull;
    full.started_at = -1;
    full.error = std::string("bad \xff byte");
    full.source_origin = SourceOrigin{"/mnt/real/a", 2049, 77};
    full.sessions.push_back({"p/KSX_2", 0, false, "HTTP 500: \"boom\""});
    full.files.push_back({"/media/a/y", "p/KSX_2/y", 0, "failed", "io error: 盘满", FileOrigin{"/mnt/real/a/y", 2049, 78, -5, 999'999'999}});
    UploadRecord bare;
    bare.id = "bare";
    bare.status = UploadTaskStatus::Cancelled;
    // Wide records, so 500 of them go out in several pieces.
    UploadRecord wide = record("wide");
    // Forty more files per record make each one long enough that the whole list is written in
    // several pieces.
    for (int i = 0; i < 40; ++i) wide.files.push_back({fmt::format("/media/a/f{}", i), fmt::format("p/f{}", i), 7, "completed", std::nullopt});

    const struct {
        const char* label;
        std::vector<UploadRecord> records;  // oldest first
    } cases[] = {
        {"empty", {}},
        {"one bare record", {bare}},
        {"every field, unicode and escapes", {bare, full}},
        {"five hundred wide records", std::vector<UploadRecord>(510, wide)},
    };
    for (const auto& c : cases) {
        fs::remove_all(path.parent_path());
        auto store = load_upload_history(path);
        for (const auto& r : c.records) store->add_upload_record(r);
        ASSERT_TRUE(store->save_upload_history()) << c.label;
        // The expected text is built from the list order, newest first, which is the order in the
        // file.
        auto tree = nlohmann::ordered_json::array();
        for (const auto& r : store->list_upload_records()) tree.push_back(r.to_json());
        EXPECT_EQ(read_file(path), json::dump_pretty(tree)) << c.label;
    }
}

// A save that fails, before or while writing, leaves the file it would replace as it was and no
// temporary file behind.
TEST_F(HistoryTest, AFailedSaveKeepsTheOldFile) {
    const std::string old = std::string("[") + kMinimalRecord + "]";
    // The fixed temporary path the save writes next to the history.
    const fs::path tmp_file = path.parent_path() / "upload-history.json.tmp";
    const struct {
        const char* label;
        // Both cases fail with IO: either the temporary path is already a non-empty folder, or a
        // 16 KiB file size limit cuts the write short.
        bool tmp_is_a_folder;  // else the file size limit stops the write after its first bytes
    } cases[] = {{"temporary file cannot be made", true}, {"write stops midway", false}};
    for (const auto& c : cases) {
        fs::remove_all(path.parent_path());
        write_file(path, old);
        // A folder holding a file cannot be replaced by the save's temporary file.
        if (c.tmp_is_a_folder) write_file(tmp_file / "x", "x");
        // The lambda runs under a 60 s bound and returns the error code, or "saved" on success.
        auto run = tavik::testing::run_bounded(
            [&]() -> std::string {
                auto store = load_upload_history(path);
                for (int i = 0; i < 200; ++i) store->add_upload_record(record(fmt::format("r{}", i)));
                if (!c.tmp_is_a_folder) {
                    ::signal(SIGXFSZ, SIG_IGN);
                    const rlimit limit{16 * 1024, 16 * 1024};
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                }
                auto st = store->save_upload_history();
                if (!st) return std::string(st.error().code());
                return "saved";
            },
            std::chrono::seconds(60));
        EXPECT_EQ(run.answer, "IO") << c.label;
        // The old history is untouched in both cases.
        EXPECT_EQ(read_file(path), old) << c.label;
        // A temporary file remains only when it was the pre-made folder; a partial write leaves
        // nothing behind.
        EXPECT_EQ(fs::exists(tmp_file), c.tmp_is_a_folder) << c.label;
    }
}
