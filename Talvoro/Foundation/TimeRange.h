#pragma once

// A half-open range of seconds: from `lowerBound` up to, not including, `upperBound`.
struct TimeRange {
  double lowerBound = 0;
  double upperBound = 0;

  bool operator==(const TimeRange &) const = default;
};
