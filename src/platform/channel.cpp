/*
 * Turns one channel message into a CallMessage while keeping deeply nested input away from
 * nlohmann's recursive parser. json_text_depth measures bracket depth on the raw text without
 * parsing it. A message deeper than kMaxMessageDepth is parsed only for its top-level scalars, so
 * the refusal can still carry the id, and the error is set to kRecursionText. Any other message is
 * parsed fully, and its id, string fields, args and bytes are copied out.
 */
#include "platform/channel.hpp"

namespace tavik::platform {

// Brackets inside strings are skipped, including those after escaped quotes. For example,
// {"a":[1,"]"]} yields 2. A stray closer never drives depth below zero.
std::size_t json_text_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > deepest) deepest = depth;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

namespace {

// Only the message's own scalars, for answering a message that is refused: every nested value is
// dropped while parsing (nlohmann's parser itself does not recurse).
nlohmann::json top_level_scalars(std::string_view text) {
    // Returning false at a nested object or array start discards that value. The message's own
    // start is at depth 0 and is kept.
    nlohmann::json::parser_callback_t keep = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start)
            return depth == 0;
        return true;
    };
    // Exceptions are off, so malformed text yields a discarded value, and top.is_object() is then
    // false.
    return nlohmann::json::parse(text, keep, false);
}

std::optional<std::string> take_string(nlohmann::json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
}

}  // namespace

CallMessage parse_call_message(std::string_view text) {
    CallMessage out;
    if (json_text_depth(text) > kMaxMessageDepth) {
        nlohmann::json top = top_level_scalars(text);
        if (top.is_object() && top.contains("id")) out.id = std::move(top["id"]);
        out.error = std::string(kRecursionText);
        return out;
    }
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        out.error = e.what();
        return out;
    }
    if (!message.is_object()) {
        out.error = "the message is not a JSON object";
        return out;
    }
    if (auto it = message.find("id"); it != message.end()) out.id = std::move(*it);
    out.kind = take_string(message, "kind");
    out.cmd = take_string(message, "cmd");
    out.service = take_string(message, "service");
    out.call = take_string(message, "call");
    if (auto it = message.find("args"); it != message.end()) out.args = std::move(*it);
    if (auto it = message.find("bytes"); it != message.end() && it->is_boolean()) out.bytes = it->get<bool>();
    return out;
}

}  // namespace tavik::platform
