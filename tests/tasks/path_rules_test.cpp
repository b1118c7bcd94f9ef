/*
 * Tests the rules that turn a BusinessTask into a storage path. They cover normalising a name into
 * one path segment, building the task prefix for enterprise and personal tasks, and capturing a
 * TaskPathSnapshot and building a prefix from a stored one. They also cover appending a recording
 * name to form a business session path, joining a configured root onto a path, and the snapshot's
 * JSON form and error texts. Most error cases pin down which check fails first when several parts
 * are missing.
 */
#include "tasks/path_rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace tavik::tasks {
namespace {

using Kind = TaskPathError::Kind;

// 2024-05-01T10:15:30.123456Z
constexpr UtcTime kCreated{1714558530, 123'456'000};

// Builds an enterprise task with fixed id fields, so that each case varies only the date, the out
// id, the scene and the English name.
BusinessTask enterprise(std::optional<std::string> date, std::optional<std::string> out_task_id,
                        std::optional<std::string> scene, std::optional<std::string> en_name) {
    return {.source = TaskSource::Enterprise,
            .task_id = "t",
            .out_task_id = std::move(out_task_id),
            .sub_task_id = "s",
            .name = "n",
            .en_name = std::move(en_name),
            .schedule_date = std::move(date),
            .scene_type = std::move(scene)};
}

// Builds a personal task. out_task_id and schedule_date stay unset because the personal prefix is
// built from created_at instead.
BusinessTask personal(std::optional<UtcTime> created, std::optional<std::string> scene,
                      std::optional<std::string> en_name) {
    return {.source = TaskSource::Personal,
            .task_id = "t",
            .name = "n",
            .en_name = std::move(en_name),
            .created_at = created,
            .scene_type = std::move(scene)};
}

// The prefix, or the error's display text.
std::string prefix_of(const BusinessTask& task) {
    // Adds "error: " to failures so that one table column can hold either an expected path or an
    // expected error text.
    auto r = preview_task_prefix(task);
    return r ? *r : "error: " + r.error().text();
}

// Uses display() while prefix_of uses text(), so the tables rely on the two giving the same text
// for these kinds.
std::string error_text(Kind kind) { return "error: " + TaskPathError(kind).display(); }

// A component the upload side would take for the recording folder.
std::string recording_like(const std::string& component) {
    // The component is quoted in its normalised form: the row with "session demo" expects
    // session_demo.
    return "error: 任务路径中的 " + component +
           " 以 KSX_ 或 session_ 开头，会被当作录制目录，录制无法绑定到该任务；请修改任务的英文名称或场景";
}

// Each run of characters other than ASCII letters, digits and hyphens, underscores included,
// becomes one underscore. Leading and trailing underscores are dropped, so a name with nothing
// usable gives an empty string. Hyphens survive even at the ends, as --x-- shows. For example,
// "café au lait" becomes caf_au_lait, because é and the following space merge into one underscore.
TEST(NormalizePathSegment, Examples) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"   ", ""},
        {"", ""},
        {"__a__b__", "a_b"},
        {"A-B c.d", "A-B_c_d"},
        {"采集任务", ""},
        {"\u3000word\u3000", "word"},
        {"\u3000 mixed 中文 name\t", "mixed_name"},
        {"café au lait", "caf_au_lait"},
        {"Home/Room", "Home_Room"},
        {"a\\b", "a_b"},
        {"--x--", "--x--"},
        {"x.y_z", "x_y_z"},
        {"___", ""},
        {"a😀b", "a_b"},
        {"CamelCase09", "CamelCase09"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_path_segment(c.in), c.out) << c.in;
}

// An enterprise prefix is all_raw_data, then the date as eight digits, then task_ with the out id,
// then the scene, then the English name, each part normalised. A scene that normalises to nothing
// is left out rather than refused. The date is accepted with dashes, in the Chinese-character form
// or as eight digits, with two-digit month and day. Anything else, including a trailing time,
// reports a missing date.
TEST(TaskPrefix, EnterpriseTable) {
    struct Case {
        const char* label;
        BusinessTask task;
        std::string expected;
    };
    const Case cases[] = {
        {"full", enterprise("2024-05-01", "A-1 b", "kitchen", "Pick Cup"),
         "all_raw_data/20240501/task_A-1_b/kitchen/Pick_Cup"},
        {"no scene", enterprise("2024-05-01", "A-1 b", std::nullopt, "Pick Cup"),
         "all_raw_data/20240501/task_A-1_b/Pick_Cup"},
        {"punctuation scene", enterprise("2024-05-01", "A-1 b", "!!/..", "Pick Cup"),
         "all_raw_data/20240501/task_A-1_b/Pick_Cup"},
        {"blank scene", enterprise("2024-05-01", "A-1 b", "  ", "Pick Cup"),
         "all_raw_data/20240501/task_A-1_b/Pick_Cup"},
        {"chinese date", enterprise("2024年05月01日", "X", "s", "e"), "all_raw_data/20240501/task_X/s/e"},
        {"compact date", enterprise("20240501", "X", "s", "e"), "all_raw_data/20240501/task_X/s/e"},
        {"date with time", enterprise("2024-05-01 08:00", "X", "s", "e"), error_text(Kind::MissingScheduleDate)},
        {"no leading zeros", enterprise("2024-5-1", "X", "s", "e"), error_text(Kind::MissingScheduleDate)},
        {"no date", enterprise(std::nullopt, "X", "s", "e"), error_text(Kind::MissingScheduleDate)},
        {"no out id", enterprise("2024-05-01", std::nullopt, "s", "e"), error_text(Kind::MissingOutTaskId)},
        {"blank out id", enterprise("2024-05-01", " \u3000", "s", "e"), error_text(Kind::MissingOutTaskId)},
        {"punctuation out id", enterprise("2024-05-01", "!!", "s", "e"), error_text(Kind::MissingOutTaskId)},
        {"no en name", enterprise("2024-05-01", "X", "s", std::nullopt), error_text(Kind::MissingEnName)},
        {"chinese en name", enterprise("2024-05-01", "X", "s", "拿杯子"), error_text(Kind::MissingEnName)},
        {"en name like a recording", enterprise("2024-05-01", "X", "s", "session demo"), recording_like("session_demo")},
        {"scene like a recording", enterprise("2024-05-01", "X", "KSX kitchen", "e"), recording_like("KSX_kitchen")},
        {"marker inside a name", enterprise("2024-05-01", "X", "s", "my KSX_ session_"), "all_raw_data/20240501/task_X/s/my_KSX_session"},
        // Checks in order: the date before the id.
        {"nothing", enterprise(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
         error_text(Kind::MissingScheduleDate)},
    };
    for (const auto& c : cases) EXPECT_EQ(prefix_of(c.task), c.expected) << c.label;
}

// A personal prefix puts created_at in place of the date and id, written as YYYYMMDD_HHMMSS plus
// three millisecond digits. The milliseconds are truncated, not rounded, so 999'999'999
// nanoseconds gives 999. Unlike the enterprise rule, a scene that normalises to nothing is refused
// as a missing scene.
TEST(TaskPrefix, PersonalTable) {
    struct Case {
        const char* label;
        BusinessTask task;
        std::string expected;
    };
    const Case cases[] = {
        {"full", personal(kCreated, "Home/Room", "café au lait"),
         "all_raw_data/20240501_101530123/Home_Room/caf_au_lait"},
        {"milliseconds truncated", personal(UtcTime{1714558530, 999'999'999}, "s", "e"),
         "all_raw_data/20240501_101530999/s/e"},
        {"whole second", personal(UtcTime{1714558530, 0}, "s", "e"), "all_raw_data/20240501_101530000/s/e"},
        {"no created at", personal(std::nullopt, std::nullopt, std::nullopt), error_text(Kind::MissingCreatedAt)},
        {"blank scene", personal(kCreated, "\u3000", "e"), error_text(Kind::MissingSceneType)},
        {"no scene", personal(kCreated, std::nullopt, "e"), error_text(Kind::MissingSceneType)},
        // Passes the snapshot (not blank), fails the prefix.
        {"punctuation scene", personal(kCreated, "!!", "e"), error_text(Kind::MissingSceneType)},
        {"no en name", personal(kCreated, "s", std::nullopt), error_text(Kind::MissingEnName)},
        {"chinese en name", personal(kCreated, "s", "中文"), error_text(Kind::MissingEnName)},
        {"en name like a recording", personal(kCreated, "s", "KSX_cup"), recording_like("KSX_cup")},
        {"scene like a recording", personal(kCreated, "session room", "e"), recording_like("session_room")},
    };
    for (const auto& c : cases) EXPECT_EQ(prefix_of(c.task), c.expected) << c.label;
}

// A snapshot keeps the personal scene with its surrounding spaces, and needs no English name at
// this stage.
TEST(TaskPathSnapshot, BuildKeepsTextsAsHeldAndFailsInOrder) {
    auto p = build_task_path_snapshot(personal(kCreated, " Home ", std::nullopt));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, (TaskPathSnapshot{PersonalPathSnapshot{.created_at = kCreated, .scene = " Home "}}));

    // The enterprise date 2024-05-01 is stored as 20240501. The out id keeps its spaces, and the
    // blank English name is kept rather than refused.
    auto e = build_task_path_snapshot(enterprise("2024-05-01", " A ", std::nullopt, "  "));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, (TaskPathSnapshot{EnterprisePathSnapshot{
                      .schedule_date = "20240501", .out_task_id = " A ", .scene = std::nullopt, .en_name = "  "}}));

    // Personal: created_at before the scene; enterprise: the date before the id.
    EXPECT_EQ(build_task_path_snapshot(personal(std::nullopt, "  ", "e")).error().kind(), Kind::MissingCreatedAt);
    // "1" is not a usable date, so the date error is reported even though the empty out id would
    // also fail.
    EXPECT_EQ(build_task_path_snapshot(enterprise("1", "", "s", "e")).error().kind(), Kind::MissingScheduleDate);
    // The English name is not looked at here.
    EXPECT_TRUE(build_task_path_snapshot(personal(kCreated, "s", std::nullopt)).has_value());
}

// Stored tag codes are normalised, those that become empty are dropped, and the rest are joined
// with hyphens into one segment. In a personal snapshot that segment follows the scene, which may
// be absent. In an enterprise snapshot it takes the scene's place.
TEST(TaskPrefix, TagCodesFromAStoredSnapshot) {
    PersonalPathSnapshot p{.created_at = kCreated, .scene = "X", .tag_codes = {"a b", "!!", "c"}, .en_name = "E N"};
    EXPECT_EQ(build_task_prefix({p}).value(), "all_raw_data/20240501_101530123/X/a_b-c/E_N");
    p.scene = std::nullopt;
    EXPECT_EQ(build_task_prefix({p}).value(), "all_raw_data/20240501_101530123/a_b-c/E_N");
    p.tag_codes = {"!!"};
    // Tag codes were given but none survive normalisation, and with no scene left this personal
    // snapshot reports a missing tag snapshot.
    EXPECT_EQ(build_task_prefix({p}).error().kind(), Kind::MissingTagSnapshot);

    EnterprisePathSnapshot e{.schedule_date = "20240501", .out_task_id = "ID", .scene = "X", .tag_codes = {"t1"},
                             .en_name = "E"};
    EXPECT_EQ(build_task_prefix({e}).value(), "all_raw_data/20240501/task_ID/t1/E");
    e.tag_codes = {"??"};  // nothing left of the tags: the scene comes back
    EXPECT_EQ(build_task_prefix({e}).value(), "all_raw_data/20240501/task_ID/X/E");
    e.schedule_date = " 2024-05-01 ";  // a stored date is trimmed, not normalised
    EXPECT_EQ(build_task_prefix({e}).value(), "all_raw_data/2024-05-01/task_ID/X/E");
    e.schedule_date = "  ";
    EXPECT_EQ(build_task_prefix({e}).error().kind(), Kind::MissingScheduleDate);
}

// A plan pairs the prefix with the recording name, trimmed of spaces, the ideographic space
// included, and otherwise unchanged.
TEST(BusinessSessionPath, RecordingNames) {
    const TaskPathSnapshot good{PersonalPathSnapshot{.created_at = kCreated, .scene = "s", .en_name = "e"}};
    auto plan = build_business_session_path(good, "  KSX_A1_20240501_083000\u3000");
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(*plan, (BusinessPathPlan{.task_prefix = "all_raw_data/20240501_101530123/s/e",
                                       .business_session_path =
                                           "all_raw_data/20240501_101530123/s/e/KSX_A1_20240501_083000",
                                       .recording_name = "KSX_A1_20240501_083000",
                                       .rule_version = 4}));
    // Only the exact names . and .. are refused, so three dots pass as a recording name.
    EXPECT_EQ(build_business_session_path(good, "...").value().recording_name, "...");

    // The name is checked before the prefix is built.
    const TaskPathSnapshot bad{PersonalPathSnapshot{.created_at = kCreated}};
    // The error text quotes the name as it was passed, untrimmed, as the " .. " case shows.
    for (const char* name : {"", "   ", "a/b", "a\\b", ".", "..", " .. "}) {
        auto r = build_business_session_path(bad, name);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().kind(), Kind::RecordingNameUnusable) << name;
        EXPECT_EQ(r.error().display(), std::string("录制目录名不可用: ") + name);
    }
    // A usable name lets the call go on to the snapshot, which has no scene and so fails with the
    // scene error.
    EXPECT_EQ(build_business_session_path(bad, "ok").error().kind(), Kind::MissingSceneType);
}

// Both sides are trimmed of spaces and slashes. A path that already starts with the root as a
// whole segment gets no second copy, while rawdata/x still gets raw in front. A join is refused if
// any segment is empty, . or .., or holds a backslash, or if the root is a drive such as E:.
TEST(JoinSessionPath, Table) {
    struct Case {
        const char* prefix;
        const char* path;
        const char* expected;  // nullptr: refused
        // The text the refusal message must quote: the trimmed root and path joined by one slash,
        // or only the one that is not empty. Rows that succeed ignore it.
        const char* shown = "";
    };
    const Case cases[] = {
        {"/raw/", "all_raw_data/x", "raw/all_raw_data/x"},
        {"raw", "raw/all_raw_data/x", "raw/all_raw_data/x"},
        {"", "all_raw_data/x", "all_raw_data/x"},
        {" \u3000/", "/all_raw_data/x/", "all_raw_data/x"},
        {"raw", "raw", "raw"},
        {"raw", "rawdata/x", "raw/rawdata/x"},
        {"a/b", "a/b/c", "a/b/c"},
        {"E:", "x", nullptr, "E:/x"},
        {"raw", "a//b", nullptr, "raw/a//b"},
        {"", "", nullptr, ""},
        {"//", " / ", nullptr, ""},
        {"raw", "a/../b", nullptr, "raw/a/../b"},
        {"raw", "./b", nullptr, "raw/./b"},
        {"r\\w", "x", nullptr, "r\\w/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " + " + c.path);
        auto r = join_session_path(c.prefix, c.path);
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), AppError::other(std::string("生成的路径不合法：") + c.shown));
        }
    }
}

// Snapshots are written with snake_case keys and source first. A missing personal scene is written
// as null and empty tag codes as [], but a missing English name is left out. Each form reads back
// equal.
TEST(TaskPathSnapshot, JsonFormAndRoundTrip) {
    const TaskPathSnapshot p{PersonalPathSnapshot{.created_at = {1714521600, 500'000'000}, .scene = std::nullopt}};
    EXPECT_EQ(p.to_json().dump(),
              R"({"source":"personal","created_at":"2024-05-01T00:00:00.500Z","scene":null,"tag_codes":[]})");
    const TaskPathSnapshot e{EnterprisePathSnapshot{
        .schedule_date = "20240501", .out_task_id = "O", .scene = "s", .tag_codes = {"t"}, .en_name = "E"}};
    EXPECT_EQ(e.to_json().dump(),
              R"({"source":"enterprise","schedule_date":"20240501","out_task_id":"O","scene":"s","tag_codes":["t"],"en_name":"E"})");
    for (const auto& s : {p, e}) {
        auto back = json::parse_as<TaskPathSnapshot>(json::dump_compact(s.to_json()));
        ASSERT_TRUE(back.has_value()) << back.error().full();
        EXPECT_EQ(*back, s);
    }
}

// Reading accepts keys in any order, ignores unknown keys and takes null for scene or en_name as
// absent, but null tag_codes is a type error. Which fields are required depends on source.
TEST(TaskPathSnapshot, ReaderTable) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {R"({"created_at":"2024-05-01T08:00:00+08:00","source":"personal"})", nullptr},
        {R"({"source":"personal","created_at":"2024-05-01T00:00:00Z","scene":null,"en_name":null,"x":1})", nullptr},
        {R"({"out_task_id":"o","schedule_date":"20240501","source":"enterprise"})", nullptr},
        {R"({"created_at":"2024-05-01T00:00:00Z"})", "missing field `source`"},
        {R"({"source":"personal"})", "missing field `created_at`"},
        {R"({"source":"enterprise","schedule_date":"1"})", "missing field `out_task_id`"},
        {R"({"source":"enterprise","out_task_id":"o"})", "missing field `schedule_date`"},
        {R"({"source":"personal","created_at":"2024-05-01T00:00:00Z","tag_codes":null})", "invalid type"},
        {R"({"source":"personal","source":"personal","created_at":"2024-05-01T00:00:00Z"})", "duplicate field `source`"},
        {R"({"source":"personal","created_at":"2024-05-01T00:00:00Z","scene":"a","scene":"b"})", "duplicate field `scene`"},
        {R"({"source":"other","created_at":"2024-05-01T00:00:00Z"})", "unknown variant `other`"},
        {R"({"source":"personal","created_at":"2024-05-01"})", "RFC 3339"},
        {R"("personal")", "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::parse_as<TaskPathSnapshot>(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().full();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        }
    }
    auto utc = json::parse_as<TaskPathSnapshot>(R"({"created_at":"2024-05-01T08:00:00+08:00","source":"personal"})");
    EXPECT_EQ(std::get<PersonalPathSnapshot>(utc->value).created_at, (UtcTime{1714521600, 0}));
}

// Each kind also converts to an application error with code UNKNOWN and the same display text as
// its message.
TEST(TaskPathError, Texts) {
    const std::pair<Kind, const char*> cases[] = {
        {Kind::MissingCreatedAt, "任务缺少创建时间，无法生成稳定路径"},
        {Kind::MissingScheduleDate, "排期缺少业务日期，无法生成路径"},
        {Kind::MissingOutTaskId, "任务缺少外部编号，无法生成路径"},
        {Kind::MissingTagSnapshot, "采集任务缺少标签分类快照"},
        {Kind::MissingSceneType, "采集任务缺少场景类型"},
        {Kind::MissingEnName, "任务缺少英文名称，无法生成路径"},
    };
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(TaskPathError(kind).display(), text);
        EXPECT_EQ(convert_task_path_error(TaskPathError(kind)).to_json().dump(),
                  nlohmann::ordered_json({{"code", "UNKNOWN"}, {"message", text}}).dump());
    }
}

}  // namespace
}  // namespace tavik::tasks
