#pragma once
// UTF-8 checks and repairs, Unicode white-space trimming, character-count truncation, ASCII case.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

// Strict UTF-8: no overlong forms, no surrogates (U+D800–U+DFFF), nothing above U+10FFFF,
// no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every maximal invalid subpart replaced by one U+FFFD (the Unicode / WHATWG
// practice): "\xF0\x90\x80" is one U+FFFD, "\xC0\xAF" two, "\xED\xA0\x80" three.
std::string from_utf8_lossy(std::string_view bytes);

// The Unicode White_Space property (25 code points); U+200B and U+FEFF are not in it.
bool is_unicode_white_space(char32_t c);

// Leading and/or trailing Unicode white space removed; the result views the argument.
// Bytes that are not valid UTF-8 count as non-white.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The first `n` Unicode scalar values of `text`, or all of it when it has no more; the cut
// never splits a sequence. (An invalid subpart, should one occur, counts as one character.)
std::string_view truncate_chars(std::string_view text, std::size_t n);
// For bytes that may not be UTF-8 (reply bodies): the first `n` characters of their lossy
// decoding. Decodes only as far as needed.
std::string truncate_chars_lossy(std::string_view bytes, std::size_t n);

// ASCII-only case helpers; other bytes are left as they are.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The non-empty segments of `path` split at any of `separators`, from the first segment equal to
// `component` (ASCII case-insensitive) to the end; empty when no segment is.
std::vector<std::string_view> segments_from(std::string_view path, std::string_view separators,
                                            std::string_view component);

// A text as error and debug messages quote it: in double quotes, with \" \\ \n \r \t \0 and
// \u{..} for other control characters; everything else unchanged.
std::string quote_debug(std::string_view s);

// An object-key component that names a recording session: it starts with "session_" or "KSX_".
// The upload side files a key's results under its first such component.
bool starts_with_session_marker(std::string_view component);

}  // namespace tavik
