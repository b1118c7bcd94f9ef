/*
 * Turns one call message from the page or the harness into a CallMessage. parse_call_message first
 * measures the nesting with json_text_depth, then hands the text to the strict reader, then checks
 * the fields it picked out. Any refusal along the way (too deep, bad syntax, refused fields) sets
 * `error`. In those cases id_of_refused scans the raw text for a top-level "id" so the refusal can
 * still name the call. An accepted object gives its routing fields as strings, its args and its
 * bytes flag.
 */
#include "shell/channel.hpp"

namespace tavik::shell {

// Counts only brackets outside strings, and a stray closer never takes the depth below zero; "]]{"
// gives 1.
std::size_t json_text_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // The escaped flag swallows exactly one character after a backslash, so the quote in
            // \" does not end the string.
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

// The end of the JSON string starting at `text[from]` (a quote), one past its closing quote;
// npos when it never closes.
std::size_t string_end(std::string_view text, std::size_t from) {
    for (std::size_t i = from + 1; i < text.size(); ++i) {
        // Skips the escaped character; a backslash as the last byte runs past the end and gives
        // npos.
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// The message's own "id", read from a text the strict reader refused (bad syntax further on, a
// field given twice, nesting too deep) so the refusal can still name the call. Only a scalar
// given once counts; anything else is null.
nlohmann::json id_of_refused(std::string_view text) {
    std::optional<nlohmann::json> found;
    int seen = 0;
    std::size_t depth = 0;
    bool expect_key = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = string_end(text, i);
            if (end == std::string_view::npos) break;
            // A string is the key "id" only in a key position of the outermost object. Value
            // strings clear expect_key, so in {"a":"id"} the second string is not a key.
            const bool is_id = depth == 1 && expect_key && text.substr(i, end - i) == "\"id\"";
            expect_key = false;
            i = end;
            if (!is_id) continue;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
            // A key "id" with no colon after it is passed over and the scan goes on.
            if (i >= text.size() || text[i] != ':') continue;
            ++i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
            std::size_t value_end = i;
            if (i < text.size() && text[i] == '"') {
                value_end = string_end(text, i);
                // An unclosed string value leaves an empty slice, which fails to parse and becomes
                // null below.
                if (value_end == std::string_view::npos) value_end = i;
            } else {
                // An unquoted scalar runs to the next delimiter, whitespace or bracket, e.g. 42 in
                // "id":42}.
                while (value_end < text.size() && std::string_view(",}] \t\r\n[{").find(text[value_end]) == std::string_view::npos)
                    ++value_end;
            }
            ++seen;
            nlohmann::json v = nlohmann::json::parse(text.substr(i, value_end - i), nullptr, false);
            // Objects, arrays and unparseable values still count as an occurrence, but they read
            // as null.
            found = v.is_discarded() || v.is_structured() ? nlohmann::json(nullptr) : std::move(v);
            i = value_end;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            // Only an outermost object opens key positions. A nested opener clears expect_key, and
            // a comma at depth 1 sets it again.
            expect_key = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
        ++i;
    }
    // An "id" seen twice gives null even when both values agree: {"id":1,"id":1} has seen == 2.
    return seen == 1 && found ? std::move(*found) : nlohmann::json(nullptr);
}

std::optional<std::string> string_of(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (const auto* s = v->get_if<std::string>()) return *s;
    return std::nullopt;
}

}  // namespace

CallMessage parse_call_message(std::string_view text) {
    CallMessage out;
    // Checked before json::parse, so a text nested deeper than the bound never reaches the reader.
    if (json_text_depth(text) > kMaxMessageDepth) {
        out.id = id_of_refused(text);
        out.error = std::string(kRecursionText);
        return out;
    }
    auto message = json::parse(text, {.max_depth = kMaxMessageDepth, .lone_surrogate_as_replacement = true});
    if (!message) {
        out.id = id_of_refused(text);
        out.error = message.error().full();
        return out;
    }
    // A valid non-object has no id to read, so `id` stays null here.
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
    // If finish refuses the fields, the id is read from the raw text just as for a syntax error.
    if (auto st = fields.finish(); !st) {
        out.id = id_of_refused(text);
        out.error = st.error().full();
        return out;
    }
    if (id != nullptr) out.id = json::to_ordered_json(*id);
    // A routing field that is present but not a string reads as absent rather than refusing the
    // message.
    out.kind = string_of(kind);
    out.cmd = string_of(cmd);
    out.service = string_of(service);
    out.call = string_of(call);
    if (args != nullptr) out.args = *args;
    // A "bytes" that is not a boolean is ignored and leaves the flag false.
    if (bytes != nullptr && bytes->is<bool>()) out.bytes = *bytes->get_if<bool>();
    return out;
}

}  // namespace tavik::shell
