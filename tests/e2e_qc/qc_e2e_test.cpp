// The quality-check commands end to end: the real harness against the stand-in backend, on a
// recording tree written to disk. Run a check, list, export as CSV and JSON, clear, import.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "qc/history.hpp"
#include "qc/platform.hpp"
#include "qc/results.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"
#include "support/standin.hpp"

namespace fs = std::filesystem;
using namespace tavik;
using tavik::testing::read_file;
using tavik::testing::SessionFixture;
using nlohmann::ordered_json;

namespace {

// Every test in this file shares the suite's one standin backend, which records the requests it
// receives and is reset through the fixture's `prepare`.
auto& standin = tavik::testing::StandInSuite::standin;

// One harness process on the stand-in backend with an in-memory credential store; a check over a
// recording tree may take a while under the sanitizers.
class Harness : public tavik::testing::Harness<ordered_json> {
public:
    explicit Harness(fs::path data)
        : tavik::testing::Harness<ordered_json>(standin->harness_options(std::move(data), false, std::chrono::seconds(60))) {}
};

// Converts a reply item into the project's JSON type and then into a `SessionCheck`. Failures are
// recorded as non-fatal expectations, with the parse error's full text, and a default
// `SessionCheck` is returned so that later index-based checks still run.
qc::SessionCheck session_from(const ordered_json& j) {
    auto v = json::from_nlohmann(j);
    EXPECT_TRUE(v.has_value());
    auto s = qc::SessionCheck::from_json(*v);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().full());
    return s.value_or(qc::SessionCheck{});
}

class QcE2E : public tavik::testing::StandInSuite {
protected:
    // Wipes and recreates the work folder before each test, so every recording tree and data
    // folder starts empty. The error_code overload keeps `remove_all` from throwing when the
    // folder does not exist yet.
    void prepare() override {
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work);
    }

    fs::path work = standin->dir() / "work";
};

}  // namespace

TEST_F(QcE2E, CheckListExportClearImport) {
    // A drive: one failing session below all_raw_data, one failing outside it, one passing.
    const fs::path root = work / "drive";
    // Deleting part 1's right-camera timestamps file is enough to make a session fail with
    // MISSING_FILES, while its left-eye files stay intact.
    auto drop_right_pts = [](const tavik::testing::SessionPaths& s) { fs::remove(s.part(1).right_pts); };
    // Three sessions cover the three reporting cases: SN0001 fails below all_raw_data and is
    // reported, SN0003 passes, and SN0002 fails outside all_raw_data and must not be reported.
    SessionFixture::write(root / "all_raw_data/task_7/KSX_SN0001", {.serial = "SN0001", .mutate = drop_right_pts});
    SessionFixture::write(root / "all_raw_data/task_7/KSX_SN0003", {.serial = "SN0003"});
    SessionFixture::write(root / "other/KSX_SN0002", {.serial = "SN0002", .mutate = drop_right_pts});

    Harness h(work / "data");
    // The quality-check report needs a signed-in account, since the backend request is checked
    // below for a Bearer token and the tenant id.
    h.ok("login", {{"req", {{"username", "operator"}, {"password", "operator-pass"}, {"remember", false}}}});

    // ---- run ----
    auto summary = h.ok("run_quality_check", {{"path", root.string()}});
    ASSERT_TRUE(summary.is_object()) << summary.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : summary.items()) keys.push_back(k);
    // `ordered_json` keeps the reply's key order, so this pins both the set of summary fields and
    // their order.
    EXPECT_EQ(keys, (std::vector<std::string>{"root", "sessions", "uploadableSessions", "passedParts", "failedParts"}));
    EXPECT_EQ(summary["root"], root.string());
    // Only SN0003 passes, so one session is uploadable. That session's single part gives
    // passedParts 1, and the two failing sessions give failedParts 2.
    EXPECT_EQ(summary["uploadableSessions"], 1);
    EXPECT_EQ(summary["passedParts"], 1);
    EXPECT_EQ(summary["failedParts"], 2);
    ASSERT_EQ(summary["sessions"].size(), 3u);
    std::vector<qc::SessionCheck> sessions;
    for (const auto& s : summary["sessions"]) sessions.push_back(session_from(s));
    // Sessions come back in lexical path order: all_raw_data before other, and SN0001 before
    // SN0003.
    EXPECT_EQ(sessions[0].path, (root / "all_raw_data/task_7/KSX_SN0001").string());
    EXPECT_EQ(sessions[1].path, (root / "all_raw_data/task_7/KSX_SN0003").string());
    EXPECT_EQ(sessions[2].path, (root / "other/KSX_SN0002").string());
    EXPECT_EQ(qc::qc_baseline(sessions[0]), "FAIL");
    EXPECT_EQ(qc::qc_bad_reasons(sessions[0]), std::vector<std::string>{"MISSING_FILES"});

    // The backend saw exactly one report: the failing session below all_raw_data.
    auto reports = standin->requests("/api/v1/data/local_evaluate");
    // Only a failing session under all_raw_data is reported, so neither the passing SN0003 nor
    // SN0002 (which sits outside all_raw_data) produces a request.
    ASSERT_EQ(reports.size(), 1u) << reports.dump();
    EXPECT_EQ(reports[0]["method"], "PUT");
    EXPECT_EQ(reports[0]["query"], "");
    // The left eye alone was analysed: 200 frames 33333 µs apart.
    const std::string expected_body =
        R"({"session_path":"task_7/KSX_SN0001","tenant_id":"tenant-a","baseline0":"FAIL",)"
        R"("baseline0_version":"tavik-desktop-tool/1.1.0","baseline0_bad_reasons":["MISSING_FILES"],)"
        R"("baseline0_bad_reason_detail":"part0001: 缺失 1 个文件: part0001/camera_right_part0001_pts.csv",)"
        R"("baseline0_parts":[{"part":"part0001","passed":false,"uploaded":false,"bad_reasons":["MISSING_FILES"],)"
        R"("bad_reason_detail":"缺失 1 个文件: part0001/camera_right_part0001_pts.csv","duration_sec":6.633267,)"
        R"("left_frame_count":200,"left_gap_count":0,"max_gap_ms":33.333,)"
        R"("missing_files":["part0001/camera_right_part0001_pts.csv"]}]})";
    // The exact body is compared byte for byte, including key order. session_path is the part of
    // the path below all_raw_data. duration_sec is 199 intervals × 33333 µs = 6633267 µs =
    // 6.633267 s, and max_gap_ms is one interval, 33.333.
    EXPECT_EQ(reports[0]["body"], expected_body);
    auto sent = ordered_json::parse(reports[0]["body"].get<std::string>());
    EXPECT_EQ(sent["session_path"], "task_7/KSX_SN0001");
    EXPECT_EQ(sent["tenant_id"], "tenant-a");
    EXPECT_EQ(sent["baseline0"], "FAIL");
    EXPECT_EQ(sent["baseline0_bad_reasons"], ordered_json::array({"MISSING_FILES"}));
    EXPECT_EQ(sent["baseline0_parts"][0]["uploaded"], false);
    // If several Authorization headers were sent, the last one decides the result.
    bool bearer = false;
    for (const auto& hdr : reports[0]["headers"])
        if (hdr[0] == "Authorization") bearer = hdr[1].get<std::string>().starts_with("Bearer ");
    EXPECT_TRUE(bearer);

    // ---- list: newest first, one record per session, all from this root ----
    auto list = h.ok("list_quality_checks");
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i]["source"], root.string());
        // The history lists newest first, so it is the reverse of the summary order: i = 0 gives
        // sessions[2], SN0002, which was checked last.
        EXPECT_EQ(list[i]["path"], sessions[2 - i].path);
        EXPECT_EQ(list[i]["id"].get<std::string>().size(), 36u);
    }
    // The history is also persisted as qc-history.json in the app data folder, holding one record
    // per checked session.
    auto history_file = qc::parse_qc_file(read_file(h.app_data() / "qc-history.json"));
    ASSERT_TRUE(history_file.has_value());
    EXPECT_EQ(history_file->size(), 3u);

    // ---- export ----
    const fs::path csv = work / "exports" / "report.csv";
    // The command answers with the path it wrote. In these calls the CSV and JSON exports differ
    // only in the file extension that is passed.
    EXPECT_EQ(h.ok("export_quality_report", {{"path", csv.string()}}), csv.string());
    const std::string csv_text = read_file(csv);
    EXPECT_TRUE(csv_text.starts_with("session,part,passed,failures,warnings,duration_sec,")) << csv_text;
    // Each row is one part; this failing part has MISSING_FILES in the failures column and an
    // empty warnings column.
    EXPECT_NE(csv_text.find("\nKSX_SN0001,part0001,false,MISSING_FILES,,"), std::string::npos) << csv_text;
    // Four newlines: the header plus one row for each of the three parts (1 passed + 2 failed).
    EXPECT_EQ(std::count(csv_text.begin(), csv_text.end(), '\n'), 4);

    const fs::path one = work / "exports" / "one.json";
    EXPECT_EQ(h.ok("export_quality_report", {{"path", one.string()}, {"sessionPaths", {sessions[0].path}}}), one.string());
    // The JSON export is wrapped as the value of "records" so that the history-file parser can
    // read it.
    auto one_records = qc::parse_qc_file("{\"records\":" + read_file(one) + "}");
    ASSERT_TRUE(one_records.has_value());
    ASSERT_EQ(one_records->size(), 1u);
    // Exporting a single session round-trips the same check that the run returned.
    EXPECT_EQ((*one_records)[0].check, sessions[0]);

    const fs::path all = work / "exports" / "all.json";
    // A null sessionPaths exports every record, whereas the empty array in the next call selects
    // nothing and is refused.
    EXPECT_EQ(h.ok("export_quality_report", {{"path", all.string()}, {"sessionPaths", nullptr}}), all.string());
    auto none = h.err("export_quality_report", {{"path", all.string()}, {"sessionPaths", nlohmann::json::array()}});
    EXPECT_EQ(none, (ordered_json{{"code", "UNKNOWN"}, {"message", "没有可导出的质检结果"}}));

    // ---- clear, then import what was exported ----
    EXPECT_EQ(h.ok("clear_quality_checks"), nullptr);
    EXPECT_EQ(h.ok("list_quality_checks"), ordered_json::array());
    EXPECT_EQ(read_file(h.app_data() / "qc-history.json"), "{\n  \"records\": []\n}");

    // A CSV export cannot be imported back. The refusal comes as an UNKNOWN error with a
    // parse-failure message.
    auto refused = h.err("import_quality_report", {{"path", csv.string()}});
    EXPECT_EQ(refused["code"], "UNKNOWN");
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with("无法解析质检报告：")) << refused.dump();

    // Import answers with the number of records it added, here all three from the full JSON
    // export.
    EXPECT_EQ(h.ok("import_quality_report", {{"path", all.string()}}), 3);
    auto imported = h.ok("list_quality_checks");
    ASSERT_EQ(imported.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(imported[i]["path"], list[i]["path"]);
        // Imported records keep their order and paths but receive new ids.
        EXPECT_NE(imported[i]["id"], list[i]["id"]);
    }

    // ---- argument and path refusals ----
    EXPECT_EQ(h.err("run_quality_check"),
              "invalid args `path` for command `run_quality_check`: command run_quality_check missing required key path");
    // A root that does not exist is refused with DEVICE_NOT_FOUND, and the message names the path.
    EXPECT_EQ(h.err("run_quality_check", {{"path", (work / "absent").string()}}),
              (ordered_json{{"code", "DEVICE_NOT_FOUND"}, {"message", "device not found: " + (work / "absent").string()}}));

    // Nothing else was reported along the way.
    EXPECT_EQ(standin->requests("/api/v1/data/local_evaluate").size(), 1u);

    // `finish` ends the process and returns its log. The checks below look for the skip notice for
    // SN0002, the report notice for SN0001, and the logged request with its authorization
    // redacted.
    const std::string log = h.finish();
    EXPECT_NE(log.find("[tavik_desktop_tool_lib::upload::manager] not reporting failed quality check outside all_raw_data: " +
                       (root / "other/KSX_SN0002").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[tavik_desktop_tool_lib::upload::manager] reported failed qc result for task_7/KSX_SN0001: FAIL"),
              std::string::npos);
    EXPECT_NE(log.find("platform API request: method=PUT, endpoint=" + standin->backend +
                       "/api/v1/data/local_evaluate, body=" + expected_body + ", authorization=redacted"),
              std::string::npos);
}

// Records written by one process must be read back unchanged by a second process that uses the
// same data folder.
TEST_F(QcE2E, HistorySurvivesARestart) {
    const fs::path first_root = work / "drive";
    SessionFixture::write(first_root / "KSX_SN0001", {.serial = "SN0001"});
    // One passing and one failing session, so the reloaded history holds both kinds of record.
    SessionFixture::write(first_root / "KSX_SN0002",
                          {.serial = "SN0002", .mutate = [](const auto& s) { fs::remove(s.part(1).right_pts); }});
    const fs::path data = work / "data";

    ordered_json before;
    std::string file_before;
    fs::path history_file;
    {
        Harness h(data);
        h.ok("run_quality_check", {{"path", first_root.string()}});
        before = h.ok("list_quality_checks");
        ASSERT_EQ(before.size(), 2u) << before.dump();
        history_file = h.app_data() / "qc-history.json";
        file_before = read_file(history_file);
        // The first process is finished inside this block, so its history file is complete before
        // the restart.
        h.finish();
    }
    // The temporary file next to the history must be gone once the process has ended.
    EXPECT_FALSE(fs::exists(history_file.string() + ".tmp"));

    // A new process on the same data folder answers the same records: ids, order and checks.
    Harness h(data);
    // The comparison covers the whole ordered list, so ids, order and every check field must all
    // survive the reload.
    EXPECT_EQ(h.ok("list_quality_checks"), before);
    EXPECT_EQ(read_file(history_file), file_before);  // loading writes nothing

    // The loaded records are the live history: a new check goes in front of them.
    const fs::path second_root = work / "second";
    SessionFixture::write(second_root / "KSX_SN0003", {.serial = "SN0003"});
    h.ok("run_quality_check", {{"path", second_root.string()}});
    auto after = h.ok("list_quality_checks");
    ASSERT_EQ(after.size(), 3u) << after.dump();
    EXPECT_EQ(after[0]["path"], (second_root / "KSX_SN0003").string());
    // The old records each move down by one place behind the new check and are otherwise
    // unchanged.
    EXPECT_EQ(after[1], before[0]);
    EXPECT_EQ(after[2], before[1]);
    h.finish();
}

// Tiny malformed sessions through the harness, each answered with the record it must be. Paths
// are written as "{root}"; `checkedAt` is the clock's and not compared.
TEST_F(QcE2E, MalformedSessionsGiveTheirRecords) {
    const fs::path root = work / "drive";
    // Writes raw bytes under the drive root. The folder names carry letter prefixes a_ to k_ so
    // the sessions come back in the same order as `expected`.
    const auto put = [&](const std::string& rel, std::string_view bytes) { tavik::testing::write_file(root / rel, bytes); };
    // meta_a.json here is a directory, so reading it fails with the OS "Is a directory" error and
    // the session gets no parts.
    fs::create_directories(root / "a_meta_folder" / "meta_a.json");
    put("b_bad_json/meta_a.json", R"({"streams":)");
    put("c_bad_index/meta_a.json", R"({"streams":{"imu":{"segments":[{"index":-1}]}}})");
    put("d_duplicate_files/meta_a.json", R"({"files":{},"files":{}})");
    // The 0xFF byte is not valid UTF-8. The meta file is listed as unsafe and the read also fails.
    put("e_not_utf8/meta_a.json", "{\"files\":{\"a\":\"\xFF\"}}");
    put("f_link/meta_a.json", "{}");
    // A symlink with a calibration file's name is listed as unsafe ("符号链接"). The session gets no
    // parts and no error.
    fs::create_symlink("meta_a.json", root / "f_link" / "S_calibration_imu.yaml");
    put("g_unknown_file/meta_a.json", "{}");
    // A part file the meta never declares, plus a top-level .md file whose extension is outside
    // the allowed list; the part fails with MISSING_FILES and UNSAFE_FILE.
    put("g_unknown_file/part0001/notes_part0001.csv", "1\n");
    put("g_unknown_file/readme.md", "hello\n");
    put("h_bad_calibration/meta_a.json",
        R"({"files":{"calibration_camera":"S_calibration_camera.yaml"},)"
        R"("streams":{"imu":{"segments":[{"index":1,"file":"part0001/imu_part0001.csv"}]}}})");
    // The YAML body is malformed, so the camera calibration appears under invalidFiles. The
    // declared imu segment file does not exist and is reported missing.
    put("h_bad_calibration/S_calibration_camera.yaml", "%YAML:1.0\n,");
    put("i_missing_calibration/meta_a.json",
        R"({"files":{"calibration_camera":"./S_calibration_camera.yaml","calibration_imu":"S_calibration_imu.yaml"}})");
    put("i_missing_calibration/S_calibration_camera.yaml", "%YAML:1.0\nK: [1, 2]\n");
    put("j_too_many_parts/meta_a.json", "{}");
    // A part folder numbered beyond 10000 makes the whole session an error.
    fs::create_directories(root / "j_too_many_parts" / "part10001");
    put("k_deep_calibration/meta_a.json", R"({"files":{"calibration_imu":"S_calibration_imu.yaml"}})");
    // 100 nested '[' exceed the 64-level YAML limit; byte 66 is the 64th '[' after the 3-byte "a:
    // " prefix.
    put("k_deep_calibration/S_calibration_imu.yaml", "a: " + std::string(100, '['));

    // These are the null metric fields shared by both failing parts, whose streams were never
    // analysed.
    const std::string empty_part_tail =
        R"("warningDetail":null,"durationSec":null,"leftFrameCount":null,"rightFrameCount":null,)"
        R"("leftGapCount":null,"rightGapCount":null,"maxGapMs":null,"startSkewMs":null,"endSkewMs":null,)"
        R"("frameGaps":[],"imuAlignLeftMaxMs":null,"imuAlignRightMaxMs":null,"imuMisalignments":[],)"
        R"("imuMisalignLeftCount":null,"imuMisalignRightCount":null,)";
    const std::vector<std::string> expected = {
        R"({"path":"{root}/a_meta_folder","name":"a_meta_folder","parts":[],"missingFiles":[],"invalidFiles":[],)"
        R"("unsafeFiles":[],"hasUploadable":false,)"
        R"j("error":"读取 {root}/a_meta_folder/meta_a.json 失败: Is a directory (os error 21)","checkedAt":0})j",
        R"({"path":"{root}/b_bad_json","name":"b_bad_json","parts":[],"missingFiles":[],"invalidFiles":[],)"
        R"("unsafeFiles":[],"hasUploadable":false,)"
        R"("error":"解析 {root}/b_bad_json/meta_a.json 失败: EOF while parsing a value at line 1 column 11","checkedAt":0})",
        R"({"path":"{root}/c_bad_index","name":"c_bad_index","parts":[],"missingFiles":[],"invalidFiles":[],)"
        R"("unsafeFiles":[],"hasUploadable":false,)"
        R"("error":"解析 {root}/c_bad_index/meta_a.json 失败: invalid value: integer `-1`, expected u32 at line 1 column 42",)"
        R"("checkedAt":0})",
        R"({"path":"{root}/d_duplicate_files","name":"d_duplicate_files","parts":[],"missingFiles":[],"invalidFiles":[],)"
        R"("unsafeFiles":[],"hasUploadable":false,)"
        R"("error":"解析 {root}/d_duplicate_files/meta_a.json 失败: duplicate field `files` at line 1 column 19",)"
        R"("checkedAt":0})",
        R"({"path":"{root}/e_not_utf8","name":"e_not_utf8","parts":[],"missingFiles":[],"invalidFiles":[],)"
        R"("unsafeFiles":[{"file":"meta_a.json","reason":"不是 UTF-8 文本"}],"hasUploadable":false,)"
        R"("error":"读取 {root}/e_not_utf8/meta_a.json 失败: 不是 UTF-8 文本","checkedAt":0})",
        R"({"path":"{root}/f_link","name":"f_link","parts":[],"missingFiles":[],"invalidFiles":[],)"
        R"("unsafeFiles":[{"file":"S_calibration_imu.yaml","reason":"符号链接"}],"hasUploadable":false,)"
        R"("error":null,"checkedAt":0})",
        R"({"path":"{root}/g_unknown_file","name":"g_unknown_file","parts":[{"part":"part0001",)"
        R"("path":"{root}/g_unknown_file/part0001","passed":false,"failures":["MISSING_FILES","UNSAFE_FILE"],)"
        R"("warnings":[],"detail":"meta 未声明该分片的任何文件",)" + empty_part_tail +
        R"("missingFiles":[]}],"missingFiles":[],"invalidFiles":[],)"
        R"("unsafeFiles":[{"file":"readme.md","reason":"扩展名 .md 不在允许范围内（仅允许 mp4/wav/csv/json/yaml/yml）"}],"hasUploadable":false,)"
        R"("error":null,"checkedAt":0})",
        R"({"path":"{root}/h_bad_calibration","name":"h_bad_calibration","parts":[{"part":"part0001",)"
        R"("path":"{root}/h_bad_calibration/part0001","passed":false,"failures":["MISSING_FILES","CALIBRATION_INVALID"],)"
        R"("warnings":[],"detail":"缺失 1 个文件: part0001/imu_part0001.csv",)" + empty_part_tail +
        R"("missingFiles":["part0001/imu_part0001.csv"]}],"missingFiles":[],)"
        R"("invalidFiles":[{"file":"S_calibration_camera.yaml",)"
        R"("reason":"did not find expected node content at byte 0 line 1 column 1"}],)"
        R"("unsafeFiles":[],"hasUploadable":false,"error":null,"checkedAt":0})",
        R"({"path":"{root}/i_missing_calibration","name":"i_missing_calibration","parts":[],)"
        R"("missingFiles":["S_calibration_imu.yaml"],"invalidFiles":[],"unsafeFiles":[],"hasUploadable":false,)"
        R"("error":null,"checkedAt":0})",
        R"({"path":"{root}/j_too_many_parts","name":"j_too_many_parts","parts":[],"missingFiles":[],"invalidFiles":[],)"
        R"("unsafeFiles":[],"hasUploadable":false,)"
        R"("error":"{root}/j_too_many_parts 的分片超过 10000 个上限，不像设备写出的会话","checkedAt":0})",
        R"({"path":"{root}/k_deep_calibration","name":"k_deep_calibration","parts":[],"missingFiles":[],)"
        R"("invalidFiles":[{"file":"S_calibration_imu.yaml",)"
        R"("reason":"nesting deeper than 64 levels at byte 66 line 1 column 67"}],"unsafeFiles":[],)"
        R"("hasUploadable":false,"error":null,"checkedAt":0})",
    };

    Harness h(work / "data");
    auto summary = h.ok("run_quality_check", {{"path", root.string()}});
    ASSERT_TRUE(summary.is_object()) << summary.dump();
    ASSERT_EQ(summary["sessions"].size(), expected.size()) << summary.dump();
    for (std::size_t k = 0; k < expected.size(); ++k) {
        ordered_json record = summary["sessions"][k];
        // checkedAt comes from the clock, so it is zeroed before comparing.
        record["checkedAt"] = 0;
        std::string text = record.dump();
        // Every occurrence of the temporary root is replaced, including those inside error
        // messages, so the expected text stays independent of the machine.
        for (std::size_t at; (at = text.find(root.string())) != std::string::npos;)
            text.replace(at, root.string().size(), "{root}");
        EXPECT_EQ(text, expected[k]);
    }
    EXPECT_EQ(summary["uploadableSessions"], 0);
    EXPECT_EQ(summary["passedParts"], 0);
    // Only g_unknown_file and h_bad_calibration produce a part, and both parts fail, giving
    // failedParts 2 and passedParts 0.
    EXPECT_EQ(summary["failedParts"], 2);
    h.finish();
}
