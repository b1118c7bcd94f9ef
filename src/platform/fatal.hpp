#pragma once
// The program's one way to end on an unrecoverable start-up failure: the message on standard
// error (and, where a shell has a display, in a native message box), then an abnormal end with
// no unwinding and no clean-up.

#include <string>
#include <string_view>

namespace tavik::platform {

// Shows the message to the operator and returns once they have seen it. Set by a shell with a
// display; called on the thread that fails (the main thread during start-up).
using FatalPresenter = void (*)(const std::string& message);
void set_fatal_presenter(FatalPresenter presenter);

[[noreturn]] void fatal(std::string_view message);

}  // namespace tavik::platform
