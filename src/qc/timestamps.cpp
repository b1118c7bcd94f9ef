#include "qc/timestamps.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/huge_pages.hpp"
#include "core/text.hpp"

namespace tavik::qc {

std::string_view eye_name(Eye eye) { return eye == Eye::Left ? "left" : "right"; }
std::string_view eye_label(Eye eye) { return eye == Eye::Left ? "左目" : "右目"; }

namespace {

std::string path_text(const std::filesystem::path& path) { return from_utf8_lossy(path.native()); }

AppError read_failure(const std::filesystem::path& path, const FileError& e, std::uint64_t cap) {
    if (e.too_large())
        return AppError::other(fmt::format("{} 超过 {} MiB 上限，不像设备写出的文件", path_text(path), cap / kMiB));
    return AppError::other(fmt::format("读取 {} 失败: {}", path_text(path), e.text));
}

AppError not_utf8(const std::filesystem::path& path) {
    return AppError::other(fmt::format("读取 {} 失败: 不是 UTF-8 文本", path_text(path)));
}

// ---- UTF-8 validation of a byte stream cut at arbitrary points ----------------------------------

std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;  // continuation bytes, C0/C1 and F5..FF never start a sequence
}

class Utf8Stream {
public:
    bool ok() const { return ok_; }

    void feed(std::string_view s) {
        const auto* u = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        std::size_t i = 0;
        if (pending_len_ > 0) {
            const std::size_t need = std::min(pending_need_, sizeof pending_);
            while (pending_len_ < need && i < n) pending_[pending_len_++] = u[i++];
            if (pending_len_ < need) return;
            if (!is_valid_utf8({reinterpret_cast<const char*>(pending_), pending_len_})) {
                ok_ = false;
                return;
            }
            pending_len_ = 0;
        }
        while (i < n) {
            // Device files are ASCII: skip 16 bytes at a time while no high bit is set.
            while (i + 16 <= n) {
                std::uint64_t a, b;
                std::memcpy(&a, u + i, 8);
                std::memcpy(&b, u + i + 8, 8);
                if ((a | b) & 0x8080808080808080ULL) break;
                i += 16;
            }
            while (i < n && u[i] < 0x80) ++i;
            if (i == n) break;
            const std::size_t need = utf8_sequence_length(u[i]);
            if (need == 0) {
                ok_ = false;
                return;
            }
            if (i + need > n) {  // cut by the chunk end: finish it with the next chunk
                pending_len_ = n - i;
                pending_need_ = need;
                std::memcpy(pending_, u + i, pending_len_);
                return;
            }
            if (!is_valid_utf8(s.substr(i, need))) {
                ok_ = false;
                return;
            }
            i += need;
        }
    }

    // True when everything fed was valid and no sequence was left unfinished.
    bool finish() {
        if (pending_len_ > 0) ok_ = false;
        return ok_;
    }

private:
    bool ok_ = true;
    unsigned char pending_[4] = {};
    std::size_t pending_len_ = 0;
    std::size_t pending_need_ = 0;
};

// ---- one line -----------------------------------------------------------------------------------

constexpr std::uint64_t kMaxPositive = 9223372036854775807ULL;

bool is_ascii_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Values travel as bool + out-parameter: returning std::optional from the per-line functions
// costs a store-forwarding stall per line.
bool signed_value(bool negative, std::uint64_t magnitude, std::int64_t& out) {
    if (magnitude > kMaxPositive + (negative ? 1 : 0)) return false;
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// An already trimmed field: one optional sign, then one or more ASCII digits, within 64 bits.
bool parse_i64(std::string_view s, std::int64_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return false;
    std::uint64_t mag = 0;
    for (; i < s.size(); ++i) {
        const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
        if (d > 9) return false;
        if (__builtin_mul_overflow(mag, 10, &mag) || __builtin_add_overflow(mag, d, &mag)) return false;
    }
    return signed_value(negative, mag, out);
}

constexpr std::uint64_t kNotEightDigits = ~std::uint64_t{0};

// The value of the eight ASCII digits at `p`, or kNotEightDigits when one of them is no digit.
std::uint64_t load_eight_digits(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v -= 0x3030303030303030ULL;
    // Each byte must now be 0..9: no borrow into the high nibble, and adding 6 stays below 16.
    if (((v | (v + 0x0606060606060606ULL)) & 0xF0F0F0F0F0F0F0F0ULL) != 0) return kNotEightDigits;
    // Little-endian: the first digit is the lowest byte. Combine pairs, then quads, then halves.
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
    v = (v * 10000 + (v >> 32)) & 0x00000000FFFFFFFFULL;
    return v;
}

[[gnu::noinline]] bool first_field_general(const char* b, const char* e, std::int64_t& out) {
    const void* comma = std::memchr(b, ',', static_cast<std::size_t>(e - b));
    const char* end = comma ? static_cast<const char*>(comma) : e;
    return parse_i64(trim(std::string_view(b, static_cast<std::size_t>(end - b))), out);
}

// The first field of the line [b, e) (no LF in it), trimmed of Unicode white space, as a
// timestamp. An ASCII field is parsed in one pass; anything non-ASCII goes the general way.
inline bool first_field_value(const char* b, const char* e, std::int64_t& out) {
    const char* q = b;
    while (q < e && is_ascii_white(static_cast<unsigned char>(*q))) ++q;
    bool negative = false;
    if (q < e && (*q == '+' || *q == '-')) {
        negative = *q == '-';
        ++q;
    }
    const char* digits = q;
    std::uint64_t mag = 0;
    bool overflow = false;
    // Device timestamps have 16 digits: take them eight at a time; sixteen cannot overflow.
    if (e - q >= 16) {
        const std::uint64_t hi = load_eight_digits(q), lo = load_eight_digits(q + 8);
        if (hi != kNotEightDigits && lo != kNotEightDigits) {
            mag = hi * 100000000 + lo;
            q += 16;
        }
    }
    for (std::uint64_t eight; e - q >= 8 && (eight = load_eight_digits(q)) != kNotEightDigits; q += 8) {
        overflow |= __builtin_mul_overflow(mag, 100000000, &mag);
        overflow |= __builtin_add_overflow(mag, eight, &mag);
    }
    for (; q < e; ++q) {
        const unsigned d = static_cast<unsigned char>(*q) - unsigned{'0'};
        if (d > 9) break;
        overflow |= __builtin_mul_overflow(mag, 10, &mag);
        overflow |= __builtin_add_overflow(mag, d, &mag);
    }
    if (q == digits) return q < e && static_cast<unsigned char>(*q) >= 0x80 && first_field_general(b, e, out);
    if (q < e && *q != ',') {
        while (q < e && is_ascii_white(static_cast<unsigned char>(*q))) ++q;
        if (q < e && *q != ',') return static_cast<unsigned char>(*q) >= 0x80 && first_field_general(b, e, out);
    }
    return !overflow && signed_value(negative, mag, out);
}

// Bit i set when p[i] == c, for the 16 bytes at p.
inline std::uint32_t byte_mask16(const char* p, char c) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
#else
    std::uint32_t m = 0;
    for (int i = 0; i < 16; ++i) m |= static_cast<std::uint32_t>(p[i] == c) << i;
    return m;
#endif
}

// Bit i set when p[i] is an LF, for the 64 bytes at p.
inline std::uint64_t lf_mask64(const char* p) {
    return std::uint64_t{byte_mask16(p, '\n')} | (std::uint64_t{byte_mask16(p + 16, '\n')} << 16) |
           (std::uint64_t{byte_mask16(p + 32, '\n')} << 32) | (std::uint64_t{byte_mask16(p + 48, '\n')} << 48);
}

// The fifth field (index 4) of [b, e) is exactly "accel".
bool fifth_field_is_accel(const char* b, const char* e) {
    // Find the fourth comma, 16 bytes at a time.
    const char* q = b;
    int commas = 0;
    for (; e - q >= 16; q += 16) {
        std::uint32_t m = byte_mask16(q, ',');
        const int n = __builtin_popcount(m);
        if (commas + n < 4) {
            commas += n;
            continue;
        }
        for (; commas < 3; ++commas) m &= m - 1;  // drop the commas before the fourth
        q += __builtin_ctz(m) + 1;
        commas = 4;
        break;
    }
    for (; commas < 4 && q < e; ++q)
        if (*q == ',') ++commas;
    if (commas < 4) return false;
    const auto len = static_cast<std::size_t>(e - q);
    return len >= 5 && std::memcmp(q, "accel", 5) == 0 && (len == 5 || q[5] == ',');
}

// The same rules for a line too long to buffer, fed in pieces. Same verdicts as
// `first_field_value` and `fifth_field_is_accel` on the whole line.
class LongLine {
public:
    explicit LongLine(bool imu) : imu_(imu) {}
    void reset(bool imu) { *this = LongLine(imu); }

    void feed(std::string_view piece) {
        for (const char ch : piece) {
            const auto c = static_cast<unsigned char>(ch);
            switch (phase_) {
                case Phase::Bad:
                    return;
                case Phase::Done:
                    if (!imu_) return;
                    if (c == ',') {
                        ++commas_;
                    } else if (commas_ == 4) {
                        if (fifth_len_ < sizeof fifth_) fifth_[fifth_len_] = ch;
                        ++fifth_len_;
                    }
                    break;
                default:
                    first_field_byte(c);
                    break;
            }
        }
    }

    std::optional<std::int64_t> finish(bool terminated) {
        if (phase_ == Phase::Lead || phase_ == Phase::Body || phase_ == Phase::Trail) {
            const auto v = field_value();
            return imu_ ? std::nullopt : v;  // a line without a comma has no fifth field
        }
        if (phase_ != Phase::Done) return std::nullopt;
        if (!imu_) return value_;
        if (commas_ < 4) return std::nullopt;
        std::size_t len = fifth_len_;
        // A CR before the LF belongs to the line end, not to the last field.
        if (commas_ == 4 && terminated && len >= 1 && len <= sizeof fifth_ && fifth_[len - 1] == '\r') --len;
        if (len != 5 || std::memcmp(fifth_, "accel", 5) != 0) return std::nullopt;
        return value_;
    }

private:
    enum class Phase : std::uint8_t { Lead, Body, Trail, Bad, Done };

    void first_field_byte(unsigned char c) {
        if (mb_need_ > 0) {
            mb_[mb_len_++] = c;
            if (mb_len_ == mb_need_) {
                mb_need_ = 0;
                char32_t cp = 0xFFFD;
                const std::string_view seq(reinterpret_cast<const char*>(mb_), mb_len_);
                if (is_valid_utf8(seq)) {
                    cp = mb_len_ == 2 ? (mb_[0] & 0x1F) : mb_len_ == 3 ? (mb_[0] & 0x0F) : (mb_[0] & 0x07);
                    for (std::size_t i = 1; i < mb_len_; ++i) cp = (cp << 6) | (mb_[i] & 0x3F);
                }
                character(is_unicode_white_space(cp));
            }
            return;
        }
        if (c >= 0x80) {
            mb_need_ = static_cast<std::uint8_t>(utf8_sequence_length(c));
            if (mb_need_ == 0) {
                phase_ = Phase::Bad;  // not UTF-8; the read reports that
                return;
            }
            mb_[0] = c;
            mb_len_ = 1;
            return;
        }
        if (c == ',') {
            const auto v = field_value();
            if (!v) {
                phase_ = Phase::Bad;
                return;
            }
            value_ = *v;
            phase_ = Phase::Done;
            commas_ = 1;
            return;
        }
        if (is_ascii_white(c)) {
            character(true);
            return;
        }
        if (phase_ == Phase::Lead && (c == '+' || c == '-')) {
            negative_ = c == '-';
            phase_ = Phase::Body;
            return;
        }
        const unsigned d = c - unsigned{'0'};
        if (d > 9 || phase_ == Phase::Trail) {
            phase_ = Phase::Bad;
            return;
        }
        phase_ = Phase::Body;
        any_digit_ = true;
        overflow_ |= __builtin_mul_overflow(mag_, 10, &mag_);
        overflow_ |= __builtin_add_overflow(mag_, d, &mag_);
    }

    // A complete character of the first field other than sign, digit or comma.
    void character(bool white) {
        if (!white) phase_ = Phase::Bad;
        else if (phase_ == Phase::Body) phase_ = Phase::Trail;
    }

    std::optional<std::int64_t> field_value() const {
        std::int64_t v;
        if (phase_ == Phase::Lead || !any_digit_ || overflow_ || mb_need_ > 0 || !signed_value(negative_, mag_, v))
            return std::nullopt;
        return v;
    }

    bool imu_;
    Phase phase_ = Phase::Lead;
    bool negative_ = false;
    bool any_digit_ = false;
    bool overflow_ = false;
    std::uint64_t mag_ = 0;
    unsigned char mb_[4] = {};
    std::uint8_t mb_len_ = 0;
    std::uint8_t mb_need_ = 0;
    std::int64_t value_ = 0;
    std::uint32_t commas_ = 0;
    char fifth_[6] = {};  // "accel" plus a CR that may belong to the line end
    std::size_t fifth_len_ = 0;
};

// Splits a stream into lines (LF ends a line, a CR before it is dropped, a last line without LF
// counts) and hands each line's timestamp to `sink`, when the line holds one.
template <bool kImu, class Sink>
class LineScanner {
public:
    LineScanner(Sink& sink, std::size_t max_carry) : sink_(sink), max_carry_(max_carry), long_line_(LongLine(kImu)) {
        carry_.reserve(std::min<std::size_t>(max_carry, 4096));
    }

    void feed(std::string_view chunk) {
        if (chunk.empty()) return;
        const char* p = chunk.data();
        const char* const e = p + chunk.size();
        if (in_long_line_ || !carry_.empty()) {
            const char* nl = find_lf(p, e);
            const char* stop = nl ? nl : e;
            if (!in_long_line_ && carry_.size() + static_cast<std::size_t>(stop - p) > max_carry_) {
                long_line_.reset(kImu);
                long_line_.feed(carry_);
                carry_.clear();
                in_long_line_ = true;
            }
            if (in_long_line_) {
                long_line_.feed({p, static_cast<std::size_t>(stop - p)});
                if (!nl) return;
                emit(long_line_.finish(true));
                in_long_line_ = false;
            } else {
                carry_.append(p, stop);
                if (!nl) return;
                line(carry_.data(), carry_.data() + carry_.size(), true);
                carry_.clear();
            }
            p = nl + 1;
        }
        // Lines end where the LF mask of each 64-byte block has a bit; the rest is searched.
        const char* block = p;
        for (; e - block >= 64; block += 64) {
            for (std::uint64_t m = lf_mask64(block); m != 0; m &= m - 1) {
                const char* nl = block + __builtin_ctzll(m);
                line(p, nl, true);
                p = nl + 1;
            }
        }
        for (const char* nl; (nl = find_lf(block, e)) != nullptr; block = p) {
            line(p, nl, true);
            p = nl + 1;
        }
        if (p == e) return;
        if (static_cast<std::size_t>(e - p) > max_carry_) {
            long_line_.reset(kImu);
            long_line_.feed({p, static_cast<std::size_t>(e - p)});
            in_long_line_ = true;
        } else {
            carry_.assign(p, e);
        }
    }

    void finish() {
        if (in_long_line_) {
            emit(long_line_.finish(false));
            in_long_line_ = false;
        } else if (!carry_.empty()) {
            line(carry_.data(), carry_.data() + carry_.size(), false);
            carry_.clear();
        }
    }

private:
    static const char* find_lf(const char* p, const char* e) {
        return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
    }

    void line(const char* b, const char* e, bool terminated) {
        if (terminated && e > b && e[-1] == '\r') --e;
        if constexpr (kImu) {
            if (!fifth_field_is_accel(b, e)) return;
        }
        std::int64_t v;
        if (first_field_value(b, e, v)) sink_.add(v);
    }

    void emit(std::optional<std::int64_t> v) {
        if (v) sink_.add(*v);
    }

    Sink& sink_;
    std::size_t max_carry_;
    std::string carry_;  // the start of a line cut by the chunk end
    bool in_long_line_ = false;
    LongLine long_line_;
};

class PtsSink {
public:
    void add(std::int64_t v) {
        if (s.frames == 0) {
            s.first_ts = v;
        } else {
            // Wrapping difference, as the device clock's arithmetic is defined.
            const auto interval = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(prev_));
            s.max_interval = std::max(s.max_interval, interval);
            if (interval <= 0) {
                ++s.out_of_order_count;
            } else if (interval < kShortIntervalBelowUs) {
                ++s.short_interval_count;
            } else if (interval > kLongIntervalAboveUs) {
                ++s.long_interval_count;
                if (s.long_intervals.size() < kKeptPerList) s.long_intervals.push_back({s.frames + 1, interval});
            }
        }
        ++s.frames;
        s.last_ts = v;
        s.timestamps.push_back(v);
        prev_ = v;
    }

    PtsStats s;

private:
    std::int64_t prev_ = 0;
};

class ImuSink {
public:
    void add(std::int64_t v) { values.push_back(v); }
    std::vector<std::int64_t> values;
};

void sort_samples(std::vector<std::int64_t>& v) {
    if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
}

// Streams the file through `scanner`, with the observable verdicts of reading it whole under the
// cap: a read error or the cap wins over bad UTF-8, so reading goes on to the end after bad bytes.
// Room for the timestamps of a file of this size whose lines are at least 16 bytes long, as a
// device's are; shorter lines only cost regrowth. Reserved pages that stay unused are never touched.
std::size_t expected_lines(const std::filesystem::path& path, const ScanOptions& options) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > options.cap) return 0;  // unreadable or refused anyway
    return static_cast<std::size_t>(size / 16);
}

// Hundreds of MiB of timestamps fault in page by page otherwise.
void reserve_large(std::vector<std::int64_t>& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(std::int64_t));
}

template <class Scanner>
Status scan_file(const std::filesystem::path& path, const ScanOptions& options, Scanner& scanner) {
    Utf8Stream utf8;
    auto read = for_each_chunk(
        path, options.chunk_size,
        [&](std::string_view chunk) {
            if (utf8.ok()) {
                utf8.feed(chunk);
                if (utf8.ok()) scanner.feed(chunk);
            }
            return true;
        },
        options.cap);
    if (!read) return fail(read_failure(path, read.error(), options.cap));
    if (!utf8.finish()) return fail(not_utf8(path));
    scanner.finish();
    return {};
}

std::uint64_t distance(std::int64_t a, std::int64_t b) {
    return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                  : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

Result<std::string> read_text_capped(const std::filesystem::path& path, std::uint64_t cap) {
    auto bytes = read_file_capped(path, cap);
    if (!bytes) return fail(read_failure(path, bytes.error(), cap));
    if (!is_valid_utf8(*bytes)) return fail(not_utf8(path));
    return std::move(*bytes);
}

std::optional<std::filesystem::path> find_camera_pts_file(const std::filesystem::path& part_folder,
                                                          std::span<const std::string> declared_files, Eye eye) {
    const std::string needle = fmt::format("camera_{}_", eye_name(eye));
    for (const std::string& rel : declared_files) {
        if (rel.size() < 8 || !rel.ends_with("_pts.csv") || rel.find(needle) == std::string::npos) continue;
        const std::size_t slash = rel.rfind('/');
        return part_folder / (slash == std::string::npos ? rel : rel.substr(slash + 1));
    }
    return std::nullopt;
}

PtsStats analyze_pts_text(std::string_view text) {
    PtsSink sink;
    LineScanner<false, PtsSink> scanner(sink, text.size());
    scanner.feed(text);
    scanner.finish();
    return std::move(sink.s);
}

std::vector<std::int64_t> imu_timestamps_of_text(std::string_view text) {
    ImuSink sink;
    LineScanner<true, ImuSink> scanner(sink, text.size());
    scanner.feed(text);
    scanner.finish();
    sort_samples(sink.values);
    return std::move(sink.values);
}

Result<PtsStats> analyze_pts_file(const std::filesystem::path& path, const ScanOptions& options) {
    PtsSink sink;
    reserve_large(sink.s.timestamps, expected_lines(path, options));
    LineScanner<false, PtsSink> scanner(sink, options.max_carry);
    if (auto st = scan_file(path, options, scanner); !st) return fail(std::move(st.error()));
    return std::move(sink.s);
}

Result<std::vector<std::int64_t>> read_imu_timestamps(const std::filesystem::path& path, const ScanOptions& options) {
    ImuSink sink;
    reserve_large(sink.values, expected_lines(path, options));
    LineScanner<true, ImuSink> scanner(sink, options.max_carry);
    if (auto st = scan_file(path, options, scanner); !st) return fail(std::move(st.error()));
    sort_samples(sink.values);
    return std::move(sink.values);
}

ImuAlignment imu_alignment(Eye eye, std::span<const std::int64_t> frames, std::span<const std::int64_t> samples) {
    ImuAlignment out;
    if (frames.empty() || samples.empty()) return out;
    std::uint64_t max_delta = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const std::int64_t c = frames[k];
        const auto i = static_cast<std::size_t>(std::lower_bound(samples.begin(), samples.end(), c) - samples.begin());
        std::int64_t d;
        if (i == samples.size()) {
            d = samples.back();
        } else {
            d = samples[i];
            if (i > 0 && distance(c, samples[i - 1]) < distance(c, samples[i])) d = samples[i - 1];
        }
        const std::uint64_t dist = distance(d, c);
        max_delta = std::max(max_delta, dist);
        if (dist >= kMisalignedFromUs) {
            ++out.misaligned_count;
            if (out.misalignments.size() < kKeptPerList)
                out.misalignments.push_back({eye, k + 1, c, d, static_cast<double>(dist) / 1000.0});
        }
    }
    out.max_delta = max_delta;
    return out;
}

std::string describe_frame_divergence(const PtsStats& fewer, Eye eye) {
    if (!fewer.long_intervals.empty()) return "可能存在中途丢帧，具体位置见下方「超阈值帧间隔」列表";
    return fmt::format("{}在第 {} 行（时间戳 {}）后无更多帧，推测录制被截断", eye_label(eye), fewer.frames,
                       fewer.last_ts.value_or(0));
}

}  // namespace tavik::qc
