#pragma once
// What the native side needs of the window shell: events to the page, per-user directories,
// and an orderly exit; and the command call it hands to the dispatcher. The GTK shell and the
// headless shell (tests, harness) implement it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/json.hpp"

namespace tavik::command {

class Shell : public EventSink {
public:
    // The per-application data folder; nullopt when it cannot be resolved.
    virtual std::optional<std::filesystem::path> data_dir() const = 0;
    virtual std::optional<std::filesystem::path> log_dir() const = 0;

    // Ends the process with `code` (after the shell's own orderly steps).
    virtual void exit(int code) = 0;
};

// How an invocation is answered: exactly once, from any thread.
struct Responder {
    // Values keep their key order (records declare theirs).
    std::function<void(const nlohmann::ordered_json&)> resolve;
    // A command body's failure ({"code","message"}) or the shell's refusal (a JSON string).
    std::function<void(const nlohmann::ordered_json&)> reject;
    // A value already written as compact JSON text (large answers skip the tree). Unset: the
    // text is parsed back and goes to `resolve`.
    std::function<void(std::string_view)> resolve_text;
};

// One command call of the page, moved whole into the task that serves it.
struct Invocation {
    std::string command;
    // As the strict reader parsed it: a repeated key is kept, so reading the argument refuses it.
    ::tavik::json::Value args = ::tavik::json::Value(::tavik::json::Object());
    // The page may send raw bytes instead of an argument object; argument reads then refuse.
    bool bytes_payload = false;
    Responder responder;
};

}  // namespace tavik::command
