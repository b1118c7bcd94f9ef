#include "app/app.hpp"

#include "app/dispatcher.hpp"

namespace tavik::app {

struct App::Tasks {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
};

App::App(platform::Shell& shell, Options options)
    : shell_(shell),
      options_(std::move(options)),
      ctx_{shell_, states_, [this](std::function<void()> job) { spawn(std::move(job)); }},
      tasks_(std::make_shared<Tasks>()),
      runtime_(std::make_unique<runtime::Runtime>()) {
    ctx_.runtime = runtime_.get();
}

App::~App() = default;

void App::spawn(std::function<void()> job) {
    auto tasks = tasks_;
    {
        std::lock_guard lock(tasks->mu);
        ++tasks->running;
    }
    runtime_->spawn([tasks, job = std::move(job)] {
        try {
            job();
        } catch (...) {
        }
        std::lock_guard lock(tasks->mu);
        if (--tasks->running == 0) tasks->idle.notify_all();
    });
}

void App::wait_idle() {
    std::unique_lock lock(tasks_->mu);
    tasks_->idle.wait(lock, [&] { return tasks_->running == 0; });
}

bool App::invoke(platform::Invocation&& inv) { return invoke_handler(ctx_, std::move(inv)); }

void App::dispatch(platform::Invocation&& inv) { app::dispatch(ctx_, std::move(inv)); }

}  // namespace tavik::app
