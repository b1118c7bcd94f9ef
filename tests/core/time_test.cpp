/*
 * Tests the RFC 3339 parser and formatters, the civil-field helpers for UTC and the local zone,
 * conversion between UtcTime and system_clock, and the manual and real clocks. A parse result
 * holds whole seconds since the Unix epoch plus nanoseconds, or an error text naming the rule that
 * failed. The round-trip test ties parse and format together across years 0001 to 9999. Local-time
 * tests use a fixture whose use_tz switches the process time zone to a POSIX TZ string, and clock
 * tests drive ManualClock by hand, including from several threads.
 */
#include "core/time.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/time_zone.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// Expected parse result: seconds relative to 1970-01-01T00:00:00Z, negative before it, with nanos
// separate and counting forward from those seconds.
struct ParseCase {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
};

TEST(TimeParse, AcceptsRfc3339Forms) {
    // An offset is subtracted to reach UTC: 08:30 at -05:30 is 14:00Z, 19800 s after 08:30Z.
    // Lowercase t and z and a space are accepted as separators, and up to nine fraction digits are
    // read. The leap second :60 maps onto :59 of the same minute, and -1 s with 500000000 ns is
    // 23:59:59.5 on the day before the epoch.
    const ParseCase cases[] = {
        {"2024-05-01T08:30:00Z", 1714552200, 0},
        {"2024-05-01t08:30:00z", 1714552200, 0},
        {"2024-05-01 08:30:00Z", 1714552200, 0},
        {"2024-05-01T08:30:00+00:00", 1714552200, 0},
        {"2024-05-01T08:30:00-00:00", 1714552200, 0},
        {"2026-01-01T00:00:00+08:00", 1767196800, 0},
        {"2024-05-01T08:30:00-05:30", 1714572000, 0},
        {"2024-05-01T08:30:00+23:59", 1714552200 - (23 * 3600 + 59 * 60), 0},
        {"2024-05-01T08:30:00.5Z", 1714552200, 500'000'000},
        {"2024-05-01T08:30:00.25+00:00", 1714552200, 250'000'000},
        {"2024-05-01T08:30:00.123Z", 1714552200, 123'000'000},
        {"2024-05-01T08:30:00.000001Z", 1714552200, 1'000},
        {"2024-05-01T08:30:00.123456789Z", 1714552200, 123'456'789},
        {"2024-05-01T08:30:00.1234567899Z", 1714552200, 123'456'789},  // past ns: dropped
        {"2024-05-01T16:30:00.999999999+08:00", 1714552200, 999'999'999},
        {"2024-02-29T00:00:00Z", 1709164800, 0},
        {"2000-02-29T12:00:00Z", 951825600, 0},
        {"1970-01-01T00:00:00Z", 0, 0},
        {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
        {"0001-01-01T00:00:00Z", -62135596800, 0},
        {"9999-12-31T23:59:59Z", 253402300799, 0},
        {"2016-12-31T23:59:60Z", 1483228799, 0},  // leap second
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_rfc3339(c.text);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->seconds, c.seconds);
        EXPECT_EQ(r->nanos, c.nanos);
    }
}

TEST(TimeParse, RefusesInvalidWithReason) {
    struct Bad {
        const char* text;
        const char* reason;  // part of the error text
    };
    // Each reason only needs to appear somewhere in the error text. The offset must follow the
    // time directly as ±hh:mm, so a space before it or a compact +0800 is refused. The year range
    // is checked after the offset is applied, so local text that looks in range can still be
    // refused.
    const Bad cases[] = {
        {"", "not YYYY-MM-DD"},
        {"2024-13-01T00:00:00Z", "month out of range"},
        {"2024-00-01T00:00:00Z", "month out of range"},
        {"2024-02-30T00:00:00Z", "day out of range"},
        {"2023-02-29T00:00:00Z", "day out of range"},
        {"1900-02-29T00:00:00Z", "day out of range"},
        {"2024-04-31T00:00:00Z", "day out of range"},
        {"2024-05-00T00:00:00Z", "day out of range"},
        {"2024-05-01T24:00:00Z", "hour out of range"},
        {"2024-05-01T23:60:00Z", "minute out of range"},
        {"2024-05-01T23:59:61Z", "second out of range"},
        {"2024-05-01T08:30:00", "missing UTC offset"},
        {"2024-05-01T08:30:00.123", "missing UTC offset"},
        {"2024-05-01T08:30:00 +08:00", "missing UTC offset"},
        {"2024-05-01T08:30:00+0800", "not ±hh:mm"},
        {"2024-05-01T08:30:00+8:00", "not ±hh:mm"},
        {"2024-05-01T08:30:00+24:00", "offset out of range"},
        {"2024-05-01T08:30:00+08:60", "offset out of range"},
        {"2024-05-01T08:30:00.Z", "fraction"},
        {"2024-05-01X08:30:00Z", "between date and time"},
        {"2024-05-01  08:30:00Z", "not hh:mm:ss"},
        {"2024-05-01", "between date and time"},
        {"2024-5-01T08:30:00Z", "not YYYY-MM-DD"},
        {"+2024-05-01T08:30:00Z", "not YYYY-MM-DD"},
        {"2024-05-01T08:30Z", "not hh:mm:ss"},
        {"2024-05-01T8:30:00Z", "not hh:mm:ss"},
        {" 2024-05-01T08:30:00Z", "not YYYY-MM-DD"},
        {"2024-05-01T08:30:00Z ", "after the UTC offset"},
        {"2024-05-01T08:30:00+08:00:00", "after the UTC offset"},
        {"1714552200", "not YYYY-MM-DD"},
        // Years 10000 and -1 in UTC.
        {"9999-12-31T23:59:59-01:00", "outside the years 0000 to 9999"},
        {"0000-01-01T00:59:59.999+01:00", "outside the years 0000 to 9999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_rfc3339(c.text);
        ASSERT_FALSE(r.has_value());
        // Every error contains the same phrase, whatever the reason, so callers can match on it
        // alone.
        EXPECT_NE(r.error().find("invalid RFC 3339 date-time"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    }
}

TEST(TimeFormat, Rfc3339Utc) {
    struct Case {
        UtcTime t;
        Fraction fraction;
        UtcSuffix suffix;
        const char* want;
    };
    const UtcTime base{1714552200, 0};
    auto at = [&](std::uint32_t ns) { return UtcTime{base.seconds, ns}; };
    // Auto picks the shortest of 0, 3, 6 or 9 digits that holds the nanos exactly: 250000000 gives
    // .250, 123400000 gives .123400, 1 needs all nine, and zero gives no fraction. The fixed modes
    // always print their digit count, zeros included.
    const Case cases[] = {
        {base, Fraction::Auto, UtcSuffix::PlusZero, "2024-05-01T08:30:00+00:00"},
        {base, Fraction::Auto, UtcSuffix::Z, "2024-05-01T08:30:00Z"},
        {at(250'000'000), Fraction::Auto, UtcSuffix::PlusZero, "2024-05-01T08:30:00.250+00:00"},
        {at(250'000'000), Fraction::Auto, UtcSuffix::Z, "2024-05-01T08:30:00.250Z"},
        {at(123'400'000), Fraction::Auto, UtcSuffix::Z, "2024-05-01T08:30:00.123400Z"},
        {at(1), Fraction::Auto, UtcSuffix::Z, "2024-05-01T08:30:00.000000001Z"},
        {at(1'000), Fraction::Auto, UtcSuffix::Z, "2024-05-01T08:30:00.000001Z"},
        {at(123'456'789), Fraction::None, UtcSuffix::Z, "2024-05-01T08:30:00Z"},
        {at(123'456'789), Fraction::Millis, UtcSuffix::Z, "2024-05-01T08:30:00.123Z"},
        {at(123'456'789), Fraction::Micros, UtcSuffix::Z, "2024-05-01T08:30:00.123456Z"},
        {at(123'456'789), Fraction::Nanos, UtcSuffix::Z, "2024-05-01T08:30:00.123456789Z"},
        {base, Fraction::Millis, UtcSuffix::Z, "2024-05-01T08:30:00.000Z"},
        {base, Fraction::Nanos, UtcSuffix::PlusZero, "2024-05-01T08:30:00.000000000+00:00"},
        {{-1, 500'000'000}, Fraction::Auto, UtcSuffix::Z, "1969-12-31T23:59:59.500Z"},
        {{-62135596800, 0}, Fraction::Auto, UtcSuffix::Z, "0001-01-01T00:00:00Z"},
        {{253402300799, 0}, Fraction::Auto, UtcSuffix::Z, "9999-12-31T23:59:59Z"},
        {{951825600, 0}, Fraction::Auto, UtcSuffix::Z, "2000-02-29T12:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_utc(c.t, c.fraction, c.suffix), c.want);
    }
}

TEST(TimeFormat, CompactSigningForms) {
    // The compact forms drop separators and any fraction, so 999000000 ns do not carry into the
    // next second. 1767225599 is the last second of 2025, so its date is 20251231.
    EXPECT_EQ(format_compact_utc({1767225600, 0}), "20260101T000000Z");
    EXPECT_EQ(format_compact_utc({1714552200, 999'000'000}), "20240501T083000Z");
    EXPECT_EQ(format_compact_date({1714552200, 0}), "20240501");
    EXPECT_EQ(format_compact_date({1767225599, 0}), "20251231");
}

// The calendar arithmetic of parse and format must agree everywhere in 0001–9999, across
// leap days and century years.
TEST(TimeFormat, RoundTripsThroughParse) {
    // Each step is 37 days plus 1 h 1 s, so the samples move through different times of day and
    // days of the year. nanos come from the low 16 bits times 7919, at most 65535 × 7919 =
    // 518971665, which is always a valid sub-second value, also for negative s.
    for (std::int64_t s = -62135596800; s <= 253402300799; s += 86'400 * 37 + 3'601) {
        const UtcTime t{s, static_cast<std::uint32_t>((s & 0xFFFF) * 7919)};
        const std::string text = format_rfc3339_utc(t, Fraction::Nanos);
        auto back = parse_rfc3339(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
        ASSERT_EQ(*back, t) << text;
    }
}

class TimeLocal : public tavik::testing::TimeZoneTest {};

TEST_F(TimeLocal, FormatsWithTheLocalOffset) {
    const UtcTime t{1714552200, 250'000'000};  // 2024-05-01T08:30:00.250Z
    // POSIX TZ strings give the offset with the opposite sign: '-8' is eight hours east, printed
    // +08:00, and '3:30' is three and a half hours west, so 08:30Z becomes 05:00-03:30.
    use_tz("<+08>-8");
    EXPECT_EQ(format_rfc3339_local(t), "2024-05-01T16:30:00.250+08:00");
    use_tz("<-0330>3:30");
    EXPECT_EQ(format_rfc3339_local(t, Fraction::None), "2024-05-01T05:00:00-03:30");
    use_tz("UTC0");
    EXPECT_EQ(format_rfc3339_local(t, Fraction::Micros), "2024-05-01T08:30:00.250000+00:00");

    // The local text names the same instant.
    use_tz("<+0545>-5:45");
    // A +05:45 offset checks that the offset's minutes survive formatting and parsing back to the
    // same UtcTime.
    auto back = parse_rfc3339(format_rfc3339_local(t, Fraction::Nanos));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
}

TEST_F(TimeLocal, CivilFieldsCrossTheDate) {
    use_tz("<+08>-8");
    // At +08:00, 2025-12-31T16:00Z is midnight of 2026-01-01 locally, so year, month and day all
    // roll over, while utc_civil of the same instant keeps the UTC date.
    const CivilTime c = local_civil({1767196800, 123'000'000});  // 2025-12-31T16:00:00Z
    EXPECT_EQ(c.year, 2026);
    EXPECT_EQ(c.month, 1);
    EXPECT_EQ(c.day, 1);
    EXPECT_EQ(c.hour, 0);
    EXPECT_EQ(c.nanos, 123'000'000u);
    EXPECT_EQ(c.offset_seconds, 8 * 3600);

    const CivilTime u = utc_civil({1767196800, 0});
    EXPECT_EQ(u.year, 2025);
    EXPECT_EQ(u.day, 31);
    EXPECT_EQ(u.hour, 16);
    EXPECT_EQ(u.offset_seconds, 0);
}

TEST(TimeUtc, ConvertsFromAndToSystemClock) {
    using std::chrono::system_clock;
    // -1500 ms becomes -2 s plus 500000000 ns, flooring the seconds so nanos stay nonnegative, and
    // converting back gives the same time point.
    const system_clock::time_point before_epoch(-1500ms);
    EXPECT_EQ(UtcTime::from_sys(before_epoch), (UtcTime{-2, 500'000'000}));
    EXPECT_EQ(UtcTime::from_sys(before_epoch).to_sys(), before_epoch);
    const system_clock::time_point t(1714552200s + 123456789ns);
    EXPECT_EQ(UtcTime::from_sys(t), (UtcTime{1714552200, 123'456'789}));
    // Year 9999 is beyond a nanosecond system_clock: saturates instead of wrapping.
    EXPECT_EQ((UtcTime{253402300799, 0}).to_sys(), system_clock::time_point::max());
    // A nanosecond system_clock in 64 bits spans only about ±292 years around 1970, so year 0001
    // saturates to the minimum just as year 9999 saturates to the maximum.
    EXPECT_EQ((UtcTime{-62135596800, 0}).to_sys(), system_clock::time_point::min());
}

TEST(TimeClock, ManualClockMovesOnlyWhenTold) {
    using std::chrono::system_clock;
    // Wall time starts at the given point, and the monotonic reading starts on its own; neither
    // moves unless advance or set_now is called.
    ManualClock clock(system_clock::time_point(1714552200s));
    const auto mono0 = clock.monotonic();
    EXPECT_EQ(unix_seconds_now(clock), 1714552200);
    EXPECT_EQ(clock.monotonic(), mono0);

    // advance moves the wall and monotonic readings together: 1500 ms past second 1714552200 reads
    // as second 1714552201 and millisecond 1714552201500.
    clock.advance(1500ms);
    EXPECT_EQ(unix_seconds_now(clock), 1714552201);
    EXPECT_EQ(unix_millis_now(clock), 1714552201500);
    EXPECT_EQ(clock.monotonic() - mono0, 1500ms);

    // A wall-clock jump (user changes the time) leaves the monotonic reading alone.
    clock.set_now(system_clock::time_point(1000s));
    // set_now can move wall time backwards, and unix_seconds_now and utc_now follow it at once.
    EXPECT_EQ(unix_seconds_now(clock), 1000);
    EXPECT_EQ(clock.monotonic() - mono0, 1500ms);
    EXPECT_EQ(utc_now(clock), (UtcTime{1000, 0}));
}

TEST(TimeClock, ManualClockAdvancesFromManyThreads) {
    // Eight threads each advance 1 ms a thousand times while also reading now. If an update were
    // lost under contention, either total would fall short of 8000 ms.
    ManualClock clock;
    const auto wall0 = clock.now();
    const auto mono0 = clock.monotonic();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; ++j) {
                clock.advance(1ms);
                (void)clock.now();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(clock.now() - wall0, 8000ms);
    EXPECT_EQ(clock.monotonic() - mono0, 8000ms);
}

TEST(TimeClock, RealClockTracksSystemClock) {
    const auto before = std::chrono::system_clock::now();
    // Uses the process-wide real clock. Its reading must not precede a system_clock reading taken
    // just before, with 5 s allowed for a slow machine, and its monotonic readings must not go
    // backwards.
    const auto seen = real_clock().now();
    EXPECT_LE(before, seen);
    EXPECT_LE(seen - before, 5s);
    const auto m1 = real_clock().monotonic();
    EXPECT_LE(m1, real_clock().monotonic());
}

}  // namespace
}  // namespace tavik
