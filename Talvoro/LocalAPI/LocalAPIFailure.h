#pragma once

#include <stdexcept>
#include <string>

// A failure of the speech handler told in the application's own words, as the window tells it:
// the server answers it with status 500 and what() as the message.
class LocalAPIFailure : public std::runtime_error {
public:
  explicit LocalAPIFailure(const std::string &text)
      : std::runtime_error(text) {}
};
