/*
 * Checks that Date reads and writes one strict text form and counts seconds from the start of 2001
 * in UTC. Reading runs through a table of texts, with the exact seconds expected or none for a
 * refusal. Writing turns seconds into text and reads that text back, so the two directions are
 * held to each other.
 */
#include "TalvoroCore/Foundation/Date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

TEST(Date, ReadsInternetDateTimesWithWholeSecondsOnly) {
  struct Case {
    const char *text;
    std::optional<double> seconds; // since 2001; none when refused
  };
  // The offset is subtracted to reach UTC: 12:00 at -05:30 is 17:30Z. That moment lies 307 days
  // less 17.5 hours before 2001, so 26524800 - 63000 = 26461800, with a minus sign.
  const Case cases[] = {
      {"2025-03-01T09:30:00Z", 762514200},
      {"2025-03-01T10:30:00+01:00", 762514200},
      {"2000-02-29T12:00:00-05:30", -26461800},
      {"1999-12-31T23:59:59Z", -31622401},
      {"2001-01-01T00:00:00Z", 0},
      {"0001-01-01T00:00:00Z", Date::distantPast().timeIntervalSinceReferenceDate()},
      {"2025-03-01T09:30:00.5Z", std::nullopt}, // fractional seconds
      {"2025-03-01T09:30:00.000Z", std::nullopt},
      {"2025-03-01T09:30:00", std::nullopt}, // no zone
      {"2025-03-01 09:30:00Z", std::nullopt},
      {"2025-03-01t09:30:00z", std::nullopt},
      {"2025-3-01T09:30:00Z", std::nullopt},
      {"2025-02-29T09:30:00Z", std::nullopt}, // not a leap year
      {"2025-13-01T09:30:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T23:60:00Z", std::nullopt},
      {"2025-03-01T23:59:60Z", std::nullopt},
      {"2025-03-01T09:30:00+0100", std::nullopt},
      {"2025-03-01T09:30:00+24:00", std::nullopt},
      {"2025-03-01T09:30:00Z ", std::nullopt},
      {"+025-03-01T09:30:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    const auto date = Date::fromISO8601(c.text);
    if (c.seconds) {
      // An assertion, because the next line dereferences the optional.
      ASSERT_TRUE(date) << c.text;
      EXPECT_EQ(date->timeIntervalSinceReferenceDate(), *c.seconds) << c.text;
    } else {
      EXPECT_EQ(date, std::nullopt) << c.text;
    }
  }
}

TEST(Date, WritesUTCDroppingTheFraction) {
  struct Case {
    double seconds;
    const char *text;
  };
  const Case cases[] = {
      {762514200.0, "2025-03-01T09:30:00Z"},
      {762514200.999, "2025-03-01T09:30:00Z"},
      {-0.25, "2000-12-31T23:59:59Z"}, // the earlier whole second, also before 2001
      {-26461800.0, "2000-02-29T17:30:00Z"},
      {Date::distantPast().timeIntervalSinceReferenceDate(), "0001-01-01T00:00:00Z"},
      {252423993599.5, "9999-12-31T23:59:59Z"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Date(c.seconds).iso8601(), c.text) << c.seconds;
    // The text holds the floor of the seconds, not the truncated value: -0.25 reads back as -1,
    // where truncation would give 0.
    EXPECT_EQ(Date::fromISO8601(c.text)->timeIntervalSinceReferenceDate(), std::floor(c.seconds));
  }
  // The first value is the start of year 10000 and the second lies one second before year 1, so
  // both fall just outside the years the table above can write.
  for (const double unwritable :
       {252423993600.0, Date::distantPast().timeIntervalSinceReferenceDate() - 1,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(Date(unwritable).iso8601(), std::invalid_argument) << unwritable;
  }
}

} // namespace
