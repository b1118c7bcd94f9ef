/*
 * Table-driven checks of the UTF-8 helpers: strict validation, lossy decoding, trimming by the
 * Unicode White_Space property, truncation by scalar-value count, and ASCII-only case helpers.
 * Each test builds an array of cases and loops over it. On failure it prints the input bytes
 * escaped, so a mismatch names its case. The lossy test also feeds every output back to
 * is_valid_utf8, so the two helpers must agree on what is well formed.
 */
#include "core/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavik {
namespace {

using namespace std::string_literals;

// UTF-8 encoding of U+FFFD, the replacement character; expected lossy outputs are built by
// concatenating one copy per ill-formed subpart.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(TextUtf8, Validity) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Valid cases sit at the edges of each range, such as U+D7FF and U+E000 around the surrogates
    // and U+10FFFF at the top. Invalid ones cover overlong forms, surrogates, values past
    // U+10FFFF, bytes that never begin a sequence, and sequences cut short at the end or by an
    // ASCII byte. The NUL case needs the s suffix, since a plain literal would end at the NUL and
    // test only an empty prefix.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\0nul inside"s, true},
        {"caf\xC3\xA9", true},
        {"\xE4\xB8\xAD\xE6\x96\x87", true},          // 中文
        {"\xF0\x9F\x98\x80", true},                  // U+1F600
        {"\xEF\xBF\xBF", true},                      // U+FFFF (a noncharacter, still valid)
        {"\xED\x9F\xBF", true},                      // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},                      // U+E000, just above
        {"\xF4\x8F\xBF\xBF", true},                  // U+10FFFF
        {"\xC0\xAF", false},                         // overlong "/"
        {"\xC1\xBF", false},                         // overlong
        {"\xE0\x80\xAF", false},                     // overlong 3-byte
        {"\xF0\x80\x80\xAF", false},                 // overlong 4-byte
        {"\xED\xA0\x80", false},                     // U+D800
        {"\xED\xBF\xBF", false},                     // U+DFFF
        {"\xF4\x90\x80\x80", false},                 // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},                             // lone continuation
        {"caf\xC3", false},                          // truncated at the end
        {"\xE4\xB8", false},
        {"\xF0\x9F\x98", false},
        {"\xE4\xB8x", false},                        // interrupted
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    }
}

TEST(TextUtf8, LossyReplacesEachMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    // A truncated but otherwise valid prefix costs one replacement, while each byte that can never
    // continue the sequence costs one of its own. Example: F1 80 80 E1 80 C2 'a' gives three,
    // because F1 80 80 is cut off by E1, E1 80 by C2, and C2 by 'a'. ED A0 80 gives three, because
    // A0 cannot follow ED, so ED stands alone and A0 and 80 are strays.
    const Case cases[] = {
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xF0\x90\x80" "b", "a" + kFffd + "b"},       // truncated 4-byte: one
        {"\xC0\xAF", kFffd + kFffd},                    // C0 never starts a sequence
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},        // surrogate: ED then two strays
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"\xE0\x80\xAF", kFffd + kFffd + kFffd},
        {"\xE4\xB8", kFffd},                            // truncated at the end: one
        {"\xE4\xB8\xE4\xB8\xAD", kFffd + "\xE4\xB8\xAD"},
        {"\x80\x80", kFffd + kFffd},
        {"\xFF" "abc", kFffd + "abc"},
        {"\xF1\x80\x80\xE1\x80\xC2" "a", kFffd + kFffd + kFffd + "a"},
    };
    for (const auto& c : cases) {
        const std::string got = from_utf8_lossy(c.bytes);
        EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.bytes);
        // Whatever the input, the lossy result must itself pass strict validation.
        EXPECT_TRUE(is_valid_utf8(got));
    }
}

TEST(TextTrim, UsesUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        std::string both, start, end;
    };
    // Only code points with the property are stripped, even when they take two or three bytes,
    // whereas U+200B and the byte-order mark stay. A lone A0 is not read as U+00A0, and a trailing
    // C2 is not dropped. Either byte stops trimming at that point.
    const Case cases[] = {
        {"", "", "", ""},
        {"  \t\r\n", "", "", ""},
        {" a b ", "a b", "a b ", " a b"},
        {"\xE3\x80\x80" "x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xE3\x80\x80" "x"},  // U+3000
        {"\xC2\x85" "x\xC2\xA0", "x", "x\xC2\xA0", "\xC2\x85" "x"},                  // U+0085, U+00A0
        {"\xE1\x9A\x80\xE2\x80\x8A" "x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\x0B\x0C",
         "x", "x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\x0B\x0C",
         "\xE1\x9A\x80\xE2\x80\x8A" "x"},
        // U+200B ZERO WIDTH SPACE and U+FEFF are not white space.
        {"\xE2\x80\x8B" "x\xE2\x80\x8B", "\xE2\x80\x8B" "x\xE2\x80\x8B",
         "\xE2\x80\x8B" "x\xE2\x80\x8B", "\xE2\x80\x8B" "x\xE2\x80\x8B"},
        {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},
        // Invalid bytes are not white space and are kept.
        {" \xA0 ", "\xA0", "\xA0 ", " \xA0"},
        {"x\xC2", "x\xC2", "x\xC2", "x\xC2"},
    };
    for (const auto& c : cases) {
        // Attaches the input to all three expectations below, so a failure in trim, trim_start or
        // trim_end names the case.
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(trim(c.text), c.both);
        EXPECT_EQ(trim_start(c.text), c.start);
        EXPECT_EQ(trim_end(c.text), c.end);
    }
}

TEST(TextTrim, WhiteSpacePropertyIsExactly25CodePoints) {
    int count = 0;
    // Scans every value from 0 to 0x10FFFF, surrogates included, so the predicate must give an
    // answer for any char32_t in that range.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_unicode_white_space(c) ? 1 : 0;
    EXPECT_EQ(count, 25);
    // The values listed sit at the ends of the contiguous runs 0x09–0x0D and 0x2000–0x200A. The
    // neighbours checked below, 0x08, 0x0E and 0x200B, must fall outside.
    for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                       0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF})
        EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(TextTruncate, CountsScalarValues) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string want;
    };
    const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97";  // 中文字
    const std::string emoji = "\xF0\x9F\x98\x80";
    // n counts scalar values, not bytes. With three 3-byte characters, n = 2 keeps 6 bytes, and a
    // 4-byte emoji counts as one. An n past the end returns the text unchanged, and n = 0 returns
    // an empty string.
    const Case cases[] = {
        {"", 5, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 200, "abc"},
        {zh, 2, "\xE4\xB8\xAD\xE6\x96\x87"},
        {zh, 3, zh},
        {"a" + emoji + "b", 2, "a" + emoji},
        {emoji + emoji, 1, emoji},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_chars(c.text, c.n), c.want) << ::testing::PrintToString(c.text) << " n=" << c.n;
    }
}

TEST(TextTruncate, LossyVariantDecodesFirst) {
    struct Case {
        std::string bytes;
        std::size_t n;
        std::string want;
    };
    // Decoding happens before counting, so each replacement counts as one scalar value: 'ab' FF FE
    // 'cd' with n = 3 keeps 'ab' and one replacement. The cut-off E6 96 costs a replacement only
    // when the count reaches it, and NUL bytes are kept as ordinary characters.
    const Case cases[] = {
        {"ab\xFF\xFE" "cd", 3, "ab" + kFffd},
        {"ab\xFF\xFE" "cd", 4, "ab" + kFffd + kFffd},
        {"\xF0\x90\x80" "b", 1, kFffd},                 // one subpart counts once
        {"\xF0\x90\x80" "b", 2, kFffd + "b"},
        {"\xE4\xB8\xAD\xE6\x96", 1, "\xE4\xB8\xAD"},     // truncated tail never reached
        {"\xE4\xB8\xAD\xE6\x96", 2, "\xE4\xB8\xAD" + kFffd},
        {std::string("\x00\x01", 2) + "x", 2, std::string("\x00\x01", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_chars_lossy(c.bytes, c.n), c.want)
            << ::testing::PrintToString(c.bytes) << " n=" << c.n;
    }
    // A large binary body costs only what is kept.
    const std::string body(10 << 20, '\xFF');
    // 200 kept replacements of 3 bytes each give exactly 600 bytes from a 10 MiB input.
    EXPECT_EQ(truncate_chars_lossy(body, 200).size(), 200 * kFffd.size());
}

TEST(TextAscii, CaseHelpersTouchOnlyAscii) {
    EXPECT_EQ(ascii_lower("Content-TYPE: X"), "content-type: x");
    // Lowering changes only bytes in A–Z, so the two-byte sequence passes through unchanged.
    EXPECT_EQ(ascii_lower("\xC3\x89" "A"), "\xC3\x89" "a");  // É stays
    EXPECT_TRUE(ascii_iequals("ETag", "etag"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_FALSE(ascii_iequals("etag", "etags"));
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É vs é: not ASCII
    // '[' is 0x5B and '{' is 0x7B, so a comparison that only masked bit 0x20 would call them
    // equal; folding must be limited to letters.
    EXPECT_FALSE(ascii_iequals("a[", "A{"));              // '[' and '{' differ by 0x20 too
}

}  // namespace
}  // namespace tavik
