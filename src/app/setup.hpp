#pragma once
// Builds the shared states and registers them, once, before any command is served.

#include "app/app.hpp"
#include "core/error.hpp"

namespace tavik::app {

// An error here ends the program ("Failed to setup app: {}").
Status setup_app(App& app);

}  // namespace tavik::app
