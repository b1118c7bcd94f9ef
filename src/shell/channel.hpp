#pragma once
// The one reader of the page's (and the harness's) call messages. A message is a JSON object:
//
//   window:  {"kind":"invoke","cmd":"login","args":{…}}   {"kind":"call","service":…,"call":…,"args":…}
//   harness: {"id":1,"cmd":"login","args":{…},"bytes":false}
//
// The text's nesting is measured in one pass before anything is parsed or copied, so a message
// nested a million levels deep is refused with the JSON reader's text instead of exhausting the
// stack. The message is then read by the strict reader: a routing field given twice refuses the
// message, and the arguments keep every key as written, so a repeated one is refused where the
// command reads it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavik::shell {

// Arguments may nest as deep as the JSON reader allows (128), below the message object and the
// argument object.
inline constexpr std::size_t kMaxMessageDepth = 128 + 2;
// The JSON reader's own words for too deep a nesting.
inline constexpr std::string_view kRecursionText = "recursion limit exceeded";

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings do not count).
// One pass, no allocation; the text need not be valid JSON.
std::size_t json_text_depth(std::string_view text);

struct CallMessage {
    // The harness's "id" (null when absent); top-level scalars are read even from a refused message.
    nlohmann::json id = nullptr;
    std::optional<std::string> kind;
    std::optional<std::string> cmd;
    std::optional<std::string> service;
    std::optional<std::string> call;
    // The "args" value; an empty object when absent.
    ::tavik::json::Value args = ::tavik::json::Value(::tavik::json::Object());
    bool bytes = false;
    // Set when the message cannot be served: not JSON (the reader's text), not an object, a
    // routing field given twice ("duplicate field `cmd`"), or nested too deep (kRecursionText). `id` is still filled where the text allowed it.
    std::optional<std::string> error;
};

CallMessage parse_call_message(std::string_view text);

}  // namespace tavik::shell
