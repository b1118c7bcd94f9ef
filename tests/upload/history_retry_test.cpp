// A history save that fails: the task shows why, the history is saved again, and the text leaves
// the task once the record is on disk, whether our retry or another save put it there.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <filesystem>
#include <mutex>

#include "core/runtime/clock.hpp"
#include "core/runtime/periodic_timer.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "upload/history_retry.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::upload;

namespace {

class Recorder final : public EventSink {
public:
    bool emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(std::string(event), payload);
        cv_.notify_all();
        return true;
    }
    // The last payload of `event`, once `pred` holds for it (none after a generous bound).
    template <class Pred>
    std::optional<nlohmann::ordered_json> wait_last(std::string_view event, Pred pred) {
        std::unique_lock lk(mu_);
        std::optional<nlohmann::ordered_json> found;
        cv_.wait_for(lk, 60s, [&] {
            for (auto it = events_.rbegin(); it != events_.rend(); ++it)
                if (it->first == event) {
                    if (!pred(it->second)) return false;
                    found = it->second;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

UploadRecord record(std::string id) {
    UploadRecord r;
    r.id = std::move(id);
    r.source = "/media/a";
    r.bucket = "b";
    r.prefix = "p/";
    r.started_at = 100;
    r.finished_at = 160;
    return r;
}

bool has_record(const fs::path& path, std::string_view id) {
    for (const auto& r : load_upload_history(path)->list_upload_records())
        if (r.id == id) return true;
    return false;
}

}  // namespace

TEST(HistorySaveRetry, AFailedSaveIsShownUntilTheRecordIsOnDisk) {
    const struct {
        const char* label;
        bool another_save;  // a save by someone else carries the record before our next attempt
    } cases[] = {{"our retry saves it", false}, {"another save carries it", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tavik::testing::TempFolder tmp{"tavik-history-retry"};
        const fs::path path = tmp.path() / "data" / "upload-history.json";
        // The temporary file of every save is a folder with something in it: saves fail.
        const fs::path obstacle = tmp.path() / "data" / "upload-history.json.tmp";
        tavik::testing::write_file(obstacle / "keep", "x");
        Recorder events;
        auto clock = std::make_shared<runtime::ManualMonoClock>();
        runtime::ManualMonoClock task_clock;
        auto store = load_upload_history(path);
        tavik::testing::LogCapture logs{tmp.path() / "logs"};
        auto timer = std::make_shared<runtime::PeriodicTimer>(clock);
        HistorySaveRetry retry(events, store, timer, clock, [](std::function<void()> job) { job(); });

        auto task = std::make_shared<UploadTask>(UploadTask::Init{.id = "t1"}, task_clock);
        {
            std::lock_guard lk(task->mu);
            task->status = UploadTaskStatus::Completed;
            task->report_failed_sessions = 4;
            task->report_errors = {"s1: e1", "s2: e2", "s3: e3"};
        }
        const std::uint64_t change = store->add_upload_record(record("t1"));
        auto failed = store->save_upload_history();
        ASSERT_FALSE(failed.has_value());
        EXPECT_FALSE(store->saved_through(change));
        std::atomic<bool> cleaned = false;
        retry.retry(task, change, failed.error(), [&] {
            cleaned = true;
            events.emit("saved", nullptr);
        });

        // Shown at once: first among at most three texts, and counted as one more failure.
        const std::string text = history_save_error_text(failed.error());
        EXPECT_TRUE(text.starts_with("failed to write upload history: io error: ")) << text;
        const auto shown = snapshot_upload_task(*task).to_json()["progress"];
        EXPECT_EQ(shown["status"], "completed");
        EXPECT_EQ(shown["reportFailedSessions"], 5);
        EXPECT_EQ(shown["reportErrors"], (nlohmann::ordered_json{text, "s1: e1", "s2: e2"}));
        EXPECT_EQ(events.wait_last("upload://progress", [](const auto&) { return true; }), shown);
        EXPECT_FALSE(cleaned);

        // The first retry, a second later, still fails and says so.
        clock->advance(kHistoryRetryFirstDelay);
        for (int i = 0; i < 600 && logs.text().find("failed to write upload history") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(logs.text().find("failed to write upload history"), std::string::npos);
        EXPECT_FALSE(store->saved_through(change));
        EXPECT_EQ(snapshot_upload_progress(*task).report_failed_sessions, 5u);
        EXPECT_FALSE(has_record(path, "t1"));

        // The obstacle goes; the next save puts the record on disk.
        fs::remove_all(obstacle);
        if (c.another_save) {
            store->add_upload_record(record("t2"));
            ASSERT_TRUE(store->save_upload_history());
            clock->advance(1s);  // only the next look, well before our own next attempt
        } else {
            clock->advance(2 * kHistoryRetryFirstDelay);
        }
        const auto cleared = events.wait_last("upload://progress", [](const auto& p) {
            return p["reportFailedSessions"] == 4;
        });
        ASSERT_TRUE(cleared.has_value());
        EXPECT_EQ((*cleared)["reportErrors"], (nlohmann::ordered_json{"s1: e1", "s2: e2", "s3: e3"}));
        EXPECT_TRUE(events.wait_last("saved", [](const auto&) { return true; }).has_value());
        EXPECT_TRUE(cleaned);
        EXPECT_TRUE(store->saved_through(change));
        // A new start finds it.
        EXPECT_TRUE(has_record(path, "t1"));
    }
}
