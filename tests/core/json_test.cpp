/*
 * Tests the tavik::json layer end to end: a parser that builds position-tracking Value trees,
 * typed reading through read, parse_as and ObjectReader, conversion from nlohmann::json, and the
 * writers dump_compact, dump_pretty and TextWriter. Most checks compare Error::full(), which adds
 * " at line L column C" to the message when the value has a position. The parse_error and
 * read_error helpers turn success into a sentinel string, so one EXPECT_EQ covers both outcomes.
 * The enums and Rec are local fixtures: the enums are given name tables through json_variants
 * overloads, and Rec gets a static from_json built on ObjectReader.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavik::json {
namespace {

// The names are lowercase, and the read cases expect "Red" to be refused, so variant lookup is
// case-sensitive.
enum class Color { Red, Green };
// The table order is the order the refusal message lists the names in: "expected one of `red`,
// `green`".
constexpr VariantName<Color> kColors[] = {{"red", Color::Red}, {"green", Color::Green}};
constexpr std::span<const VariantName<Color>> json_variants(Color) { return kColors; }

// With a single variant the message reads "expected `only`" instead of "expected one of".
enum class Solo { Only };
constexpr VariantName<Solo> kSolo[] = {{"only", Solo::Only}};
constexpr std::span<const VariantName<Solo>> json_variants(Solo) { return kSolo; }

// The field order is the element order for the array form, which the read cases expect as "struct
// Rec with 4 elements".
struct Rec {
    std::string name;
    std::optional<std::int64_t> count;
    std::uint64_t size = 0;
    std::vector<Color> colors;

    // All four reader calls run before finish, and finish reports the first fault in document
    // order, not call order. Failed reads still return a placeholder (the custom-decoder test gets
    // 0), so x may hold junk that finish discards. Unknown keys such as "zz" are accepted, and a
    // repeated known key is refused.
    static Expected<Rec> from_json(const Value& v) {
        ObjectReader r(v, "Rec");
        Rec x{.name = r.req<std::string>("name"),
              .count = r.opt<std::int64_t>("count"),
              .size = r.opt_or<std::uint64_t>("size", 7),
              .colors = r.list<Color>("colors")};
        return r.finish(std::move(x));
    }
};

// A text that unexpectedly parses yields "<parsed>", so the mismatch shows in the failure output
// instead of crashing on error().
std::string parse_error(std::string_view text) {
    auto v = parse(text);
    if (v) return "<parsed>";
    return v.error().full();
}

// This works like parse_error, but for parse_as<T>, so it covers both syntax and typed-reading
// failures.
template <class T>
std::string read_error(std::string_view text) {
    auto v = parse_as<T>(text);
    if (v) return "<read>";
    return v.error().full();
}

// ---- syntax -------------------------------------------------------------------------------------

TEST(JsonSyntax, RefusalsCarryTextAndPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[\n", "EOF while parsing a list at line 2 column 0"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[,1]", "expected value at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-123456789e999]", "number out of range at line 1 column 15"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"{\"a\":1}{}", "trailing characters at line 1 column 8"},
    };
    // The text is streamed into the failure message so that the failing case can be identified.
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "text: " << c.text;
}

TEST(JsonSyntax, InvalidUtf8InStringsIsRefused) {
    // None of these byte sequences is valid UTF-8. Each one is tried inside a string value and
    // inside a key.
    const std::string bad[] = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80"};
    for (const std::string& b : bad) {
        // The column covers the quote, the `a` and every byte of the sequence. A two-byte
        // sequence, for example, reports column 5.
        EXPECT_EQ(parse_error("\"a" + b + "\""), "invalid unicode code point at line 1 column " +
                                                     std::to_string(3 + b.size()));
        EXPECT_FALSE(parse("{\"k" + b + "\":1}").has_value());
    }
    // A truncated raw sequence next to an escape is still caught.
    EXPECT_FALSE(parse("\"\xC3\\u00A9\"").has_value());
    // Outside a string, a stray byte is just an invalid start of a value, so it is reported at
    // column 1.
    EXPECT_EQ(parse_error("\xFF"), "expected value at line 1 column 1");
}

TEST(JsonSyntax, StringsAndEscapesDecode) {
    auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "中文 é"])");
    ASSERT_TRUE(v) << v.error().full();
    const Array& a = *v->get_if<Array>();
    // The escaped `/` decodes to a plain slash, and the others decode to their control characters.
    EXPECT_EQ(*a[0].get_if<std::string>(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(*a[1].get_if<std::string>(), "\xC3\xA9\xE4\xB8\xAD");
    EXPECT_EQ(*a[2].get_if<std::string>(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(*a[3].get_if<std::string>(), "中文 é");
}

// Each number is stored in one of three kinds. A non-negative integer becomes uint64, a negative
// one becomes int64, and anything with a fraction or exponent becomes double, even 3.0 and 3e0.
// Values past the integer ranges fall back to double.
TEST(JsonSyntax, NumbersKeepTheirKind) {
    // Whitespace before and after the value, including \r\n\t, is skipped.
    auto v = parse(" [3, -3, 3.0, 3e0, -0, 1e-400, 18446744073709551615, 18446744073709551616,"
                   " -9223372036854775808, -9223372036854775809]\r\n\t");
    ASSERT_TRUE(v) << v.error().full();
    const Array& a = *v->get_if<Array>();
    EXPECT_EQ(*a[0].get_if<std::uint64_t>(), 3u);
    EXPECT_EQ(*a[1].get_if<std::int64_t>(), -3);
    EXPECT_EQ(*a[2].get_if<double>(), 3.0);
    EXPECT_EQ(*a[3].get_if<double>(), 3.0);
    // "-0" has no fraction, so it is stored as the unsigned integer 0.
    EXPECT_EQ(*a[4].get_if<std::uint64_t>(), 0u);
    // Underflow becomes 0.0 rather than an error, unlike 1e400, which is refused as out of range.
    EXPECT_EQ(*a[5].get_if<double>(), 0.0);
    EXPECT_EQ(*a[6].get_if<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*a[7].get_if<double>(), 18446744073709551616.0);
    EXPECT_EQ(*a[8].get_if<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(a[9].is<double>());
}

// Up to 128 nested containers are allowed. The 129th opening bracket fails at column 129.
TEST(JsonSyntax, DepthLimit) {
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(nested(128)).has_value());
    EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
    std::string objects;
    // Each "{\"a\":" is 5 bytes and opens one level. After 128 of them, the `[` at byte 641 is
    // level 129, hence column 128*5+1.
    for (int k = 0; k < 128; ++k) objects += "{\"a\":";
    EXPECT_EQ(parse_error(objects + "[]" + std::string(128, '}')),
              "recursion limit exceeded at line 1 column " + std::to_string(128 * 5 + 1));
    // A scalar at depth 128 passes, so only containers count toward the limit.
    EXPECT_TRUE(parse(objects + "1" + std::string(128, '}')).has_value());
    // Deep input well past the limit fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
}

// ---- typed reading ------------------------------------------------------------------------------

TEST(JsonRead, RefusalsCarryTextAndPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A type error is reported at the last byte of the offending value, so {"name":5} fails at
    // column 9. A missing field is reported at the closing brace, and a duplicate at the end of
    // the repeated key. Floats in messages use the shortest form, so 3e0 is shown as 3.0.
    const Case cases[] = {
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"size":1})", "missing field `name` at line 1 column 10"},
        {"{\n  \"size\": 1\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":"a","count":3.0})", "invalid type: floating point `3.0`, expected i64 at line 1 column 23"},
        {R"({"name":"a","count":3e0})", "invalid type: floating point `3.0`, expected i64 at line 1 column 23"},
        {R"({"name":"a","size":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 39"},
        {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"name":"a","size":"abc"})", "invalid type: string \"abc\", expected u64 at line 1 column 24"},
        {R"({"name":"a","count":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":["x"]})", "invalid type: sequence, expected a string at line 1 column 13"},
        {R"({"name":"a","colors":null})", "invalid type: null, expected a sequence at line 1 column 25"},
        {R"({"name":"a","size":null})", "invalid type: null, expected u64 at line 1 column 23"},
        {R"({"name":"a","colors":["blue"]})",
         "unknown variant `blue`, expected one of `red`, `green` at line 1 column 28"},
        {R"({"name":"a","colors":["Red"]})",
         "unknown variant `Red`, expected one of `red`, `green` at line 1 column 27"},
        {R"({"name":"a","colors":[5]})", "invalid type: integer `5`, expected string or map at line 1 column 23"},
        {R"({"name":"a","colors":[{"red":1}]})", "invalid type: integer `1`, expected unit at line 1 column 30"},
        {R"({"name":"a","colors":[{"red":null,"green":null}]})",
         "invalid value: map, expected map with a single key at line 1 column 47"},
        {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
        {"null", "invalid type: null, expected struct Rec at line 1 column 4"},
        {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        // Array form: elements in declared order.
        {R"(["a"])", "invalid length 1, expected struct Rec with 4 elements at line 1 column 5"},
        {R"(["a",null,1,[],9])", "trailing characters at line 1 column 16"},
        // The first fault in document order wins, whatever order the fields are declared in.
        {R"({"size":"x","name":5})", "invalid type: string \"x\", expected u64 at line 1 column 11"},
        {R"({"name":1,"name":"a"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"({"count":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 12"},
        {R"({"size":1,"size":2})", "duplicate field `size` at line 1 column 16"},
    };
    // Each text goes through parse_as<Rec>, so syntax and field errors are both covered.
    for (const Case& c : cases) EXPECT_EQ(read_error<Rec>(c.text), c.error) << "text: " << c.text;
}

// Long arrays and objects are stepped over by their recorded extent, short ones byte by byte:
// positions after either, on later lines too, stay exact, and values inside them read the same.
TEST(JsonRead, PositionsAfterLongAndShortValues) {
    std::string long_array = "[";
    for (int k = 0; k < 40; ++k) long_array += (k ? ",\n " : "") + std::to_string(k);
    long_array += "]";
    // The string "x\"]}" holds a bracket and brace that must not end the skip, and the 60-byte
    // string makes the object long.
    const std::string long_object = R"({"a":{"b":[1,2,3],"c":"x\"]}"},"d":[[],{}],"e":")" + std::string(60, 'y') + "\"}";
    const std::string text = "{\"zz\":" + long_array + ",\"yy\":" + long_object + ",\"xs\":[{\"q\":[1]}],\n\"name\":5}";
    EXPECT_EQ(read_error<Rec>(text), "invalid type: integer `5`, expected a string at line 41 column 8");

    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().full();
    // raw returns the member Value, or nullptr if the key is absent. This lets end() and the
    // nested contents be checked directly.
    ObjectReader r(*v, "T");
    const Value* zz = r.raw("zz");
    const Value* yy = r.raw("yy");
    ASSERT_TRUE(zz && yy);
    EXPECT_EQ(zz->end(), (Pos{40, 4}));
    EXPECT_EQ(read<std::vector<std::int64_t>>(*zz).value().back(), 39);
    // The skipped object is dumped byte for byte as written, so its key order and escapes survive
    // the skip.
    EXPECT_EQ(to_ordered_json(*yy).dump(), long_object);
    EXPECT_EQ(yy->find("a")->find("c")->get_if<std::string>() != nullptr, true);
    EXPECT_EQ(*yy->find("a")->find("c")->get_if<std::string>(), "x\"]}");
    EXPECT_EQ(read_error<std::vector<std::vector<std::int64_t>>>("[[1,2],\n" + long_array + ",\n[3,\"x\"]]"),
              "invalid type: string \"x\", expected i64 at line 42 column 6");
}

// A document of the wrong shape fails at its first wrong value, and a value nobody asks for is
// only checked: neither builds what follows.
TEST(JsonRead, WrongShapeFailsAtTheFirstValue) {
    // This is 100001 zeros, enough that building the whole vector would be noticeable.
    std::string numbers = "[";
    for (int k = 0; k < 100000; ++k) numbers += "0,";
    numbers += "0]";
    // The first element is not a Rec, so reading stops at column 2 without going on to the rest.
    EXPECT_EQ(read_error<std::vector<Rec>>(numbers), "invalid type: integer `0`, expected struct Rec at line 1 column 2");
    // The prefix `{"ignored":` is 11 bytes and the array is 200003, so the bytes after them put
    // the closing quote of "7" at column 200036.
    EXPECT_EQ(read_error<Rec>(R"({"ignored":)" + numbers + R"(,"name":"n","size":"7"})"),
              "invalid type: string \"7\", expected u64 at line 1 column " + std::to_string(200036));
    // Syntax is checked everywhere before any value is read.
    EXPECT_EQ(read_error<Rec>(R"({"name":5,"ignored":[1,2,)" + std::string(100, ' ') + "]}"),
              "trailing comma at line 1 column 126");
}

// The narrower integer types are range-checked after parsing. Text below the int64 minimum is
// parsed as a double, so it is reported as an invalid type rather than an invalid value.
TEST(JsonRead, ScalarRefusals) {
    EXPECT_EQ(read_error<Solo>(R"("x")"), "unknown variant `x`, expected `only` at line 1 column 3");
    EXPECT_EQ(read_error<std::uint32_t>("4294967296"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(read_error<std::int32_t>("-2147483649"),
              "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
    EXPECT_EQ(read_error<std::int64_t>("-9223372036854775809"),
              "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
    EXPECT_EQ(read_error<bool>("\"true\""), "invalid type: string \"true\", expected a boolean at line 1 column 6");
    EXPECT_EQ(read_error<double>("{}"), "invalid type: map, expected f64 at line 1 column 2");
    EXPECT_EQ(read_error<std::vector<std::int64_t>>("[1,\n 2.5]"),
              "invalid type: floating point `2.5`, expected i64 at line 2 column 4");
    using StringMap = std::map<std::string, std::string>;
    EXPECT_EQ(read_error<StringMap>("[]"),
              "invalid type: sequence, expected a map at line 1 column 2");
    EXPECT_EQ(read_error<std::uint64_t>(R"("a\"b\n\u0001")"),
              "invalid type: string \"a\\\"b\\n\\u{1}\", expected u64 at line 1 column 14");
    EXPECT_EQ(read_error<std::int64_t>("true"), "invalid type: boolean `true`, expected i64 at line 1 column 4");
}

// Each float is fed to an int64 read only to see how the message prints it. Large and small
// magnitudes switch to exponent form, so 1e15 prints in full with ".0" while 1e16 prints as 1e16,
// and 0.00001 stays plain while 0.000001 becomes 1e-6.
TEST(JsonRead, FloatsInMessagesUseShortestForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.1", "0.1"},           {"1e300", "1e300"},     {"1e15", "1000000000000000.0"},
        {"1e16", "1e16"},         {"0.00001", "0.00001"}, {"0.000001", "1e-6"},
        {"1.5e-7", "1.5e-7"},     {"-2.5", "-2.5"},       {"123.456", "123.456"},
        {"-0.0", "-0.0"},         {"1.25e20", "1.25e20"}, {"5e-324", "5e-324"},
    };
    for (const auto& [text, shown] : cases) {
        // The message field is compared rather than full(), so the position does not matter here.
        auto r = parse_as<std::int64_t>(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, std::string("invalid type: floating point `") + shown + "`, expected i64");
    }
}

TEST(JsonRead, AcceptedValues) {
    // This exercises both forms of Color, a plain name and a single-key map with a null value. The
    // unknown key "zz" appears twice without error, and the extremes of the integer ranges are
    // read.
    auto r = parse_as<Rec>(R"({"zz":[1,{"q":2}],"colors":["green",{"red":null}],"size":18446744073709551615,)"
                           R"("count":-9223372036854775808,"name":"n","zz":0})");
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->count, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r->size, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r->colors, (std::vector<Color>{Color::Green, Color::Red}));

    // Two elements are enough here, although the single-element ["a"] case above is refused. size
    // takes its default of 7.
    auto arr = parse_as<Rec>(R"(["a", null])");  // trailing fields with defaults may be left out
    ASSERT_TRUE(arr) << arr.error().full();
    EXPECT_EQ(arr->name, "a");
    EXPECT_EQ(arr->size, 7u);

    // Integer tokens widen to double when a double is requested.
    EXPECT_EQ(parse_as<double>("2").value(), 2.0);
    EXPECT_EQ(parse_as<double>("-2").value(), -2.0);
    EXPECT_EQ(parse_as<std::uint32_t>("4294967295").value(), 4294967295u);
    // variant_name maps a value back through the same table used for reading.
    EXPECT_EQ(variant_name(Color::Green), "green");
}

// A null member and an absent member both give nullopt from opt. Only raw tells them apart,
// returning a null Value in one case and nullptr in the other.
TEST(JsonRead, MissingIsNotNull) {
    auto v = parse(R"({"n":null,"s":1})");
    ASSERT_TRUE(v);
    ObjectReader r(*v, "T");
    EXPECT_EQ(r.opt<std::int64_t>("n"), std::nullopt);
    EXPECT_EQ(r.opt<std::int64_t>("absent"), std::nullopt);
    ASSERT_NE(r.raw("n"), nullptr);
    EXPECT_TRUE(r.raw("n")->is_null());
    EXPECT_EQ(r.raw("gone"), nullptr);
    EXPECT_EQ(r.opt_or<std::int64_t>("gone", 5), 5);
    // For an optional target, null is a valid value, so the default 5 is not used.
    EXPECT_EQ(r.opt_or<std::optional<std::int64_t>>("n", 5), std::nullopt);
    // finish with no argument returns only a status, and it succeeds because every read so far was
    // allowed.
    EXPECT_TRUE(r.finish());

    // A fresh reader is used because a recorded fault stays until finish. opt_or for a plain int64
    // returns the default, but it records null as a type error at column 9, the end of `null`.
    ObjectReader nulls(*v, "T");
    EXPECT_EQ(nulls.opt_or<std::int64_t>("n", 5), 5);
    EXPECT_EQ(nulls.finish().error().full(), "invalid type: null, expected i64 at line 1 column 9");
}

// Maps let the later duplicate win, unlike struct fields, which refuse a repeated key.
TEST(JsonRead, MapsKeepTheLaterDuplicate) {
    auto m = parse_as<std::map<std::string, std::int64_t>>(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(*m, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 3}}));
}

TEST(JsonRead, CustomDecoderErrorsArePositioned) {
    // The decoder reuses read for the type check and adds its own message with Error::at.
    // Error::at gives the message the position of v, so it lands at column 11, the closing quote
    // of "two".
    auto decode = [](const Value& v) -> Expected<int> {
        auto s = read<std::string>(v);
        if (!s) return std::unexpected(s.error());
        if (*s != "one") return std::unexpected(Error::at(v, "unrecognised datetime format: " + *s));
        return 1;
    };
    auto v = parse(R"({"t": "two"})");
    ObjectReader r(*v, "T");
    // req returns 0 when the decoder fails. The error only comes out at finish.
    EXPECT_EQ(r.req<int>("t", decode), 0);
    const auto st = r.finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "unrecognised datetime format: two");
    EXPECT_EQ(st.error().full(), "unrecognised datetime format: two at line 1 column 11");
}

// nlohmann values carry no positions, so full() is just the message.
TEST(JsonRead, NlohmannValuesReadWithoutPosition) {
    auto ok = read<Rec>(nlohmann::json{{"name", "x"}, {"count", -4}, {"size", 3}, {"colors", {"red"}}});
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok->count, -4);
    EXPECT_EQ(ok->size, 3u);

    auto bad = read<Rec>(nlohmann::json{{"name", 5}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(read<Rec>(nlohmann::json::object()).error().full(), "missing field `name`");
    EXPECT_EQ(read<std::uint64_t>(nlohmann::json(-1)).error().full(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read<std::uint32_t>(nlohmann::json(1.5)).error().full(),
              "invalid type: floating point `1.5`, expected u32");

    nlohmann::json deep = nlohmann::json::array();
    // 200 wraps around an empty array make 201 levels, past the 128 limit. The message then has no
    // position.
    for (int k = 0; k < 200; ++k) deep = nlohmann::json::array({deep});
    EXPECT_EQ(from_nlohmann(deep).error().message, "recursion limit exceeded");
}

// ---- writing ------------------------------------------------------------------------------------

TEST(JsonWrite, RoundTripKeepsKeyOrderAndNumberKinds) {
    // Key order, the float kind of 1.0 and 2500.0, unescaped `/`, the escaped control byte and the
    // uint64 maximum must all survive the round trip.
    const std::string text = R"({"z":1,"a":1.0,"m":[-1,2500.0,"é/\u0001",18446744073709551615],"n":null,"b":{"x":true}})";
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().full();
    EXPECT_EQ(dump_compact(to_ordered_json(*v)), text);

    auto dup = parse(R"({"a":1,"b":2,"a":3})");
    // The duplicate "a" keeps its first slot but takes the later value 3.
    EXPECT_EQ(dump_compact(to_ordered_json(*dup)), R"({"a":3,"b":2})");
}

TEST(JsonWrite, PrettyLayout) {
    // ordered_json keeps insertion order. The pretty layout indents by two spaces, puts a space
    // after each colon, and writes empty containers as [] and {} on one line.
    nlohmann::ordered_json j;
    j["b"] = 1;
    j["a"] = {1, "x"};
    j["e"] = nlohmann::ordered_json::array();
    j["o"] = nlohmann::ordered_json::object();
    j["c"] = {{"d", nullptr}};
    EXPECT_EQ(dump_pretty(j),
              "{\n"
              "  \"b\": 1,\n"
              "  \"a\": [\n"
              "    1,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"e\": [],\n"
              "  \"o\": {},\n"
              "  \"c\": {\n"
              "    \"d\": null\n"
              "  }\n"
              "}");
    EXPECT_EQ(dump_compact(j), R"({"b":1,"a":[1,"x"],"e":[],"o":{},"c":{"d":null}})");
}

TEST(JsonWrite, ScalarsAndByteOrderedKeys) {
    // The unordered nlohmann::json sorts its keys by byte. NaN and infinity are written as null,
    // and the invalid byte in "g" is replaced.
    nlohmann::json j = {{"b", 0.1}, {"a", 1.0}, {"c", 1e300}, {"d", std::nan("")},
                        {"e", INFINITY}, {"f", "中/\x01"}, {"g", "a\xFF"}};
    EXPECT_EQ(dump_compact(j),
              "{\"a\":1.0,\"b\":0.1,\"c\":1e300,\"d\":null,\"e\":null,\"f\":\"中/\\u0001\",\"g\":\"a\xEF\xBF\xBD\"}");
    // The shortest form must still parse back to exactly the same double.
    EXPECT_EQ(parse_as<double>(dump_compact(nlohmann::json(1e300))).value(), 1e300);
    EXPECT_EQ(parse_as<double>(dump_compact(nlohmann::json(0.1))).value(), 0.1);
}

TEST(JsonWrite, FloatsInTheShortestForm) {
    const std::pair<double, const char*> cases[] = {
        {0.001, "0.001"},      {1e-6, "1e-6"},         {0.00001, "0.00001"},  {1.5e-7, "1.5e-7"},
        {-2.5e-9, "-2.5e-9"},  {1e300, "1e300"},       {1.25e20, "1.25e20"},  {1e15, "1000000000000000.0"},
        {1e16, "1e16"},        {33.4, "33.4"},         {-0.0, "-0.0"},        {5e-324, "5e-324"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [d, shown] : cases) {
        // The string holding "1e-06" checks that the exponent rewriting touches only numbers,
        // never text inside strings.
        nlohmann::ordered_json j = {{"e", "1e-06 in a text stays"}, {"x", d}, {"n", 100}};
        EXPECT_EQ(dump_compact(j), std::string(R"({"e":"1e-06 in a text stays","x":)") + shown + R"(,"n":100})");
        // Each shown form must round-trip to the same double.
        EXPECT_EQ(parse_as<double>(shown).value(), d) << shown;
    }
    // The pretty layout uses the same float form as the compact one.
    EXPECT_EQ(dump_pretty(nlohmann::ordered_json::array({1e-6, -7})), "[\n  1e-6,\n  -7\n]");
}

// Text written straight must be the bytes dump_compact (dump_pretty) gives the same tree.
TEST(JsonWrite, TextWriterMatchesTheTreeDump) {
    // The length 15 keeps the embedded NUL. The list covers every control-character escape, raw
    // multibyte text and invalid sequences, all of which the writer must handle byte for byte like
    // the tree dump.
    const std::vector<std::string> texts = {
        "", "plain", "quote\" back\\ slash/", std::string("nul\0 \x01\x08\t\n\x0b\x0c\r\x1f \x7f", 15),
        "取杯 \xF0\x9F\x98\x80", "\xff lone", "cut \xe4\xb8", "overlong \xc0\xaf", "surrogate \xed\xa0\x80",
        "above \xf4\x90\x80\x80", "mixed \xff\"\n\xe4\xb8\xad",
    };
    for (const auto layout : {TextWriter::Layout::Compact, TextWriter::Layout::Pretty}) {
        for (const auto& t : texts) {
            std::string out;
            TextWriter w(out, layout);
            // member(k, v) is key then value. The chain mirrors the tree j built below, element
            // for element.
            w.begin_object().member(t, t).key("n").begin_array().value(t).value(std::uint64_t{18446744073709551615ull});
            // raw("null") inserts its text unchanged, matching the nullptr in the tree.
            w.value(std::int64_t{-9223372036854775807 - 1}).value(true).value(false).raw("null").begin_object();
            w.end_object().begin_array().end_array().begin_array().begin_object().member("k", 1).end_object();
            w.end_array().end_array().member("u", 7u).key("o").begin_object().key("e").begin_array().end_array();
            w.end_object().end_object();
            nlohmann::ordered_json j = nlohmann::ordered_json::object();
            j[t] = t;
            j["n"] = nlohmann::ordered_json::array(
                {t, 18446744073709551615ull, std::int64_t{-9223372036854775807 - 1}, true, false, nullptr,
                 nlohmann::ordered_json::object(), nlohmann::ordered_json::array(),
                 nlohmann::ordered_json::array({nlohmann::ordered_json{{"k", 1}}})});
            j["u"] = 7u;
            j["o"] = {{"e", nlohmann::ordered_json::array()}};
            // On failure, the text is printed with the replace handler so that its invalid bytes
            // can be shown.
            EXPECT_EQ(out, layout == TextWriter::Layout::Pretty ? dump_pretty(j) : dump_compact(j))
                << nlohmann::json(t).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        }
    }
    // An empty document of each kind.
    for (const bool object : {true, false}) {
        // Empty containers stay on one line even in the pretty layout.
        std::string out;
        TextWriter w(out, TextWriter::Layout::Pretty);
        if (object) w.begin_object().end_object();
        else w.begin_array().end_array();
        EXPECT_EQ(out, object ? "{}" : "[]");
    }
}

}  // namespace
}  // namespace tavik::json
