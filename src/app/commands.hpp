#pragma once

#include "command/command.hpp"

namespace tavik::app {

// The body of a command whose subsystem is not built yet: fails, never pretends to succeed.
command::Reply not_implemented(command::Call& call);

}  // namespace tavik::app
