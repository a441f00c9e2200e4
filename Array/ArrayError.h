#pragma once

#include <stdexcept>

namespace nd {

// Every misuse of the array library and every bad input to it (out-of-range index, shape
// mismatch, bad file) throws this, with a short message naming the operation first.
class ArrayError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace nd
