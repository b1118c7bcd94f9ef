#pragma once

#include "app/command.hpp"

namespace tavik::app {

// The body of a command whose subsystem is not built yet: fails, never pretends to succeed.
Reply not_implemented(Call& call);

}  // namespace tavik::app
