/*
 * Runs helper jobs through an injected spawn function and tracks them in a State that is shared
 * with every queued closure. join() marks the State closed and waits for the helpers that had
 * already started.
 */
#include "core/runtime/helper_group.hpp"

#include <utility>

namespace tavik::runtime {

HelperGroup::HelperGroup(Spawn spawn) : spawn_(std::move(spawn)), state_(std::make_shared<State>()) {}

HelperGroup::~HelperGroup() { join(); }

void HelperGroup::spawn(std::function<void()> work) {
    // The closure holds its own share of State, so a withdrawn helper that runs after the group is
    // destroyed still finds it.
    spawn_([state = state_, work = std::move(work)] {
        {
            std::lock_guard lk(state->mu);
            if (state->closed) return;  // withdrawn: its share was done without it
            ++state->running;
        }
        try {
            work();
        } catch (...) {
        }
        std::lock_guard lk(state->mu);
        if (--state->running == 0) state->cv.notify_all();
    });
}

void HelperGroup::join() {
    std::unique_lock lk(state_->mu);
    state_->closed = true;
    state_->cv.wait(lk, [&] { return state_->running == 0; });
}

}  // namespace tavik::runtime
