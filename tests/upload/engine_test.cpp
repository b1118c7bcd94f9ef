// The upload engine's pure rules: settings, object keys, part layout, the retry schedule, task
// slots, progress figures and the final status.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/clock.hpp"
#include "core/runtime/semaphore.hpp"
#include "upload/config.hpp"
#include "upload/manager.hpp"
#include "upload/queue.hpp"
#include "upload/runner.hpp"
#include "upload/tasks.hpp"
#include "upload/transfer.hpp"

using namespace tavik;
using namespace tavik::upload;
using namespace std::chrono_literals;

namespace {

// Mebibyte multiplier, so 8 * MiB is 8,388,608 bytes, the default chunk_size on the wire.
constexpr std::uint64_t MiB = 1024 * 1024;

// The parse result is dereferenced without a check, so only well-formed JSON text may be passed
// here; read_arg gives an error message, or none once it has filled `out`.
std::optional<std::string> read_config(const std::string& text, UploadConfig& out) {
    return read_arg(*json::parse(text), out);
}

}  // namespace

// ---- settings ----------------------------------------------------------------------------------

TEST(UploadSettings, DefaultsOnTheWireInDeclaredOrder) {
    // The defaults are a 16 MiB threshold (16,777,216) and 8 MiB chunks (8,388,608); the dump
    // compares whole text, so key order matters as much as the values.
    EXPECT_EQ(UploadConfig{}.to_json().dump(),
              R"({"multipart_threshold":16777216,"chunk_size":8388608,"part_concurrency":4,"file_concurrency":3,"max_retries":3,"max_concurrent_tasks":4})");
}

// Every case except the first two leaves one fault in an otherwise full object: a missing key, a
// negative number, a fractional number, or a max_retries one above the 32-bit range. Unknown keys
// such as "extra" are ignored.
TEST(UploadSettings, ReadingTheArgument) {
    const std::string all =
        R"("multipart_threshold":1,"chunk_size":2,"part_concurrency":3,"file_concurrency":4,"max_retries":5,"max_concurrent_tasks":6)";
    const struct {
        std::string text;
        // When present, this is a substring the error message must contain, not the whole message.
        std::optional<std::string> error;  // none: read
    } cases[] = {
        {"{" + all + "}", std::nullopt},
        {"{" + all + R"(,"extra":true})", std::nullopt},
        {R"({"multipart_threshold":1,"chunk_size":2,"part_concurrency":3,"file_concurrency":4,"max_concurrent_tasks":6})",
         "missing field `max_retries`"},
        {R"({"multipart_threshold":-1,"chunk_size":2,"part_concurrency":3,"file_concurrency":4,"max_retries":5,"max_concurrent_tasks":6})",
         "invalid value"},
        {R"({"multipart_threshold":1.5,"chunk_size":2,"part_concurrency":3,"file_concurrency":4,"max_retries":5,"max_concurrent_tasks":6})",
         "invalid type"},
        {R"({"multipart_threshold":1,"chunk_size":2,"part_concurrency":3,"file_concurrency":4,"max_retries":4294967296,"max_concurrent_tasks":6})",
         "invalid value"},
    };
    // A fresh config per case, so a partly filled result from an earlier case cannot leak into the
    // next check.
    for (const auto& c : cases) {
        UploadConfig out;
        auto err = read_config(c.text, out);
        if (!c.error) {
            // The streamed `*err` runs only when the expectation fails, which is exactly when an
            // error text exists to print.
            EXPECT_FALSE(err) << c.text << ": " << *err;
            // The six positional values follow the same order as the JSON keys, so field n must
            // have read value n.
            EXPECT_EQ(out, (UploadConfig{1, 2, 3, 4, 5, 6}));
        } else {
            // ASSERT rather than EXPECT, so `err->find` below never runs on an empty optional.
            ASSERT_TRUE(err) << c.text;
            EXPECT_NE(err->find(*c.error), std::string::npos) << *err;
        }
    }
}

// Accepted ranges shown by the cases: chunk_size 1 to 5 GiB, part_concurrency 1 to 64,
// file_concurrency up to 64 with 0 allowed, max_retries up to 10, max_concurrent_tasks 0 to 1024,
// and any threshold including 0. Each case changes one field from the defaults.
TEST(UploadSettings, BoundsRefusedWithConfig) {
    const struct {
        UploadConfig config;
        // The key the refusal must name at the start of its text; none means the config passes.
        std::optional<std::string> refused;  // the key named
    } cases[] = {
        {UploadConfig{}, std::nullopt},
        {{.chunk_size = 0}, "chunk_size"},
        {{.chunk_size = 5 * 1024 * MiB}, std::nullopt},
        {{.chunk_size = 5 * 1024 * MiB + 1}, "chunk_size"},
        {{.part_concurrency = 0}, "part_concurrency"},
        {{.part_concurrency = 64}, std::nullopt},
        {{.part_concurrency = 65}, "part_concurrency"},
        {{.file_concurrency = 0}, std::nullopt},
        {{.file_concurrency = 65}, "file_concurrency"},
        {{.max_retries = 10}, std::nullopt},
        {{.max_retries = 11}, "max_retries"},
        {{.max_retries = 4294967295u}, "max_retries"},
        {{.max_concurrent_tasks = 0}, std::nullopt},
        {{.max_concurrent_tasks = 1024}, std::nullopt},
        {{.max_concurrent_tasks = 1025}, "max_concurrent_tasks"},
        {{.multipart_threshold = 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        // check_upload_config returns an expected-like value: empty on success, an AppError on
        // refusal.
        auto st = check_upload_config(c.config);
        if (!c.refused) {
            EXPECT_TRUE(st.has_value()) << c.config.to_json().dump();
            continue;
        }
        ASSERT_FALSE(st.has_value()) << c.config.to_json().dump();
        EXPECT_EQ(st.error().kind(), AppError::Kind::Config);
        // A refusal is a Config-kind error whose text begins with "<key> must be between", so
        // callers can tell which setting broke a bound.
        EXPECT_TRUE(st.error().text().starts_with(*c.refused + " must be between")) << st.error().text();
    }
}

// ---- object keys -------------------------------------------------------------------------------

TEST(UploadKeys, TaskPrefix) {
    // Storage and request parts are trimmed of slashes, empty segments are dropped, and the rest
    // are joined with "/". A lock value, even an empty one, replaces the result exactly as given,
    // trailing slash included.
    const struct {
        std::string storage, request;
        std::optional<std::string> lock;
        std::string prefix;
    } cases[] = {
        {"/org/", "", std::nullopt, "org"},
        {"/org/", "team/", std::nullopt, "org/team"},
        {"", "//team//", std::nullopt, "team"},
        {"", "", std::nullopt, ""},
        {"org", "team", std::string(""), ""},
        {"org", "team", std::string("a/b/"), "a/b/"},
    };
    // The storage part is streamed on failure to tell the cases apart.
    for (const auto& c : cases) EXPECT_EQ(form_task_prefix(c.storage, c.request, c.lock), c.prefix) << c.storage;
}

// The relative key is the path below base_path after "." and doubled slashes collapse. A path
// outside the base, or with no base, keeps only its file name. An explicit relative_key has
// backslashes turned into slashes and is kept as is when it already starts with the prefix.
TEST(UploadKeys, KeyFormation) {
    const std::optional<std::string> base = "/mnt/rec";
    const struct {
        std::string path;
        std::optional<std::string> relative_key;
        std::optional<std::string> base_path;
        std::string task_prefix;
        std::string key;
    } cases[] = {
        {"/mnt/rec/session_1/part1/a.mp4", std::nullopt, base, "org", "org/session_1/part1/a.mp4"},
        {"/mnt/rec/session_1/part1/a.mp4", std::nullopt, base, "org/team", "org/team/session_1/part1/a.mp4"},
        {"/mnt/rec/./session_1//a.mp4", std::nullopt, std::string("/mnt/rec/"), "org", "org/session_1/a.mp4"},
        {"/elsewhere/b.csv", std::nullopt, base, "org", "org/b.csv"},
        {"/mnt/record/b.csv", std::nullopt, base, "org", "org/b.csv"},  // a prefix of the text, not a folder
        {"/mnt/rec/b.csv", std::nullopt, std::nullopt, "org", "org/b.csv"},
        {"/x/a.csv", std::string("org/x/a.csv"), base, "org", "org/x/a.csv"},
        {"/x/a.csv", std::string("org"), base, "org", "org"},
        {"/x/y.csv", std::string("x\\y.csv"), base, "org", "org/x/y.csv"},
        {"/x/a.csv", std::string("/a.csv"), base, "", "/a.csv"},           // a leading "/" stays
        {"/x/a.csv", std::string("/a.csv"), base, "org", "org//a.csv"},
        {"/mnt/rec/s/a.csv", std::nullopt, base, "a/b/", "a/b/s/a.csv"},
        {"/mnt/rec/s/a.csv", std::nullopt, base, "", "s/a.csv"},
        {"/mnt/rec/back\\slash.csv", std::nullopt, base, "", "back/slash.csv"},
    };
    for (const auto& c : cases) {
        // Only path and relative_key are set; the remaining fields keep their defaults.
        UploadFileInput f{.path = c.path, .relative_key = c.relative_key};
        EXPECT_EQ(object_key(c.task_prefix, relative_key_of(f, c.base_path)), c.key) << c.path;
    }
}

TEST(UploadKeys, DuplicateKeysAreRefused) {
    // Distinct keys give an empty success value.
    EXPECT_TRUE(check_unique_keys({{"/a/x.csv", "p/x.csv"}, {"/b/y.csv", "p/y.csv"}}).has_value());
    // Every file whose key is used more than once is counted, the first holder included: three
    // share p/x.csv and two share p/y.csv, giving 5. Only the first three in input order are
    // listed as examples.
    auto dup = check_unique_keys({{"/a/x.csv", "p/x.csv"}, {"/b/y.csv", "p/y.csv"}, {"/b/x.csv", "p/x.csv"},
                                  {"/c/x.csv", "p/x.csv"}, {"/d/y.csv", "p/y.csv"}});
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().display(),
              "upload failed: 5 file(s) share an object key with another file. Examples: /a/x.csv (p/x.csv); "
              "/b/y.csv (p/y.csv); /b/x.csv (p/x.csv)");
}

// ---- part layout -------------------------------------------------------------------------------

TEST(UploadParts, ThresholdAndLayout) {
    // A 256 KiB threshold; the split is inclusive, so a file exactly at the threshold goes
    // multipart.
    const std::uint64_t threshold = 256 * 1024;
    EXPECT_FALSE(use_multipart(threshold - 1, threshold));
    EXPECT_TRUE(use_multipart(threshold, threshold));
    EXPECT_TRUE(use_multipart(threshold + 1, threshold));
    EXPECT_FALSE(use_multipart(0, 0));  // an empty file is always one PUT
    // With a zero threshold, any non-empty file goes multipart.
    EXPECT_TRUE(use_multipart(1, 0));

    // Parts are numbered from 1 and hold {number, offset, length}. For 20 MiB in 8 MiB chunks the
    // offsets are 0, 8 and 16 MiB, and the last part is the 4 MiB remainder.
    EXPECT_EQ(plan_parts(20 * MiB, 8 * MiB),
              (std::vector<PartSpan>{{1, 0, 8 * MiB}, {2, 8 * MiB, 8 * MiB}, {3, 16 * MiB, 4 * MiB}}));
    // An exact multiple gives no trailing empty part.
    EXPECT_EQ(plan_parts(16 * MiB, 8 * MiB), (std::vector<PartSpan>{{1, 0, 8 * MiB}, {2, 8 * MiB, 8 * MiB}}));
    // A zero chunk size is treated as 1 byte, so 3 bytes give three one-byte parts.
    EXPECT_EQ(plan_parts(3, 0), (std::vector<PartSpan>{{1, 0, 1}, {2, 1, 1}, {3, 2, 1}}));  // no division by zero
    // An empty file has no parts; the single PUT path handles it.
    EXPECT_TRUE(plan_parts(0, 8).empty());
}

// effective_chunk_size raises the chunk until the count fits kMaxParts, using ceil(size / 10,000)
// when that is larger. 10,001 bytes need 2-byte chunks and so 5,001 parts. 1 GiB (1,073,741,824) /
// 10,000 rounds up to 107,375. 64 GiB / 10,000 rounds up to 6,871,948. A small file keeps its
// configured chunk.
TEST(UploadParts, NeverMoreThanTenThousandParts) {
    const struct {
        std::uint64_t size, chunk, parts, effective;
    } cases[] = {
        {10'000, 1, 10'000, 1},
        {10'001, 1, 5'001, 2},
        {1024 * MiB, 1, 10'000, 107'375},
        {64 * 1024 * MiB, 5 * MiB, 10'000, 6'871'948},
        {20 * MiB, 8 * MiB, 3, 8 * MiB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effective_chunk_size(c.size, c.chunk), c.effective) << c.size;
        const auto parts = plan_parts(c.size, c.chunk);
        EXPECT_EQ(parts.size(), c.parts) << c.size;
        EXPECT_LE(parts.size(), kMaxParts);
        // The lengths must add up to the size, so the layout covers the file with no gap and no
        // overlap.
        std::uint64_t sum = 0;
        for (const auto& p : parts) sum += p.length;
        EXPECT_EQ(sum, c.size);
    }
}

// ---- retries -----------------------------------------------------------------------------------

TEST(UploadRetries, BackoffScheduleSaturates) {
    // The delay for retry n is 600 ms doubled n-1 times, capped at 30 s. Retry 6 gives 19,200 ms;
    // retry 7 would give 38,400 ms and is capped. The largest 32-bit count must still give the cap
    // rather than wrap.
    const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> cases = {
        {1, 600ms}, {2, 1200ms}, {3, 2400ms}, {6, 19200ms}, {7, 30s}, {10, 30s}, {64, 30s}, {4294967295u, 30s},
    };
    for (const auto& [n, d] : cases) EXPECT_EQ(backoff_delay(n), d) << n;
}

// with_retries runs the operation up to max_retries + 1 times, calling the sleeper with the
// backoff delay before each repeat. The sleeper returns whether the wait finished normally.
TEST(UploadRetries, AttemptsAndWaitsThroughTheSleeper) {
    const struct {
        std::uint32_t max_retries;
        int failures;  // before the first success
        int attempts;
        std::vector<std::chrono::milliseconds> waits;
        bool ok;
    } cases[] = {
        {3, 0, 1, {}, true},
        {3, 2, 3, {600ms, 1200ms}, true},
        {3, 9, 4, {600ms, 1200ms, 2400ms}, false},
        {0, 9, 1, {}, false},
    };
    for (const auto& c : cases) {
        int attempts = 0;
        std::vector<std::chrono::milliseconds> waits;
        // This sleeper records each delay and returns true, so the wait never counts as cancelled.
        auto r = with_retries<int>(c.max_retries, [&](std::chrono::milliseconds d) { waits.push_back(d); return true; },
                                   [&]() -> Result<int> {
                                       // The post-increment compares the number of earlier calls
                                       // while the message numbers calls from 1. With three
                                       // retries and nine planned failures, the fourth and last
                                       // call fails with "try 4".
                                       if (attempts++ < c.failures) return fail(AppError::upload(fmt::format("try {}", attempts)));
                                       return 7;
                                   });
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            // The error returned is the one from the final attempt, not the first.
            EXPECT_EQ(r.error().text(), fmt::format("try {}", attempts));  // the last failure counts
        }
    }
}

// A sleeper returning false turns the pending retry into a Cancelled error after one attempt, even
// though the failure was a network one.
TEST(UploadRetries, CancelEndsTheWaitAndIsNotRetried) {
    int attempts = 0;
    auto r = with_retries<int>(3, [](std::chrono::milliseconds) { return false; }, [&]() -> Result<int> {
        ++attempts;
        return fail(AppError::network("down"));
    });
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Cancelled);

    attempts = 0;
    // An operation that itself fails as cancelled is not retried, even though the sleeper would
    // allow it.
    r = with_retries<int>(3, [](std::chrono::milliseconds) { return true; }, [&]() -> Result<int> {
        ++attempts;
        return fail(AppError::cancelled());
    });
    EXPECT_EQ(attempts, 1);
}

// ---- task slots ----------------------------------------------------------------------------------

namespace {

// Counts grants of asynchronous slot requests, as runners waiting for a slot.
struct Waiting {
    // Shared with resize_task_slots, which takes the pointer.
    std::shared_ptr<runtime::Semaphore> slots;
    // Granted permits, oldest first; each slot stays taken while its Permit lives here.
    std::vector<runtime::Permit> running{};
    // Requests queued but not yet granted.
    int waiting = 0;

    // A grant can run inside acquire_async when a slot is free, so `waiting` is raised before the
    // call to stay correct in that case.
    void queue(int n) {
        for (int i = 0; i < n; ++i) {
            ++waiting;
            // The callback dereferences the optional without a check, so these tests expect every
            // grant to arrive with a permit.
            slots->acquire_async(1, [this](std::optional<runtime::Permit> p) {
                --waiting;
                running.push_back(std::move(*p));
            });
        }
    }
    // Ends the n oldest runners in queue order.
    void finish(int n) {
        for (int i = 0; i < n; ++i) {
            // Released outside the vector's own update: the grant it causes lands in `running`.
            runtime::Permit done = std::move(running.front());
            // `done` is destroyed at the end of the loop body, after the erase, so a grant it
            // triggers can push onto `running` safely.
            running.erase(running.begin());
        }
    }
};

}  // namespace

// resize_task_slots(slots, old, new) changes capacity while permits are held. A cut is repaid from
// later releases instead of taking permits back, and a raise first cancels any unpaid cut.
TEST(UploadSlots, RaiseAndCutSequences) {
    {  // 4 -> 6 with four running and two waiting: both start at once
        Waiting w{std::make_shared<runtime::Semaphore>(4)};
        // Four are granted at once and two stay waiting.
        w.queue(6);
        EXPECT_EQ(w.running.size(), 4u);
        resize_task_slots(w.slots, 4, 6);
        EXPECT_EQ(w.running.size(), 6u);
        w.running.clear();
    }
    {  // 4 -> 2 with four running: a later task starts when three have finished; then two at most
        Waiting w{std::make_shared<runtime::Semaphore>(4)};
        w.queue(4);
        resize_task_slots(w.slots, 4, 2);
        w.queue(3);
        w.finish(2);
        EXPECT_EQ(w.running.size(), 2u);
        w.finish(1);
        EXPECT_EQ(w.running.size(), 2u);
        EXPECT_EQ(w.waiting, 2);
        w.finish(2);
        EXPECT_EQ(w.running.size(), 2u);
        EXPECT_EQ(w.waiting, 0);
        w.running.clear();
        // Once every permit is back, the semaphore holds the new capacity of 2.
        EXPECT_EQ(w.slots->available(), 2u);
    }
    {  // 4 -> 2 -> 4 before anything finished: capacity ends at 4
        Waiting w{std::make_shared<runtime::Semaphore>(4)};
        w.queue(4);
        resize_task_slots(w.slots, 4, 2);
        // The raise of 2 cancels the unpaid cut of 2, so releasing the four permits restores all
        // four slots.
        resize_task_slots(w.slots, 2, 4);
        w.running.clear();
        EXPECT_EQ(w.slots->available(), 4u);
    }
    {  // 0: running tasks finish, those already waiting still get theirs, later ones stay pending
        // Capacity 2 with three requests: two run and one waits.
        Waiting w{std::make_shared<runtime::Semaphore>(2)};
        w.queue(3);
        resize_task_slots(w.slots, 2, 0);
        w.queue(1);
        // The first release after the cut to 0 still goes to the request that waited before the
        // cut.
        w.finish(1);
        EXPECT_EQ(w.running.size(), 2u);  // the one waiting before the cut
        w.finish(2);
        EXPECT_EQ(w.running.size(), 0u);
        // The request queued after the cut stays pending while capacity is 0.
        EXPECT_EQ(w.waiting, 1);
        // A raise from 0 to 1 grants it immediately.
        resize_task_slots(w.slots, 0, 1);
        EXPECT_EQ(w.running.size(), 1u);
        w.running.clear();
    }
}

// ---- progress figures ------------------------------------------------------------------------------

TEST(UploadProgressFigures, SpeedAndEtaOnTheManualClock) {
    // The manual clock moves only through advance, so elapsed time in the speed figures is exact.
    runtime::ManualMonoClock clock;
    UploadTask task({.id = "t",
                     .files = {{.path = "a", .key = "k/a", .size = 10'000'000, .status = UploadFileStatus::Uploading},
                               {.path = "b", .key = "k/b", .size = 0, .status = UploadFileStatus::Completed}},
                     .total_bytes = 10'000'000},
                    clock);
    // The first snapshot has no earlier sample, so speed is 0 and there is no ETA.
    auto p = snapshot_upload_progress(task);
    EXPECT_EQ(p.speed, 0u);
    EXPECT_EQ(p.eta_seconds, std::nullopt);
    EXPECT_EQ((std::vector<std::uint64_t>{p.total_files, p.completed_files, p.failed_files, p.skipped_files}),
              (std::vector<std::uint64_t>{2, 1, 0, 0}));  // uploading counts only in the total

    task.uploaded_bytes = 500'000;
    clock.advance(100ms);
    // Only 100 ms have passed since the sample, under the 0.2 s minimum, so speed stays 0 and the
    // old sample remains the base.
    EXPECT_EQ(snapshot_upload_progress(task).speed, 0u);  // under 0.2 s: unchanged, sample kept
    clock.advance(400ms);
    task.uploaded_bytes = 1'000'000;
    p = snapshot_upload_progress(task);
    // Measured from the kept sample at 0 bytes, 500 ms earlier: 1,000,000 bytes / 0.5 s =
    // 2,000,000 B/s. ETA = 9,000,000 remaining / 2,000,000 = 4.5, truncated to 4.
    EXPECT_EQ(p.speed, 2'000'000u);
    EXPECT_EQ(p.eta_seconds, std::optional<std::uint64_t>(4));

    task.uploaded_bytes = 10'000'000;
    clock.advance(1s);
    p = snapshot_upload_progress(task);
    // 9,000,000 more bytes over 1 s since the previous sample; with nothing left to send the ETA
    // is empty.
    EXPECT_EQ(p.speed, 9'000'000u);
    EXPECT_EQ(p.eta_seconds, std::nullopt);  // all sent
    // An empty ETA is written as JSON null, not as 0.
    EXPECT_EQ(p.to_json()["etaSeconds"], nullptr);
}

// The task view nests the progress object, which nests the files. finishedAt is null while
// pending, and a file's error text passes through unchanged.
TEST(UploadProgressFigures, ViewKeysInDeclaredOrder) {
    runtime::ManualMonoClock clock;
    UploadTask task({.id = "t", .bucket = "b", .prefix = "p", .created_at = 5,
                     .files = {{.path = "a", .key = "k", .size = 1, .error = "e"}}, .total_bytes = 1},
                    clock);
    EXPECT_EQ(snapshot_upload_task(task).to_json().dump(),
              R"({"id":"t","status":"pending","bucket":"b","prefix":"p","createdAt":5,"finishedAt":null,"progress":)"
              R"({"taskId":"t","status":"pending","totalFiles":1,"completedFiles":0,"failedFiles":0,"skippedFiles":0,)"
              R"("totalBytes":1,"uploadedBytes":0,"speed":0,"etaSeconds":null,"reportFailedSessions":0,"reportErrors":[],)"
              R"("files":[{"path":"a","key":"k","size":1,"uploaded":0,"status":"pending","error":"e"}]}})");
}

TEST(UploadProgressFigures, SubtractionStopsAtZero) {
    runtime::ManualMonoClock clock;
    // A task built with only an id starts at 0 uploaded bytes.
    UploadTask task({.id = "t"}, clock);
    task.uploaded_bytes = 5;
    // subtract_uploaded saturates: 5 - 3 = 2, and subtracting 30 from 2 gives 0 instead of
    // wrapping around.
    task.subtract_uploaded(3);
    EXPECT_EQ(task.uploaded_bytes.load(), 2u);
    task.subtract_uploaded(30);
    EXPECT_EQ(task.uploaded_bytes.load(), 0u);
}

// ---- final status --------------------------------------------------------------------------------

TEST(UploadFinalStatus, FromTheFilesAndTheCancelRequest) {
    using S = UploadFileStatus;
    using T = UploadTaskStatus;
    // The cases show the rules: a cancel request wins; any failure together with a completed or
    // skipped file is PartiallyFailed; failures with neither are Failed, with pending counting as
    // neither; otherwise the task is Completed, including pending, uploading or no files.
    const struct {
        std::vector<S> files;
        bool cancel;
        T status;
    } cases[] = {
        {{S::Completed, S::Completed}, false, T::Completed},
        {{S::Skipped, S::Skipped}, false, T::Completed},
        {{S::Failed, S::Completed}, false, T::PartiallyFailed},
        {{S::Failed, S::Skipped}, false, T::PartiallyFailed},
        {{S::Failed, S::Failed}, false, T::Failed},
        {{S::Failed, S::Pending}, false, T::Failed},
        {{S::Completed, S::Completed}, true, T::Cancelled},
        {{S::Pending, S::Uploading}, false, T::Completed},
        {{}, false, T::Completed},
    };
    for (const auto& c : cases) {
        std::vector<UploadFileProgress> files;
        // Only the status is set; final_status looks at nothing else in these cases.
        for (auto s : c.files) files.push_back({.status = s});
        EXPECT_EQ(final_status(files, c.cancel), c.status);
    }
}

// The extension is matched without regard to case; an unknown extension, or none at all, gives
// application/octet-stream.
TEST(UploadContentTypes, ByExtensionIgnoringCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b.mp4", "video/mp4"}, {"/a/b.MP4", "video/mp4"},       {"b.wav", "audio/wav"},
        {"b.csv", "text/csv"},     {"b.json", "application/json"},  {"b.yaml", "text/x-yaml"},
        {"b.YML", "text/x-yaml"},  {"b.bin", "application/octet-stream"}, {"noext", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(UploadStorageClient, UploadIdsAreEncodedAsQueryValues) {
    // Reserved characters are percent-encoded and a space becomes %20 rather than "+", while "~",
    // "-", "." and "_" are left as they are.
    EXPECT_EQ(encode_query_value("a+b/c=d&e f~-._"), "a%2Bb%2Fc%3Dd%26e%20f~-._");
}
