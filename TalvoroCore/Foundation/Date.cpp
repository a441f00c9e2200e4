/*
 * Converts between internet date-time text and a Date's seconds by way of whole Unix seconds,
 * because the chrono calendar types count days from 1970. Reading checks the fixed positions of
 * the text first, then the calendar and clock ranges, and only then does arithmetic. Writing goes
 * the other way: it bounds the value, splits it into days and time of day, and pads each field
 * with zeros.
 */
#include "TalvoroCore/Foundation/Date.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace chrono = std::chrono;

namespace {

// Seconds from 1 January 1970 to 1 January 2001, both UTC.
constexpr std::int64_t referenceFromUnix = 978'307'200;
// The years 1 to 9999 in Unix seconds: what four year digits can write.
constexpr std::int64_t firstWritable = -62'135'596'800;
// The bound itself is excluded: it is the first second of the year 10000.
constexpr std::int64_t pastLastWritable = 253'402'300'800;

// The number written by exactly `count` ASCII digits at `offset`.
std::optional<int> digits(std::string_view text, std::size_t offset, std::size_t count) {
  // A text that is too short is refused here, so callers may ask for any field without checking
  // the length first.
  if (offset + count > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = offset; i < offset + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool hasAt(std::string_view text, std::size_t offset, char c) {
  return offset < text.size() && text[offset] == c;
}

// The offset of local time from UTC in seconds, written "Z" or "+hh:mm" / "-hh:mm".
std::optional<int> zoneOffset(std::string_view zone) {
  if (zone == "Z") {
    return 0;
  }
  // The size must be exactly six, so "+0100", "+01" and an empty zone are all refused, as is
  // anything after the minutes.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
    return std::nullopt;
  }
  const auto hours = digits(zone, 1, 2);
  const auto minutes = digits(zone, 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) {
    return std::nullopt;
  }
  const int seconds = *hours * 3600 + *minutes * 60;
  // Positive means ahead of UTC: "+01:00" gives 3600 and "-00:30" gives -1800.
  return zone[0] == '-' ? -seconds : seconds;
}

// Pads with zeros on the left up to `width`: 7 at width 2 becomes "07". A longer number is written
// whole; the clamp to 0 keeps a negative difference from turning into a huge count.
void append(std::string &text, std::int64_t value, int width) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  text.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, width - (end - buffer))), '0');
  text.append(buffer, end);
}

} // namespace

Date Date::now() {
  const auto sinceUnix = chrono::duration<double>(chrono::system_clock::now().time_since_epoch());
  return Date(sinceUnix.count() - static_cast<double>(referenceFromUnix));
}

std::optional<Date> Date::fromISO8601(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !hasAt(text, 4, '-') ||
      !hasAt(text, 7, '-') || !hasAt(text, 10, 'T') || !hasAt(text, 13, ':') ||
      !hasAt(text, 16, ':')) {
    return std::nullopt;
  }
  // The seconds were found at offsets 17 and 18, so the text has at least 19 characters and substr
  // cannot throw.
  const auto offset = zoneOffset(text.substr(19));
  const chrono::year_month_day date{chrono::year(*year), chrono::month(*month), chrono::day(*day)};
  // `digits` checks only the form, so 30 February, hour 24 and a leap second written as 60 are
  // refused here.
  if (!offset || !date.ok() || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const std::int64_t days = chrono::sys_days(date).time_since_epoch().count();
  // Subtracting the offset turns local time into UTC: 09:30:00+01:00 becomes 08:30:00Z.
  const std::int64_t unix =
      days * 86'400 + *hour * 3'600 + *minute * 60 + *second - static_cast<std::int64_t>(*offset);
  return Date(static_cast<double>(unix - referenceFromUnix));
}

std::string Date::iso8601() const {
  const double unix = std::floor(seconds_) + static_cast<double>(referenceFromUnix);
  // NaN compares false with both bounds, so it needs the finite test; the range test must also
  // come before the cast to an integer.
  if (!std::isfinite(unix) || unix < static_cast<double>(firstWritable) ||
      unix >= static_cast<double>(pastLastWritable)) {
    throw std::invalid_argument("date cannot be written as an internet date-time");
  }
  const auto seconds = static_cast<std::int64_t>(unix);
  // Integer division rounds towards zero, so negative seconds are shifted to round down. For -1
  // this gives day -1 and time of day 86399, which is 23:59:59 on 31 December 1969.
  const std::int64_t days = seconds >= 0 ? seconds / 86'400 : (seconds - 86'399) / 86'400;
  const std::int64_t timeOfDay = seconds - days * 86'400;
  const chrono::year_month_day date{chrono::sys_days(chrono::days(days))};
  std::string text;
  append(text, static_cast<int>(date.year()), 4);
  text += '-';
  append(text, static_cast<unsigned>(date.month()), 2);
  text += '-';
  append(text, static_cast<unsigned>(date.day()), 2);
  text += 'T';
  append(text, timeOfDay / 3'600, 2);
  text += ':';
  append(text, timeOfDay / 60 % 60, 2);
  text += ':';
  append(text, timeOfDay % 60, 2);
  text += 'Z';
  return text;
}
