#pragma once
// The program's assembly on the desktop shell.

namespace tavik::app {

// Registers the page services, set-up and the command dispatcher, builds the application
// context on a start-up thread and runs the window's event loop. Never returns: the event loop
// ends the process. The arguments carry the test build's overrides.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tavik::app
