#pragma once
// Instants, RFC 3339 texts and the injectable clocks.
//
// An instant is Unix seconds plus nanoseconds rather than a chrono time_point so that every
// RFC 3339 text (years 0000–9999, e.g. a backend's "0001-01-01T00:00:00Z") has a value without
// overflow; convert to and from chrono at the edges.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

struct UtcTime {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, floored
    std::uint32_t nanos = 0;   // 0 ..= 999'999'999, always added to `seconds`

    static UtcTime from_sys(std::chrono::system_clock::time_point t);
    // Saturates at the limits of system_clock (about years 1678–2262).
    std::chrono::system_clock::time_point to_sys() const;

    auto operator<=>(const UtcTime&) const = default;
};

// A broken-down date and time; `offset_seconds` is east of UTC (0 for UTC).
struct CivilTime {
    std::int64_t year = 1970;
    int month = 1;   // 1 ..= 12
    int day = 1;     // 1 ..= 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanos = 0;
    int offset_seconds = 0;
};

CivilTime utc_civil(UtcTime t);
// The machine's local time via localtime_r; UTC when the offset cannot be determined.
CivilTime local_civil(UtcTime t);

// RFC 3339 date-time: "YYYY-MM-DD", then "T", "t" or one blank, "hh:mm:ss", an optional fraction
// ("." and one or more digits; digits past nanoseconds are dropped), then "Z", "z" or "±hh:mm".
// A leap second (":60") counts as the second before it. An instant outside the UTC years
// 0000–9999 is refused: written back in UTC it would not read again ("9999-12-31T23:59:59-01:00"
// is year 10000). The error text says what is wrong.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// A well-formed RFC 3339 text that parse_rfc3339 refuses only for its UTC year.
bool is_rfc3339_outside_years(std::string_view text);

// The instants whose UTC year is within 0000–9999.
bool within_rfc3339_years(UtcTime t);

// A date and time without offset, "YYYY-MM-DD" + `separator` + "hh:mm:ss" with an optional
// fraction ("." and one or more digits; digits past nanoseconds are dropped); the whole text must
// be used and the fields must name a real date and time (":60" counts as the second before it).
// `offset_seconds` of the result is 0. None when the text does not fit.
std::optional<CivilTime> parse_naive_datetime(std::string_view text, char separator);

// The instant a civil time names when its fields are read as UTC; `offset_seconds` is ignored.
UtcTime civil_as_utc(const CivilTime& c);

// How a local civil time maps onto the machine's time zone.
enum class LocalMatch : std::uint8_t {
    Single,     // exactly one instant
    Gap,        // skipped by a forward transition: no instant
    Ambiguous,  // repeated by a backward transition: two instants
};
struct LocalResolution {
    LocalMatch match = LocalMatch::Gap;
    UtcTime earliest{};  // Single: the instant; Ambiguous: the earlier one; Gap: unset
    UtcTime latest{};    // Single: the instant; Ambiguous: the later one; Gap: unset
};

// The instants at which the machine's local clock (localtime_r, the current TZ) shows `c`'s
// fields; `offset_seconds` is ignored.
LocalResolution resolve_local(const CivilTime& c);
// The one instant a local civil time names; none in a gap or an overlap.
std::optional<UtcTime> local_to_utc(const CivilTime& c);

enum class Fraction : std::uint8_t {
    None,    // whole seconds
    Millis,  // 3 digits
    Micros,  // 6 digits
    Nanos,   // 9 digits
    Auto,    // none when zero, else the fewest of 3, 6, 9 digits that hold it exactly
};
enum class UtcSuffix : std::uint8_t { Z, PlusZero };  // "Z" or "+00:00"

// "2024-05-01T08:30:00.250Z"; fixed digit counts truncate.
std::string format_rfc3339_utc(UtcTime t, Fraction fraction = Fraction::Auto,
                               UtcSuffix suffix = UtcSuffix::Z);
// "2024-05-01T16:30:00+08:00": local time with its offset (minutes; "+00:00" when unknown).
std::string format_rfc3339_local(UtcTime t, Fraction fraction = Fraction::Auto);
// "20260101T000000Z", the request-signing form.
std::string format_compact_utc(UtcTime t);
// "20260101", the UTC date of the request-signing form.
std::string format_compact_date(UtcTime t);

// ---- clocks ---------------------------------------------------------------------------------

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;        // wall
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;  // for durations
};

class RealClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonic() const override;
};

// The process's real clock (stateless).
const Clock& real_clock();

// Test double: time moves only when told. Thread-safe.
class ManualClock final : public Clock {
public:
    // Default start: 2024-01-01T00:00:00Z wall, an arbitrary non-zero monotonic reading.
    ManualClock();
    explicit ManualClock(std::chrono::system_clock::time_point wall);

    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonic() const override;

    // Moves both clocks forward (a negative step moves the wall clock back only).
    void advance(std::chrono::nanoseconds step);
    // Sets the wall clock (as a user changing the system time would); monotonic stays.
    void set_now(std::chrono::system_clock::time_point wall);

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point mono_;
};

UtcTime utc_now(const Clock& clock = real_clock());
std::int64_t unix_seconds_now(const Clock& clock = real_clock());
std::int64_t unix_millis_now(const Clock& clock = real_clock());

}  // namespace tavik
