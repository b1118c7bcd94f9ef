/*
 * Tests the JSON form of QC results: a fully filled session must be written byte for byte as the
 * golden file, in pretty layout, and read back equal in both pretty and compact layouts. Reading
 * must refuse malformed input with an exact message, fill in defaults, skip unknown keys and
 * accept the positional array form. The helpers build the richest session, load fixtures from the
 * source tree and map each record kind to the message its reader returns. Tests share no state,
 * since each builds its own values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "core/json.hpp"
#include "qc/results.hpp"

using namespace tavik;
using namespace tavik::qc;

namespace {

// Opens in binary mode so the golden text's line endings reach the comparison unchanged; a file
// that cannot be opened yields an empty string, which the golden test stops on with ASSERT_FALSE.
std::string read_data(const std::string& name) {
    std::ifstream in(std::string(TAVIK_SOURCE_DIR) + "/tests/qc/data/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A session with every kind of value: all 22 part keys set, a part with nothing analysed,
// escapes, Chinese text, repeated codes, integer extremes and floats that need care.
SessionCheck full_session() {
    // Repeated failure codes must keep their order and count. In doubles, 0.1 + 0.2 is not 0.3, so
    // the golden text must print enough digits for the value to read back equal, and 1e-7 checks
    // how very small numbers are written. The path and detail strings hold quotes, backslashes, a
    // newline and a tab that must all be escaped.
    PartCheck full{
        .part = "part0001",
        .path = "/media/op/all_raw_data/task \"7\"\\s1/part0001",
        .passed = false,
        .failures = {QcFailureCode::FRAME_GAP_EXCEEDED, QcFailureCode::FRAME_GAP_EXCEEDED,
                     QcFailureCode::MISSING_FILES},
        .warnings = {QcWarningCode::EYE_START_SKEW, QcWarningCode::IMU_MISALIGNED},
        .detail = "左目 2 处丢帧; 右目 1 处丢帧",
        .warning_detail = "首帧偏差 40.5 ms\n\t末尾",
        .duration_sec = 0.1 + 0.2,
        .left_frame_count = 900,
        .right_frame_count = 899,
        .left_gap_count = 2,
        .right_gap_count = 1,
        .max_gap_ms = 66.733,
        .start_skew_ms = -40.5,
        .end_skew_ms = 1e-7,
        .frame_gaps = {{.eye = "left", .frame = 17, .gap_ms = 66.733},
                       {.eye = "right", .frame = 400, .gap_ms = 35.0}},
        .imu_align_left_max_ms = 1.25,
        .imu_align_right_max_ms = 0.0,
        .imu_misalignments = {{.eye = "left",
                               .frame = 3,
                               .frame_ts_us = 1714550000123456,
                               .imu_ts_us = std::numeric_limits<std::int64_t>::min(),
                               .delta_ms = 1.001}},
        .imu_misalign_left_count = 1,
        .imu_misalign_right_count = 0,
        .missing_files = {"part0001/camera_left_0001.mp4"},
    };
    // Only the name, path and one failure are set, so every optional must be written as null and
    // every list as [], the same shape kEmptyPart spells out.
    PartCheck empty{
        .part = "part0002",
        .path = "/media/op/all_raw_data/task \"7\"\\s1/part0002",
        .failures = {QcFailureCode::MISSING_FILES},
    };
    // error is none here, so it must be written as null rather than left out.
    return SessionCheck{
        .path = "/media/op/all_raw_data/task \"7\"\\s1",
        .name = "s1 采集",
        .parts = {full, empty},
        .missing_files = {"calib/cam.yaml"},
        .invalid_files = {{.file = "calib/imu.yaml", .reason = "不是 YAML 映射"}},
        .unsafe_files = {{.file = "part0001/run.exe", .reason = "可执行文件"}},
        .has_uploadable = false,
        .error = std::nullopt,
        .checked_at = 1714550000,
    };
}

// Names the target type once per call; the Expected carries either the value or an error with a
// short message and a longer full() text.
template <class T>
json::Expected<T> read_text(std::string_view text) {
    return json::parse_as<T>(text);
}

// The exact compact output for a part that has only a name, a path and one failure. Its 22 keys
// are in the order to_json writes them. It is reused as a nested part inside the array form, where
// object and array records mix.
constexpr std::string_view kEmptyPart =
    R"({"part":"p","path":"s/p","passed":false,"failures":["MISSING_FILES"],"warnings":[],)"
    R"("detail":null,"warningDetail":null,"durationSec":null,"leftFrameCount":null,"rightFrameCount":null,)"
    R"("leftGapCount":null,"rightGapCount":null,"maxGapMs":null,"startSkewMs":null,"endSkewMs":null,)"
    R"("frameGaps":[],"imuAlignLeftMaxMs":null,"imuAlignRightMaxMs":null,"imuMisalignments":[],)"
    R"("imuMisalignLeftCount":null,"imuMisalignRightCount":null,"missingFiles":[]})";

}  // namespace

// ---- writing ------------------------------------------------------------------------------------

TEST(QcResultsWrite, FullSessionMatchesGoldenAndReadsBackByteIdentical) {
    const SessionCheck check = full_session();
    const std::string golden = read_data("session_check.json");
    ASSERT_FALSE(golden.empty());

    // Any change in key order, float digits or string escaping makes this comparison fail.
    const std::string pretty = json::dump_pretty(check.to_json());
    EXPECT_EQ(pretty, golden);

    // operator== on the result compares every field, including int64 minimum and the awkward
    // doubles.
    auto back = read_text<SessionCheck>(golden);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, check);
    // Writing the parsed value again must give the same bytes, which is stronger than equality of
    // values.
    EXPECT_EQ(json::dump_pretty(back->to_json()), golden);

    // The compact layout carries the same content.
    const std::string compact = json::dump_compact(check.to_json());
    // warning_detail holds a newline, so the compact text must carry it as an escape inside the
    // string, never as a raw line break.
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    auto from_compact = read_text<SessionCheck>(compact);
    ASSERT_TRUE(from_compact) << from_compact.error().full();
    EXPECT_EQ(*from_compact, check);
}

TEST(QcResultsWrite, PartWithNothingAnalysedHasAll22KeysInOrder) {
    // Unset designated members give passed false and empty optionals, which must write exactly as
    // kEmptyPart.
    const PartCheck p{.part = "p", .path = "s/p", .failures = {QcFailureCode::MISSING_FILES}};
    EXPECT_EQ(json::dump_compact(p.to_json()), kEmptyPart);
}

TEST(QcResultsWrite, SessionErrorAndNoError) {
    // A negative checkedAt must be written as it is. unsafe_files is assigned after construction
    // and must still appear in the output.
    SessionCheck failed{.path = "s", .name = "s", .error = "未找到 meta_*.json", .checked_at = -5};
    failed.unsafe_files = {{.file = "a", .reason = "b"}};
    // Empty lists such as invalidFiles are still written as [], not left out.
    EXPECT_EQ(json::dump_compact(failed.to_json()),
              R"({"path":"s","name":"s","parts":[],"missingFiles":[],"invalidFiles":[],)"
              R"("unsafeFiles":[{"file":"a","reason":"b"}],"hasUploadable":false,)"
              R"("error":"未找到 meta_*.json","checkedAt":-5})");
    // An empty name is written as "" and an error of none as null.
    const SessionCheck ok{.path = "s", .name = "", .has_uploadable = true, .checked_at = 1};
    EXPECT_EQ(json::dump_compact(ok.to_json()),
              R"({"path":"s","name":"","parts":[],"missingFiles":[],"invalidFiles":[],"unsafeFiles":[],)"
              R"("hasUploadable":true,"error":null,"checkedAt":1})");
}

// JSON has no NaN or infinity, so to_json writes them as null. Reading null then works only for
// optional fields, while a required double refuses it.
TEST(QcResultsWrite, NonFiniteFloatsAreNullAndOnlyOptionalsTakeThemBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const FrameGap gap{.eye = "left", .frame = 1, .gap_ms = inf};
    EXPECT_EQ(json::dump_compact(gap.to_json()), R"({"eye":"left","frame":1,"gapMs":null})");
    auto gap_back = read_text<FrameGap>(json::dump_compact(gap.to_json()));
    // gapMs is a required double, so the null written for infinity cannot be read back.
    ASSERT_FALSE(gap_back);
    EXPECT_EQ(gap_back.error().message, "invalid type: null, expected f64");

    const ImuMisalignment mis{.eye = "right", .frame = 1, .delta_ms = nan};
    auto mis_back = read_text<ImuMisalignment>(json::dump_compact(mis.to_json()));
    ASSERT_FALSE(mis_back);
    EXPECT_EQ(mis_back.error().message, "invalid type: null, expected f64");

    PartCheck p{.part = "p", .path = "s/p", .passed = true};
    // On optional fields a non-finite value is written as null and reads back as none, losing the
    // value but not failing.
    p.max_gap_ms = nan;
    p.start_skew_ms = -inf;
    const std::string text = json::dump_compact(p.to_json());
    // Both keys sit next to each other in the written order, so one search covers both nulls.
    EXPECT_NE(text.find(R"("maxGapMs":null,"startSkewMs":null)"), std::string::npos) << text;
    auto back = read_text<PartCheck>(text);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_FALSE(back->max_gap_ms);
    EXPECT_FALSE(back->start_skew_ms);
}

// Every table entry must convert from code to name and back, and the lookup is exact: lower case
// and a trailing space are both refused.
TEST(QcResultsCodes, NamesConvertBothWaysExactly) {
    for (const auto& item : kQcFailureCodeNames) {
        EXPECT_EQ(code_name(item.value), item.name);
        EXPECT_EQ(failure_code_from_name(item.name), item.value);
    }
    for (const auto& item : kQcWarningCodeNames) {
        EXPECT_EQ(code_name(item.value), item.name);
        EXPECT_EQ(warning_code_from_name(item.name), item.value);
    }
    EXPECT_EQ(failure_code_from_name("no_frames"), std::nullopt);
    EXPECT_EQ(warning_code_from_name("EYE_START_SKEW "), std::nullopt);
    EXPECT_EQ(code_name(QcFailureCode::UNSAFE_FILE), "UNSAFE_FILE");
    EXPECT_EQ(code_name(QcWarningCode::FRAME_GAP_PRESENT), "FRAME_GAP_PRESENT");
}

// ---- reading ------------------------------------------------------------------------------------

namespace {

// The list the reader appends after "expected one of" for an unknown failure code; its order and
// backticks must match the reader's message exactly.
constexpr std::string_view kFailureNames =
    "`MISSING_FILES`, `META_UNREADABLE`, `NO_FRAMES`, `FRAME_GAP_EXCEEDED`, `FRAME_INTERVAL_ABNORMAL`, "
    "`TIMESTAMP_OUT_OF_ORDER`, `EYE_FRAME_MISMATCH`, `PART_TOO_SHORT`, `CALIBRATION_INVALID`, `UNSAFE_FILE`";
constexpr std::string_view kWarningNames =
    "`EYE_START_SKEW`, `EYE_END_SKEW`, `EYE_FRAME_DIFF`, `FRAME_GAP_PRESENT`, `IMU_MISALIGNED`";

enum class Rec { Session, Part, Gap, Misalignment, Invalid, Unsafe };

// Returns none when the text parses and otherwise only the short message, not full(), so the cases
// compare just the message text.
std::optional<std::string> refusal(Rec rec, std::string_view text) {
    auto msg = [](const auto& r) -> std::optional<std::string> {
        if (r) return std::nullopt;
        return r.error().message;
    };
    switch (rec) {
        case Rec::Session: return msg(read_text<SessionCheck>(text));
        case Rec::Part: return msg(read_text<PartCheck>(text));
        case Rec::Gap: return msg(read_text<FrameGap>(text));
        case Rec::Misalignment: return msg(read_text<ImuMisalignment>(text));
        case Rec::Invalid: return msg(read_text<InvalidFile>(text));
        case Rec::Unsafe: return msg(read_text<UnsafeFile>(text));
    }
    // Reached only for a value outside Rec's enumerators.
    return std::nullopt;
}

// A session whose one part is `part` (the text of a PartCheck object).
std::string session_with_part(std::string_view part) {
    // Leaves out invalidFiles, unsafeFiles and error, which may be absent, but includes every
    // field the reader requires.
    return R"({"path":"s","name":"s","parts":[)" + std::string(part) +
           R"(],"missingFiles":[],"hasUploadable":false,"checkedAt":0})";
}

// extra is pasted just before the closing brace, so it must begin with a comma. warnings and the
// other optional keys are left out unless extra adds them.
std::string part_with(std::string_view failures, std::string_view extra = "") {
    return R"({"part":"p","path":"s/p","passed":false,"failures":)" + std::string(failures) +
           R"(,"missingFiles":[])" + std::string(extra) + "}";
}

}  // namespace

TEST(QcResultsRead, RefusalsNameTheFault) {
    struct Case {
        const char* what;
        Rec rec;
        std::string text;
        std::string message;
    };
    // The first code is valid, so the refusal comes from the lower-case second one and shows that
    // names are matched by case.
    const std::string no_frames_lower = part_with(R"(["NO_FRAMES","no_frames"])");
    // Duplicate keys are refused even when the values are equal. A missing field is reported by
    // the first one in declared order, so name is reported before checkedAt. Integer fields refuse
    // 3.0 and 1e3, the latter reported as 1000.0, and 2^63 is out of range. The array form must
    // have exactly the field count: shorter arrays name both lengths, while longer ones end the
    // record early and leave trailing characters. A code may be a string or a one-key map but not
    // a number.
    const Case cases[] = {
        {"duplicate field, equal values", Rec::Session,
         R"({"path":"s","path":"s","name":"s","parts":[],"missingFiles":[],"hasUploadable":false,"checkedAt":0})",
         "duplicate field `path`"},
        {"first missing in declared order", Rec::Session,
         R"({"path":"s","parts":[],"missingFiles":[],"hasUploadable":false})", "missing field `name`"},
        {"part lacks missingFiles", Rec::Part, R"({"part":"p","path":"s/p","passed":true,"failures":[]})",
         "missing field `missingFiles`"},
        {"missing inside a nested part", Rec::Session, session_with_part(R"({"part":"p","path":"s/p","failures":[],"missingFiles":[]})"),
         "missing field `passed`"},
        {"null for an absent-means-empty list", Rec::Part, part_with("[]", R"(,"warnings":null)"),
         "invalid type: null, expected a sequence"},
        {"null for a required list", Rec::Session,
         R"({"path":"s","name":"s","parts":null,"missingFiles":[],"hasUploadable":false,"checkedAt":0})",
         "invalid type: null, expected a sequence"},
        {"null for a text", Rec::Invalid, R"({"file":null,"reason":"r"})", "invalid type: null, expected a string"},
        {"3.0 for an integer", Rec::Session,
         R"({"path":"s","name":"s","parts":[],"missingFiles":[],"hasUploadable":false,"checkedAt":3.0})",
         "invalid type: floating point `3.0`, expected i64"},
        {"1.5 for an integer", Rec::Session,
         R"({"path":"s","name":"s","parts":[],"missingFiles":[],"hasUploadable":false,"checkedAt":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {"integer above i64", Rec::Session,
         R"({"path":"s","name":"s","parts":[],"missingFiles":[],"hasUploadable":false,"checkedAt":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"exponent for an optional integer", Rec::Part, part_with("[]", R"(,"leftFrameCount":1e3)"),
         "invalid type: floating point `1000.0`, expected i64"},
        {"string for a boolean", Rec::Part, R"({"part":"p","path":"s/p","passed":"true","failures":[],"missingFiles":[]})",
         "invalid type: string \"true\", expected a boolean"},
        {"unknown failure variant (lower case)", Rec::Part, no_frames_lower,
         "unknown variant `no_frames`, expected one of " + std::string(kFailureNames)},
        {"unknown warning variant", Rec::Part, part_with("[]", R"(,"warnings":["EYE_SKEW"])"),
         "unknown variant `EYE_SKEW`, expected one of " + std::string(kWarningNames)},
        {"unknown variant in one-key form", Rec::Part, part_with(R"([{"NOPE":null}])"),
         "unknown variant `NOPE`, expected one of " + std::string(kFailureNames)},
        {"session array of 8", Rec::Session, R"(["s","s",[],[],[],[],false,null])",
         "invalid length 8, expected struct SessionCheck with 9 elements"},
        {"part array of 21", Rec::Part,
         R"(["p","s/p",true,[],[],null,null,null,null,null,null,null,null,null,null,[],null,null,[],null,null])",
         "invalid length 21, expected struct PartCheck with 22 elements"},
        {"frame gap array of 2", Rec::Gap, R"(["left",1])", "invalid length 2, expected struct FrameGap with 3 elements"},
        {"misalignment array of 4", Rec::Misalignment, R"(["left",1,2,3])",
         "invalid length 4, expected struct ImuMisalignment with 5 elements"},
        {"invalid file array of 1", Rec::Invalid, R"(["a"])", "invalid length 1, expected struct InvalidFile with 2 elements"},
        {"unsafe file array of 0", Rec::Unsafe, R"([])", "invalid length 0, expected struct UnsafeFile with 2 elements"},
        {"array longer than the record", Rec::Gap, R"(["left",1,2.5,0])", "trailing characters"},
        {"record of the wrong type", Rec::Session, R"("s")", "invalid type: string \"s\", expected struct SessionCheck"},
        {"nested record of the wrong type", Rec::Part, part_with("[]", R"(,"frameGaps":[7])"),
         "invalid type: integer `7`, expected struct FrameGap"},
        {"number for a code", Rec::Part, part_with("[3]"), "invalid type: integer `3`, expected string or map"},
    };
    for (const Case& c : cases) {
        // Labels any failing expectation with the case's description.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.rec, c.text), c.message) << c.text;
    }
}

TEST(QcResultsRead, DefaultsOptionalsAndUnknownKeys) {
    // Absent lists that may be absent read as empty; optionals absent or null as none; a key that
    // is no field, even repeated and holding anything, is skipped and not written back.
    const std::string text = session_with_part(part_with(
        R"(["FRAME_GAP_EXCEEDED",{"NO_FRAMES":null},"FRAME_GAP_EXCEEDED"])",
        R"(,"maxGapMs":12,"detail":null,"extra":{"deep":[1,2,{"x":null}]},"extra":"again")"));
    // The part's failures mix the plain string and the one-key map form of a code, and two keys
    // named "extra" hold different values.
    auto s = read_text<SessionCheck>(text);
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_EQ(s->parts.size(), 1U);
    const PartCheck& p = s->parts[0];
    // The map form {"NO_FRAMES":null} reads as the plain code, and repeats are kept in order.
    EXPECT_EQ(p.failures, (std::vector<QcFailureCode>{QcFailureCode::FRAME_GAP_EXCEEDED, QcFailureCode::NO_FRAMES,
                                                      QcFailureCode::FRAME_GAP_EXCEEDED}));
    EXPECT_TRUE(p.warnings.empty());
    EXPECT_TRUE(p.frame_gaps.empty());
    EXPECT_TRUE(p.imu_misalignments.empty());
    EXPECT_FALSE(p.detail);
    ASSERT_TRUE(p.max_gap_ms);
    // The integer 12 is accepted for a double field.
    EXPECT_EQ(*p.max_gap_ms, 12.0);
    EXPECT_TRUE(s->invalid_files.empty());
    EXPECT_TRUE(s->unsafe_files.empty());
    EXPECT_FALSE(s->error);

    const std::string written = json::dump_compact(s->to_json());
    // Unknown keys are dropped on read, so they never reach the written text.
    EXPECT_EQ(written.find("extra"), std::string::npos);
    EXPECT_NE(written.find(R"("failures":["FRAME_GAP_EXCEEDED","NO_FRAMES","FRAME_GAP_EXCEEDED"])"), std::string::npos);
    // A whole-number double is written with ".0", here 12 as 12.0.
    EXPECT_NE(written.find(R"("maxGapMs":12.0)"), std::string::npos) << written;
}

TEST(QcResultsRead, IntegerEdgesAndArrayForm) {
    auto neg = read_text<SessionCheck>(
        R"({"path":"s","name":"s","parts":[],"missingFiles":[],"hasUploadable":false,"checkedAt":-5})");
    ASSERT_TRUE(neg) << neg.error().full();
    // A negative timestamp reads as it is.
    EXPECT_EQ(neg->checked_at, -5);

    auto low = read_text<ImuMisalignment>(
        R"({"eye":"left","frame":1,"frameTsUs":-9223372036854775808,"imuTsUs":9223372036854775807,"deltaMs":3})");
    ASSERT_TRUE(low) << low.error().full();
    // Both int64 extremes are accepted, the minimum with its minus sign.
    EXPECT_EQ(low->frame_ts_us, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(low->imu_ts_us, std::numeric_limits<std::int64_t>::max());

    // Exactly one element per field, nested records in either form.
    auto arr = read_text<SessionCheck>(
        R"(["s","n",[)" + std::string(kEmptyPart) + R"(],["m"],[["f","r"]],[],false,null,7])");
    // The positional order is path, name, parts, missingFiles, invalidFiles, unsafeFiles,
    // hasUploadable, error, checkedAt. The part inside is in object form, while the invalid file
    // is the array ["f","r"].
    ASSERT_TRUE(arr) << arr.error().full();
    EXPECT_EQ(arr->name, "n");
    ASSERT_EQ(arr->parts.size(), 1U);
    EXPECT_EQ(arr->parts[0].failures, std::vector<QcFailureCode>{QcFailureCode::MISSING_FILES});
    EXPECT_EQ(arr->invalid_files, (std::vector<InvalidFile>{{.file = "f", .reason = "r"}}));
    EXPECT_EQ(arr->checked_at, 7);
}
