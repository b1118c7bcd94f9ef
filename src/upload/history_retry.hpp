#pragma once
// A finished task whose history record could not be saved: the task shows why, and the history is
// saved again, waiting longer after each failure (1 s doubling up to 60 s), until the record is
// on disk or the program ends. Any save of the store carries the record, so a save by another
// task or command ends the wait too. One schedule on the manager's timer serves every waiting
// task; the saves themselves run as jobs, never on the timer's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/periodic_timer.hpp"
#include "upload/history.hpp"
#include "upload/tasks.hpp"

namespace tavik::upload {

inline constexpr auto kHistoryRetryFirstDelay = std::chrono::seconds(1);
inline constexpr auto kHistoryRetryMaxDelay = std::chrono::seconds(60);

// "failed to write upload history: {}" with the error's display text.
std::string history_save_error_text(const AppError& error);

class HistorySaveRetry {
public:
    using Spawn = std::function<void(std::function<void()>)>;

    // `events` outlives every job this starts; `spawn` runs the saves and what follows them.
    HistorySaveRetry(EventSink& events, std::shared_ptr<UploadHistoryStore> history,
                     std::shared_ptr<runtime::PeriodicTimer> timer, std::shared_ptr<runtime::MonoClock> mono,
                     Spawn spawn);
    HistorySaveRetry(const HistorySaveRetry&) = delete;
    HistorySaveRetry& operator=(const HistorySaveRetry&) = delete;

    // The save of change `change` (the task's record) failed with `error`: the task shows it and
    // "upload://progress" goes out. Once a save holds the change, the text leaves the task,
    // "upload://progress" goes out again and `after_saved` (may be empty) runs on a job.
    void retry(std::shared_ptr<UploadTask> task, std::uint64_t change, const AppError& error,
               std::function<void()> after_saved);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<runtime::PeriodicTimer> timer_;
};

}  // namespace tavik::upload
