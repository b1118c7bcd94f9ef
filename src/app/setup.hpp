#pragma once
// Builds the shared states and registers them, once, before any command is served.

#include "app/app.hpp"
#include "core/error.hpp"

#include <string>

namespace tavik::app {

// An error here ends the program with `setup_failure_message`. An HTTP client that cannot be
// built ends it at once ("failed to build http client: {}").
Status setup_app(App& app);

// "Failed to setup app: error encountered during setup hook: {display text}".
std::string setup_failure_message(const AppError& error);

}  // namespace tavik::app
