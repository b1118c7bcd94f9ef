#pragma once
// What a command body sees: its arguments read by key, the shared states found by type, and
// the shell. A body answers with a Reply: a JSON value, an AppError, or the shell's refusal text.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/shell.hpp"
#include "command/states.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/workers.hpp"

namespace tavik::command {

// Refusal before the body runs (missing/malformed argument, unregistered state): the page sees
// a plain JSON string, never the {"code","message"} object.
struct Refusal {
    std::string text;
};

class Reply {
public:
    enum class Kind { Ok, Err, Refused };

    // Results keep the key order their records declare.
    Reply(nlohmann::ordered_json value) : kind_(Kind::Ok), value_(std::move(value)) {}
    Reply(const nlohmann::json& value) : kind_(Kind::Ok), value_(value) {}
    Reply(std::nullptr_t) : kind_(Kind::Ok), value_(nullptr) {}
    Reply(const AppError& e) : kind_(Kind::Err), value_(e.to_json()) {}
    Reply(Refusal r) : kind_(Kind::Refused), value_(std::move(r.text)) {}
    template <class T>
    Reply(Result<T> r) {
        if (!r) {
            kind_ = Kind::Err;
            value_ = r.error().to_json();
        } else {
            kind_ = Kind::Ok;
            if constexpr (std::is_void_v<T>) value_ = nullptr;
            else value_ = nlohmann::ordered_json(std::move(*r));
        }
    }

    // A result already written as compact JSON text, as dump_compact would write its tree.
    static Reply json_text(std::string text) {
        Reply r(nullptr);
        r.text_ = std::move(text);
        return r;
    }

    Kind kind() const { return kind_; }
    // Null for a json_text reply.
    const nlohmann::ordered_json& value() const { return value_; }
    const std::optional<std::string>& text() const { return text_; }

private:
    Kind kind_ = Kind::Ok;
    nlohmann::ordered_json value_;
    std::optional<std::string> text_;
};

// ---- argument conversion --------------------------------------------------------------------
// `read_arg(value, out)` returns the reason a value cannot be read as the parameter's type, in the
// JSON reader's words, or nullopt on success. Subsystems add overloads for their own records.
std::optional<std::string> read_arg(const json::Value& v, std::string& out);
std::optional<std::string> read_arg(const json::Value& v, bool& out);
std::optional<std::string> read_arg(const json::Value& v, std::int64_t& out);
std::optional<std::string> read_arg(const json::Value& v, std::uint64_t& out);
std::optional<std::string> read_arg(const json::Value& v, std::uint32_t& out);
std::optional<std::string> read_arg(const json::Value& v, double& out);

template <class T>
std::optional<std::string> read_arg(const json::Value& v, std::vector<T>& out) {
    const json::Array* items = v.get_if<json::Array>();
    if (items == nullptr) return json::invalid_type(v, "a sequence").message;
    out.clear();
    std::optional<std::string> err;
    items->for_each([&](const json::Value& item) {
        T t{};
        err = read_arg(item, t);
        if (!err) out.push_back(std::move(t));
        return !err;
    });
    return err;
}

template <class T>
std::optional<std::string> read_arg(const json::Value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T t{};
    if (auto err = read_arg(v, t)) return err;
    out = std::move(t);
    return std::nullopt;
}

// A record with a strict reader: its own texts ("missing field `x`", "duplicate field `x`").
template <class T>
    requires requires(const json::Value& v) { T::from_json(v); }
std::optional<std::string> read_record_arg(const json::Value& v, T& out) {
    auto r = json::read<T>(v);
    if (!r) return r.error().message;
    out = std::move(*r);
    return std::nullopt;
}

// A file-system path argument, read by `json::read_path`: a path holding U+0000 is refused
// before the body runs, so nothing is opened, registered, uploaded or deleted under the shorter
// path the system calls would see.
struct PathArg {
    std::string value;
};
std::optional<std::string> read_arg(const json::Value& v, PathArg& out);

// Arguments for a direct call (tests, adapters): nlohmann's tree as the strict reader holds it.
json::Value args_of(const nlohmann::json& j);

// What every body can reach.
struct Context {
    Shell& shell;
    StateRegistry& states;
    // Starts a detached task on the runtime's workers.
    std::function<void(std::function<void()>)> spawn;
    // The runtime itself, for blocking work (`runtime->spawn_blocking(...)`).
    runtime::Runtime* runtime = nullptr;
    // Starts a transfer job (task runner, file or part worker) on the runtime's transfer lane,
    // which commands do not share. Unset: `spawn`.
    std::function<void(std::function<void()>)> spawn_transfer = nullptr;

    // What engines take of it to start work.
    runtime::Workers workers() const { return {spawn, runtime, spawn_transfer}; }
};

// runtime::run_blocking over the context's runtime (its `spawn` in unit tests).
template <class F>
auto run_blocking(const Context& ctx, F fn) {
    return runtime::run_blocking(ctx.workers(), std::move(fn));
}

class Call {
public:
    Call(Context& ctx, Invocation inv) : ctx_(ctx), inv_(std::move(inv)) {}

    const std::string& command() const { return inv_.command; }
    Context& context() const { return ctx_; }
    Shell& shell() const { return ctx_.shell; }

    // A required argument: missing (or the call carried bytes) is refused.
    template <class T>
    std::expected<T, Refusal> arg(std::string_view key) const {
        auto v = find(key);
        if (!v) return std::unexpected(std::move(v.error()));
        if (auto r = precheck(key, *v)) return std::unexpected(std::move(*r));
        T out{};
        if (auto err = read_arg(**v, out)) return std::unexpected(invalid(key, *err));
        return out;
    }

    // An optional argument: a missing key or null reads as nullopt.
    template <class T>
    std::expected<std::optional<T>, Refusal> opt_arg(std::string_view key) const {
        if (inv_.bytes_payload) return std::unexpected(bytes_refusal(key));
        auto v = find(key);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!*v || (*v)->is_null()) return std::optional<T>{};
        T out{};
        if (auto err = read_arg(**v, out)) return std::unexpected(invalid(key, *err));
        return std::optional<T>(std::move(out));
    }

    // A path argument (PathArg), required or optional.
    std::expected<std::string, Refusal> path_arg(std::string_view key) const {
        auto p = arg<PathArg>(key);
        if (!p) return std::unexpected(std::move(p.error()));
        return std::move(p->value);
    }

    // A shared state by type; `param` names the body's parameter in the refusal text.
    template <class T>
    std::expected<std::shared_ptr<T>, Refusal> state(std::string_view param) const {
        if (auto s = ctx_.states.try_get<T>()) return s;
        return std::unexpected(Refusal{fmt::format(
            "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
            param, inv_.command)});
    }

    // Answers the call; used by the dispatcher once the body has returned.
    void answer(const Reply& reply);

private:
    // The argument named `key` (empty when absent); a key given twice is refused.
    std::expected<std::optional<json::Value>, Refusal> find(std::string_view key) const;
    std::optional<Refusal> precheck(std::string_view key, const std::optional<json::Value>& v) const;
    Refusal invalid(std::string_view key, std::string_view reason) const;
    Refusal bytes_refusal(std::string_view key) const;

    Context& ctx_;
    Invocation inv_;
};

using Body = Reply (*)(Call&);

// Early-return helpers for bodies: `TAVIK_ARG(req, call.arg<LoginRequest>("req"));`
#define TAVIK_TRY_REFUSAL(var, expr)                        \
    auto var##_result_ = (expr);                            \
    if (!var##_result_) return ::tavik::command::Reply(std::move(var##_result_.error())); \
    auto var = std::move(*var##_result_)
#define TAVIK_ARG(var, expr) TAVIK_TRY_REFUSAL(var, expr)
#define TAVIK_STATE(var, expr) TAVIK_TRY_REFUSAL(var, expr)

}  // namespace tavik::command
