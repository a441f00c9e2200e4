/*
 * Converts between typed values and the text in a Defaults store, using to_chars and from_chars
 * for floating-point numbers because they ignore the locale. Text that does not parse reads as
 * none, just like a missing key.
 */
#include "TalvoroCore/Foundation/DefaultsValues.h"

#include <array>
#include <charconv>
#include <string>
#include <system_error>

namespace DefaultsValues {

std::optional<bool> boolean(const Defaults &defaults, std::string_view key) {
  const auto text = defaults.string(key);
  // An empty optional equals neither text, so a missing key falls through to none.
  if (text == "true") {
    return true;
  }
  if (text == "false") {
    return false;
  }
  return std::nullopt;
}

std::optional<double> number(const Defaults &defaults, std::string_view key) {
  const auto text = defaults.string(key);
  if (!text) {
    return std::nullopt;
  }
  double value = 0;
  const char *end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  // The whole text must be used up: "12abc" stops at the "a" and is refused, as are a leading
  // space, a leading "+" and a number out of range.
  if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

void setBoolean(Defaults &defaults, std::string_view key, bool value) {
  defaults.setString(key, value ? "true" : "false");
}

void setNumber(Defaults &defaults, std::string_view key, double value) {
  // The shortest form of a double needs at most 24 characters, so the conversion cannot run out of
  // room.
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  defaults.setString(key, std::string(buffer.data(), result.ptr));
}

void setInteger(Defaults &defaults, std::string_view key, long long value) {
  defaults.setString(key, std::to_string(value));
}

} // namespace DefaultsValues
