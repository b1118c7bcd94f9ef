/*
 * Builds UTF-8 validation, lossy repair, Unicode white-space trimming and character-count
 * truncation on one decoder: decode reads one scalar value or one maximal ill-formed subpart from
 * the front of a view, and decode_last finds the lead byte behind an end position so trim_end can
 * step backwards. Since each step consumes at least one byte, every loop over the text ends. The
 * rest are ASCII case helpers, path-segment splitting, debug quoting and the session-marker prefix
 * check.
 */
#include "core/text.hpp"

#include <algorithm>

namespace tavik {

namespace {

// Above U+10FFFF, so no decoded scalar can equal it.
constexpr char32_t kInvalid = 0xFFFF'FFFF;

struct Decoded {
    char32_t cp;      // kInvalid for an ill-formed subpart
    std::size_t len;  // bytes consumed, at least 1
};

// One scalar value, or one maximal ill-formed subpart, at the start of `s` (not empty).
// The second-byte ranges follow the well-formed table of Unicode §3.9 (Table 3-7).
Decoded decode(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};

    std::size_t need;
    // These bounds apply only to the second byte; later continuation bytes always use 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {kInvalid, 1};  // 80..C1, F5..FF never start a sequence
    }

    std::size_t i = 1;
    for (; i <= need; ++i) {
        // A sequence cut off by the end reports the bytes read so far as one subpart:
        // "\xF0\x90\x80" at the end gives {kInvalid, 3}, one U+FFFD.
        if (i >= s.size()) return {kInvalid, i};
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        // The offending byte is not consumed, so it starts the next decode: "\xC0\xAF" gives C0
        // invalid (len 1), then AF invalid (len 1), two replacements.
        if (b < l || b > h) return {kInvalid, i};
        cp = (cp << 6) | (b & 0x3F);
    }
    // After the loop i is need + 1, the full sequence length.
    return {cp, i};
}

// The replacement character as UTF-8, appended once per invalid subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the last scalar value ending at `end` (> 0), looking back at most 4 bytes.
Decoded decode_last(std::string_view s, std::size_t end) {
    const std::size_t lim = end < 4 ? end : 4;
    for (std::size_t back = 1; back <= lim; ++back) {
        const auto b = static_cast<unsigned char>(s[end - back]);
        // Walks back over continuation bytes to a possible lead byte (at most four); the candidate
        // counts only if it decodes to exactly the bytes up to end, otherwise the last byte alone
        // is taken as one invalid byte and trim_end stops there.
        if ((b & 0xC0) != 0x80 || back == lim) {
            const Decoded d = decode(s.substr(end - back, back));
            if (d.cp != kInvalid && d.len == back) return d;
            return {kInvalid, 1};
        }
    }
    return {kInvalid, 1};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(bytes.substr(i));
        if (d.cp == kInvalid) return false;
        i += d.len;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decode(bytes.substr(i));
        if (d.cp == kInvalid) out += kReplacement;
        else out.append(bytes.substr(i, d.len));
        i += d.len;
    }
    return out;
}

bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text.substr(i));
        if (d.cp == kInvalid || !is_unicode_white_space(d.cp)) break;
        i += d.len;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const Decoded d = decode_last(text, end);
        if (d.cp == kInvalid || !is_unicode_white_space(d.cp)) break;
        end -= d.len;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view truncate_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    // decode always returns len >= 1, so an invalid subpart advances the cut and counts as one
    // character.
    for (std::size_t count = 0; i < text.size() && count < n; ++count) i += decode(text.substr(i)).len;
    return text.substr(0, i);
}

std::string truncate_chars_lossy(std::string_view bytes, std::size_t n) {
    std::string out;
    std::size_t i = 0;
    // Decodes only until n characters are out; each U+FFFD counts as one, matching
    // from_utf8_lossy's output prefix.
    for (std::size_t count = 0; i < bytes.size() && count < n; ++count) {
        const Decoded d = decode(bytes.substr(i));
        if (d.cp == kInvalid) out += kReplacement;
        else out.append(bytes.substr(i, d.len));
        i += d.len;
    }
    return out;
}

// Only A..Z change, so bytes of multibyte UTF-8 sequences are left alone.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::vector<std::string_view> segments_from(std::string_view path, std::string_view separators,
                                            std::string_view component) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // Uses <= so the text after the last separator (or the whole path when there is none) is still
    // processed; find_first_of returns npos there, which min turns into size, and start then
    // passes the end.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of(separators, start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        // Segments are skipped until one equals component; from then every non-empty one is kept:
        // "a/B/c//d" with "/" and "b" gives {"B", "c", "d"}.
        if (!segment.empty() && (!segments.empty() || ascii_iequals(segment, component))) segments.push_back(segment);
        start = end + 1;
    }
    return segments;
}

std::string quote_debug(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
    return out;
}

bool starts_with_session_marker(std::string_view component) {
    return component.starts_with("session_") || component.starts_with("KSX_");
}

}  // namespace tavik
