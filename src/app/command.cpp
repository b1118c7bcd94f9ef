/*
 * Turns JSON command arguments into typed values, reporting each mismatch with a message naming
 * the value found and the type expected, and routes a handler's reply back to the caller. Each
 * read_arg overload returns nullopt on success or the message text. Call looks keys up with find,
 * refuses a bytes payload or a missing key in precheck, and wraps texts into a Refusal naming key
 * and command through invalid.
 */
#include "app/command.hpp"

#include <cmath>
#include <limits>

namespace tavik::app {

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: {
            double d = v.get<double>();
            // serde shows a float that has no fraction with ".0".
            std::string s = nlohmann::json(d).dump();
            // When the dump of a finite value has no fraction or exponent, ".0" is appended so the
            // text reads as a float.
            if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
            return fmt::format("floating point `{}`", s);
        }
        // The string is dumped as JSON, so the message shows it quoted and escaped, e.g. string
        // "a\"b".
        case nlohmann::json::value_t::string: return fmt::format("string {}", nlohmann::json(v.get<std::string>()).dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

// Any JSON value is accepted unchanged; this overload never fails.
std::optional<std::string> read_arg(const nlohmann::json& v, nlohmann::json& out) {
    out = v;
    return std::nullopt;
}

std::optional<std::string> read_arg(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return fmt::format("invalid type: {}, expected a string", describe_json_value(v));
    out = v.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> read_arg(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return fmt::format("invalid type: {}, expected a boolean", describe_json_value(v));
    out = v.get<bool>();
    return std::nullopt;
}

std::optional<std::string> read_arg(const nlohmann::json& v, std::int64_t& out) {
    // Unsigned values above the i64 maximum are refused as values: 9223372036854775808 gives
    // "invalid value: integer `9223372036854775808`, expected i64"; floats such as 1.5 are refused
    // as types.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fmt::format("invalid value: integer `{}`, expected i64", u);
        out = static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return std::nullopt;
    }
    return fmt::format("invalid type: {}, expected i64", describe_json_value(v));
}

std::optional<std::string> read_arg(const nlohmann::json& v, std::uint64_t& out) {
    // A non-negative value may be stored as signed or unsigned, so both are accepted; -1 gives
    // "invalid value: integer `-1`, expected u64".
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        out = v.get<std::uint64_t>();
        return std::nullopt;
    }
    if (v.is_number_integer()) return fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>());
    return fmt::format("invalid type: {}, expected u64", describe_json_value(v));
}

std::optional<std::string> read_arg(const nlohmann::json& v, std::uint32_t& out) {
    std::uint64_t u = 0;
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        return fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>());
    } else {
        return fmt::format("invalid type: {}, expected u32", describe_json_value(v));
    }
    // Read as u64 first, then range-checked, so 4294967296 is refused as a value.
    if (u > std::numeric_limits<std::uint32_t>::max())
        return fmt::format("invalid value: integer `{}`, expected u32", u);
    out = static_cast<std::uint32_t>(u);
    return std::nullopt;
}

std::optional<std::string> read_arg(const nlohmann::json& v, double& out) {
    // Any number, integer or float, is accepted and converted to double.
    if (!v.is_number()) return fmt::format("invalid type: {}, expected f64", describe_json_value(v));
    out = v.get<double>();
    return std::nullopt;
}

const nlohmann::json* Call::find(std::string_view key) const {
    // Args that are not an object have no keys, so every lookup reports the key as missing.
    if (!inv_.args.is_object()) return nullptr;
    auto it = inv_.args.find(std::string(key));
    return it == inv_.args.end() ? nullptr : &*it;
}

Refusal Call::invalid(std::string_view key, std::string_view reason) const {
    return Refusal{fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.command, reason)};
}

Refusal Call::bytes_refusal(std::string_view key) const {
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    inv_.command, key));
}

std::optional<Refusal> Call::precheck(std::string_view key, const nlohmann::json* v) const {
    // A bytes payload is refused before the key lookup, so a call sent as bytes reports that even
    // for absent keys.
    if (inv_.bytes_payload) return bytes_refusal(key);
    if (!v) return invalid(key, fmt::format("command {} missing required key {}", inv_.command, key));
    return std::nullopt;
}

void Call::answer(const Reply& reply) {
    switch (reply.kind()) {
        case Reply::Kind::Ok:
            // A reply with raw text goes unparsed to resolve_text when set, otherwise the text is
            // parsed as JSON for resolve; a reply without text resolves its value. With no
            // matching callback the reply is dropped.
            if (reply.text() && inv_.responder.resolve_text) inv_.responder.resolve_text(*reply.text());
            else if (reply.text() && inv_.responder.resolve)
                inv_.responder.resolve(nlohmann::ordered_json::parse(*reply.text()));
            else if (inv_.responder.resolve) inv_.responder.resolve(reply.value());
            break;
        case Reply::Kind::Err:
        case Reply::Kind::Refused:
            // Errors and refusals are answered alike, through reject with the reply's value.
            if (inv_.responder.reject) inv_.responder.reject(reply.value());
            break;
    }
}

}  // namespace tavik::app
