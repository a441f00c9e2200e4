#pragma once

#include <string_view>

// Whether `text` matches `pattern`, in which '#' stands for one ASCII digit, '*' for any run of
// characters and every other character for itself.
inline bool matchesPattern(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) {
    return text.empty();
  }
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (matchesPattern(text.substr(skip), pattern.substr(1))) {
        return true;
      }
    }
    return false;
  }
  if (text.empty()) {
    return false;
  }
  const bool matches = pattern.front() == '#' ? text.front() >= '0' && text.front() <= '9'
                                              : text.front() == pattern.front();
  return matches && matchesPattern(text.substr(1), pattern.substr(1));
}
