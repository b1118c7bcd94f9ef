/*
 * Builds the command context over the shell and states, and runs every job from spawn or
 * spawn_transfer on the runtime, wrapped so that a shared counter tracks it; wait_idle blocks
 * until that counter reaches zero.
 */
#include "app/app.hpp"

#include "app/dispatcher.hpp"

namespace tavik::app {

struct App::Tasks {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
};

App::App(command::Shell& shell, Options options)
    : shell_(shell),
      options_(std::move(options)),
      ctx_{shell_, states_, [this](std::function<void()> job) { spawn(std::move(job)); }},
      tasks_(std::make_shared<Tasks>()),
      runtime_(std::make_unique<runtime::Runtime>()) {
    // Set in the body because runtime_ is constructed after ctx_.
    ctx_.runtime = runtime_.get();
    ctx_.spawn_transfer = [this](std::function<void()> job) { spawn_transfer(std::move(job)); };
}

App::~App() = default;

namespace {

// The job, counted in `tasks` until it ends.
template <class Tasks>
runtime::TaskPool::Job counted(std::shared_ptr<Tasks> tasks, std::function<void()> job) {
    {
        // Counted when wrapped, before the runtime queues it, so wait_idle cannot miss a job still
        // waiting.
        std::lock_guard lock(tasks->mu);
        ++tasks->running;
    }
    return [tasks, job = std::move(job)] {
        // An exception from the job is swallowed so the count is still decremented.
        try {
            job();
        } catch (...) {
        }
        std::lock_guard lock(tasks->mu);
        if (--tasks->running == 0) tasks->idle.notify_all();
    };
}

}  // namespace

void App::spawn(std::function<void()> job) { runtime_->spawn(counted(tasks_, std::move(job))); }

void App::spawn_transfer(std::function<void()> job) { runtime_->spawn_transfer(counted(tasks_, std::move(job))); }

void App::wait_idle() {
    std::unique_lock lock(tasks_->mu);
    tasks_->idle.wait(lock, [&] { return tasks_->running == 0; });
}

bool App::invoke(command::Invocation&& inv) { return invoke_handler(ctx_, std::move(inv)); }

void App::dispatch(command::Invocation&& inv) { app::dispatch(ctx_, std::move(inv)); }

}  // namespace tavik::app
