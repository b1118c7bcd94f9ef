/*
 * Implements argument reading and answering for command calls. The scalar read_arg overloads share
 * read_plain, which reports the JSON reader's message. Call::find looks a key up in the argument
 * object and refuses a repeated key, precheck and invalid build refusal texts that name the key
 * and the command, and answer hands the body's Reply to the invocation's responder.
 */
#include "command/command.hpp"

namespace tavik::command {

namespace {

// out is assigned only when the read succeeds, so a failed read leaves the caller's value
// unchanged.
template <class T>
std::optional<std::string> read_plain(const json::Value& v, T& out) {
    auto r = json::read<T>(v);
    if (!r) return std::move(r.error().message);
    out = std::move(*r);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_arg(const json::Value& v, std::string& out) { return read_plain(v, out); }
std::optional<std::string> read_arg(const json::Value& v, bool& out) { return read_plain(v, out); }
std::optional<std::string> read_arg(const json::Value& v, std::int64_t& out) { return read_plain(v, out); }
std::optional<std::string> read_arg(const json::Value& v, std::uint64_t& out) { return read_plain(v, out); }
std::optional<std::string> read_arg(const json::Value& v, std::uint32_t& out) { return read_plain(v, out); }
std::optional<std::string> read_arg(const json::Value& v, double& out) { return read_plain(v, out); }

std::optional<std::string> read_arg(const json::Value& v, PathArg& out) {
    auto r = json::read_path(v);
    if (!r) return std::move(r.error().message);
    out.value = std::move(*r);
    return std::nullopt;
}

// A tree that from_nlohmann rejects becomes a default-constructed Value instead of an error.
json::Value args_of(const nlohmann::json& j) {
    auto v = json::from_nlohmann(j);
    return v ? std::move(*v) : json::Value();
}

std::expected<std::optional<json::Value>, Refusal> Call::find(std::string_view key) const {
    // Arguments that are not an object read as if the key were absent: arg then refuses it as
    // missing and opt_arg yields nullopt.
    if (!inv_.args.is<json::Object>()) return std::nullopt;
    json::ObjectReader reader(inv_.args, "args");
    const json::Value* v = reader.raw(key);
    // finish is checked before the pointer is used, so a key given twice, which the strict reader
    // keeps, surfaces here as an invalid-args refusal.
    if (auto st = reader.finish(); !st) return std::unexpected(invalid(key, st.error().message));
    if (v == nullptr) return std::nullopt;
    return *v;
}

Refusal Call::invalid(std::string_view key, std::string_view reason) const {
    return Refusal{fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.command, reason)};
}

Refusal Call::bytes_refusal(std::string_view key) const {
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    inv_.command, key));
}

std::optional<Refusal> Call::precheck(std::string_view key, const std::optional<json::Value>& v) const {
    // The bytes check comes first, so a bytes call is refused with that text even when the key
    // would also be missing.
    if (inv_.bytes_payload) return bytes_refusal(key);
    if (!v) return invalid(key, fmt::format("command {} missing required key {}", inv_.command, key));
    return std::nullopt;
}

void Call::answer(const Reply& reply) {
    // A text reply goes to resolve_text when set, otherwise it is parsed and sent to resolve. With
    // neither callback set it is dropped, and its null value() is never sent. Err and Refused both
    // reach reject and differ only in the value's shape: an error object or a plain string.
    switch (reply.kind()) {
        case Reply::Kind::Ok:
            if (reply.text() && inv_.responder.resolve_text) inv_.responder.resolve_text(*reply.text());
            else if (reply.text() && inv_.responder.resolve)
                inv_.responder.resolve(nlohmann::ordered_json::parse(*reply.text()));
            else if (inv_.responder.resolve) inv_.responder.resolve(reply.value());
            break;
        case Reply::Kind::Err:
        case Reply::Kind::Refused:
            if (inv_.responder.reject) inv_.responder.reject(reply.value());
            break;
    }
}

}  // namespace tavik::command
