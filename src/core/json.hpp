#pragma once
// The one strict JSON reader of the program, the typed helpers every record reader is built
// from, and the JSON writing helpers.
//
// Reading is two steps: `parse` checks the whole text's syntax and gives its top `Value`, and
// `read<T>` / `ObjectReader` decode values into records. A parsed value keeps its text (one copy)
// and the extent of each array and object, nothing more: decoding walks the text as it goes, so
// reading costs a small multiple of the text's size and a wrong value ends the read before the
// values after it are built. Error texts follow the wording the product quotes:
// "missing field `x`", "duplicate field `x`", "invalid type: string \"abc\", expected u64",
// "unknown variant `x`, expected one of `A`, `B`", "trailing characters at line 1 column 5", ...
//
// Duplicate keys: a value keeps every member, duplicates included. A record field read through
// `ObjectReader` refuses a second occurrence ("duplicate field `x`"); a map read as
// `std::map<std::string, T>` keeps the later value; keys nobody reads may repeat freely.
//
// Example record reader:
//
//   struct Segment {
//       std::optional<std::uint32_t> index;
//       std::string file;
//       std::vector<Code> codes;
//       static json::Expected<Segment> from_json(const json::Value& v) {
//           json::ObjectReader r(v, "Segment");
//           Segment s{.index = r.opt<std::uint32_t>("index"),
//                     .file = r.req<std::string>("file"),
//                     .codes = r.list<Code>("codes")};
//           return r.finish(std::move(s));
//       }
//   };
//   auto seg = json::parse_as<Segment>(text);   // errors carry " at line L column C" via full()

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::json {

// A place in the text: 1-based line, 1-based byte column. Line 0 means "no position" (values
// converted from nlohmann::json, or built by hand).
struct Pos {
    std::size_t line = 0;
    std::size_t column = 0;
    bool operator==(const Pos&) const = default;
};

class Value;
struct Member;

namespace detail {
struct Doc;   // a parsed text with the extent of each of its arrays and objects
struct Lazy;  // an array or object of a parsed text, expanded on demand
// A byte of a parsed text with its line (from 1) and the index where that line starts.
struct Loc {
    std::size_t index = 0;
    std::size_t line = 1;
    std::size_t line_start = 0;
};
}  // namespace detail

// The elements of an array, or the members of an object (document order, duplicate keys kept).
// Built by hand (or from nlohmann) they are held as given; parsed from text they stay in the text
// until asked for: `for_each` decodes one child at a time and keeps none, so a reader that fails
// at the first wrong element never builds the rest; random access (`items`, `[]`, iteration)
// expands the direct children once and keeps them with the value.
template <class Item>
class Children {
public:
    Children() = default;
    Children(std::vector<Item> items) : owned_(std::move(items)) {}  // NOLINT: implicit by design

    const std::vector<Item>& items() const;
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const Item& operator[](std::size_t k) const { return items()[k]; }
    const Item& front() const { return items().front(); }
    auto begin() const { return items().begin(); }
    auto end() const { return items().end(); }

    // Each child in order without keeping it; `f` returns false to stop early.
    void for_each(const std::function<bool(const Item&)>& f) const;

    // The reader's own: children left in a parsed text.
    explicit Children(std::shared_ptr<const detail::Lazy> lazy) : lazy_(std::move(lazy)) {}

private:
    friend class ObjectReader;

    std::vector<Item> owned_;
    std::shared_ptr<const detail::Lazy> lazy_;
};

using Array = Children<Value>;
using Object = Children<Member>;

// A parsed node. Integers keep their text's kind: a number without fraction or exponent is
// std::uint64_t when >= 0 and std::int64_t when < 0; one outside both ranges, or with a fraction
// or exponent, is a double.
class Value {
public:
    using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                              Array, Object>;

    Value() = default;  // null
    explicit Value(Data data, Pos begin = {}, Pos end = {})
        : data_(std::move(data)), begin_(begin), end_(end) {}

    const Data& data() const noexcept { return data_; }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&data_); }
    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(data_); }
    bool is_null() const noexcept { return is<std::nullptr_t>(); }

    // First member named `key` of an object; nullptr when there is none or this is no object.
    // Record readers use ObjectReader instead, which also refuses duplicates.
    const Value* find(std::string_view key) const;

    Pos begin() const noexcept { return begin_; }  // first character of the value
    Pos end() const noexcept { return end_; }      // last character of the value

private:
    Data data_ = nullptr;
    Pos begin_;
    Pos end_;
};

struct Member {
    std::string key;
    Value value;
    Pos key_end;  // the key's closing quote: where "duplicate field" points
};

template <>
const std::vector<Value>& Children<Value>::items() const;
template <>
const std::vector<Member>& Children<Member>::items() const;
template <>
void Children<Value>::for_each(const std::function<bool(const Value&)>& f) const;
template <>
void Children<Member>::for_each(const std::function<bool(const Member&)>& f) const;

// A failure of parsing or of decoding. `message` is the bare text (the page-argument reader
// uses it as is); `full()` adds " at line L column C" when the position is known.
//
// Positions: syntax errors point at the offending character (at end of input: the last
// character). Decoding errors point at the last character of the value at fault; "missing
// field" and "invalid length" at the closing bracket of the record; "duplicate field" at the
// closing quote of the repeated key.
struct Error {
    std::string message;
    std::size_t line = 0;  // 0: no position
    std::size_t column = 0;

    std::string full() const;
    // A decoder's own complaint about `v`, positioned at the end of `v`.
    static Error at(const Value& v, std::string message);
    bool operator==(const Error&) const = default;
};

template <class T>
using Expected = std::expected<T, Error>;

// ---- parsing ------------------------------------------------------------------------------------

struct ParseOptions {
    std::size_t max_depth = 128;  // nested arrays/objects allowed; one more is refused
    // A lone surrogate escape reads as U+FFFD instead of refusing the text: the page's
    // JSON.stringify writes one for half of a split emoji.
    bool lone_surrogate_as_replacement = false;
};

// Texts of this size or more are refused ("document too large"): positions are kept in 32 bits.
inline constexpr std::size_t kMaxDocumentSize = 0xFFFFFFFF;

// The whole text must be one JSON value, white space (space, tab, LF, CR) around it allowed.
// Strings must be valid UTF-8; lone surrogate escapes are refused (unless the options say). The value keeps a copy of the
// text; `parse_owned` keeps the text given instead, for large documents read from files.
Expected<Value> parse(std::string_view text, ParseOptions options = {});
Expected<Value> parse_owned(std::string text, ParseOptions options = {});

// Page arguments and other nlohmann values into a tree (no positions; nesting over 128 refused).
Expected<Value> from_nlohmann(const nlohmann::json& j);
Expected<Value> from_nlohmann(const nlohmann::ordered_json& j);

// ---- decoding -----------------------------------------------------------------------------------

// Enumerations: give the enum a table found by argument-dependent lookup, in declared order:
//   inline constexpr json::VariantName<Status> kStatusNames[] = {{"pending", Status::Pending}, ...};
//   constexpr std::span<const json::VariantName<Status>> json_variants(Status) { return kStatusNames; }
// A variant is read from its name as a string, or from a one-key object {"name": null}.
template <class E>
struct VariantName {
    std::string_view name;
    E value;
};

// "invalid type: <what v is>, expected <expected>", positioned at the end of `v`.
Error invalid_type(const Value& v, std::string_view expected);

template <class T>
Expected<T> read(const Value& v);

// A text naming a file or folder on this machine. A text holding U+0000 is refused: the system
// calls would cut the path there and act on another file than the one named.
Expected<std::string> read_path(const Value& v);
struct PathReader {
    Expected<std::string> operator()(const Value& v) const { return read_path(v); }
};
struct PathListReader {
    Expected<std::vector<std::string>> operator()(const Value& v) const;
};

// Default decoder of ObjectReader fields: read<T>.
template <class T>
struct Reader {
    Expected<T> operator()(const Value& v) const { return read<T>(v); }
};

// Reads one record from an object (or from an array holding the fields in declared order, as
// the reader accepts that form too). Call the fields in declared order; each call returns the
// value, or a default when it failed, and `finish` reports the first failure in document order
// (then missing fields in declared order), so one pass gives the same error whichever field
// broke. Keys nobody asks for are skipped. `v` must outlive the reader; field types must be
// default-constructible (the placeholder returned after a failure).
class ObjectReader {
public:
    // `name` is the record's name in type errors: "Meta" gives "expected struct Meta".
    ObjectReader(const Value& v, std::string_view name);

    // Required: missing gives "missing field `key`"; null is a type error.
    template <class T, class F = Reader<T>>
    T req(std::string_view key, F decode = {}) {
        return take<T>(locate(key, Absent::Error), decode).value_or(T{});
    }
    // Optional: missing or null gives nullopt. (Array form: a missing element is an error; use
    // opt_or<std::optional<T>>(key, std::nullopt) where the record defaults it.)
    template <class T, class F = Reader<T>>
    std::optional<T> opt(std::string_view key, F decode = {}) {
        Slot s = locate(key, Absent::Allowed);
        if (s.value == nullptr || s.value->is_null()) return std::nullopt;
        return take<T>(s, decode);
    }
    // With a default: missing gives `fallback`; null is a type error (unless T is optional).
    template <class T, class F = Reader<T>>
    T opt_or(std::string_view key, T fallback, F decode = {}) {
        Slot s = locate(key, Absent::Default);
        if (s.value == nullptr) return fallback;
        return take<T>(s, decode).value_or(std::move(fallback));
    }
    // A list whose absence means empty; null is a type error.
    template <class T, class F = Reader<std::vector<T>>>
    std::vector<T> list(std::string_view key, F decode = {}) {
        return opt_or<std::vector<T>>(key, {}, decode);
    }
    // Any JSON; nullptr when missing (a present null is a null Value).
    const Value* raw(std::string_view key) { return locate(key, Absent::Default).value; }

    Expected<void> finish() const;
    template <class T>
    Expected<T> finish(T value) const {
        if (auto st = finish(); !st) return std::unexpected(std::move(st.error()));
        return value;
    }

private:
    enum class Absent : std::uint8_t { Error, Allowed, Default };
    struct Slot {
        const Value* value = nullptr;
        std::size_t rank = 0;  // member or element index: orders errors as the document does
    };
    Slot locate(std::string_view key, Absent absent);
    void fail(std::size_t rank, Error e);
    // Where a parsed object's member starts; the reader indexes members, not their values.
    struct MemberAt {
        std::uint32_t index = 0;  // the key's opening quote
        std::uint32_t line = 0;
        std::uint32_t line_start = 0;
        std::uint32_t key_size = 0;  // raw size between the quotes; kEscapedKey when it has escapes
    };
    static constexpr std::uint32_t kEscapedKey = 0xFFFFFFFF;
    const Value& hold(Value v);

    template <class T, class F>
    std::optional<T> take(Slot s, F& decode) {
        if (s.value == nullptr) return std::nullopt;
        Expected<T> r = decode(*s.value);
        if (!r) {
            fail(s.rank, std::move(r.error()));
            return std::nullopt;
        }
        return std::move(*r);
    }

    const Value& value_;
    std::string name_;
    const Object* object_ = nullptr;
    const Array* array_ = nullptr;
    std::vector<MemberAt> members_;           // a parsed object's members, document order
    detail::Loc next_;                        // a parsed array: where the next element is sought
    std::size_t taken_ = 0;                   // a parsed array: elements taken so far
    bool at_end_ = false;                     // a parsed array: its closing bracket was reached
    std::deque<Value> held_;                  // values handed out from parsed text; stable addresses
    std::size_t fields_ = 0;                  // fields asked for so far
    std::optional<Error> error_;              // first failure in document order
    std::size_t error_rank_ = 0;
    std::optional<Error> missing_;            // first missing field, declared order
    std::optional<std::size_t> short_field_;  // array form: first field without an element
};

// Parse and decode in one step.
template <class T>
Expected<T> parse_as(std::string_view text, ParseOptions options = {}) {
    auto v = parse(text, options);
    if (!v) return std::unexpected(std::move(v.error()));
    return read<T>(*v);
}
template <class T>
Expected<T> parse_owned_as(std::string text, ParseOptions options = {}) {
    auto v = parse_owned(std::move(text), options);
    if (!v) return std::unexpected(std::move(v.error()));
    return read<T>(*v);
}

// Decode a nlohmann value (page arguments): the same rules, errors without position.
template <class T>
Expected<T> read(const nlohmann::json& j) {
    auto v = from_nlohmann(j);
    if (!v) return std::unexpected(std::move(v.error()));
    return read<T>(*v);
}

// The wire name of an enum value from its json_variants table ("" if the table lacks it).
template <class E>
std::string_view variant_name(E e) {
    for (const auto& item : json_variants(E{}))
        if (item.value == e) return item.name;
    return {};
}

// ---- writing ------------------------------------------------------------------------------------

// ordered_json for records with declared key order, json for byte-ordered keys. Non-ASCII text
// is written as is, "/" unescaped, non-finite floats as null, invalid UTF-8 as U+FFFD.
// Pretty: two-space indent, no final newline.
std::string dump_compact(const nlohmann::ordered_json& j);
std::string dump_pretty(const nlohmann::ordered_json& j);
std::string dump_compact(const nlohmann::json& j);
std::string dump_pretty(const nlohmann::json& j);

// Writes values straight to text, byte for byte as dump_compact writes the same tree (floats
// excepted: there are none), for large answers and files where building the tree costs more
// than the text. The caller keeps keys and values paired and brackets balanced.
class TextWriter {
public:
    enum class Layout : std::uint8_t { Compact, Pretty };
    // Pretty: byte for byte as dump_pretty; a raw() value is then placed as given.
    explicit TextWriter(std::string& out, Layout layout = Layout::Compact)
        : out_(out), pretty_(layout == Layout::Pretty) {}
    TextWriter& begin_object() { return open('{'); }
    TextWriter& end_object() { return close('}'); }
    TextWriter& begin_array() { return open('['); }
    TextWriter& end_array() { return close(']'); }
    TextWriter& key(std::string_view k);
    TextWriter& value(std::string_view s);
    TextWriter& value(const char* s) { return value(std::string_view(s)); }
    TextWriter& value(bool b);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    TextWriter& value(T n) {
        separate();
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
        return *this;
    }
    // A value already written as JSON text.
    TextWriter& raw(std::string_view text);
    template <class V>
    TextWriter& member(std::string_view k, const V& v) {
        return key(k).value(v);
    }

private:
    void separate() {
        if (after_key_) {
            after_key_ = false;
            need_comma_ = true;
            return;
        }
        if (need_comma_) out_ += ',';
        if (pretty_ && depth_ > 0) new_line();
        need_comma_ = true;
    }
    void new_line() {
        out_ += '\n';
        out_.append(2 * depth_, ' ');
    }
    TextWriter& open(char c) {
        separate();
        out_ += c;
        ++depth_;
        need_comma_ = false;
        return *this;
    }
    TextWriter& close(char c) {
        --depth_;
        // An empty bracket stays on its line.
        if (pretty_ && need_comma_) new_line();
        out_ += c;
        need_comma_ = true;
        return *this;
    }
    std::string& out_;
    bool pretty_ = false;
    bool need_comma_ = false;  // a value was written at this depth
    bool after_key_ = false;   // the next value is a member's
    std::size_t depth_ = 0;
};

// Back to nlohmann with document key order and the integer/float distinction kept; a repeated
// key keeps its first place and takes the later value.
nlohmann::ordered_json to_ordered_json(const Value& v);

// ---- implementation of read<T> ------------------------------------------------------------------

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept HasFromJson = requires(const Value& v) {
    { T::from_json(v) } -> std::same_as<Expected<T>>;
};
template <class E>
concept HasVariants = std::is_enum_v<E> && requires(E e) { json_variants(e); };

Expected<bool> read_bool(const Value& v);
Expected<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                   std::string_view name);
Expected<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
Expected<double> read_double(const Value& v);
Expected<std::string> read_string(const Value& v);
// Index into `names` of the variant that `v` names.
Expected<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names);

template <class T>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

}  // namespace detail

template <class T>
Expected<T> read(const Value& v) {
    if constexpr (std::same_as<T, Value>) {
        return v;
    } else if constexpr (std::same_as<T, bool>) {
        return detail::read_bool(v);
    } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
        auto r = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     detail::int_name<T>());
        if (!r) return std::unexpected(std::move(r.error()));
        return static_cast<T>(*r);
    } else if constexpr (std::integral<T>) {
        auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
        if (!r) return std::unexpected(std::move(r.error()));
        return static_cast<T>(*r);
    } else if constexpr (std::same_as<T, double>) {
        return detail::read_double(v);
    } else if constexpr (std::same_as<T, std::string>) {
        return detail::read_string(v);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (v.is_null()) return T{};
        auto r = read<typename T::value_type>(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return T{std::move(*r)};
    } else if constexpr (detail::IsVector<T>::value) {
        const Array* a = v.get_if<Array>();
        if (a == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
        T out;
        std::optional<Error> failure;
        a->for_each([&](const Value& item) {
            auto r = read<typename T::value_type>(item);
            if (!r) {
                failure = std::move(r.error());
                return false;
            }
            out.push_back(std::move(*r));
            return true;
        });
        if (failure) return std::unexpected(std::move(*failure));
        return out;
    } else if constexpr (detail::IsStringMap<T>::value) {
        const Object* o = v.get_if<Object>();
        if (o == nullptr) return std::unexpected(invalid_type(v, "a map"));
        T out;
        std::optional<Error> failure;
        o->for_each([&](const Member& m) {
            auto r = read<typename T::mapped_type>(m.value);
            if (!r) {
                failure = std::move(r.error());
                return false;
            }
            out.insert_or_assign(m.key, std::move(*r));  // a repeated key: the later value counts
            return true;
        });
        if (failure) return std::unexpected(std::move(*failure));
        return out;
    } else if constexpr (detail::HasVariants<T>) {
        const auto table = json_variants(T{});
        std::vector<std::string_view> names;
        names.reserve(std::size(table));
        for (const auto& item : table) names.push_back(item.name);
        auto r = detail::read_variant(v, names);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::begin(table)[*r].value;
    } else if constexpr (detail::HasFromJson<T>) {
        return T::from_json(v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading for this type: give it from_json or json_variants");
    }
}

}  // namespace tavik::json
