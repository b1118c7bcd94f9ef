#include "shell/channel.hpp"

namespace tavik::shell {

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
    nlohmann::json::parser_callback_t keep = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start)
            return depth == 0;
        return true;
    };
    return nlohmann::json::parse(text, keep, false);
}

std::optional<std::string> string_of(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (const auto* s = v->get_if<std::string>()) return *s;
    return std::nullopt;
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
    auto message = json::parse(text, {.max_depth = kMaxMessageDepth});
    if (!message) {
        out.error = message.error().full();
        return out;
    }
    if (!message->is<json::Object>()) {
        out.error = "the message is not a JSON object";
        return out;
    }
    json::ObjectReader fields(*message, "message");
    const json::Value* id = fields.raw("id");
    const json::Value* kind = fields.raw("kind");
    const json::Value* cmd = fields.raw("cmd");
    const json::Value* service = fields.raw("service");
    const json::Value* call = fields.raw("call");
    const json::Value* args = fields.raw("args");
    const json::Value* bytes = fields.raw("bytes");
    if (auto st = fields.finish(); !st) {
        out.error = st.error().full();
        return out;
    }
    if (id != nullptr) out.id = json::to_ordered_json(*id);
    out.kind = string_of(kind);
    out.cmd = string_of(cmd);
    out.service = string_of(service);
    out.call = string_of(call);
    if (args != nullptr) out.args = *args;
    if (bytes != nullptr && bytes->is<bool>()) out.bytes = *bytes->get_if<bool>();
    return out;
}

}  // namespace tavik::shell
