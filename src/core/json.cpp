/*
 * Parses JSON text into Values, decodes Values into typed fields with positioned error messages,
 * and writes JSON back out. Parsing makes two passes with Scanner. A checking pass validates the
 * whole text and records a Span for every array and object of at least kSpanFrom bytes. A reading
 * pass then builds only the top value, leaving each array and object as a Lazy handle on the
 * shared Doc and its opening bracket. Children either expands such a handle once into a cache
 * through items(), or walks it again on each for_each, jumping over nested containers by their
 * spans. ObjectReader reads a struct's fields from an object or array, keeping the lowest-ranked
 * error, and the writing side escapes strings itself and rewrites the floats in nlohmann's output
 * to their shortest form.
 */
#include "core/json.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // Writes one to four bytes according to the code point's range, with the high bits in the lead
    // byte. Example: U+00E9 is below 0x800, so 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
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

// -1 marks a byte that is not a hex digit; hex4 and peek_escape both test for a negative result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Thrown inside the scanner only; `parse` turns it into an Error.
struct SyntaxFailure {
    std::size_t index;  // byte index of the offending character (text.size() at end of input)
    // Always a string literal at the throw sites, so it stays valid after the scanner is gone.
    const char* message;
};

}  // namespace

namespace detail {

// The extent of one array or object: its brackets and the line of the closing one.
struct Span {
    std::uint32_t begin = 0;
    // Byte index of the closing bracket, set by close_span; it stays 0 until then.
    std::uint32_t end = 0;
    // Line number and line-start index at the closing bracket. Scanner::jump restores them, so
    // line and column tracking stays right after skipping the container without reading it.
    std::uint32_t end_line = 0;
    std::uint32_t end_line_start = 0;
};

// Arrays and objects shorter than this keep no span: a reader steps over them byte by byte,
// which costs less than the span would, and bounds the spans to a fraction of the text.
constexpr std::size_t kSpanFrom = 64;

struct Doc {
    std::string text;
    std::vector<Span> spans;  // by `begin`: recorded when each opening bracket is met
    bool lone_surrogate_as_replacement = false;  // as checked; strings are decoded when read

    // Binary search by begin. The vector stays sorted because spans are pushed as opening brackets
    // are met in text order, and close_span only ever truncates the tail. Null means the container
    // was short and kept no span.
    const Span* span_at(std::size_t begin) const {
        const auto it = std::lower_bound(spans.begin(), spans.end(), begin,
                                         [](const Span& s, std::size_t b) { return s.begin < b; });
        return it != spans.end() && it->begin == begin ? &*it : nullptr;
    }
};

// Shared by every copy of one lazy Array or Object. doc keeps the text and spans alive, and
// `expanded` lets items() fill the cache once even when called from several threads. Arrays fill
// only items; objects fill only members.
struct Lazy {
    std::shared_ptr<const Doc> doc;
    Loc at;  // the opening bracket
    mutable std::once_flag expanded;
    mutable std::vector<Value> items;
    mutable std::vector<Member> members;
};

}  // namespace detail

namespace {

using detail::Doc;
using detail::Loc;
using detail::Span;
using detail::kSpanFrom;

// One pass over a text. Checking (`check`) refuses anything that is not one JSON value and
// records the extent of every array and object; reading (`value`, `skip_value`, ...) runs on a
// checked text only and builds values, jumping over nested arrays and objects by their extent.
class Scanner {
public:
    // Checking a whole text.
    Scanner(std::string_view text, ParseOptions options, std::vector<Span>* spans)
        : s_(text), options_(options), spans_(spans) {}
    // Reading a checked text from a place in it.
    Scanner(const std::shared_ptr<const Doc>& doc, Loc at)
        : s_(doc->text), doc_(&doc), i_(at.index), line_(at.line), line_start_(at.line_start) {
        // Strings read later decode lone surrogates the way the checking pass accepted them; the
        // other options matter only while checking.
        options_.lone_surrogate_as_replacement = doc->lone_surrogate_as_replacement;
    }

    // A text is exactly one value with optional whitespace around it. "1 2" fails with "trailing
    // characters" at the '2', and an empty text fails in check_value with an EOF error.
    void check() {
        check_value();
        skip_ws();
        if (i_ < n_) fail(i_, "trailing characters");
    }

    // Captures the cursor and the line state together, so a later Scanner built from this Loc
    // reports the same positions.
    Loc loc() const { return Loc{i_, line_, line_start_}; }
    // Reads d_[i_] directly; callers use it only on checked text, where the cursor is known to sit
    // before a closing bracket, comma, colon or value.
    char peek() const { return d_[i_]; }
    void step() { ++i_; }
    // Columns count from 1, measured from line_start_, and are valid only for an index on the
    // current line. Example: line_start_ 10 and index 12 give column 3.
    Pos pos_of(std::size_t index) const { return Pos{line_, index - line_start_ + 1}; }
    Pos here() const { return pos_of(i_); }

    void skip_ws() {
        // Only '\n' starts a new line, so a CRLF pair counts once; line_start_ becomes the index
        // just after the newline.
        while (i_ < n_) {
            char c = d_[i_];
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

    // ---- reading a checked text ----

    Value value() {
        // Dispatches on the first byte. Because the text is checked, n, t and f always begin a
        // full literal, and every other byte here begins a number.
        switch (d_[i_]) {
            case 'n': return literal("null", nullptr);
            case 't': return literal("true", true);
            case 'f': return literal("false", false);
            case '"': {
                Pos b = pos_of(i_);
                std::string str;
                string(&str);
                // The string's end position is its closing quote, the byte just before the cursor.
                return Value(std::move(str), b, pos_of(i_ - 1));
            }
            case '[':
            case '{': {
                const bool is_array = d_[i_] == '[';
                // Arrays and objects are not built here. The Lazy records the shared document and
                // the opening bracket, and jump moves past the closing bracket, whose position
                // becomes the end.
                auto lazy = std::make_shared<detail::Lazy>();
                // Copies the shared_ptr, so the child keeps the document alive after this scanner
                // is gone.
                lazy->doc = *doc_;
                lazy->at = loc();
                const Pos b = pos_of(i_);
                jump();
                const Pos e{line_, i_ - 1 - line_start_ + 1};
                if (is_array) return Value(Value::Data(Array(std::move(lazy))), b, e);
                return Value(Value::Data(Object(std::move(lazy))), b, e);
            }
            default: return number();
        }
    }

    void skip_value() {
        const char c = d_[i_];
        if (c == '"') {
            skip_string();
        } else if (c == '[' || c == '{') {
            jump();
        } else {
            // Numbers and literals: stops at the first byte that is not a digit, lowercase letter,
            // '-', '+', '.' or 'E'. On checked text that byte is whitespace, ',', ']', '}' or the
            // end. Example: "-1.5e+3" and "false" are each passed whole.
            while (i_ < n_ && (is_digit(d_[i_]) || (d_[i_] >= 'a' && d_[i_] <= 'z') || d_[i_] == '-' ||
                                      d_[i_] == '+' || d_[i_] == '.' || d_[i_] == 'E'))
                ++i_;
        }
    }

    // At a key's opening quote: the key decoded, the cursor after its closing quote.
    std::string key(Pos* key_end) {
        std::string out;
        string(&out);
        if (key_end) *key_end = pos_of(i_ - 1);
        return out;
    }

    // At an opening quote: skips to after the closing one; the raw size between them, or
    // nullopt when the text holds an escape.
    std::optional<std::size_t> skip_string() {
        // first is the byte after the opening quote. A backslash also skips the byte after it, so
        // an escaped quote does not end the string. Example: "abc" returns 3, while a string
        // holding "\n" returns nullopt.
        const std::size_t first = ++i_;
        bool escaped = false;
        while (d_[i_] != '"') {
            if (d_[i_] == '\\') {
                escaped = true;
                ++i_;
            }
            ++i_;
        }
        const std::size_t size = i_ - first;
        ++i_;
        if (escaped) return std::nullopt;
        return size;
    }

    // Past a nested array or object: by its recorded extent, or byte by byte when it is short.
    void jump() {
        // Long container: jump straight past its closing bracket and restore the line state
        // recorded at check time, with no scan.
        if (const Span* span = (*doc_)->span_at(i_)) {
            i_ = std::size_t{span->end} + 1;
            line_ = span->end_line;
            line_start_ = span->end_line_start;
            return;
        }
        // Short container: depth counts brackets starting from the opening one, so it reaches 1 at
        // once. Strings are skipped whole so brackets inside them do not count, and newlines are
        // tracked for positions.
        for (std::size_t depth = 0;;) {
            const char c = d_[i_];
            if (c == '"') {
                skip_string();
                continue;
            }
            ++i_;
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (--depth == 0) return;
            } else if (c == '\n') {
                ++line_;
                line_start_ = i_;
            }
        }
    }

private:
    // Throws rather than returns; parse_doc catches SyntaxFailure and turns its index into a line
    // and column.
    [[noreturn]] void fail(std::size_t index, const char* message) { throw SyntaxFailure{index, message}; }
    // Uses index n_ at end of input; parse_doc's clamp then reports the position of the last
    // character.
    [[noreturn]] void fail_eof(const char* message) { fail(n_, message); }

    // ---- checking ----

    void check_value() {
        skip_ws();
        if (i_ >= n_) fail_eof("EOF while parsing a value");
        switch (d_[i_]) {
            case 'n': check_literal("null"); return;
            case 't': check_literal("true"); return;
            case 'f': check_literal("false"); return;
            case '"': string(nullptr); return;
            case '[': check_array(); return;
            case '{': check_object(); return;
            default:
                // A number starts with '-' or a digit. '+', '.' or a letter other than n, t and f
                // gives "expected value".
                if (d_[i_] == '-' || is_digit(d_[i_])) {
                    const NumberText t = scan_number();
                    // Only floats are converted here, so that one out of range such as 1e400 is
                    // refused during checking; the result is dropped.
                    if (t.is_float) to_double(d_ + t.start, i_ - t.start, t.start);  // range only
                    return;
                }
                fail(i_, "expected value");
        }
    }

    std::size_t open_span() {
        // max_depth bounds the nesting of arrays and objects, counted on entry. Example: with
        // max_depth 2, "[[[]]]" fails at the third '['.
        if (depth_ >= options_.max_depth) fail(i_, "recursion limit exceeded");
        ++depth_;
        spans_->push_back(Span{static_cast<std::uint32_t>(i_), 0, 0, 0});
        ++i_;
        // Returns an index rather than a reference, because nested containers push more spans and
        // may reallocate the vector.
        return spans_->size() - 1;
    }

    void close_span(std::size_t k) {
        // The length counts both brackets. Example: an array starting at index 10 whose ']' sits
        // at 40 spans 31 bytes, which is below 64, so it keeps no span.
        if (i_ + 1 - (*spans_)[k].begin < kSpanFrom) {
            spans_->resize(k);  // whatever it holds is shorter still and has gone already
            ++i_;
            --depth_;
            return;
        }
        // The reference is taken only here, after every nested push_back has happened.
        Span& span = (*spans_)[k];
        span.end = static_cast<std::uint32_t>(i_);
        span.end_line = static_cast<std::uint32_t>(line_);
        span.end_line_start = static_cast<std::uint32_t>(line_start_);
        ++i_;
        --depth_;
    }

    // "[1,]" fails with "trailing comma" at the ']'. "[1 2]" fails with "expected `,` or `]`" at
    // the '2', and "[" fails with an EOF error.
    void check_array() {
        const std::size_t k = open_span();
        skip_ws();
        if (i_ >= n_) fail_eof("EOF while parsing a list");
        if (d_[i_] != ']') {
            for (;;) {
                check_value();
                skip_ws();
                if (i_ >= n_) fail_eof("EOF while parsing a list");
                if (d_[i_] == ']') break;
                if (d_[i_] != ',') fail(i_, "expected `,` or `]`");
                ++i_;
                skip_ws();
                if (i_ >= n_) fail_eof("EOF while parsing a value");
                if (d_[i_] == ']') fail(i_, "trailing comma");
            }
        }
        close_span(k);
    }

    void check_object() {
        // Each member is a string key, a ':' and a value; check_value skips the whitespace after
        // the colon. Duplicate keys pass here and are caught, if at all, by ObjectReader.
        const std::size_t k = open_span();
        skip_ws();
        if (i_ >= n_) fail_eof("EOF while parsing an object");
        if (d_[i_] != '}') {
            for (;;) {
                if (d_[i_] != '"') fail(i_, "key must be a string");
                string(nullptr);
                skip_ws();
                if (i_ >= n_) fail_eof("EOF while parsing an object");
                if (d_[i_] != ':') fail(i_, "expected `:`");
                ++i_;
                check_value();
                skip_ws();
                if (i_ >= n_) fail_eof("EOF while parsing an object");
                if (d_[i_] == '}') break;
                if (d_[i_] != ',') fail(i_, "expected `,` or `}`");
                ++i_;
                skip_ws();
                if (i_ >= n_) fail_eof("EOF while parsing a value");
                if (d_[i_] == '}') fail(i_, "trailing comma");
            }
        }
        close_span(k);
    }

    // ---- both ----

    void check_literal(std::string_view word) {
        // The switch has already matched the first letter, and only the letters are compared.
        // "nulx" fails at 'x', while "nullx" passes here and fails afterwards as trailing
        // characters or a missing separator.
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
            if (i_ >= n_) fail_eof("EOF while parsing a value");
            if (d_[i_] != word[k]) fail(i_, "expected ident");
        }
    }

    Value literal(std::string_view word, Value::Data data) {
        // Same comparison as check_literal, also recording the first and last byte as the value's
        // positions.
        Pos b = pos_of(i_);
        ++i_;
        for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
            if (i_ >= n_) fail_eof("EOF while parsing a value");
            if (d_[i_] != word[k]) fail(i_, "expected ident");
        }
        return Value(std::move(data), b, pos_of(i_ - 1));
    }

    struct NumberText {
        // start sits at the sign when there is one; int_end is just past the integer digits, where
        // a fraction or exponent would begin.
        std::size_t start = 0;
        std::size_t int_end = 0;
        bool negative = false;
        bool is_float = false;
    };

    // Follows the JSON number grammar: "01" is refused at the '1', and "1.", "1e" and a lone "-"
    // each need a digit after them; "+1" never gets here.
    NumberText scan_number() {
        NumberText t{.start = i_};
        if (d_[i_] == '-') {
            t.negative = true;
            ++i_;
            if (i_ >= n_) fail_eof("EOF while parsing a value");
        }
        if (d_[i_] == '0') {
            ++i_;
            if (i_ < n_ && is_digit(d_[i_])) fail(i_, "invalid number");
        } else if (is_digit(d_[i_])) {
            while (i_ < n_ && is_digit(d_[i_])) ++i_;
        } else {
            fail(i_, "invalid number");
        }
        t.int_end = i_;
        if (i_ < n_ && d_[i_] == '.') {
            t.is_float = true;
            ++i_;
            if (i_ >= n_) fail_eof("EOF while parsing a value");
            if (!is_digit(d_[i_])) fail(i_, "invalid number");
            while (i_ < n_ && is_digit(d_[i_])) ++i_;
        }
        if (i_ < n_ && (d_[i_] == 'e' || d_[i_] == 'E')) {
            t.is_float = true;
            ++i_;
            if (i_ < n_ && (d_[i_] == '+' || d_[i_] == '-')) ++i_;
            if (i_ >= n_) fail_eof("EOF while parsing a value");
            if (!is_digit(d_[i_])) fail(i_, "invalid number");
            while (i_ < n_ && is_digit(d_[i_])) ++i_;
        }
        return t;
    }

    Value number() {
        const Pos b = pos_of(i_);
        const NumberText t = scan_number();
        const Pos e = pos_of(i_ - 1);
        if (!t.is_float) {
            // The magnitude is parsed without the sign, so the negative bound 2^63 fits in the
            // unsigned range.
            const char* digits = d_ + t.start + (t.negative ? 1 : 0);
            std::uint64_t magnitude = 0;
            if (std::from_chars(digits, d_ + t.int_end, magnitude).ec == std::errc{}) {
                // Non-negative integers, and "-0", are stored as uint64, so an int64 only ever
                // holds a negative number; read_unsigned and convert rely on the same split.
                if (!t.negative || magnitude == 0) return Value(magnitude, b, e);
                // 0 - magnitude wraps in unsigned arithmetic and the cast gives the negative.
                // Example: "-9223372036854775808" has magnitude 2^63 and becomes the int64
                // minimum.
                if (magnitude <= std::uint64_t{1} << 63)
                    return Value(static_cast<std::int64_t>(0 - magnitude), b, e);
            }
            // Beyond the 64-bit ranges: the text is still a number, read as a float.
        }
        // Handles floats, and integers past the 64-bit ranges. Example: 18446744073709551616 reads
        // as the double 1.8446744073709552e19.
        return Value(to_double(d_ + t.start, i_ - t.start, t.start), b, e);
    }

    double to_double(const char* first, std::size_t size, std::size_t start) {
        const std::string_view text(first, size);
        double d = 0;
        // from_chars fails both for results too large and for results too small; decimal_exponent
        // tells them apart. Example: "1e-400" gives 0.0 and "-1e-400" gives -0.0, while "1e400"
        // fails at its last byte.
        if (std::from_chars(text.data(), text.data() + text.size(), d).ec == std::errc{}) return d;
        // Out of range: too large is refused, too small is zero.
        if (decimal_exponent(text) > 0) fail(start + text.size() - 1, "number out of range");
        return text.front() == '-' ? -0.0 : 0.0;
    }

    // e such that 10^e <= |x| < 10^(e+1) (exponent saturated); only asked for out-of-range text,
    // which is never zero.
    static long long decimal_exponent(std::string_view text) {
        // Worked example "123.45e3": five digits, the point after three, the first nonzero digit
        // at 0 and exponent 3, so 3 - 1 - 0 + 3 = 5. For "0.001e400": point 1 and first nonzero 3,
        // giving 1 - 1 - 3 + 400 = 397.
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
            // Exponent digits saturate at 10^9, so a long exponent cannot overflow long long.
            for (; k < text.size(); ++k) e = std::min<long long>(e * 10 + (text[k] - '0'), 1'000'000'000);
            if (neg) e = -e;
        }
        return int_digits - 1 - std::max<long long>(first, 0) + e;
    }

    // At the opening quote; leaves i_ after the closing quote. `out` null: checked, not built.
    void string(std::string* out) {
        // Bytes between escapes are taken as whole segments. When building, each segment is
        // appended and the finished string is checked as UTF-8. When only checking, segments are
        // validated one by one once a non-ASCII byte is seen, and each escape decodes into a
        // scratch string that is then dropped.
        ++i_;
        std::size_t segment = i_;
        bool non_ascii = false;
        bool bad_utf8 = false;
        // Validating per segment gives the same answer as validating the whole string, because an
        // escape starts with an ASCII backslash and so cannot sit inside a multi-byte sequence.
        const auto take = [&](std::size_t end) {
            if (out) {
                out->append(s_.substr(segment, end - segment));
            } else if (non_ascii && !bad_utf8) {
                bad_utf8 = !is_valid_utf8(s_.substr(segment, end - segment));
            }
        };
        for (;;) {
            while (i_ < n_) {
                const auto c = static_cast<unsigned char>(d_[i_]);
                // Stops at the closing quote, at an escape, or at a raw control byte below 0x20.
                if (c == '"' || c == '\\' || c < 0x20) break;
                non_ascii |= c >= 0x80;
                ++i_;
            }
            if (i_ >= n_) fail_eof("EOF while parsing a string");
            const char c = d_[i_];
            if (c == '"') {
                take(i_);
                if (out ? non_ascii && !is_valid_utf8(*out) : bad_utf8) fail(i_, "invalid unicode code point");
                ++i_;
                return;
            }
            // A raw tab or newline inside a string is refused; it must be written as an escape.
            if (c != '\\') fail(i_, "control character (\\u0000-\\u001F) found while parsing a string");
            take(i_);
            ++i_;
            std::string scratch;
            // escape leaves the cursor just after the escape, and the next segment starts there.
            escape(out ? *out : scratch);
            segment = i_;
        }
    }

    void escape(std::string& out) {
        if (i_ >= n_) fail_eof("EOF while parsing a string");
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
        const bool lossy = options_.lone_surrogate_as_replacement;
        // A trailing surrogate with no leading one before it is refused, or written as U+FFFD when
        // lossy.
        if (first >= 0xDC00 && first <= 0xDFFF) {
            if (!lossy) fail(i_ - 1, "lone leading surrogate in hex escape");
            append_utf8(out, kReplacementChar);
            return;
        }
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(out, first);
            return;
        }
        if (lossy) {
            // Paired only with a trailing surrogate escape right after it; whatever follows
            // otherwise is read on its own.
            const std::optional<std::uint32_t> next = peek_escape();
            if (!next || *next < 0xDC00 || *next > 0xDFFF) {
                append_utf8(out, kReplacementChar);
                return;
            }
            i_ += 6;
            append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (*next - 0xDC00));
            return;
        }
        if (i_ >= n_) fail_eof("EOF while parsing a string");
        if (d_[i_] != '\\') fail(i_, "unexpected end of hex escape");
        ++i_;
        if (i_ >= n_) fail_eof("EOF while parsing a string");
        if (d_[i_] != 'u') fail(i_, "unexpected end of hex escape");
        ++i_;
        const std::uint32_t second = hex4();
        if (second < 0xDC00 || second > 0xDFFF) fail(i_ - 1, "lone leading surrogate in hex escape");
        append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    }

    static constexpr std::uint32_t kReplacementChar = 0xFFFD;

    // The code unit of a "\\uXXXX" escape at the cursor, without moving it.
    std::optional<std::uint32_t> peek_escape() const {
        // Needs six bytes left; i_ does not exceed n_ here, so the subtraction does not wrap.
        if (n_ - i_ < 6 || d_[i_] != '\\' || d_[i_ + 1] != 'u') return std::nullopt;
        std::uint32_t n = 0;
        for (std::size_t k = i_ + 2; k < i_ + 6; ++k) {
            const int h = hex_value(d_[k]);
            if (h < 0) return std::nullopt;
            n = n * 16 + static_cast<std::uint32_t>(h);
        }
        return n;
    }

    std::uint32_t hex4() {
        // Fewer than four bytes left gives an EOF error; a non-hex byte fails at that byte.
        if (n_ - i_ < 4) fail_eof("EOF while parsing a string");
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k, ++i_) {
            const int h = hex_value(d_[i_]);
            if (h < 0) fail(i_, "invalid escape");
            n = n * 16 + static_cast<std::uint32_t>(h);
        }
        return n;
    }

    std::string_view s_;
    // d_ and n_ are set from s_, which is declared before them, so the member order matters here.
    const char* d_ = s_.data();
    std::size_t n_ = s_.size();
    ParseOptions options_;
    std::vector<Span>* spans_ = nullptr;                 // checking
    const std::shared_ptr<const Doc>* doc_ = nullptr;    // reading
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    // Current nesting, checked against options_.max_depth in open_span.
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
    // to_chars with a format but no precision gives the shortest digits that read back to d.
    std::array<char, 64> buf{};
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(ptr - buf.data()));
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    const int exp = std::stoi(std::string(sci.substr(epos + 1)));
    const int len = static_cast<int>(digits.size());
    // Worked example 123.456: scientific "1.23456e+02" gives digits 123456, kk 3 and k -3, so the
    // second branch splits it into "123", "." and "456". 0.1 gives kk 0 and becomes "0.1"; 3 gives
    // k 0 and becomes "3.0".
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
    // Both integer kinds read as "integer", doubles go through describe_float and strings are
    // quoted; every alternative not named here reads as "map".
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

// Used for a value of the right kind but the wrong content or range, e.g. "invalid value: integer
// `-1`, expected " followed by the name; invalid_type covers the wrong kind.
Error invalid_value(const Value& v, std::string_view expected) {
    return Error::at(v, "invalid value: " + unexpected(v) + ", expected " + std::string(expected));
}

// Builds an Error with a line and column; Error::full prints them.
Error at_pos(Pos p, std::string message) { return Error{std::move(message), p.line, p.column}; }

template <class J>
Expected<Value> convert(const J& j, std::size_t depth) {
    using T = nlohmann::detail::value_t;
    // discarded becomes null, and a non-negative number_integer is stored as uint64, the same
    // split the parser makes.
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
    // Nesting is capped at a fixed 128 levels here, independent of ParseOptions.
    if (depth >= 128) return std::unexpected(Error{"recursion limit exceeded"});
    if (j.is_array()) {
        std::vector<Value> items;
        items.reserve(j.size());
        for (const auto& item : j) {
            auto v = convert(item, depth + 1);
            if (!v) return v;
            items.push_back(std::move(*v));
        }
        return Value(Value::Data(Array(std::move(items))));
    }
    std::vector<Member> members;
    members.reserve(j.size());
    // Keys follow the container's own iteration order: insertion order for ordered_json, sorted
    // order for json.
    for (const auto& [key, item] : j.items()) {
        if (!is_valid_utf8(key)) return std::unexpected(Error{"invalid unicode code point"});
        auto v = convert(item, depth + 1);
        if (!v) return v;
        members.push_back(Member{key, std::move(*v), {}});
    }
    return Value(Value::Data(Object(std::move(members))));
}

}  // namespace

// ---- Children / Value / Error ------------------------------------------------------------------

namespace {

// Each child of a parsed array from its opening bracket; `f` returns false to stop.
void scan_array(const detail::Lazy& lazy, const std::function<bool(const Value&)>& f) {
    // A fresh scanner is made for each walk, at the opening bracket. Separators are stepped over
    // without checking because the text has already been checked.
    Scanner sc(lazy.doc, lazy.at);
    sc.step();
    sc.skip_ws();
    if (sc.peek() == ']') return;
    for (;;) {
        // Each child is built and handed to f; a false return ends the walk at once.
        if (!f(sc.value())) return;
        sc.skip_ws();
        if (sc.peek() == ']') return;
        sc.step();  // ','
        sc.skip_ws();
    }
}

void scan_object(const detail::Lazy& lazy, const std::function<bool(const Member&)>& f) {
    Scanner sc(lazy.doc, lazy.at);
    sc.step();
    sc.skip_ws();
    if (sc.peek() == '}') return;
    for (;;) {
        Member m;
        m.key = sc.key(&m.key_end);
        sc.skip_ws();
        sc.step();  // ':'
        sc.skip_ws();
        m.value = sc.value();
        if (!f(m)) return;
        sc.skip_ws();
        if (sc.peek() == '}') return;
        sc.step();  // ','
        sc.skip_ws();
    }
}

}  // namespace

template <>
const std::vector<Value>& Children<Value>::items() const {
    // Owned children are returned directly. Lazy ones are scanned once into the shared cache, and
    // later calls, including those from copies sharing the Lazy, get that cache.
    if (!lazy_) return owned_;
    std::call_once(lazy_->expanded, [&] {
        scan_array(*lazy_, [&](const Value& v) {
            lazy_->items.push_back(v);
            return true;
        });
    });
    return lazy_->items;
}

template <>
const std::vector<Member>& Children<Member>::items() const {
    if (!lazy_) return owned_;
    std::call_once(lazy_->expanded, [&] {
        scan_object(*lazy_, [&](const Member& m) {
            lazy_->members.push_back(m);
            return true;
        });
    });
    return lazy_->members;
}

template <>
void Children<Value>::for_each(const std::function<bool(const Value&)>& f) const {
    // A lazy array is scanned again on each call and nothing is cached, so stopping early leaves
    // the rest unread.
    if (lazy_) return scan_array(*lazy_, f);
    for (const Value& v : owned_)
        if (!f(v)) return;
}

template <>
void Children<Member>::for_each(const std::function<bool(const Member&)>& f) const {
    if (lazy_) return scan_object(*lazy_, f);
    for (const Member& m : owned_)
        if (!f(m)) return;
}

// Returns the first member with the key, or null when the value is not an object or lacks the key;
// any later duplicates are not seen.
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

// Reported at the value's end position, its last byte.
Error Error::at(const Value& v, std::string message) { return at_pos(v.end(), std::move(message)); }

Error invalid_type(const Value& v, std::string_view expected) {
    return Error::at(v, "invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

// ---- parsing ------------------------------------------------------------------------------------

namespace {

Expected<Value> parse_doc(std::shared_ptr<Doc> doc, ParseOptions options) {
    const std::string_view text = doc->text;
    // Checked again here because parse_owned reaches this function without the check in parse.
    if (text.size() >= kMaxDocumentSize) return std::unexpected(Error{"document too large"});
    try {
        // Checking fills doc->spans; nothing is built yet.
        Scanner(text, options, &doc->spans).check();
    } catch (const SyntaxFailure& f) {
        // The reported column is that of the offending character; at the end of the input, of
        // the last character.
        const Pos p = position_of_index(text, std::min(text.size(), f.index + 1));
        return std::unexpected(at_pos(p, f.message));
    }
    doc->spans.shrink_to_fit();
    doc->lone_surrogate_as_replacement = options.lone_surrogate_as_replacement;
    // The document is const from here on: every Lazy handed out shares it and only reads it.
    std::shared_ptr<const Doc> shared = std::move(doc);
    Scanner sc(shared, Loc{});
    // The top value starts after any leading whitespace; the arrays and objects inside it stay
    // lazy.
    sc.skip_ws();
    return sc.value();
}

}  // namespace

// The size is checked before copying, so a too-large text is never copied; the copy frees the
// returned values from the caller's buffer.
Expected<Value> parse(std::string_view text, ParseOptions options) {
    if (text.size() >= kMaxDocumentSize) return std::unexpected(Error{"document too large"});
    auto doc = std::make_shared<Doc>();
    doc->text = text;
    return parse_doc(std::move(doc), options);
}

Expected<Value> parse_owned(std::string text, ParseOptions options) {
    // Takes the text by move; the checks and the result are the same as for parse.
    auto doc = std::make_shared<Doc>();
    doc->text = std::move(text);
    return parse_doc(std::move(doc), options);
}

Expected<Value> from_nlohmann(const nlohmann::json& j) { return convert(j, 0); }
Expected<Value> from_nlohmann(const nlohmann::ordered_json& j) { return convert(j, 0); }

// ---- decoding -----------------------------------------------------------------------------------

namespace detail {

Expected<bool> read_bool(const Value& v) {
    // Accepts true and false only; anything else is the invalid type "a boolean".
    if (const bool* b = v.get_if<bool>()) return *b;
    return std::unexpected(invalid_type(v, "a boolean"));
}

// Accepts either integer kind within [min, max]; a float is an invalid type even when it is whole,
// e.g. 3.0.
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
    // An int64 only holds a negative number (see number), so it is reported as the wrong value for
    // an unsigned field, not the wrong type.
    if (v.is<std::int64_t>()) return std::unexpected(invalid_value(v, name));
    return std::unexpected(invalid_type(v, name));
}

Expected<double> read_double(const Value& v) {
    if (const auto* d = v.get_if<double>()) return *d;
    // Integers widen to double, and values beyond 2^53 may round.
    if (const auto* n = v.get_if<std::int64_t>()) return static_cast<double>(*n);
    if (const auto* u = v.get_if<std::uint64_t>()) return static_cast<double>(*u);
    return std::unexpected(invalid_type(v, "f64"));
}

Expected<std::string> read_string(const Value& v) {
    if (const auto* s = v.get_if<std::string>()) return *s;
    return std::unexpected(invalid_type(v, "a string"));
}

Expected<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names) {
    // Matches a name exactly and returns its index. Example: "C" against A and B fails with
    // "unknown variant `C`, expected one of `A`, `B`".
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
        std::optional<Member> only;
        std::size_t count = 0;
        // Stops after the second member, so an object with many keys is not read past two.
        o->for_each([&](const Member& m) {
            if (++count == 1) only = m;
            return count < 2;
        });
        // Empty objects and objects with two or more keys are both refused.
        if (count != 1) return std::unexpected(invalid_value(v, "map with a single key"));
        const Member& m = *only;
        // An unknown name is reported at the key's end, not at the object's end.
        auto k = lookup(m.key, m.key_end);
        if (!k) return k;
        if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit"));
        return k;
    }
    return std::unexpected(invalid_type(v, "string or map"));
}

}  // namespace detail

Expected<std::string> read_path(const Value& v) {
    auto s = detail::read_string(v);
    // A string holding a NUL byte is refused as an invalid value.
    if (s && s->find('\0') != std::string::npos)
        return std::unexpected(invalid_value(v, "a path without NUL characters"));
    return s;
}

Expected<std::vector<std::string>> PathListReader::operator()(const Value& v) const {
    const Array* a = v.get_if<Array>();
    if (a == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    std::optional<Error> failure;
    // Stops at the first element that fails and returns its error; the paths read before it are
    // dropped.
    a->for_each([&](const Value& item) {
        auto r = read_path(item);
        if (!r) failure = std::move(r.error());
        else out.push_back(std::move(*r));
        return !failure;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

// ---- ObjectReader -------------------------------------------------------------------------------

ObjectReader::ObjectReader(const Value& v, std::string_view name) : value_(v), name_(name) {
    // A struct may come as an object keyed by field names or as an array in field order. Anything
    // else is recorded with rank 0 and surfaces from finish.
    object_ = v.get_if<Object>();
    array_ = v.get_if<Array>();
    if (object_ == nullptr && array_ == nullptr) fail(0, invalid_type(v, "struct " + name_));
    if (array_ != nullptr && array_->lazy_) {
        // For a lazy array, next_ starts just past the '[' and advances as locate takes elements.
        next_ = array_->lazy_->at;
        ++next_.index;
    }
    if (object_ == nullptr || !object_->lazy_) return;
    // Index where each member starts; values are built only for the fields asked for.
    const detail::Lazy& lazy = *object_->lazy_;
    Scanner sc(lazy.doc, lazy.at);
    sc.step();
    sc.skip_ws();
    if (sc.peek() == '}') return;
    for (;;) {
        const Loc at = sc.loc();
        const auto size = sc.skip_string();
        // The raw key size lets locate compare an unescaped key byte for byte; kEscapedKey marks a
        // key that must be decoded first.
        members_.push_back(MemberAt{static_cast<std::uint32_t>(at.index), static_cast<std::uint32_t>(at.line),
                                    static_cast<std::uint32_t>(at.line_start),
                                    size ? static_cast<std::uint32_t>(*size) : kEscapedKey});
        sc.skip_ws();
        sc.step();  // ':'
        sc.skip_ws();
        // Values are skipped, long ones by their spans, so indexing costs one pass over the
        // members.
        sc.skip_value();
        sc.skip_ws();
        if (sc.peek() == '}') return;
        sc.step();  // ','
        sc.skip_ws();
    }
}

// Stores a value built from lazy text and returns a reference to the stored copy.
const Value& ObjectReader::hold(Value v) {
    held_.push_back(std::move(v));
    return held_.back();
}

ObjectReader::Slot ObjectReader::locate(std::string_view key, Absent absent) {
    // Each call counts one field, in the order the caller asks for them; that count ranks errors
    // and sizes the length message.
    const std::size_t field = fields_++;
    if (array_ != nullptr && array_->lazy_) {
        // Fields are asked for in declared order: the elements are taken one after the other.
        if (!at_end_) {
            Scanner sc(array_->lazy_->doc, next_);
            sc.skip_ws();
            // After the first element the cursor sits before a comma, which is stepped over.
            if (sc.peek() == ',') {
                sc.step();
                sc.skip_ws();
            }
            if (sc.peek() == ']') {
                at_end_ = true;
            } else {
                const Value& v = hold(sc.value());
                next_ = sc.loc();
                ++taken_;
                return Slot{&v, field};
            }
        }
        // Only a field without a default marks the array as short, and the first such field is
        // kept.
        if (absent != Absent::Default && !short_field_) short_field_ = field;
        return {};
    }
    if (array_ != nullptr) {
        // Owned array: field k is element k.
        if (field < array_->size()) return Slot{&(*array_)[field], field};
        if (absent != Absent::Default && !short_field_) short_field_ = field;
        return {};
    }
    if (object_ == nullptr) return {};
    Slot found;
    if (object_->lazy_) {
        const detail::Lazy& lazy = *object_->lazy_;
        const std::string_view text = lazy.doc->text;
        for (std::size_t k = 0; k < members_.size(); ++k) {
            const MemberAt& m = members_[k];
            if (m.key_size != kEscapedKey &&
                (m.key_size != key.size() || text.substr(std::size_t{m.index} + 1, m.key_size) != key))
                continue;
            Scanner sc(lazy.doc, Loc{m.index, m.line, m.line_start});
            Pos key_end;
            if (sc.key(&key_end) != key) continue;
            // The first match builds its value. A second match records a duplicate-field error
            // ranked by that member's index and ends the search.
            if (found.value == nullptr) {
                sc.skip_ws();
                sc.step();  // ':'
                sc.skip_ws();
                found = Slot{&hold(sc.value()), k};
            } else {
                fail(k, at_pos(key_end, "duplicate field `" + std::string(key) + "`"));
                break;
            }
        }
    } else {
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
    }
    // Only the first missing required field is kept, placed at the object's end.
    if (found.value == nullptr && absent == Absent::Error && !missing_)
        missing_ = at_pos(value_.end(), "missing field `" + std::string(key) + "`");
    return found;
}

void ObjectReader::fail(std::size_t rank, Error e) {
    // The lowest rank wins; on a tie the earlier error stays.
    if (!error_ || rank < error_rank_) {
        error_ = std::move(e);
        error_rank_ = rank;
    }
}

Expected<void> ObjectReader::finish() const {
    // Errors are reported in this order: a ranked error, then a short array, then extra elements,
    // then a missing field.
    if (error_) return std::unexpected(*error_);
    if (array_ != nullptr) {
        const bool lazy = array_->lazy_ != nullptr;
        if (short_field_) {
            // For a lazy array, taken_ counts the elements met. Example: three fields asked of
            // [1,2] give "invalid length 2, expected struct " followed by the name and "with 3
            // elements".
            const std::size_t size = lazy ? taken_ : array_->size();
            return std::unexpected(at_pos(value_.end(), "invalid length " + std::to_string(size) +
                                                            ", expected struct " + name_ + " with " +
                                                            std::to_string(fields_) + " elements"));
        }
        // When the ']' has not been reached, any element beyond the asked fields is trailing and
        // is reported where it starts.
        if (lazy && !at_end_) {
            Scanner sc(array_->lazy_->doc, next_);
            sc.skip_ws();
            if (sc.peek() == ',') {
                sc.step();
                sc.skip_ws();
            }
            if (sc.peek() != ']') return std::unexpected(at_pos(sc.here(), "trailing characters"));
        } else if (!lazy && array_->size() > fields_) {
            // Owned array: the error is reported at the first element past the fields.
            return std::unexpected(at_pos((*array_)[fields_].begin(), "trailing characters"));
        }
    }
    if (missing_) return std::unexpected(*missing_);
    return {};
}

// ---- writing ------------------------------------------------------------------------------------

namespace {

// nlohmann writes floats with a signed, two-digit exponent ("1e-06", "1e+300"); each float is
// written again in the shortest form that reads back to the same value ("1e-6", "1e300"), the
// form the messages show too. Integers and strings pass unchanged.
std::string shortest_floats(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            // Strings are copied verbatim, with a backslash skipping its next byte so an escaped
            // quote does not end the string; digits inside strings are never rewritten.
            const std::size_t start = i++;
            while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            ++i;
            out.append(text, start, i - start);
        } else if (c == '-' || is_digit(c)) {
            const std::size_t start = i;
            bool is_float = false;
            while (i < text.size() && (is_digit(text[i]) || text[i] == '-' || text[i] == '+' || text[i] == '.' ||
                                       text[i] == 'e' || text[i] == 'E')) {
                is_float |= text[i] == '.' || text[i] == 'e' || text[i] == 'E';
                ++i;
            }
            double d = 0;
            const char* first = text.data() + start;
            // Only tokens with '.' or an exponent are rewritten: "1e-06" becomes "1e-6" and
            // "1e+300" becomes "1e300". Integers keep nlohmann's text.
            if (is_float && std::from_chars(first, text.data() + i, d).ec == std::errc{})
                out += describe_float(d);
            else
                out.append(text, start, i - start);
        } else {
            // Punctuation, whitespace and true, false and null pass through one byte at a time.
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

template <class J>
std::string dump(const J& j, int indent) {
    // error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of throwing, and
    // ensure_ascii false keeps other non-ASCII bytes as they are.
    return shortest_floats(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

TextWriter& TextWriter::key(std::string_view k) {
    // A key is written as a string value, followed by the colon, with a space after it when
    // pretty.
    value(k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

TextWriter& TextWriter::value(std::string_view s) {
    separate();
    if (!is_valid_utf8(s)) {
        // The rare text with invalid bytes goes the way dump_compact replaces them.
        out_ += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return *this;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Ordinary bytes, non-ASCII ones included, stay in the pending run and are copied in a
        // single append.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
        }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
    return *this;
}

TextWriter& TextWriter::value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
}

// Appends the text as given, without escaping or validation; the caller supplies valid JSON.
TextWriter& TextWriter::raw(std::string_view text) {
    separate();
    out_ += text;
    return *this;
}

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
                // for_each walks lazy children without filling the items() cache.
                x.for_each([&](const Value& item) {
                    out.push_back(to_ordered_json(item));
                    return true;
                });
                return out;
            } else if constexpr (std::same_as<X, Object>) {
                auto out = nlohmann::ordered_json::object();
                x.for_each([&](const Member& m) {
                    // With duplicate keys, the later value replaces the earlier one, which keeps
                    // its place.
                    out[m.key] = to_ordered_json(m.value);
                    return true;
                });
                return out;
            } else {
                // Scalars convert directly: null, bool, both integer kinds, double and string.
                return nlohmann::ordered_json(x);
            }
        },
        v.data());
}

}  // namespace tavik::json
