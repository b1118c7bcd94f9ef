#pragma once
// Switching the process's time zone (TZ, POSIX rules such as "<+08>-8", so no zone database is
// needed) for a test, with the previous one put back afterwards.

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavik::testing {

// TZ as it is now; nullopt when unset.
inline std::optional<std::string> current_tz() {
    const char* tz = ::getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
}

// Sets TZ (unsets it for nullopt) and makes the C library read it again.
inline void set_tz(const std::optional<std::string>& tz) {
    if (tz) ::setenv("TZ", tz->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// `tz` until this object ends.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) : saved_(current_tz()) { set_tz(tz); }
    ~ScopedTimeZone() { set_tz(saved_); }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

// A fixture whose tests may switch TZ with `use_tz`; it is put back after each test.
class TimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = current_tz(); }
    void TearDown() override { set_tz(saved_); }
    static void use_tz(const char* posix_tz) { set_tz(posix_tz); }

private:
    std::optional<std::string> saved_;
};

}  // namespace tavik::testing
