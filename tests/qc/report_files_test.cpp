/*
 * Tests writing and reading quality reports. export_quality_report takes the records of a
 * QcHistoryStore, optionally narrowed to exact session paths, and writes them as CSV when the last
 * path component ends in .csv in any case. Otherwise it writes a pretty JSON array that
 * parse_quality_report reads back into equal records. import_quality_report reads such an array
 * using the context's workers, puts the records at the front of the store with new ids and saves
 * the history file; it refuses any file it cannot use and leaves the store unchanged. The fixture
 * gives each test a temp folder, a headless shell and a context whose worker runs each job at
 * once, so an import finishes before it returns.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "command/command.hpp"
#include "core/fs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "qc/history.hpp"
#include "qc/report_files.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using namespace tavik::qc;
using tavik::testing::read_file;

namespace {

// Makes a record with a fixed check time, source /r and no parts.
QcRecord record(std::string id, std::string path, std::string name) {
    return QcRecord{.id = std::move(id), .source = "/r", .check = SessionCheck{.path = std::move(path), .name = std::move(name), .checked_at = 1700000000}};
}

// A: two parts (every cell kind, quoting, rounding), B and C: no parts (with and without error).
std::vector<QcRecord> sample_records() {
    QcRecord a = record("id-a", "/r/a", "KSX_A");
    using F = QcFailureCode;
    using W = QcWarningCode;
    // The first part covers each CSV cell kind. Lists are joined with |, and one frame count is
    // negative. Decimals land on exact three-place ties, and the detail holds commas, quotes and a
    // newline that force quoting.
    a.check.parts = {
        PartCheck{.part = "part0001",
                  .path = "/r/a/part0001",
                  .failures = {F::FRAME_GAP_EXCEEDED, F::NO_FRAMES},
                  .warnings = {W::EYE_START_SKEW, W::IMU_MISALIGNED},
                  .detail = "gap, \"big\"\nnext",
                  .warning_detail = "偏差，较大",
                  .duration_sec = 12.5,
                  .left_frame_count = 200,
                  .right_frame_count = -3,
                  .left_gap_count = 0,
                  .right_gap_count = 2,
                  .max_gap_ms = 0.0625,          // exact tie: to the even digit
                  .start_skew_ms = -0.1875,      // exact tie, negative
                  .end_skew_ms = 0.0333,
                  .imu_align_left_max_ms = 2.0625,
                  .imu_align_right_max_ms = 0.0,
                  .missing_files = {"part0001/a.csv", "part0001/b b.csv"}},
        PartCheck{.part = "part0002", .path = "/r/a/part0002", .passed = true},
    };
    // This flag does not appear in the CSV, but it must survive the JSON round trip.
    a.check.has_uploadable = true;
    // The comma in this name forces quoting in the session column.
    QcRecord b = record("id-b", "/r/b", "KSX_B,x");
    b.check.missing_files = {"meta_*.json"};
    b.check.error = "meta 文件无法读取";
    // C has neither parts nor an error, yet its CSV row still reads false with META_UNREADABLE,
    // just like B.
    QcRecord c = record("id-c", "/r/c", "KSX_C");
    return {a, b, c};
}

class ReportFiles : public ::testing::Test {
protected:
    // The store's file lies under a data folder that does not exist yet, so a test can tell
    // whether anything was saved.
    std::shared_ptr<QcHistoryStore> store(std::vector<QcRecord> records) {
        return std::make_shared<QcHistoryStore>(tmp.path() / "data" / "qc-history.json", std::move(records));
    }

    tavik::testing::TempFolder tmp;
    shell::HeadlessShell shell{std::nullopt};
    command::StateRegistry states;
    // Jobs run inline on the calling thread, so work handed to ctx.workers() finishes before the
    // call that queued it returns.
    command::Context ctx{shell, states, [](std::function<void()> job) { job(); }};
};

}  // namespace

// ---- CSV ----------------------------------------------------------------------------------------

TEST_F(ReportFiles, CsvExportGolden) {
    auto history = store(sample_records());
    const fs::path out = tmp.path() / "new" / "folder" / "report.CSV";  // folder created, extension any case
    // No path filter is given, so all three records are written in store order. On success, the
    // call returns the path it wrote.
    auto written = export_quality_report(*history, out.string(), std::nullopt);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, out.string());
    // A failing part fills every column. The passing part leaves its optional numbers empty.
    // Sessions without parts leave the part column empty and put their missing files and error
    // text in the missing_files and detail columns.
    EXPECT_EQ(read_file(out),
              "session,part,passed,failures,warnings,duration_sec,left_frames,right_frames,left_gaps,right_gaps,"
              "max_gap_ms,start_skew_ms,end_skew_ms,imu_align_left_max_ms,imu_align_right_max_ms,missing_files,"
              "detail,warning_detail\n"
              "KSX_A,part0001,false,FRAME_GAP_EXCEEDED|NO_FRAMES,EYE_START_SKEW|IMU_MISALIGNED,12.500,200,-3,0,2,"
              "0.062,-0.188,0.033,2.062,0.000,part0001/a.csv part0001/b b.csv,\"gap, \"\"big\"\"\nnext\",偏差，较大\n"
              "KSX_A,part0002,true,,,,,,,,,,,,,,,\n"
              "\"KSX_B,x\",,false,META_UNREADABLE,,,,,,,,,,,,meta_*.json,meta 文件无法读取,\n"
              "KSX_C,,false,META_UNREADABLE,,,,,,,,,,,,,,\n");
}

TEST(CsvCells, QuotingAndDecimals) {
    // A cell holding a comma, quote, CR or LF is wrapped in quotes, with inner quotes doubled. Any
    // other cell, including an empty one, is written bare, and each row ends with LF.
    const struct {
        std::vector<std::string> cells;
        std::string line;
    } rows[] = {
        {{"a", "b"}, "a,b\n"},
        {{"", ""}, ",\n"},
        {{"x\ry"}, "\"x\ry\"\n"},
        {{"\""}, "\"\"\"\"\n"},
        {{"a，b"}, "a，b\n"},  // a full-width comma is no separator
        {{"line\n"}, "\"line\n\"\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(write_csv_row(r.cells), r.line);

    // Values are written with three decimals. Exact binary ties round to the even digit, so 0.0625
    // gives 0.062 and 0.1875 gives 0.188, and the sign is kept even when the value rounds to zero.
    const struct {
        double value;
        const char* text;
    } numbers[] = {
        {12.5, "12.500"}, {0.0333, "0.033"}, {0.0625, "0.062"}, {0.1875, "0.188"},
        {-2.0625, "-2.062"}, {-0.0001, "-0.000"}, {1234567.0, "1234567.000"}, {0.0005, "0.001"},  // 0.0005 lies above the tie
    };
    for (const auto& n : numbers) EXPECT_EQ(format_csv_decimal(n.value), n.text) << n.value;
}

TEST(ReportFormat, CsvOnlyForTheLastComponentsExtension) {
    // Only the final component's extension counts, compared without case. A bare ".csv" name has
    // no extension, while "..csv" has stem "." and so does count.
    const struct {
        const char* path;
        bool csv;
    } cases[] = {
        {"report.csv", true},   {"/a/report.CSV", true},    {"r.Csv", true},       {"/a.csv/r.json", false},
        {"report.csv.json", false}, {"report", false},      {".csv", false},       {"/x/.csv", false},
        {"..csv", true},        {"report.csvx", false},     {"report.", false},    {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_csv_report_path(c.path), c.csv) << c.path;
}

// ---- JSON and selection -------------------------------------------------------------------------

TEST_F(ReportFiles, JsonExportIsThePrettyArrayAndReadsBack) {
    auto history = store(sample_records());
    // None of these names ends in a final .csv extension, so each one gets JSON that parses back
    // to records equal to the originals.
    for (const char* name : {"report.json", "report.csv.json", "report", ".csv"}) {
        const fs::path out = tmp.path() / name;
        ASSERT_TRUE(export_quality_report(*history, out.string(), std::nullopt).has_value()) << name;
        const std::string text = read_file(out);
        // The check's path sits beside id and source, so the session fields are flattened into
        // each record object.
        EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"id-a\",\n    \"source\": \"/r\",\n    \"path\": \"/r/a\",")) << name << text;
        EXPECT_TRUE(text.ends_with("\n  }\n]")) << name;
        auto back = parse_quality_report(text);
        ASSERT_TRUE(back.has_value()) << back.error().full();
        EXPECT_EQ(*back, sample_records()) << name;
    }
}

TEST_F(ReportFiles, SessionPathsSelectByExactPathInStoreOrder) {
    auto history = store(sample_records());
    const fs::path out = tmp.path() / "sel.json";
    // Selection keeps store order, not the order of the given paths, and skips unknown paths. Only
    // byte-equal paths match, so a trailing slash, backslashes, different case or a relative form
    // select nothing.
    const struct {
        std::optional<std::vector<std::string>> paths;
        std::vector<std::string> ids;  // empty: nothing to export
    } cases[] = {
        {std::nullopt, {"id-a", "id-b", "id-c"}},
        {std::vector<std::string>{"/r/c", "nope", "/r/a"}, {"id-a", "id-c"}},
        {std::vector<std::string>{}, {}},
        {std::vector<std::string>{"/r/a/", "\\r\\a", "/R/A", "r/a"}, {}},
    };
    for (const auto& c : cases) {
        fs::remove(out);
        auto r = export_quality_report(*history, out.string(), c.paths);
        // An empty selection is an error that leaves no file behind. The output is removed before
        // each case so that this check means something.
        if (c.ids.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), AppError::other("没有可导出的质检结果"));
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        auto back = parse_quality_report(read_file(out));
        ASSERT_TRUE(back.has_value());
        std::vector<std::string> ids;
        for (const auto& rec : *back) ids.push_back(rec.id);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(ReportFiles, ExportFailuresAreOtherWithTheSystemText) {
    // An empty store fails with the same text as an empty selection.
    auto empty = store({});
    EXPECT_EQ(export_quality_report(*empty, (tmp.path() / "e.json").string(), std::nullopt).error(),
              AppError::other("没有可导出的质检结果"));

    auto history = store(sample_records());
    // A plain file sits where the parent folder must be created. Depending on how creating the
    // folder fails, the error text is either the ENOTDIR or the EEXIST text.
    tmp.write("blocker", "a file where a folder should be");
    auto r = export_quality_report(*history, (tmp.path() / "blocker" / "r.csv").string(), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "UNKNOWN");
    EXPECT_TRUE(r.error().text() == os_error_text(ENOTDIR) || r.error().text() == os_error_text(EEXIST)) << r.error();

    // The target is an existing folder, and the error text carries the os error number.
    auto into_folder = export_quality_report(*history, tmp.path().string(), std::nullopt);
    ASSERT_FALSE(into_folder.has_value());
    EXPECT_EQ(into_folder.error().code(), "UNKNOWN");
    EXPECT_NE(into_folder.error().text().find("(os error "), std::string::npos) << into_folder.error();
}

TEST_F(ReportFiles, ExportWritesTheChosenFileInPlace) {
    auto history = store(sample_records());
    // A file of the operator's that merely shares the name's stem stays as it is.
    tmp.write("report.json.tmp", "mine");
    tmp.write("report.json", "an older export, longer than nothing");
    ASSERT_TRUE(export_quality_report(*history, (tmp.path() / "report.json").string(), std::nullopt).has_value());
    // The file holds exactly quality_report_json of the records, so the longer old content was
    // truncated, not overlaid.
    EXPECT_EQ(read_file(tmp.path() / "report.json"), quality_report_json(sample_records()));
    EXPECT_EQ(read_file(tmp.path() / "report.json.tmp"), "mine");

    // A link is written through: its target gets the report, the link stays a link.
    tmp.write("real.csv", "old");
    // Writing follows the link instead of replacing it with a regular file.
    fs::create_symlink(tmp.path() / "real.csv", tmp.path() / "link.csv");
    ASSERT_TRUE(export_quality_report(*history, (tmp.path() / "link.csv").string(), std::nullopt).has_value());
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "link.csv"));
    EXPECT_EQ(read_file(tmp.path() / "real.csv"), quality_report_csv(sample_records()));

    // A FIFO nobody reads fails at once instead of waiting for a reader.
    const fs::path fifo = tmp.path() / "pipe.json";
    // Opening a FIFO for writing without waiting fails with ENXIO when there is no reader, and
    // that system text becomes the error.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = export_quality_report(*history, fifo.string(), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AppError::other(os_error_text(ENXIO)));
}

// ---- import -------------------------------------------------------------------------------------

TEST_F(ReportFiles, ImportRefusalsChangeNothing) {
    // Every case below gets a file that import must refuse.
    const std::string array = quality_report_json(sample_records());
    QcRecord broken = sample_records()[2];
    std::string no_checked_at = quality_report_json(std::vector<QcRecord>{broken});
    // Renames the quoted checkedAt key, 11 characters with its quotes, so the one element lacks a
    // required field.
    no_checked_at.replace(no_checked_at.find("\"checkedAt\""), 11, "\"checked\"");
    // A history file is an object rather than an array, so it is refused with a type error.
    tmp.write("history-object.json", qc_file_text(sample_records()));
    tmp.write("bom.json", "\xEF\xBB\xBF" + array);
    tmp.write("export.csv", quality_report_csv(sample_records()));
    tmp.write("empty-array.json", " [ ]\n");
    tmp.write("empty-file.json", "");
    tmp.write("faulty-element.json", no_checked_at);
    tmp.write("trailing.json", array + " x");
    // An invalid byte inside a string fails while the file is read, before parsing, with a UTF-8
    // message.
    tmp.write("not-utf8.json", "[\"\xFF\"]");
    fs::create_directories(tmp.path() / "a-folder");
    fs::create_symlink(tmp.path() / "nowhere.json", tmp.path() / "dangling.json");

    const struct {
        const char* file;
        std::string prefix;
        std::string contains;
    } cases[] = {
        {"history-object.json", "无法解析质检报告：", "invalid type: map, expected a sequence at line"},
        {"bom.json", "无法解析质检报告：", "line 1 column 1"},
        {"export.csv", "无法解析质检报告：", "line 1 column"},
        {"empty-file.json", "无法解析质检报告：", ""},
        {"faulty-element.json", "无法解析质检报告：", "missing field `checkedAt`"},
        {"trailing.json", "无法解析质检报告：", "trailing"},
        {"empty-array.json", "文件中没有质检记录", ""},
        {"missing.json", "无法读取文件：" + os_error_text(ENOENT), ""},
        {"dangling.json", "无法读取文件：" + os_error_text(ENOENT), ""},
        {"not-utf8.json", "无法读取文件：", "valid UTF-8"},
        {"a-folder", "无法读取文件：", ""},
    };
    // Refusals fall into three groups by prefix: an unreadable file, unparsable text, or an empty
    // array, which parses but holds no records.
    auto history = store({record("held", "/h", "H")});
    for (const auto& c : cases) {
        auto r = import_quality_report(ctx.workers(), *history, (tmp.path() / c.file).string());
        ASSERT_FALSE(r.has_value()) << c.file;
        EXPECT_EQ(r.error().code(), "UNKNOWN") << c.file;
        EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << c.file << ": " << r.error().text();
        EXPECT_NE(r.error().text().find(c.contains), std::string::npos) << c.file << ": " << r.error().text();
    }
    // Only the held record remains, and the history file was never created, so a refused import
    // saves nothing.
    EXPECT_EQ(list_qc_records(*history), std::vector<QcRecord>{record("held", "/h", "H")});
    EXPECT_FALSE(fs::exists(history->path()));
}

TEST_F(ReportFiles, ImportPutsRecordsInFrontWithFreshIds) {
    auto source = store(sample_records());
    const fs::path file = tmp.path() / "export.json";
    // The imported file comes from export, so this test also keeps the two formats in step.
    ASSERT_TRUE(export_quality_report(*source, file.string(), std::nullopt).has_value());

    auto history = store({record("held", "/h", "H")});
    auto first = import_quality_report(ctx.workers(), *history, file.string());
    ASSERT_TRUE(first.has_value()) << first.error();
    // The result is the number of records added.
    EXPECT_EQ(*first, 3u);
    auto second = import_quality_report(ctx.workers(), *history, file.string());
    ASSERT_TRUE(second.has_value()) << second.error();

    auto list = list_qc_records(*history);
    ASSERT_EQ(list.size(), 7u);
    const auto originals = sample_records();
    std::set<std::string> ids;
    // Both imports add the same three records, so i % 3 maps each of the six front entries back to
    // its original. The set checks that all six new ids differ from each other.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(list[i].check, originals[i % 3].check) << i;  // file order, newest import first
        EXPECT_EQ(list[i].source, originals[i % 3].source);
        EXPECT_NE(list[i].id, originals[i % 3].id);
        ids.insert(list[i].id);
    }
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(list[6].id, "held");
    // Saved: the history file holds the same list.
    auto saved = parse_qc_file(read_file(history->path()));
    ASSERT_TRUE(saved.has_value());
    // The saved file parses back to the same list that list_qc_records returns.
    EXPECT_EQ(*saved, list);
}
