#pragma once
// Maps the page's command names to their bodies and starts each call as a detached task.

#include <span>
#include <string_view>

#include "command/command.hpp"

namespace tavik::app {

struct CommandEntry {
    std::string_view name;
    command::Body body;
};

// The 54 commands of the program.
std::span<const CommandEntry> command_table();

// Finds a body by exact name (byte for byte, case-sensitive); nullptr when none matches.
command::Body find_command(std::string_view name);

// Recognises the name and starts the body on the runtime; false when the name matches none
// (the shell then refuses with "Command {} not found"). Never blocks.
bool invoke_handler(command::Context& ctx, command::Invocation&& inv);

// The shell's refusal text for an unknown command.
std::string command_not_found_text(std::string_view name);

// invoke_handler, or the refusal "Command {} not found" when the name matches none.
void dispatch(command::Context& ctx, command::Invocation&& inv);
// The refusal alone (no application to serve the call yet).
void refuse_unknown_command(const command::Invocation& inv);

}  // namespace tavik::app
