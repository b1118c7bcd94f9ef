/*
 * Converts between UtcTime (Unix seconds plus nanoseconds) and civil date-times through day counts
 * relative to 1970-01-01, parses RFC 3339 and offset-free date-times, formats RFC 3339 and compact
 * forms, and supplies a real and a manual clock. Parsing runs read_date, read_clock,
 * read_fraction, the offset, the field range checks, then days_from_civil; formatting runs
 * civil_at, then format_civil. Local time zones come only from localtime_r through local_offset,
 * and resolve_local inverts it by testing candidate offsets.
 */
#include "core/time.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace tavik {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Proleptic Gregorian calendar <-> days since 1970-01-01 (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Counts years from March so February, with its leap day, ends the year: 2000-02-29 is
    // computed as day 365 of "1999".
    y -= m <= 2 ? 1 : 0;
    // Floor division by 400, so negative years fall in the era before them.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<std::int64_t>(y - era * 400);
    // Day of the year from March 1: month March gives (0 + 2) / 5 = 0, April (153 + 2) / 5 = 31,
    // and so on through the 31/30 pattern.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 146097 days; 719468 makes 1970-01-01 come out as 0 (y 1969, era 4, doe 135080, 4 *
    // 146097 + 135080 = 719468).
    return era * 146'097 + doe - 719'468;
}

struct Ymd {
    std::int64_t y;
    int m;
    int d;
};

Ymd civil_from_days(std::int64_t z) {
    // Counts days from 0000-03-01, the origin days_from_civil uses.
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    // Year of the era with the 4, 100 and 400-year leap rules removed before dividing by 365.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next calendar year under the March-based count.
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12; both parsers check the month before calling this.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    // Rounds toward negative infinity: floor_div(-1, 86400) is -1, so one second before the epoch
    // falls on 1969-12-31 at 23:59:59.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// "YYYY-MM-DD" at the start of `s`.
bool read_date(std::string_view s, int& year, int& month, int& day) {
    // The size checks short-circuit before each separator is indexed.
    return read_digits(s, 0, 4, year) && s.size() >= 5 && s[4] == '-' && read_digits(s, 5, 2, month) &&
           s.size() >= 8 && s[7] == '-' && read_digits(s, 8, 2, day);
}

// "hh:mm:ss" at position 11, after the date and its separator.
bool read_clock(std::string_view s, int& hour, int& minute, int& second) {
    return read_digits(s, 11, 2, hour) && s.size() >= 14 && s[13] == ':' && read_digits(s, 14, 2, minute) &&
           s.size() >= 17 && s[16] == ':' && read_digits(s, 17, 2, second);
}

// An optional ".digits" at `pos`, which moves past it; digits below a nanosecond are read and
// dropped. False for a dot without digits.
bool read_fraction(std::string_view s, std::size_t& pos, std::uint32_t& nanos) {
    nanos = 0;
    if (pos >= s.size() || s[pos] != '.') return true;
    const std::size_t start = ++pos;
    std::uint32_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // scale reaches 1 after nine digits, so ".5" gives 500000000 and ".1234567891" gives
        // 123456789 with the tenth digit skipped.
        if (scale > 1) {
            scale /= 10;
            nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
        }
        ++pos;
    }
    // A dot with no digits leaves pos just after the dot, which fails here.
    return pos != start;
}

std::unexpected<std::string> bad(std::string_view why) {
    return std::unexpected(fmt::format("invalid RFC 3339 date-time: {}", why));
}

CivilTime civil_at(std::int64_t seconds, std::uint32_t nanos, int offset_seconds) {
    const std::int64_t local = seconds + offset_seconds;
    const std::int64_t days = floor_div(local, kSecondsPerDay);
    // In 0..86399 because days was floored, so hour, minute and second are never negative.
    const std::int64_t sod = local - days * kSecondsPerDay;
    const Ymd ymd = civil_from_days(days);
    CivilTime c;
    c.year = ymd.y;
    c.month = ymd.m;
    c.day = ymd.d;
    c.hour = static_cast<int>(sod / 3600);
    c.minute = static_cast<int>(sod / 60 % 60);
    c.second = static_cast<int>(sod % 60);
    c.nanos = nanos;
    c.offset_seconds = offset_seconds;
    return c;
}

// The local offset of an instant, or nothing when the C library cannot tell.
bool local_offset(std::int64_t seconds, long& offset) {
    // The cast below would change the value outside time_t's range.
    if (seconds < std::numeric_limits<std::time_t>::min() ||
        seconds > std::numeric_limits<std::time_t>::max())
        return false;
    const auto tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return false;
    // tm_gmtoff is seconds east of UTC, the same sign as offset_seconds.
    offset = tm.tm_gmtoff;
    return true;
}

void append_year(std::string& out, std::int64_t year) {
    if (year < 0) {
        out += '-';
        year = -year;
    }
    // Pads the magnitude to four digits: year 5 gives "0005", year -44 gives "-0044".
    fmt::format_to(std::back_inserter(out), "{:04}", year);
}

void append_fraction(std::string& out, std::uint32_t nanos, Fraction f) {
    int digits = 0;
    switch (f) {
        case Fraction::None: digits = 0; break;
        case Fraction::Millis: digits = 3; break;
        case Fraction::Micros: digits = 6; break;
        case Fraction::Nanos: digits = 9; break;
        case Fraction::Auto:
            // The shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 gives ".120",
            // 1500000 gives ".001500".
            if (nanos == 0) digits = 0;
            else if (nanos % 1'000'000 == 0) digits = 3;
            else if (nanos % 1'000 == 0) digits = 6;
            else digits = 9;
            break;
    }
    if (digits == 0) return;
    std::uint32_t v = nanos;
    // Cuts off the lower digits rather than rounding: Millis with 999999999 gives ".999".
    for (int i = digits; i < 9; ++i) v /= 10;
    fmt::format_to(std::back_inserter(out), ".{:0{}}", v, digits);
}

std::string format_civil(const CivilTime& c, Fraction f, bool zulu) {
    std::string out;
    out.reserve(40);
    append_year(out, c.year);
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day,
                   c.hour, c.minute, c.second);
    append_fraction(out, c.nanos, f);
    if (zulu) {
        out += 'Z';
    } else {
        const int off = c.offset_seconds;
        // Only whole minutes are written; any seconds in the offset are dropped.
        const int abs_min = (off < 0 ? -off : off) / 60;
        fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+',
                       abs_min / 60, abs_min % 60);
    }
    return out;
}

}  // namespace

// ---- UtcTime --------------------------------------------------------------------------------

UtcTime UtcTime::from_sys(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    // Floors so nanos is always in 0..999999999: -1 ns becomes seconds -1, nanos 999999999.
    const std::int64_t secs = floor_div(ns, kNanosPerSecond);
    return {secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSecond)};
}

std::chrono::system_clock::time_point UtcTime::to_sys() const {
    namespace ch = std::chrono;
    using Tp = ch::system_clock::time_point;
    // One second of margin on each side keeps seconds plus nanos inside the duration's range;
    // anything past it saturates to max() or min().
    constexpr auto kMax = ch::duration_cast<ch::seconds>(Tp::duration::max()).count() - 1;
    constexpr auto kMin = ch::duration_cast<ch::seconds>(Tp::duration::min()).count() + 1;
    if (seconds > kMax) return Tp::max();
    if (seconds < kMin) return Tp::min();
    return Tp(ch::duration_cast<Tp::duration>(ch::seconds(seconds) + ch::nanoseconds(nanos)));
}

CivilTime utc_civil(UtcTime t) { return civil_at(t.seconds, t.nanos, 0); }

CivilTime local_civil(UtcTime t) {
    long off = 0;
    // With no offset from the C library the result is UTC, offset 0.
    if (!local_offset(t.seconds, off)) return utc_civil(t);
    return civil_at(t.seconds, t.nanos, static_cast<int>(off));
}

// ---- parsing --------------------------------------------------------------------------------

namespace {

// Every rule of parse_rfc3339 but the range of years.
std::expected<UtcTime, std::string> parse_rfc3339_any_year(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Syntax is checked first, then field ranges, so the message names the first problem in that
    // order.
    if (!read_date(s, year, month, day)) return bad("the date is not YYYY-MM-DD");
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' '))
        return bad("expected \"T\", \"t\" or a blank between date and time");
    if (!read_clock(s, hour, minute, second)) return bad("the time is not hh:mm:ss");

    // Just past "YYYY-MM-DDThh:mm:ss", the fixed 19-character prefix.
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (!read_fraction(s, pos, nanos)) return bad("the fraction of a second has no digits");

    int offset = 0;
    if (pos >= s.size()) return bad("missing UTC offset (\"Z\" or ±hh:mm)");
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh = 0, om = 0;
        // pos + 3 is checked against the size before it is indexed.
        if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !read_digits(s, pos + 4, 2, om))
            return bad("the UTC offset is not ±hh:mm");
        if (oh > 23 || om > 59) return bad("UTC offset out of range");
        // "-05:30" gives -19800 s; as local minus offset, 12:00-05:30 is 17:30 UTC.
        offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad("missing UTC offset (\"Z\" or ±hh:mm)");
    }
    if (pos != s.size()) return bad("unexpected text after the UTC offset");

    if (month < 1 || month > 12) return bad("month out of range");
    // Uses the parsed year, so February 29 passes only in leap years.
    if (day < 1 || day > days_in_month(year, month)) return bad("day out of range");
    if (hour > 23) return bad("hour out of range");
    if (minute > 59) return bad("minute out of range");
    if (second > 60) return bad("second out of range");
    // E.g. "23:59:60Z" parses to the same instant as "23:59:59Z".
    if (second == 60) second = 59;  // a leap second shares the Unix second before it

    const std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay +
                               hour * 3600 + minute * 60 + second;
    return UtcTime{local - offset, nanos};
}

}  // namespace

bool within_rfc3339_years(UtcTime t) {
    constexpr std::int64_t kFirst = -62'167'219'200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253'402'300'799;   // 9999-12-31T23:59:59Z
    return t.seconds >= kFirst && t.seconds <= kLast;
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
    auto t = parse_rfc3339_any_year(text);
    // Years are limited in UTC, not as written: "0000-01-01T00:30:00+01:00" lies before year 0000
    // in UTC and is rejected.
    if (t && !within_rfc3339_years(*t)) return bad("the instant lies outside the years 0000 to 9999 in UTC");
    return t;
}

bool is_rfc3339_outside_years(std::string_view text) {
    auto t = parse_rfc3339_any_year(text);
    // False both for text that does not parse and for in-range text.
    return t && !within_rfc3339_years(*t);
}

std::optional<CivilTime> parse_naive_datetime(std::string_view s, char separator) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The separator is the caller's choice and no offset is allowed; the fixed positions are the
    // same as in RFC 3339 parsing.
    if (!read_date(s, year, month, day) || s.size() < 11 || s[10] != separator || !read_clock(s, hour, minute, second))
        return std::nullopt;
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (!read_fraction(s, pos, nanos)) return std::nullopt;
    if (pos != s.size()) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    CivilTime c;
    c.year = year;
    c.month = month;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    c.second = second == 60 ? 59 : second;
    c.nanos = nanos;
    return c;
}

UtcTime civil_as_utc(const CivilTime& c) {
    // Takes the fields as if they were UTC and ignores offset_seconds.
    return {days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second,
            c.nanos};
}

LocalResolution resolve_local(const CivilTime& c) {
    const std::int64_t wall = civil_as_utc(c).seconds;
    // The offset in force at an instant; UTC where the C library cannot tell, as local_civil does.
    const auto offset_at = [](std::int64_t t) {
        long off = 0;
        return local_offset(t, off) ? static_cast<std::int64_t>(off) : std::int64_t{0};
    };
    // Every instant showing this wall time lies within a day and two hours of it (offsets stay
    // within ±26 h), so the offsets in force around it are the only candidates.
    constexpr std::int64_t kReach = 26 * 3600;
    // The offsets in force a reach before, at and after the wall time, then the offset at each
    // first guess wall - offset, which may lie in another period.
    std::int64_t candidates[6] = {offset_at(wall - kReach), offset_at(wall), offset_at(wall + kReach)};
    for (int i = 0; i < 3; ++i) candidates[3 + i] = offset_at(wall - candidates[i]);

    std::int64_t found[6];
    int count = 0;
    for (std::int64_t off : candidates) {
        const std::int64_t t = wall - off;
        // An instant t qualifies only if the offset in force at t maps it back to this wall time;
        // in a backward shift two offsets pass (Ambiguous), in a forward gap none does.
        if (offset_at(t) != off) continue;
        bool seen = false;
        // Different candidates can yield the same instant; each is kept once.
        for (int i = 0; i < count; ++i) seen = seen || found[i] == t;
        if (!seen) found[count++] = t;
    }
    LocalResolution r;
    // No instant shows this wall time: the default-constructed resolution is returned.
    if (count == 0) return r;
    std::int64_t lo = found[0], hi = found[0];
    for (int i = 1; i < count; ++i) {
        lo = std::min(lo, found[i]);
        hi = std::max(hi, found[i]);
    }
    r.match = count == 1 ? LocalMatch::Single : LocalMatch::Ambiguous;
    r.earliest = {lo, c.nanos};
    r.latest = {hi, c.nanos};
    return r;
}

std::optional<UtcTime> local_to_utc(const CivilTime& c) {
    const LocalResolution r = resolve_local(c);
    // Both Ambiguous and no match give nothing.
    if (r.match != LocalMatch::Single) return std::nullopt;
    return r.earliest;
}

// ---- formatting -----------------------------------------------------------------------------

std::string format_rfc3339_utc(UtcTime t, Fraction fraction, UtcSuffix suffix) {
    return format_civil(utc_civil(t), fraction, suffix == UtcSuffix::Z);
}

std::string format_rfc3339_local(UtcTime t, Fraction fraction) {
    long off = 0;
    if (!local_offset(t.seconds, off)) off = 0;
    // RFC 3339 offsets have minutes only; a historic offset with seconds is rounded, and the
    // wall time shifted with it, so the text still names the same instant.
    const long rounded = (off >= 0 ? (off + 30) / 60 : -((-off + 30) / 60)) * 60;
    return format_civil(civil_at(t.seconds, t.nanos, static_cast<int>(rounded)), fraction,
                        false);
}

std::string format_compact_utc(UtcTime t) {
    const CivilTime c = utc_civil(t);
    std::string out;
    append_year(out, c.year);
    // E.g. "20240101T000000Z": no separators and always UTC.
    fmt::format_to(std::back_inserter(out), "{:02}{:02}T{:02}{:02}{:02}Z", c.month, c.day, c.hour,
                   c.minute, c.second);
    return out;
}

std::string format_compact_date(UtcTime t) {
    const CivilTime c = utc_civil(t);
    std::string out;
    append_year(out, c.year);
    fmt::format_to(std::back_inserter(out), "{:02}{:02}", c.month, c.day);
    return out;
}

// ---- clocks ---------------------------------------------------------------------------------

std::chrono::system_clock::time_point RealClock::now() const {
    return std::chrono::system_clock::now();
}
std::chrono::steady_clock::time_point RealClock::monotonic() const {
    return std::chrono::steady_clock::now();
}

const Clock& real_clock() {
    // A function-local static, built once and shared by every caller.
    static const RealClock clock;
    return clock;
}

ManualClock::ManualClock()
    : ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(1'704'067'200))) {}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall)
    : wall_(wall), mono_(std::chrono::hours(1)) {}

std::chrono::system_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    // Monotonic time only moves forward; a negative step moves the wall clock back alone.
    if (step > std::chrono::nanoseconds::zero())
        mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
}

void ManualClock::set_now(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(mutex_);
    // Leaves the monotonic reading untouched.
    wall_ = wall;
}

UtcTime utc_now(const Clock& clock) { return UtcTime::from_sys(clock.now()); }

std::int64_t unix_seconds_now(const Clock& clock) { return utc_now(clock).seconds; }

std::int64_t unix_millis_now(const Clock& clock) {
    const UtcTime t = utc_now(clock);
    // nanos is never negative, so this floors: half a second before the epoch (seconds -1, nanos
    // 500000000) gives -1000 + 500 = -500.
    return t.seconds * 1000 + t.nanos / 1'000'000;
}

}  // namespace tavik
