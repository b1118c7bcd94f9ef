/*
 * Looks up a command body by name in the shared table and runs it as a spawned task, turning any
 * thrown exception into an error reply. Names that match no entry get a refusal instead.
 */
#include "app/dispatcher.hpp"

#include <exception>
#include <memory>

#include "app/commands.hpp"

namespace tavik::app {

command::Body find_command(std::string_view name) {
    // This is a linear scan, and the first entry with an equal name wins.
    for (const auto& e : command_table())
        if (e.name == name) return e.body;
    return nullptr;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

void refuse_unknown_command(const command::Invocation& inv) {
    if (inv.responder.reject) inv.responder.reject(command_not_found_text(inv.command));
}

void dispatch(command::Context& ctx, command::Invocation&& inv) {
    // invoke_handler moves the invocation only when it takes the call.
    if (!invoke_handler(ctx, std::move(inv))) refuse_unknown_command(inv);
}

bool invoke_handler(command::Context& ctx, command::Invocation&& inv) {
    command::Body body = find_command(inv.command);
    if (!body) return false;
    auto call = std::make_shared<command::Call>(ctx, std::move(inv));
    // The Call is held by a shared_ptr captured in the task, so it outlives invoke_handler's
    // return. The catch blocks ensure answer runs once even when the body throws.
    ctx.spawn([call, body] {
        command::Reply reply = [&]() -> command::Reply {
            try {
                return body(*call);
            } catch (const std::exception& e) {
                return AppError::other(e.what());
            } catch (...) {
                return AppError::other("command failed");
            }
        }();
        call->answer(reply);
    });
    return true;
}

}  // namespace tavik::app
