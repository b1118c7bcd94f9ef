/*
 * Checks how a BusinessTask is read from JSON and written back to it. It covers the three required
 * keys, the fixed order of the seventeen written keys, UTC timestamps kept to the nanosecond, null
 * treated as absent, error fragments for malformed records, and the limits of 64-bit integers.
 * Reading goes through json::parse_as, and several cases read the written text again to show that
 * a round trip gives an equal task. The page-argument reader and the TaskSource text helpers are
 * held to the same rules.
 */
#include "tasks/business_task.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace tavik::tasks {
namespace {

// Reads a whole text through the same entry point the rest of the code uses. The result holds
// either the task or an error whose full() text the assertions print on failure.
json::Expected<BusinessTask> read_task(const std::string& text) { return json::parse_as<BusinessTask>(text); }

// Sets every optional field so that the written form holds all seventeen keys. data_count is -1 to
// show that a negative count is written as it is, and created_at carries half a second so that the
// fraction shows up as .500.
BusinessTask full_task() {
    return BusinessTask{
        .source = TaskSource::Enterprise,
        .task_id = "t-1",
        .out_task_id = "OUT-1",
        .sub_task_id = "sub-1",
        .name = "采集",
        .en_name = "Pick Cup",
        .remark = "r",
        .status = "ACTIVE",
        .created_at = UtcTime{1714521600, 500'000'000},
        .schedule_date = "2024-05-01",
        .workstation = "ws-3",
        .scene_type = "kitchen",
        .scene_name = "厨房",
        .assignee_email = "a@example.com",
        .data_count = -1,
        .current_data_count = 7,
        .collection_devices = std::vector<std::string>{"KXM4B00"},
    };
}

// Only source, taskId and name are required. With nothing else set, the writer emits just those
// three keys in that order, so unset optionals leave no null entries behind.
TEST(BusinessTask, MinimalRecordReadsAndWritesThreeKeys) {
    auto t = read_task(R"({"source":"personal","taskId":"t","name":"n"})");
    ASSERT_TRUE(t.has_value()) << t.error().full();
    EXPECT_EQ(*t, (BusinessTask{.source = TaskSource::Personal, .task_id = "t", .name = "n"}));
    EXPECT_EQ(t->to_json().dump(), R"({"source":"personal","taskId":"t","name":"n"})");
}

TEST(BusinessTask, FullRecordWritesSeventeenKeysInOrderAndReadsBack) {
    const BusinessTask t = full_task();
    const auto j = t.to_json();
    std::vector<std::string> keys;
    // items() yields keys in their stored order, so this list checks the writer's insertion order,
    // not alphabetical order.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "taskId", "outTaskId", "subTaskId", "name", "enName", "remark",
                                              "status", "createdAt", "scheduleDate", "workstation", "sceneType",
                                              "sceneName", "assigneeEmail", "dataCount", "currentDataCount",
                                              "collectionDevices"}));
    // 1714521600 seconds plus 500'000'000 nanoseconds is written as three fraction digits followed
    // by Z.
    EXPECT_EQ(j["createdAt"], "2024-05-01T00:00:00.500Z");
    EXPECT_EQ(j["dataCount"], -1);
    auto back = read_task(j.dump());
    ASSERT_TRUE(back.has_value()) << back.error().full();
    EXPECT_EQ(*back, t);
}

TEST(BusinessTask, CreatedAtIsKeptInUtcToTheNanosecond) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"2024-05-01T08:00:00+08:00", "2024-05-01T00:00:00Z"},
        {"2024-05-01T00:00:00.5Z", "2024-05-01T00:00:00.500Z"},
        {"2024-05-01T00:00:00.000001Z", "2024-05-01T00:00:00.000001Z"},
        {"2024-05-01T00:00:00.000000001Z", "2024-05-01T00:00:00.000000001Z"},
        {"2024-05-01 03:00:00-05:00", "2024-05-01T08:00:00Z"},
        {"2024-05-01t08:00:00.120z", "2024-05-01T08:00:00.120Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto t = read_task(std::string(R"({"source":"personal","taskId":"t","name":"n","createdAt":")") + c.in + "\"}");
        ASSERT_TRUE(t.has_value()) << t.error().full();
        EXPECT_EQ(t->to_json()["createdAt"], c.out);
        auto again = read_task(t->to_json().dump());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *t);
    }
}

// JSON null for an optional field counts as missing, an empty string is kept, and unknown keys are
// ignored even when nested. On writing, outTaskId appears because it holds a value, and it takes
// its fixed slot after taskId.
TEST(BusinessTask, NullAndMissingOptionalsAreAbsentEmptyTextIsPresent) {
    auto t = read_task(R"({"source":"enterprise","taskId":"t","name":"n","createdAt":null,"dataCount":null,
                          "collectionDevices":null,"outTaskId":"","unknown":[1,{"x":2}]})");
    ASSERT_TRUE(t.has_value()) << t.error().full();
    EXPECT_EQ(t->source, TaskSource::Enterprise);
    EXPECT_FALSE(t->created_at);
    EXPECT_FALSE(t->data_count);
    EXPECT_FALSE(t->collection_devices);
    EXPECT_EQ(t->out_task_id, "");
    EXPECT_EQ(t->to_json().dump(), R"({"source":"enterprise","taskId":"t","outTaskId":"","name":"n"})");
}

// The rows cover missing and duplicate required keys, case-sensitive source values and wrong JSON
// types, including null for a required field. They also cover timestamps without a time or an
// offset, years outside 0000 to 9999 after the shift to UTC, fractional and out-of-range counts,
// and a top-level array.
TEST(BusinessTask, RefusesMalformedRecords) {
    struct Case {
        const char* text;
        const char* message;  // part of the reader's message
    };
    const Case cases[] = {
        {R"({"taskId":"t","name":"n"})", "missing field `source`"},
        {R"({"source":"personal","name":"n"})", "missing field `taskId`"},
        {R"({"source":"personal","taskId":"t"})", "missing field `name`"},
        {R"({"source":"personal","taskId":"t","name":"a","name":"b"})", "duplicate field `name`"},
        {R"({"source":"Personal","taskId":"t","name":"n"})", "unknown variant `Personal`"},
        {R"({"source":{"personal":null},"taskId":"t","name":"n"})", "invalid type"},
        {R"({"source":null,"taskId":"t","name":"n"})", "invalid type"},
        {R"({"source":"personal","taskId":5,"name":"n"})", "invalid type"},
        {R"({"source":"personal","taskId":"t","name":null})", "invalid type"},
        {R"({"source":"personal","taskId":"t","name":"n","createdAt":"2024-05-01"})", "RFC 3339"},
        {R"({"source":"personal","taskId":"t","name":"n","createdAt":"2024-05-01T08:00:00"})", "RFC 3339"},
        {R"({"source":"personal","taskId":"t","name":"n","createdAt":1714521600})", "invalid type"},
        // Year 10000 and year -1 in UTC: written back they would not read again.
        {R"({"source":"personal","taskId":"t","name":"n","createdAt":"9999-12-31T23:59:59-01:00"})", "0000 to 9999"},
        {R"({"source":"personal","taskId":"t","name":"n","createdAt":"0000-01-01T00:59:59+01:00"})", "0000 to 9999"},
        {R"({"source":"personal","taskId":"t","name":"n","dataCount":2.5})", "invalid type"},
        {R"({"source":"personal","taskId":"t","name":"n","dataCount":9223372036854775808})", "invalid value"},
        {R"({"source":"personal","taskId":"t","name":"n","currentDataCount":"3"})", "invalid type"},
        {R"({"source":"personal","taskId":"t","name":"n","collectionDevices":["a",1]})", "invalid type"},
        {R"({"source":"personal","taskId":"t","name":"n","remark":7})", "invalid type"},
        {R"(["personal","t","n"])", "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = read_task(c.text);
        ASSERT_FALSE(t.has_value());
        EXPECT_NE(t.error().message.find(c.message), std::string::npos) << t.error().message;
    }
}

// The full signed 64-bit range is accepted and written back digit for digit. One past the maximum
// is refused in the previous test with an invalid value error.
TEST(BusinessTask, IntegerLimitsReadAndWriteExactly) {
    auto t = read_task(R"({"source":"personal","taskId":"t","name":"n","dataCount":-9223372036854775808,
                          "currentDataCount":9223372036854775807})");
    ASSERT_TRUE(t.has_value()) << t.error().full();
    EXPECT_EQ(t->to_json().dump(),
              R"({"source":"personal","taskId":"t","name":"n","dataCount":-9223372036854775808,"currentDataCount":9223372036854775807})");
}

// read_arg fills out and returns std::nullopt on success, or returns the error message as text.
// The message matches the one json::parse_as gives for the same record.
TEST(BusinessTask, PageArgumentUsesTheSameReader) {
    BusinessTask out;
    EXPECT_EQ(read_arg(*tavik::json::from_nlohmann(nlohmann::json::parse(R"({"source":"personal","taskId":"t","name":"n"})")), out), std::nullopt);
    EXPECT_EQ(out.task_id, "t");
    auto err = read_arg(*tavik::json::from_nlohmann(nlohmann::json::parse(R"({"source":"personal","name":"n"})")), out);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "missing field `taskId`");
}

// Source texts are lower case in both directions, and reading is case-sensitive, so an upper-case
// text yields an empty result.
TEST(TaskSource, TextsBothWays) {
    EXPECT_EQ(task_source_text(TaskSource::Enterprise), "enterprise");
    EXPECT_EQ(task_source_text(TaskSource::Personal), "personal");
    EXPECT_EQ(read_task_source(*json::parse(R"("enterprise")")), TaskSource::Enterprise);
    EXPECT_FALSE(read_task_source(*json::parse(R"("ENTERPRISE")")));
}

}  // namespace
}  // namespace tavik::tasks
