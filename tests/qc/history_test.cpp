/*
 * Tests the quality-check history: how records are written to and read from the history file text,
 * and how a QcHistoryStore loaded from a path behaves when records are added, found, imported and
 * cleared. Records are kept newest first and capped at 500. Each change is written back by
 * replacing the whole file, and the in-memory list changes even when that save fails. The
 * QcHistoryTest fixture gives each test a temp folder for the file and captures the log there, so
 * warnings can be matched line by line.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "qc/history.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::qc;
using tavik::testing::read_file;

namespace {

// Reads a golden file from the source tree, so the expected text is fixed and is not rebuilt by
// the code under test.
std::string read_data(const std::string& name) {
    return read_file(fs::path(TAVIK_SOURCE_DIR) / "tests/qc/data" / name);
}

// Builds a minimal record in which only the id and the path vary, and those are what the ordering
// and replacement cases here look at.
QcRecord rec(std::string id, std::string path) {
    SessionCheck check{.path = std::move(path), .name = "s", .checked_at = 1};
    return QcRecord{.id = std::move(id), .source = "/src", .check = std::move(check)};
}

std::vector<std::string> ids(const std::vector<QcRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

bool looks_like_uuid_v4(const std::string& s) {
    if (s.size() != 36 || s[14] != '4') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
    }
    return true;
}

// A temp folder holding the history file, with the log going to a file there too.
class QcHistoryTest : public ::testing::Test {
protected:
    // Seeds the file with the given records in the store's own text form and then loads it, so
    // each case starts from a known list.
    std::shared_ptr<QcHistoryStore> store_with(const std::vector<QcRecord>& records) {
        tmp.write("qc-history.json", qc_file_text(records));
        return load_qc_history(file);
    }

    tavik::testing::TempFolder tmp;
    fs::path file = tmp.path() / "qc-history.json";
    tavik::testing::LogCapture logs{tmp.path() / "logs"};
};

}  // namespace

// ---- the records' text --------------------------------------------------------------------------

TEST(QcRecordJson, GoldenFileRoundTripIsByteIdentical) {
    auto check = json::parse_as<SessionCheck>(read_data("session_check.json"));
    ASSERT_TRUE(check) << check.error().full();
    SessionCheck failed{.path = "D:\\all_raw_data\\KSX_A1B2_20240501_101500",
                        .name = "KSX_A1B2_20240501_101500",
                        .error = "未找到 meta_*.json",
                        .checked_at = 1714550100};
    const std::vector<QcRecord> records = {
        {.id = "0f8fad5b-d9cb-469f-a165-70867728950e", .source = "/media/op/all_raw_data", .check = *check},
        {.id = "not-a-uuid", .source = "D:\\all_raw_data", .check = failed},
    };
    // Writing the records must reproduce the golden text exactly. Reading it back must give equal
    // records, which in turn write the same text again.
    const std::string golden = read_data("qc_history.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(qc_file_text(records), golden);

    auto back = parse_qc_file(golden);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, records);
    EXPECT_EQ(qc_file_text(*back), golden);

    // A record is one object: id, source, then the check's nine keys at the same level.
    std::vector<std::string> keys;
    const auto written = records[1].to_json();
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "source", "path", "name", "parts", "missingFiles",
                                              "invalidFiles", "unsafeFiles", "hasUploadable", "error", "checkedAt"}));
    // Compact JSON without line breaks reads back to the same record, so parsing does not depend
    // on indentation.
    auto compact = json::parse_as<QcRecord>(json::dump_compact(records[0].to_json()));
    ASSERT_TRUE(compact) << compact.error().full();
    EXPECT_EQ(*compact, records[0]);
}

// An empty list is written as three lines with a two-space indent and no trailing newline.
TEST(QcRecordJson, EmptyHistoryIsThreeLines) { EXPECT_EQ(qc_file_text({}), "{\n  \"records\": []\n}"); }

TEST(QcRecordJson, ReadingRecordsAndFiles) {
    const std::string check_keys = R"("path":"p","name":"n","parts":[],"missingFiles":[],"hasUploadable":false,"checkedAt":1)";
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> error;  // nullopt: accepted
        std::size_t count = 0;
    };
    const std::string one = R"({"id":"x","source":"s",)" + check_keys + "}";
    // Unknown keys are ignored at both levels, even a repeated one like v, but a repeated records
    // or source key is refused. A byte-order mark is not skipped. A record's own id and source are
    // judged before the check's fields, and a single bad record rejects the whole file.
    const Case cases[] = {
        {"empty object", "{}", std::nullopt, 0},
        {"foreign keys anywhere", R"( {"v":2,"records":[{"id":"x","source":"s","zz":[1],)" + check_keys + R"(}],"v":3} )",
         std::nullopt, 1},
        {"empty text", "", "EOF while parsing a value"},
        {"only white space", " \n\t", "EOF while parsing a value"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value"},
        {"records null", R"({"records":null})", "invalid type: null, expected a sequence"},
        {"records not a list", R"({"records":{}})", "invalid type: map, expected a sequence"},
        {"records twice", R"({"records":[],"records":[]})", "duplicate field `records`"},
        {"top level array", "[]", "invalid type: sequence, expected struct QcFile"},
        {"trailing value", "{} {}", "trailing characters"},
        {"record as array", R"({"records":[["x","s"]]})", "invalid type: sequence, expected struct QcRecord"},
        {"record without checkedAt", R"({"records":[{"id":"x","source":"s","path":"p","name":"n","parts":[],"missingFiles":[],"hasUploadable":false}]})",
         "missing field `checkedAt`"},
        {"record without id", R"({"records":[{"source":"s",)" + check_keys + "}]}", "missing field `id`"},
        {"own keys are judged before the check's", R"({"records":[{"source":"s"}]})", "missing field `id`"},
        {"source twice", R"({"records":[{"id":"x","source":"s","source":"s",)" + check_keys + "}]}",
         "duplicate field `source`"},
        {"id not a text", R"({"records":[{"id":1,"source":"s",)" + check_keys + "}]}",
         "invalid type: integer `1`, expected a string"},
        {"one bad record spoils all", R"({"records":[)" + one + "," + one + R"(,{"id":"y"}]})", "missing field `source`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_qc_file(c.text);
        if (c.error) {
            ASSERT_FALSE(r);
            // Only the start of the message is compared, so any text after it is left free.
            EXPECT_EQ(r.error().message.substr(0, c.error->size()), *c.error) << r.error().full();
        } else {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(r->size(), c.count);
        }
    }
}

// ---- load ---------------------------------------------------------------------------------------

TEST_F(QcHistoryTest, NoFileStartsEmptySilentlyAndFirstRecordCreatesFolderAndFile) {
    // A path whose folders do not exist loads as an empty store, and the first save creates the
    // folders and the file.
    const fs::path nested = tmp.path() / "data" / "app" / "qc-history.json";
    auto store = load_qc_history(nested);
    EXPECT_TRUE(list_qc_records(*store).empty());
    ASSERT_TRUE(record_qc_checks(*store, {rec("a", "/s/1")}));
    auto back = parse_qc_file(read_file(nested));
    ASSERT_TRUE(back);
    EXPECT_EQ(ids(*back), std::vector<std::string>{"a"});

    // A folder where the file should be is "unreadable", not "malformed": silence again.
    fs::create_directory(tmp.path() / "dir.json");
    EXPECT_TRUE(list_qc_records(*load_qc_history(tmp.path() / "dir.json")).empty());
    // Neither the missing file nor the folder in the file's place logs any line mentioning qc
    // history.
    EXPECT_EQ(logs.text().find("qc history"), std::string::npos);
}

// A link in the file's place is not followed, and an oversized file is not read; both are said,
// as the next save replaces what they hold.
TEST_F(QcHistoryTest, LinkedOrOversizedFileStartsEmptyWithWarning) {
    tmp.write("real.json", qc_file_text({rec("a", "/s/1")}));
    // The link is opened without being followed, which fails with os error 40, so even a valid
    // target is never read.
    fs::create_symlink(tmp.path() / "real.json", file);
    EXPECT_TRUE(list_qc_records(*load_qc_history(file)).empty());
    EXPECT_NE(logs.text().find("ignoring unreadable qc history at " + file.string() +
                               ": Too many levels of symbolic links (os error 40)"),
              std::string::npos)
        << logs.text();

    fs::remove(file);
    std::string big = qc_file_text({rec("a", "/s/1")});
    // Spaces after the opening brace keep the text valid JSON while pushing it past
    // kQcHistoryFileCap, so only the size rule can reject it.
    big.insert(1, std::string(kQcHistoryFileCap, ' '));
    tmp.write("qc-history.json", big);
    EXPECT_TRUE(list_qc_records(*load_qc_history(file)).empty());
    EXPECT_NE(logs.text().find("ignoring unreadable qc history at " + file.string() + ": larger than 64 MiB"),
              std::string::npos)
        << logs.text();
}

TEST_F(QcHistoryTest, CorruptFileStartsEmptyWithWarningAndIsLeftUntilTheNextSave) {
    const std::string corrupt[] = {
        "",
        "  \n",
        R"({"records":null})",
        R"({"records":[{"id":"x","source":"s","path":"p","name":"n","parts":[],"missingFiles":[],"hasUploadable":false}]})",
        // What an interrupted in-place rewrite would leave behind.
        qc_file_text({rec("a", "/s/1")}).substr(0, 40),
    };
    // At load each corrupt text stays on disk byte for byte and is logged as a WARN with the
    // parser's full error. The first save then replaces it with the empty form.
    for (const std::string& text : corrupt) {
        SCOPED_TRACE(text);
        tmp.write("qc-history.json", text);
        auto store = load_qc_history(file);
        EXPECT_TRUE(list_qc_records(*store).empty());
        EXPECT_EQ(read_file(file), text);
        auto expected = parse_qc_file(text);
        ASSERT_FALSE(expected);
        const std::string line = "[WARN][tavik_desktop_tool_lib::qc::report] ignoring unreadable qc history at " +
                                 file.string() + ": " + expected.error().full() + "\n";
        EXPECT_NE(logs.text().find(line), std::string::npos) << logs.text();

        ASSERT_TRUE(record_qc_checks(*store, {}));
        EXPECT_EQ(read_file(file), qc_file_text({}));
    }
}

TEST_F(QcHistoryTest, ForeignKeysAreDroppedAndOversizedFileKeptUntilNextRecord) {
    std::vector<QcRecord> six_hundred;
    for (int i = 0; i < 600; ++i) six_hundred.push_back(rec("r" + std::to_string(i), "/s/" + std::to_string(i)));
    std::string text = qc_file_text(six_hundred);
    // The extra top-level key is accepted on load and is not written back.
    text.insert(1, R"("schema":{"v":1},)");
    tmp.write("qc-history.json", text);

    auto store = load_qc_history(file);
    // All 600 records load, because the cap of 500 is applied only when a save happens. The empty
    // batch then trims the list to its first 500, which are the newest.
    EXPECT_EQ(list_qc_records(*store), six_hundred);
    ASSERT_TRUE(record_qc_checks(*store, {}));
    const std::vector<QcRecord> newest(six_hundred.begin(), six_hundred.begin() + 500);
    EXPECT_EQ(list_qc_records(*store), newest);
    EXPECT_EQ(read_file(file), qc_file_text(newest));
}

// ---- record, find, import, clear ----------------------------------------------------------------

TEST_F(QcHistoryTest, RecordBatch) {
    struct Case {
        const char* what;
        std::vector<QcRecord> held;
        std::vector<QcRecord> batch;
        std::vector<std::string> expected;
    };
    // A batch goes on top in reverse order, so its last record is the newest. Any held record with
    // the same path as a batch record is dropped, as is an earlier batch record with a repeated
    // path. Paths compare as exact strings, and an empty batch keeps duplicates that were already
    // held.
    const Case cases[] = {
        {"batch reversed ahead of older", {rec("h0", "a")}, {rec("n0", "x"), rec("n1", "y"), rec("n2", "z")},
         {"n2", "n1", "n0", "h0"}},
        {"same path replaced, others keep order",
         {rec("h0", "a"), rec("h1", "b"), rec("h2", "c")},
         {rec("n0", "b")},
         {"n0", "h0", "h2"}},
        {"same path twice in one batch", {rec("h0", "a")}, {rec("n0", "a"), rec("n1", "b"), rec("n2", "a")},
         {"n2", "n1"}},
        {"separators and case are not normalised",
         {rec("h0", "S\\a"), rec("h1", "s/A"), rec("h2", "S/a/")},
         {rec("n0", "S/a")},
         {"n0", "h0", "h1", "h2"}},
        {"empty batch", {rec("h0", "a"), rec("h1", "a")}, {}, {"h0", "h1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = store_with(c.held);
        ASSERT_TRUE(record_qc_checks(*store, c.batch));
        EXPECT_EQ(ids(list_qc_records(*store)), c.expected);
        // Every call to record_qc_checks leaves the file equal to the store's list.
        EXPECT_EQ(read_file(file), qc_file_text(list_qc_records(*store)));
    }
}

TEST_F(QcHistoryTest, RecordKeepsNewest500) {
    std::vector<QcRecord> held;
    for (int i = 0; i < 499; ++i) held.push_back(rec("h" + std::to_string(i), "/h/" + std::to_string(i)));
    auto store = store_with(held);
    // 499 held records plus 3 new ones make 502, so the two oldest, h497 and h498, are dropped.
    // That leaves n2, n1, n0, then h0 at index 3, and h496 last at index 499.
    ASSERT_TRUE(record_qc_checks(*store, {rec("n0", "/n/0"), rec("n1", "/n/1"), rec("n2", "/n/2")}));
    const auto list = list_qc_records(*store);
    ASSERT_EQ(list.size(), 500U);
    EXPECT_EQ(list[0].id, "n2");
    EXPECT_EQ(list[3].id, "h0");
    EXPECT_EQ(list[499].id, "h496");
}

TEST_F(QcHistoryTest, FindLatestComparesWithSlashesOnly) {
    // Three records whose paths differ only in separators or in case, listed newest first as
    // seeded.
    auto store = store_with({rec("new", "D:\\raw\\s1"), rec("old", "D:/raw/s1"), rec("case", "d:/raw/S1")});
    struct Case {
        const char* query;
        std::optional<std::string> id;
    };
    // Backslashes count as slashes and nothing else is normalised, so case, a trailing slash and
    // dot segments must match exactly. D:\raw\s1 and D:/raw/s1 compare equal, and the first one in
    // list order, "new", wins.
    const Case cases[] = {
        {"D:/raw/s1", "new"},  {"D:\\raw\\s1", "new"}, {"D:\\raw/s1", "new"},
        {"d:/raw/S1", "case"}, {"d:/raw/s1", std::nullopt}, {"D:/raw/s1/", std::nullopt},
        {"D:/raw/./s1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto found = find_latest_qc_record(*store, c.query);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id);
    }
    // The whole record is handed out.
    EXPECT_EQ(find_latest_qc_record(*store, "D:/raw/s1"), list_qc_records(*store)[0]);
}

TEST_F(QcHistoryTest, ImportGivesFreshIdsPutsFileOrderFirstAndCountsBeforeTheCap) {
    auto store = store_with({rec("h0", "/h/0"), rec("h1", "/h/1")});
    std::vector<QcRecord> incoming;
    for (int i = 0; i < 700; ++i) incoming.push_back(rec("file-" + std::to_string(i), "/i/" + std::to_string(i)));

    // The import returns how many records it took, 700, counted before the list is cut to 500.
    auto count = import_qc_records(*store, incoming);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 700U);
    const auto list = list_qc_records(*store);
    ASSERT_EQ(list.size(), 500U);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Imported records keep their file order at the top, where a record batch would be
        // reversed, and each one gets a new v4 id.
        EXPECT_EQ(list[i].check, incoming[i].check);
        EXPECT_EQ(list[i].source, incoming[i].source);
        EXPECT_TRUE(looks_like_uuid_v4(list[i].id)) << list[i].id;
        seen.insert(list[i].id);
    }
    EXPECT_EQ(seen.size(), 500U);
    EXPECT_EQ(read_file(file), qc_file_text(list));

    // Importing the same records again: both sets are kept, with different ids, same path or not.
    const std::vector<QcRecord> two = {rec("x", "/same"), rec("y", "/other")};
    ASSERT_TRUE(import_qc_records(*store, two));
    ASSERT_TRUE(import_qc_records(*store, two));
    const auto after = list_qc_records(*store);
    // After two imports of the same pair the list starts /same, /other, /same, /other, followed by
    // the earlier import's /i/0. Paths are not deduplicated on import.
    EXPECT_EQ(after[0].check.path, "/same");
    EXPECT_EQ(after[2].check.path, "/same");
    EXPECT_NE(after[0].id, after[2].id);
    EXPECT_EQ(after[4].check.path, "/i/0");
}

// ---- saving -------------------------------------------------------------------------------------

TEST_F(QcHistoryTest, FailedSavesReportTheOsTextAndKeepTheMemoryChange) {
    // A regular file where the parent folder should be.
    tmp.write("blocker", "x");
    // The parent path is a regular file, so creating the folder fails, and the error is Other with
    // the OS text.
    auto blocked = load_qc_history(tmp.path() / "blocker" / "qc-history.json");
    auto st = record_qc_checks(*blocked, {rec("a", "/s/1")});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), AppError::Kind::Other);
    EXPECT_NE(st.error().text().find("(os error "), std::string::npos) << st.error().text();
    // The record stays in memory even though its save failed.
    EXPECT_EQ(ids(list_qc_records(*blocked)), std::vector<std::string>{"a"});

    // A folder where the file should be: the history loads empty and cannot be written.
    fs::create_directory(file);
    auto store = load_qc_history(file);
    st = record_qc_checks(*store, {rec("a", "/s/1")});
    ASSERT_FALSE(st);
    // With a folder in the file's place, the save fails with the OS text for EISDIR.
    EXPECT_EQ(st.error(), AppError::other(os_error_text(EISDIR)));
    auto imported = import_qc_records(*store, {rec("b", "/s/2")});
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().kind(), AppError::Kind::Other);
    // b joins a even though the import's save failed, so the list holds 2 records.
    EXPECT_EQ(list_qc_records(*store).size(), 2U);

    st = clear_qc_history(*store);
    ASSERT_FALSE(st);
    // Clearing empties memory even though its save fails.
    EXPECT_TRUE(list_qc_records(*store).empty());

    // Once the obstacle is gone, the next save brings the file into line.
    fs::remove(file);
    // Once the folder is gone, an empty batch writes the current list, which is empty.
    ASSERT_TRUE(record_qc_checks(*store, {}));
    EXPECT_EQ(read_file(file), qc_file_text({}));
}

TEST_F(QcHistoryTest, SaveReplacesTheFileWholeAndSurvivesARestart) {
    auto store = store_with({rec("old", "/s/old")});
    const std::string before = read_file(file);
    // A second name for the current file: an in-place rewrite would change what it shows.
    fs::create_hard_link(file, tmp.path() / "previous.json");
    tmp.write("qc-history.json.tmp", "left over from a crash");

    ASSERT_TRUE(record_qc_checks(*store, {rec("new", "/s/new")}));
    // The save writes a separate file and renames it into place. The hard link therefore still
    // shows the old bytes, and the leftover .tmp name does not remain.
    EXPECT_EQ(read_file(tmp.path() / "previous.json"), before);
    EXPECT_FALSE(fs::exists(tmp.path() / "qc-history.json.tmp"));
    const std::string saved = read_file(file);
    EXPECT_EQ(saved, qc_file_text(list_qc_records(*store)));

    auto restarted = load_qc_history(file);
    EXPECT_EQ(list_qc_records(*restarted), list_qc_records(*store));
    EXPECT_EQ(ids(list_qc_records(*restarted)), (std::vector<std::string>{"new", "old"}));
    // Loading and then saving unchanged records gives the same bytes.
    ASSERT_TRUE(record_qc_checks(*restarted, {}));
    EXPECT_EQ(read_file(file), saved);
}

TEST_F(QcHistoryTest, ConcurrentSavesAllSucceedAndLeaveTheNewestListOnDisk) {
    // Saves share one temporary file name, so unserialised saves trip over each other.
    auto store = load_qc_history(file);
    std::atomic<int> failed_saves = 0;
    std::vector<std::thread> threads;
    // Six threads each make eight changes, with every fourth change an import. All 48 paths are
    // distinct and stay under the 500 cap, so every record must survive.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&store, &failed_saves, t] {
            for (int i = 0; i < 8; ++i) {
                const std::string n = std::to_string(t) + "-" + std::to_string(i);
                const bool ok = i % 4 == 3 ? import_qc_records(*store, {rec("i" + n, "/i/" + n)}).has_value()
                                           : record_qc_checks(*store, {rec("r" + n, "/r/" + n)}).has_value();
                if (!ok) ++failed_saves;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed_saves.load(), 0);
    const auto list = list_qc_records(*store);
    EXPECT_EQ(list.size(), 6U * 8U);
    // The file must match the final list, so the last save to land is the one that wrote the
    // complete list.
    EXPECT_EQ(read_file(file), qc_file_text(list));
}
