#pragma once

#include <stdexcept>

// An operation ended because its caller asked it to stop. Never retried.
class CancellationError : public std::runtime_error {
public:
  CancellationError()
      : std::runtime_error("The operation was cancelled.") {}
};
