/*
 * Ends the process after printing the message to stderr and, when a presenter has been registered,
 * showing it there too.
 */
#include "platform/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tavik::platform {

namespace {
std::atomic<FatalPresenter> g_presenter{nullptr};
}

void set_fatal_presenter(FatalPresenter presenter) { g_presenter = presenter; }

void fatal(std::string_view message) {
    std::string text(message);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (FatalPresenter show = g_presenter.load()) show(text);
    std::abort();
}

}  // namespace tavik::platform
