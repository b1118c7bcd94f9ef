/*
 * Checks how upload results are grouped into sessions and reported. Each object key maps to a
 * session path, and files are summed by session, with one failure reason kept per session. The
 * report built for a session turns two instants into a duration and a JSON body whose text is
 * compared byte for byte.
 */
#include <gtest/gtest.h>

#include <limits>

#include "upload/report.hpp"

using namespace tavik;
using namespace tavik::upload;

// A session path ends at the first component that starts with session_ or KSX_ in any letter case,
// even with nothing after the prefix. With no such component it is the key's parent folder, and a
// key without a slash has none. Empty and leading components are kept as they are.
TEST(SessionPathOfKey, FirstSessionComponentElseParent) {
    const struct {
        const char* key;
        const char* session;
    } cases[] = {
        {"proj/2024/session_07/part1/left.mp4", "proj/2024/session_07"},
        {"t1/KSX_A1_20240501/part2/imu.csv", "t1/KSX_A1_20240501"},
        {"a/session_1/b/session_2/c.csv", "a/session_1"},
        {"session_9", "session_9"},
        {"a/Session_1/b.csv", "a/Session_1"},
        {"a/b/c.csv", "a/b"},
        {"c.csv", ""},
        {"x/session_/y.csv", "x/session_"},
        {"x/KSX_/y.csv", "x/KSX_"},
        {"a//session_2/x", "a//session_2"},
        {"/lead/x.csv", "/lead"},
        {"a/ksx_1/x", "a/ksx_1"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(session_path_of_key(c.key), c.session) << c.key;

    const std::set<std::string, std::less<>> reported{"a/session_1"};
    EXPECT_TRUE(is_key_in_sessions(reported, "a/session_1/p/x.mp4"));
    // Sessions match by whole components: a/session_10 begins with the text a/session_1 but is not
    // inside it.
    EXPECT_FALSE(is_key_in_sessions(reported, "a/session_10/p/x.mp4"));
}

// Only completed or skipped files add bytes. In session_1 the first failure has no reason, so the
// session gets "upload failed" and the later HTTP 500 is ignored. An unfinished file gives "upload
// cancelled", and a key with no session groups under the empty path.
TEST(GroupFilesBySession, LiveFormKeepsTheFirstReason) {
    const std::vector<LiveFileOutcome> files = {
        {"p/session_1/a", 10, LiveFileState::CompletedOrSkipped, std::nullopt},
        {"p/session_1/b", 5, LiveFileState::Failed, std::nullopt},
        {"p/session_1/c", 7, LiveFileState::Failed, std::string("HTTP 500")},
        {"p/session_2/a", 3, LiveFileState::Unfinished, std::nullopt},
        {"p/session_2/b", 4, LiveFileState::CompletedOrSkipped, std::nullopt},
        {"p/session_3/a", 4, LiveFileState::Failed, std::string("boom")},
        {"loose.bin", 1, LiveFileState::CompletedOrSkipped, std::nullopt},
    };
    const SessionSummaries want = {
        {"", {1, std::nullopt}},
        {"p/session_1", {10, "upload failed"}},
        {"p/session_2", {4, "upload cancelled"}},
        {"p/session_3", {0, "boom"}},
    };
    EXPECT_EQ(group_files_by_session(std::span<const LiveFileOutcome>(files)), want);
}

// "Completed" with a capital is not a known status, so session_2 counts as failed with no bytes. A
// cancelled record that carries its own error keeps that error as the reason, and the completed
// file beside it still adds its 2 bytes.
TEST(GroupFilesBySession, RecordFormComparesStatusTextsExactly) {
    const std::vector<FileRecord> files = {
        {"/s/a", "p/session_1/a", 10, "completed", std::nullopt},
        {"/s/b", "p/session_1/b", 6, "skipped", std::nullopt},
        {"/s/c", "p/session_2/c", 3, "Completed", std::nullopt},
        {"/s/d", "p/session_3/d", 3, "cancelled", std::string("stopped")},
        {"/s/e", "p/session_3/e", 2, "completed", std::nullopt},
    };
    const SessionSummaries want = {
        {"p/session_1", {16, std::nullopt}},
        {"p/session_2", {0, "upload failed"}},
        {"p/session_3", {2, "stopped"}},
    };
    EXPECT_EQ(group_files_by_session(std::span<const FileRecord>(files)), want);
}

// Sizes read from a history written elsewhere may add up past 64 bits: the total stops at the top.
TEST(GroupFilesBySession, ByteTotalsSaturate) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::vector<FileRecord> files = {
        {"/s/a", "p/session_1/a", kMax - 1, "completed", std::nullopt},
        {"/s/b", "p/session_1/b", 5, "skipped", std::nullopt},
        {"/s/c", "p/session_1/c", kMax, "completed", std::nullopt},
        {"/s/d", "p/session_2/d", kMax - 1, "completed", std::nullopt},
        {"/s/e", "p/session_2/e", 1, "completed", std::nullopt},
    };
    // Session 1 passes the top at its second file (kMax - 1 + 5) and stays there on the third;
    // session 2 reaches the top exactly (kMax - 1 + 1).
    const SessionSummaries want = {{"p/session_1", {kMax, std::nullopt}}, {"p/session_2", {kMax, std::nullopt}}};
    EXPECT_EQ(group_files_by_session(std::span<const FileRecord>(files)), want);
    const std::vector<LiveFileOutcome> live = {{"p/session_1/a", kMax, LiveFileState::CompletedOrSkipped, std::nullopt},
                                               {"p/session_1/b", 2, LiveFileState::CompletedOrSkipped, std::nullopt}};
    // The live form saturates too: kMax + 2 stays kMax.
    EXPECT_EQ(group_files_by_session(std::span<const LiveFileOutcome>(live)),
              (SessionSummaries{{"p/session_1", {kMax, std::nullopt}}}));
}

// The duration is the difference of the two instants cut to whole milliseconds, never the
// difference of two instants cut each on its own.
TEST(UploadResultReport, DurationIsTheDifferenceInWholeMilliseconds) {
    const struct {
        UtcTime started, finished;
        bool clamp;
        double seconds;
    } cases[] = {
        {{100, 999'800'000}, {101, 0}, false, 0.0},          // 0.2 ms across a second
        {{100, 900'000}, {100, 1'100'000}, false, 0.0},      // 0.2 ms across a millisecond
        {{100, 400'000}, {100, 1'900'000}, false, 0.001},    // 1.5 ms
        {{100, 999'999'999}, {102, 0}, false, 1.0},          // 1 s and 1 ns
        {{100, 1'100'000}, {100, 900'000}, false, 0.0},      // 0.2 ms backwards
        {{101, 500'000}, {100, 0}, false, -1.0},             // 1.0005 s backwards
        {{101, 500'000}, {100, 0}, true, 0.0},
    };
    // Worked case: from 100 s 0.9 ms to 100 s 1.1 ms, cutting each instant first gives 0 ms and 1
    // ms, a difference of 1 ms, while the difference taken first is 0.2 ms, cut to 0. Backward
    // spans are cut toward zero, so 1.0005 s back gives -1.0, and with clamp set a negative
    // duration becomes 0.
    for (const auto& c : cases) {
        auto report = build_upload_result_report("p/session_1", {}, std::nullopt, {}, "bk", c.started, c.finished, c.clamp);
        EXPECT_EQ(report.upload_duration_seconds, c.seconds)
            << c.started.seconds << "." << c.started.nanos << " -> " << c.finished.seconds << "." << c.finished.nanos;
    }
}

// Absent tenant and config keys are left out of the body, and upload_tos follows whether a failure
// reason is present. Whole-second times carry no fraction and others carry milliseconds, as in
// .250. Only the clamp flag separates the last two cases' durations.
TEST(UploadResultReport, BodiesByteForByte) {
    const UtcTime start{.seconds = 1714552200, .nanos = 0};  // 2024-05-01T08:30:00Z
    const struct {
        const char* label;
        SessionUploadSummary summary;
        std::optional<std::string> tenant;
        // Only the tenant argument t1 reaches the body; the context's second value t2 does not
        // appear in it.
        UploadReportContext context;
        UtcTime finished;
        bool clamp;
        const char* body;
    } cases[] = {
        {"bare", {12, std::nullopt}, std::nullopt, {}, {1714552260, 0}, false,
         R"({"session_path":"p/session_1","tos_bucket":"bk","storage_type":"TOS","upload_tos":true,)"
         R"("upload_size_bytes":12,"upload_started_at":"2024-05-01T08:30:00+00:00",)"
         R"("upload_finished_at":"2024-05-01T08:31:00+00:00","upload_duration_seconds":60.0})"},
        {"full with fraction", {0, "upload cancelled"}, "t1", {"c9", "t2"}, {1714552201, 250'000'000}, false,
         R"({"session_path":"p/session_1","tenant_id":"t1","config_id":"c9","tos_bucket":"bk","storage_type":"TOS",)"
         R"("upload_tos":false,"upload_size_bytes":0,"upload_started_at":"2024-05-01T08:30:00+00:00",)"
         R"("upload_finished_at":"2024-05-01T08:30:01.250+00:00","upload_duration_seconds":1.25,)"
         R"("upload_faild_reason":"upload cancelled"})"},
        {"negative kept at task end", {1, std::nullopt}, std::nullopt, {}, {1714552199, 0}, false,
         R"({"session_path":"p/session_1","tos_bucket":"bk","storage_type":"TOS","upload_tos":true,)"
         R"("upload_size_bytes":1,"upload_started_at":"2024-05-01T08:30:00+00:00",)"
         R"("upload_finished_at":"2024-05-01T08:29:59+00:00","upload_duration_seconds":-1.0})"},
        {"negative raised in a retry", {1, std::nullopt}, std::nullopt, {}, {1714552199, 0}, true,
         R"({"session_path":"p/session_1","tos_bucket":"bk","storage_type":"TOS","upload_tos":true,)"
         R"("upload_size_bytes":1,"upload_started_at":"2024-05-01T08:30:00+00:00",)"
         R"("upload_finished_at":"2024-05-01T08:29:59+00:00","upload_duration_seconds":0.0})"},
    };
    for (const auto& c : cases) {
        auto report = build_upload_result_report("p/session_1", c.summary, c.tenant, c.context, "bk", start, c.finished,
                                                 c.clamp);
        // Compares the dumped text, so key order and number forms such as 60.0 matter.
        EXPECT_EQ(report.to_json().dump(), c.body) << c.label;
    }
}
