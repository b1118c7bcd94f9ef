#include "core/json.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace tavik::json {

namespace {

// Line and column of byte index `i`, counting the bytes before it: the column is the number of
// bytes on the line up to and including byte i-1. Only run when an error is reported.
Pos position_of_index(std::string_view text, std::size_t i) {
    Pos p{1, 0};
    for (std::size_t k = 0; k < i && k < text.size(); ++k) {
        if (text[k] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Thrown inside the parser only; `parse` turns it into an Error.
struct SyntaxFailure {
    std::size_t index;  // byte index of the offending character (text.size() at end of input)
    const char* message;
};

class Parser {
public:
    Parser(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

    Value run() {
        Value v = value();
        skip_ws();
        if (i_ < s_.size()) fail(i_, "trailing characters");
        return v;
    }

private:
    [[noreturn]] void fail(std::size_t index, const char* message) { throw SyntaxFailure{index, message}; }
    [[noreturn]] void fail_eof(const char* message) { fail(s_.size(), message); }

    Pos pos_of(std::size_t index) const { return Pos{line_, index - line_start_ + 1}; }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '\n') {
                ++i_;
                ++line_;
                line_start_ = i_;
            } else {
                break;
            }
        }
    }

    Value value() {
        skip_ws();
        if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
        switch (s_[i_]) {
            case 'n': return literal("null", nullptr);
            case 't': return literal("true", true);
            case 'f': return literal("false", false);
            case '"': {
                Pos b = pos_of(i_);
                std::string str = string();
                return Value(std::move(str), b, pos_of(i_ - 1));
            }
            case '[': return array();
            case '{': return object();
            default:
                if (s_[i_] == '-' || is_digit(s_[i_])) return number();
                fail(i_, "expected value");
        }
    }

    Value literal(std::string_view word, Value::Data data) {
        Pos b = pos_of(i_);
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
            if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
            if (s_[i_] != word[k]) fail(i_, "expected ident");
        }
        return Value(std::move(data), b, pos_of(i_ - 1));
    }

    Value number() {
        const std::size_t start = i_;
        Pos b = pos_of(i_);
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
            if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
        }
        if (s_[i_] == '0') {
            ++i_;
            if (i_ < s_.size() && is_digit(s_[i_])) fail(i_, "invalid number");
        } else if (is_digit(s_[i_])) {
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        } else {
            fail(i_, "invalid number");
        }
        const std::size_t int_end = i_;
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
            if (!is_digit(s_[i_])) fail(i_, "invalid number");
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
            if (!is_digit(s_[i_])) fail(i_, "invalid number");
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        const Pos e = pos_of(i_ - 1);
        const std::string_view text = s_.substr(start, i_ - start);

        if (!is_float) {
            const std::string_view digits = s_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
            std::uint64_t magnitude = 0;
            if (std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec == std::errc{}) {
                if (!negative || magnitude == 0) return Value(magnitude, b, e);
                if (magnitude <= std::uint64_t{1} << 63)
                    return Value(static_cast<std::int64_t>(0 - magnitude), b, e);
            }
            // Beyond the 64-bit ranges: the text is still a number, read as a float.
        }
        return Value(to_double(text, start), b, e);
    }

    double to_double(std::string_view text, std::size_t start) {
        double d = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), d).ec == std::errc{}) return d;
        // Out of range: too large is refused, too small is zero.
        if (decimal_exponent(text) > 0) fail(start + text.size() - 1, "number out of range");
        return text.front() == '-' ? -0.0 : 0.0;
    }

    // e such that 10^e <= |x| < 10^(e+1) (exponent saturated); only asked for out-of-range text,
    // which is never zero.
    static long long decimal_exponent(std::string_view text) {
        std::size_t k = text.front() == '-' ? 1 : 0;
        long long index = 0, point = -1, first = -1;  // over the digits, the point left out
        for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
            if (text[k] == '.') {
                point = index;
                continue;
            }
            if (first < 0 && text[k] != '0') first = index;
            ++index;
        }
        const long long int_digits = point < 0 ? index : point;
        long long e = 0;
        if (k < text.size()) {
            ++k;
            bool neg = false;
            if (text[k] == '+' || text[k] == '-') neg = text[k++] == '-';
            for (; k < text.size(); ++k) e = std::min<long long>(e * 10 + (text[k] - '0'), 1'000'000'000);
            if (neg) e = -e;
        }
        return int_digits - 1 - std::max<long long>(first, 0) + e;
    }

    // At the opening quote; leaves i_ after the closing quote.
    std::string string() {
        std::string out;
        ++i_;
        std::size_t segment = i_;
        bool non_ascii = false;
        for (;;) {
            while (i_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                non_ascii |= c >= 0x80;
                ++i_;
            }
            if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                out.append(s_.substr(segment, i_ - segment));
                if (non_ascii && !is_valid_utf8(out)) fail(i_, "invalid unicode code point");
                ++i_;
                return out;
            }
            if (c != '\\') fail(i_, "control character (\\u0000-\\u001F) found while parsing a string");
            out.append(s_.substr(segment, i_ - segment));
            ++i_;
            escape(out);
            segment = i_;
        }
    }

    void escape(std::string& out) {
        if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
        const char c = s_[i_++];
        switch (c) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            default: fail(i_ - 1, "invalid escape");
        }
        const std::uint32_t first = hex4();
        if (first >= 0xDC00 && first <= 0xDFFF) fail(i_ - 1, "lone leading surrogate in hex escape");
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(out, first);
            return;
        }
        if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
        if (s_[i_] != '\\') fail(i_, "unexpected end of hex escape");
        ++i_;
        if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
        if (s_[i_] != 'u') fail(i_, "unexpected end of hex escape");
        ++i_;
        const std::uint32_t second = hex4();
        if (second < 0xDC00 || second > 0xDFFF) fail(i_ - 1, "lone leading surrogate in hex escape");
        append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    }

    std::uint32_t hex4() {
        if (s_.size() - i_ < 4) fail_eof("EOF while parsing a string");
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k, ++i_) {
            const int h = hex_value(s_[i_]);
            if (h < 0) fail(i_, "invalid escape");
            n = n * 16 + static_cast<std::uint32_t>(h);
        }
        return n;
    }

    void enter() {
        if (depth_ >= options_.max_depth) fail(i_, "recursion limit exceeded");
        ++depth_;
        ++i_;
    }

    Value array() {
        Pos b = pos_of(i_);
        enter();
        Array items;
        skip_ws();
        if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
        if (s_[i_] != ']') {
            for (;;) {
                items.push_back(value());
                skip_ws();
                if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
                if (s_[i_] == ']') break;
                if (s_[i_] != ',') fail(i_, "expected `,` or `]`");
                ++i_;
                skip_ws();
                if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
                if (s_[i_] == ']') fail(i_, "trailing comma");
            }
        }
        Pos e = pos_of(i_);
        ++i_;
        --depth_;
        return Value(std::move(items), b, e);
    }

    Value object() {
        Pos b = pos_of(i_);
        enter();
        Object members;
        skip_ws();
        if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
        if (s_[i_] != '}') {
            for (;;) {
                if (s_[i_] != '"') fail(i_, "key must be a string");
                Member m;
                m.key = string();
                m.key_end = pos_of(i_ - 1);
                skip_ws();
                if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
                if (s_[i_] != ':') fail(i_, "expected `:`");
                ++i_;
                m.value = value();
                members.push_back(std::move(m));
                skip_ws();
                if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
                if (s_[i_] == '}') break;
                if (s_[i_] != ',') fail(i_, "expected `,` or `}`");
                ++i_;
                skip_ws();
                if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
                if (s_[i_] == '}') fail(i_, "trailing comma");
            }
        }
        Pos e = pos_of(i_);
        ++i_;
        --depth_;
        return Value(std::move(members), b, e);
    }

    std::string_view s_;
    ParseOptions options_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::size_t depth_ = 0;
};

// A float as the messages show it: shortest round-trip digits, ".0" on whole numbers, an
// exponent without "+" outside 1e-5 <= |x| < 1e16 ("3.0", "0.1", "1e300", "1.8446744073709552e19").
std::string describe_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string out = std::signbit(d) ? "-" : "";
    d = std::fabs(d);
    if (d == 0) return out + "0.0";
    std::array<char, 64> buf{};
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(ptr - buf.data()));
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    const int exp = std::stoi(std::string(sci.substr(epos + 1)));
    const int len = static_cast<int>(digits.size());
    const int kk = exp + 1;  // 10^(kk-1) <= d < 10^kk
    const int k = kk - len;  // d = digits * 10^k
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (len == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

std::string quote(std::string_view s) { return quote_debug(s); }

// What a value is, as "invalid type: ..." names it.
std::string unexpected(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::same_as<X, std::nullptr_t>) return "null";
            else if constexpr (std::same_as<X, bool>) return x ? "boolean `true`" : "boolean `false`";
            else if constexpr (std::same_as<X, std::int64_t> || std::same_as<X, std::uint64_t>)
                return "integer `" + std::to_string(x) + "`";
            else if constexpr (std::same_as<X, double>) return "floating point `" + describe_float(x) + "`";
            else if constexpr (std::same_as<X, std::string>) return "string " + quote(x);
            else if constexpr (std::same_as<X, Array>) return "sequence";
            else return "map";
        },
        v.data());
}

Error invalid_value(const Value& v, std::string_view expected) {
    return Error::at(v, "invalid value: " + unexpected(v) + ", expected " + std::string(expected));
}

Error at_pos(Pos p, std::string message) { return Error{std::move(message), p.line, p.column}; }

template <class J>
Expected<Value> convert(const J& j, std::size_t depth) {
    using T = nlohmann::detail::value_t;
    switch (j.type()) {
        case T::null:
        case T::discarded: return Value();
        case T::boolean: return Value(Value::Data(j.template get<bool>()));
        case T::number_integer: {
            const auto n = j.template get<std::int64_t>();
            if (n >= 0) return Value(Value::Data(static_cast<std::uint64_t>(n)));
            return Value(Value::Data(n));
        }
        case T::number_unsigned: return Value(Value::Data(j.template get<std::uint64_t>()));
        case T::number_float: return Value(Value::Data(j.template get<double>()));
        case T::string: {
            const auto& s = j.template get_ref<const std::string&>();
            if (!is_valid_utf8(s)) return std::unexpected(Error{"invalid unicode code point"});
            return Value(Value::Data(s));
        }
        case T::binary: return std::unexpected(Error{"invalid type: byte array"});
        case T::array:
        case T::object: break;
    }
    if (depth >= 128) return std::unexpected(Error{"recursion limit exceeded"});
    if (j.is_array()) {
        Array items;
        items.reserve(j.size());
        for (const auto& item : j) {
            auto v = convert(item, depth + 1);
            if (!v) return v;
            items.push_back(std::move(*v));
        }
        return Value(Value::Data(std::move(items)));
    }
    Object members;
    members.reserve(j.size());
    for (const auto& [key, item] : j.items()) {
        if (!is_valid_utf8(key)) return std::unexpected(Error{"invalid unicode code point"});
        auto v = convert(item, depth + 1);
        if (!v) return v;
        members.push_back(Member{key, std::move(*v), {}});
    }
    return Value(Value::Data(std::move(members)));
}

}  // namespace

// ---- Value / Error ------------------------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
    if (const Object* o = get_if<Object>())
        for (const Member& m : *o)
            if (m.key == key) return &m.value;
    return nullptr;
}

std::string Error::full() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error Error::at(const Value& v, std::string message) { return at_pos(v.end(), std::move(message)); }

Error invalid_type(const Value& v, std::string_view expected) {
    return Error::at(v, "invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

// ---- parsing ------------------------------------------------------------------------------------

Expected<Value> parse(std::string_view text, ParseOptions options) {
    try {
        return Parser(text, options).run();
    } catch (const SyntaxFailure& f) {
        // The reported column is that of the offending character; at the end of the input, of
        // the last character.
        const Pos p = position_of_index(text, std::min(text.size(), f.index + 1));
        return std::unexpected(at_pos(p, f.message));
    }
}

Expected<Value> from_nlohmann(const nlohmann::json& j) { return convert(j, 0); }
Expected<Value> from_nlohmann(const nlohmann::ordered_json& j) { return convert(j, 0); }

// ---- decoding -----------------------------------------------------------------------------------

namespace detail {

Expected<bool> read_bool(const Value& v) {
    if (const bool* b = v.get_if<bool>()) return *b;
    return std::unexpected(invalid_type(v, "a boolean"));
}

Expected<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
    if (const auto* n = v.get_if<std::int64_t>()) {
        if (*n >= min && *n <= max) return *n;
        return std::unexpected(invalid_value(v, name));
    }
    if (const auto* u = v.get_if<std::uint64_t>()) {
        if (*u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(*u);
        return std::unexpected(invalid_value(v, name));
    }
    return std::unexpected(invalid_type(v, name));
}

Expected<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    if (const auto* u = v.get_if<std::uint64_t>()) {
        if (*u <= max) return *u;
        return std::unexpected(invalid_value(v, name));
    }
    if (v.is<std::int64_t>()) return std::unexpected(invalid_value(v, name));
    return std::unexpected(invalid_type(v, name));
}

Expected<double> read_double(const Value& v) {
    if (const auto* d = v.get_if<double>()) return *d;
    if (const auto* n = v.get_if<std::int64_t>()) return static_cast<double>(*n);
    if (const auto* u = v.get_if<std::uint64_t>()) return static_cast<double>(*u);
    return std::unexpected(invalid_type(v, "f64"));
}

Expected<std::string> read_string(const Value& v) {
    if (const auto* s = v.get_if<std::string>()) return *s;
    return std::unexpected(invalid_type(v, "a string"));
}

Expected<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names) {
    auto lookup = [&](std::string_view name, Pos at) -> Expected<std::size_t> {
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) return k;
        std::string msg = "unknown variant `" + std::string(name) + "`, expected ";
        if (names.empty()) {
            msg = "unknown variant `" + std::string(name) + "`, there are no variants";
        } else if (names.size() == 1) {
            msg += "`" + std::string(names[0]) + "`";
        } else {
            msg += "one of ";
            for (std::size_t k = 0; k < names.size(); ++k)
                msg += (k ? ", `" : "`") + std::string(names[k]) + "`";
        }
        return std::unexpected(at_pos(at, std::move(msg)));
    };
    if (const auto* s = v.get_if<std::string>()) return lookup(*s, v.end());
    if (const auto* o = v.get_if<Object>()) {
        // {"Name": null}: the one-key form of a variant without data.
        if (o->size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
        const Member& m = o->front();
        auto k = lookup(m.key, m.key_end);
        if (!k) return k;
        if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit"));
        return k;
    }
    return std::unexpected(invalid_type(v, "string or map"));
}

}  // namespace detail

// ---- ObjectReader -------------------------------------------------------------------------------

ObjectReader::ObjectReader(const Value& v, std::string_view name) : value_(v), name_(name) {
    object_ = v.get_if<Object>();
    array_ = v.get_if<Array>();
    if (object_ == nullptr && array_ == nullptr) fail(0, invalid_type(v, "struct " + name_));
}

ObjectReader::Slot ObjectReader::locate(std::string_view key, Absent absent) {
    const std::size_t field = fields_++;
    if (array_ != nullptr) {
        if (field < array_->size()) return Slot{&(*array_)[field], field};
        if (absent != Absent::Default && !short_field_) short_field_ = field;
        return {};
    }
    if (object_ == nullptr) return {};
    Slot found;
    for (std::size_t k = 0; k < object_->size(); ++k) {
        const Member& m = (*object_)[k];
        if (m.key != key) continue;
        if (found.value == nullptr) {
            found = Slot{&m.value, k};
        } else {
            fail(k, at_pos(m.key_end, "duplicate field `" + std::string(key) + "`"));
            break;
        }
    }
    if (found.value == nullptr && absent == Absent::Error && !missing_)
        missing_ = at_pos(value_.end(), "missing field `" + std::string(key) + "`");
    return found;
}

void ObjectReader::fail(std::size_t rank, Error e) {
    if (!error_ || rank < error_rank_) {
        error_ = std::move(e);
        error_rank_ = rank;
    }
}

Expected<void> ObjectReader::finish() const {
    if (error_) return std::unexpected(*error_);
    if (array_ != nullptr) {
        if (short_field_)
            return std::unexpected(at_pos(value_.end(), "invalid length " + std::to_string(array_->size()) +
                                                            ", expected struct " + name_ + " with " +
                                                            std::to_string(fields_) + " elements"));
        if (array_->size() > fields_)
            return std::unexpected(at_pos((*array_)[fields_].begin(), "trailing characters"));
    }
    if (missing_) return std::unexpected(*missing_);
    return {};
}

// ---- writing ------------------------------------------------------------------------------------

namespace {
template <class J>
std::string dump(const J& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string dump_compact(const nlohmann::ordered_json& j) { return dump(j, -1); }
std::string dump_pretty(const nlohmann::ordered_json& j) { return dump(j, 2); }
std::string dump_compact(const nlohmann::json& j) { return dump(j, -1); }
std::string dump_pretty(const nlohmann::json& j) { return dump(j, 2); }

nlohmann::ordered_json to_ordered_json(const Value& v) {
    return std::visit(
        [](const auto& x) -> nlohmann::ordered_json {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::same_as<X, Array>) {
                auto out = nlohmann::ordered_json::array();
                for (const Value& item : x) out.push_back(to_ordered_json(item));
                return out;
            } else if constexpr (std::same_as<X, Object>) {
                auto out = nlohmann::ordered_json::object();
                for (const Member& m : x) out[m.key] = to_ordered_json(m.value);
                return out;
            } else {
                return nlohmann::ordered_json(x);
            }
        },
        v.data());
}

}  // namespace tavik::json
