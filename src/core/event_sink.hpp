#pragma once
// Where engines send the events the page listens to ("upload://progress", …). The shells
// implement it; engines take a sink, never a shell.

#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik {

class EventSink {
public:
    virtual ~EventSink() = default;

    // Delivers an event to the page, keys in the payload's own order. Callable from any thread;
    // returns false when the event could not be handed over (no page to take it; callers log
    // and carry on).
    virtual bool emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace tavik
