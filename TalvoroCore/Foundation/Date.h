#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

// A moment in time as a number of seconds since 1 January 2001 00:00:00 UTC, with a fraction:
// the form `voices.json` stores. The range reaches back to the start of the year 1.
class Date {
public:
  constexpr explicit Date(double secondsSinceReferenceDate)
      : seconds_(secondsSinceReferenceDate) {}

  static Date now();
  // The start of 1 January of the year 1 (proleptic Gregorian, UTC): the date of a voice that
  // comes with the program.
  static constexpr Date distantPast() { return Date(-63'113'904'000.0); }

  // An internet date-time (RFC 3339) with whole seconds: "2025-03-01T09:30:00Z", or with an
  // offset such as "+01:00"; none for any other text, fractional seconds included.
  static std::optional<Date> fromISO8601(std::string_view text);

  constexpr double timeIntervalSinceReferenceDate() const { return seconds_; }

  // "2025-03-01T09:30:00Z": UTC, the fraction dropped (the earlier whole second). Throws
  // std::invalid_argument for a date that is not a finite number or lies outside the years 1 to
  // 9999, which the form cannot hold.
  std::string iso8601() const;

  constexpr auto operator<=>(const Date &) const = default;

private:
  double seconds_;
};
