/*
 * Fills translated formats by a single scan from left to right, copying ordinary characters and
 * replacing each placeholder with an argument already turned into text. Inserted text goes
 * straight to the output and is not scanned again.
 */
#include "TalvoroCore/Localisation/LocalizedFormat.h"

#include <charconv>
#include <cstddef>
#include <optional>

std::string FormatArgument::decimal(long long number) {
  // A 64-bit number takes at most 20 characters with its sign, so the conversion cannot run out of
  // room and its error is not checked.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return std::string(digits, end);
}

std::string FormatArgument::decimal(unsigned long long number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return std::string(digits, end);
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A placeholder that starts at a "%": the argument it names (0-based) when numbered, and its
// length in the format.
struct Placeholder {
  std::optional<std::size_t> number;
  std::size_t length = 0;
};

std::optional<Placeholder> placeholderAt(std::string_view format, std::size_t start) {
  std::size_t i = start + 1;
  std::optional<std::size_t> number;
  if (i < format.size() && isDigit(format[i])) {
    std::size_t value = 0;
    std::size_t end = i;
    // Anything longer than a few digits names no argument; stop before it can overflow.
    while (end < format.size() && isDigit(format[end]) && end - i < 4) {
      value = value * 10 + static_cast<std::size_t>(format[end] - '0');
      ++end;
    }
    // Zero is refused because numbers start at 1, and subtracting 1 from it would wrap to a huge
    // index.
    if (end >= format.size() || format[end] != '$' || value == 0) {
      return std::nullopt;
    }
    number = value - 1;
    i = end + 1;
  }
  if (i < format.size() && (format[i] == '@' || format[i] == 'd')) {
    // The length counts from the "%": "%12$@" gives argument 11 and length 5.
    return Placeholder{number, i + 1 - start};
  }
  return std::nullopt;
}

} // namespace

std::string formatLocalized(std::string_view format, const std::vector<FormatArgument> &arguments) {
  std::string out;
  out.reserve(format.size());
  std::size_t nextArgument = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    const auto placeholder = placeholderAt(format, i);
    if (!placeholder) {
      // Only the "%" is written here; the characters after it are copied by the next rounds.
      out.push_back('%');
      continue;
    }
    // A numbered placeholder does not move the counter, so in "%2$@ %@" the second one takes the
    // first argument.
    const std::size_t argument = placeholder->number ? *placeholder->number : nextArgument++;
    if (argument < arguments.size()) {
      out += arguments[argument].text();
    } else {
      out.append(format.substr(i, placeholder->length));
    }
    // The loop's own step adds the last character.
    i += placeholder->length - 1;
  }
  return out;
}
