#include "upload/history_retry.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"

namespace tavik::upload {

namespace {

const std::string kLogTarget = log::target("upload::manager");
// How often the schedule looks whether another save has carried the waiting records.
constexpr auto kCheckPeriod = std::chrono::seconds(1);

void emit_progress(EventSink& events, UploadTask& task) {
    // A failed progress emission is dropped without a word.
    (void)events.emit("upload://progress", snapshot_upload_progress(task).to_json());
}

}  // namespace

std::string history_save_error_text(const AppError& error) {
    return fmt::format("failed to write upload history: {}", error.display());
}

struct HistorySaveRetry::State : std::enable_shared_from_this<State> {
    struct Waiting {
        std::shared_ptr<UploadTask> task;
        std::uint64_t change = 0;
        std::function<void()> after_saved;
    };

    State(EventSink& events_, std::shared_ptr<UploadHistoryStore> history_, std::shared_ptr<runtime::MonoClock> mono_,
          Spawn spawn_)
        : events(events_), history(std::move(history_)), mono(std::move(mono_)), spawn(std::move(spawn_)) {}

    EventSink& events;
    const std::shared_ptr<UploadHistoryStore> history;
    const std::shared_ptr<runtime::MonoClock> mono;
    const Spawn spawn;

    std::mutex mu;  // over the fields below; the history lock may be taken inside it, never the reverse
    std::vector<Waiting> waiting;
    bool scheduled = false;  // a schedule of the timer is looking after `waiting`
    bool saving = false;     // a save of ours is under way
    runtime::MonoClock::Duration delay = kHistoryRetryFirstDelay;
    runtime::MonoClock::TimePoint next_attempt{};

    // Under `mu`: moves out the tasks whose record the file now holds.
    std::vector<Waiting> take_saved_locked() {
        std::vector<Waiting> saved;
        std::erase_if(waiting, [&](Waiting& w) {
            if (!history->saved_through(w.change)) return false;
            saved.push_back(std::move(w));
            return true;
        });
        return saved;
    }

    // On the timer's thread: short, the work goes to jobs.
    bool tick() {
        std::vector<Waiting> saved;
        bool start = false, keep = false;
        {
            std::lock_guard lk(mu);
            saved = take_saved_locked();
            if (waiting.empty()) {
                scheduled = false;
            } else {
                keep = true;
                if (!saving && mono->now() >= next_attempt) saving = start = true;
            }
        }
        if (!saved.empty()) spawn([self = shared_from_this(), saved = std::move(saved)]() mutable { self->finish(saved); });
        if (start) spawn([self = shared_from_this()] { self->attempt(); });
        return keep;
    }

    void attempt() {
        const Status st = history->save_upload_history();
        std::vector<Waiting> saved;
        std::vector<std::shared_ptr<UploadTask>> unsaved;
        {
            std::lock_guard lk(mu);
            saving = false;
            delay = st ? kHistoryRetryFirstDelay
                       : std::min<runtime::MonoClock::Duration>(delay * 2, kHistoryRetryMaxDelay);
            next_attempt = mono->now() + delay;
            saved = take_saved_locked();
            for (const auto& w : waiting) unsaved.push_back(w.task);
        }
        if (!st) {
            log::warn(kLogTarget, "failed to write upload history: {}", st.error().display());
            // The reason may have changed (a full disk, then a folder without write access).
            const std::string text = history_save_error_text(st.error());
            for (const auto& task : unsaved) show(*task, text);
        }
        finish(saved);
    }

    // Sets the task's text; emits when it changed.
    void show(UploadTask& task, const std::string& text) {
        {
            std::lock_guard lk(task.mu);
            if (task.history_error == text) return;
            task.history_error = text;
        }
        emit_progress(events, task);
    }

    void finish(std::vector<Waiting>& saved) {
        for (auto& w : saved) {
            {
                std::lock_guard lk(w.task->mu);
                w.task->history_error.reset();
            }
            log::info(kLogTarget, "upload history written after an earlier failure: task_id={}", w.task->id);
            emit_progress(events, *w.task);
            if (w.after_saved) w.after_saved();
        }
    }
};

HistorySaveRetry::HistorySaveRetry(EventSink& events, std::shared_ptr<UploadHistoryStore> history,
                                   std::shared_ptr<runtime::PeriodicTimer> timer,
                                   std::shared_ptr<runtime::MonoClock> mono, Spawn spawn)
    : state_(std::make_shared<State>(events, std::move(history), std::move(mono), std::move(spawn))),
      timer_(std::move(timer)) {}

void HistorySaveRetry::retry(std::shared_ptr<UploadTask> task, std::uint64_t change, const AppError& error,
                             std::function<void()> after_saved) {
    state_->show(*task, history_save_error_text(error));
    bool start = false;
    {
        std::lock_guard lk(state_->mu);
        // A fresh failure starts the back-off again; one that joins a wait under way does not.
        if (state_->waiting.empty() && !state_->saving) {
            state_->delay = kHistoryRetryFirstDelay;
            state_->next_attempt = state_->mono->now() + state_->delay;
        }
        state_->waiting.push_back({std::move(task), change, std::move(after_saved)});
        start = !std::exchange(state_->scheduled, true);
    }
    if (start) timer_->add(kCheckPeriod, [state = state_] { return state->tick(); });
}

}  // namespace tavik::upload
