// Reading a civil date-time without offset and resolving a local one to an instant.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "support/time_zone.hpp"

namespace tavik {
namespace {

// The separator must match the one asked for. Up to nine fraction digits are read, and any further
// digits are cut off, as `.1234567891` shows. Second 60 reads as the second before midnight:
// 2016-12-31T23:59:60 gives 1483228799, the same as 23:59:59, one less than 2017-01-01T00:00:00Z
// at 1483228800.
TEST(NaiveDateTime, ReadsTheTwoSeparatorsAndFractions) {
    struct Case {
        const char* text;
        char separator;
        std::int64_t seconds;  // read as UTC
        std::uint32_t nanos;
    };
    const Case cases[] = {
        {"2024-05-01T08:00:00", 'T', 1714550400, 0},
        {"2024-05-01 08:00:00", ' ', 1714550400, 0},
        {"2024-05-01 08:00:00.5", ' ', 1714550400, 500'000'000},
        {"2024-05-01T08:00:00.123456789", 'T', 1714550400, 123'456'789},
        {"2024-05-01T08:00:00.1234567891", 'T', 1714550400, 123'456'789},
        {"2016-12-31T23:59:60", 'T', 1483228799, 0},
        {"2024-02-29T00:00:00", 'T', 1709164800, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto civil = parse_naive_datetime(c.text, c.separator);
        ASSERT_TRUE(civil.has_value());
        // Seconds and nanoseconds are compared together, so a wrong fraction fails even when the
        // seconds match.
        EXPECT_EQ(civil_as_utc(*civil), (UtcTime{c.seconds, c.nanos}));
    }
}

// Refused shapes are: the other separator, a lowercase `t`, slashes, `Z` or an offset, a dot with
// no digits, missing seconds or time, unpadded fields, Feb 29 of 2023, hour 24, minute 60, second
// 61, surrounding spaces, and empty text.
TEST(NaiveDateTime, RefusesOtherShapes) {
    const std::pair<const char*, char> cases[] = {
        {"2024-05-01 08:00:00", 'T'},      {"2024-05-01T08:00:00", ' '},   {"2024-05-01t08:00:00", 'T'},
        {"2024/05/01 08:00:00", ' '},      {"2024-05-01 08:00:00Z", ' '},  {"2024-05-01 08:00:00+08:00", ' '},
        {"2024-05-01 08:00:00.", ' '},     {"2024-05-01 08:00", ' '},      {"2024-05-01", ' '},
        {"2024-5-1 08:00:00", ' '},        {"2023-02-29 00:00:00", ' '},   {"2024-05-01 24:00:00", ' '},
        {"2024-05-01 08:60:00", ' '},      {"2024-05-01 08:00:61", ' '},   {" 2024-05-01 08:00:00", ' '},
        {"2024-05-01 08:00:00 ", ' '},     {"", ' '},
    };
    for (const auto& [text, sep] : cases) EXPECT_FALSE(parse_naive_datetime(text, sep).has_value()) << text;
}

class LocalResolve : public tavik::testing::TimeZoneTest {
protected:
    // `value()` throws if parsing fails, so each local text in these cases must use the space
    // form.
    static CivilTime civil(const char* text) { return parse_naive_datetime(text, ' ').value(); }
};

TEST_F(LocalResolve, GapsOverlapsAndPlainTimes) {
    struct Case {
        const char* tz;
        const char* local;
        LocalMatch match;
        const char* earliest;  // RFC 3339 UTC, or nullptr for a gap
        const char* latest;
    };
    // POSIX TZ rules: Berlin changes on the last Sunday of March and of October (at 03:00 local in
    // October); New York changes on the second Sunday of March and the first Sunday of November.
    const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
    const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
    // Lord Howe shifts by only 30 minutes. On 2024-04-07, 01:45 local is 14:45Z under +11 and
    // 15:15Z under +10:30.
    const char* kLordHowe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";
    const Case cases[] = {
        {"<+08>-8", "2024-05-01 08:30:00", LocalMatch::Single, "2024-05-01T00:30:00Z", "2024-05-01T00:30:00Z"},
        {"UTC0", "2024-05-01 08:30:00.250", LocalMatch::Single, "2024-05-01T08:30:00.250Z", "2024-05-01T08:30:00.250Z"},
        {kBerlin, "2024-05-01 08:30:00", LocalMatch::Single, "2024-05-01T06:30:00Z", "2024-05-01T06:30:00Z"},
        {kBerlin, "2024-01-15 08:30:00", LocalMatch::Single, "2024-01-15T07:30:00Z", "2024-01-15T07:30:00Z"},
        // Spring forward: 02:00–02:59 never happens.
        {kBerlin, "2024-03-31 02:30:00", LocalMatch::Gap, nullptr, nullptr},
        {kBerlin, "2024-03-31 03:00:00", LocalMatch::Single, "2024-03-31T01:00:00Z", "2024-03-31T01:00:00Z"},
        {kBerlin, "2024-03-31 01:59:59", LocalMatch::Single, "2024-03-31T00:59:59Z", "2024-03-31T00:59:59Z"},
        // Fall back: 02:00–02:59 happens twice.
        {kBerlin, "2024-10-27 02:30:00", LocalMatch::Ambiguous, "2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z"},
        {kBerlin, "2024-10-27 03:00:00", LocalMatch::Single, "2024-10-27T02:00:00Z", "2024-10-27T02:00:00Z"},
        {kNewYork, "2024-03-10 02:30:00", LocalMatch::Gap, nullptr, nullptr},
        {kNewYork, "2024-11-03 01:30:00", LocalMatch::Ambiguous, "2024-11-03T05:30:00Z", "2024-11-03T06:30:00Z"},
        {kLordHowe, "2024-10-06 02:15:00", LocalMatch::Gap, nullptr, nullptr},
        {kLordHowe, "2024-04-07 01:45:00", LocalMatch::Ambiguous, "2024-04-06T14:45:00Z", "2024-04-06T15:15:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.local);
        use_tz(c.tz);
        // `resolve_local` reports every candidate. `local_to_utc` gives an instant only for a
        // Single match and nothing for a gap or an overlap, as the checks below pin.
        const LocalResolution r = resolve_local(civil(c.local));
        ASSERT_EQ(r.match, c.match);
        const std::optional<UtcTime> one = local_to_utc(civil(c.local));
        // Gap cases carry no expected instants, so their checks stop here.
        if (c.match == LocalMatch::Gap) {
            EXPECT_FALSE(one);
            continue;
        }
        // In an overlap, `earliest` is the summer-time reading. For example, Berlin 02:30 at +2 is
        // 00:30Z, and `latest` at +1 is 01:30Z.
        EXPECT_EQ(format_rfc3339_utc(r.earliest), c.earliest);
        EXPECT_EQ(format_rfc3339_utc(r.latest), c.latest);
        if (c.match == LocalMatch::Single) {
            ASSERT_TRUE(one);
            EXPECT_EQ(*one, r.earliest);
        } else {
            EXPECT_FALSE(one);
        }
    }
}

TEST_F(LocalResolve, EveryInstantOfAYearResolvesBackToItself) {
    // The local fields of any instant outside a repeated hour name that instant alone.
    use_tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // The loop runs over 2024 in UTC, from 1704067200 to 1735689600. A step of 10817 s shifts the
    // time of day by 17 s each turn, so about 2924 samples cover many clock positions, including
    // both transitions.
    for (std::int64_t t = 1704067200; t < 1735689600; t += 3 * 3600 + 17) {
        const CivilTime local = local_civil({t, 0});
        const LocalResolution r = resolve_local(local);
        // A real instant never falls in a gap. If it lies in a repeated hour, it must be one of
        // the two candidates.
        ASSERT_NE(r.match, LocalMatch::Gap) << t;
        EXPECT_TRUE(r.earliest.seconds == t || r.latest.seconds == t) << t;
    }
}

}  // namespace
}  // namespace tavik
