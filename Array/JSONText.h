#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

namespace nd {

// nlohmann's reader takes a NUL byte for the end of its input and ignores whatever follows it, so
// `{"a":1}` followed by a NUL and anything at all would read as `{"a":1}`. These read a JSON text
// as nlohmann::json::parse does, except that a NUL anywhere makes the text invalid. Header-only, so
// the readers of every layer use it without linking the array library.

// Throws nlohmann::json::parse_error, as for any other syntax error.
inline nlohmann::json parseJSON(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t lineStart = before.rfind('\n');
    nlohmann::detail::position_t position;
    position.chars_read_total = nul + 1;
    position.chars_read_current_line =
        lineStart == std::string_view::npos ? nul + 1 : nul - lineStart;
    position.lines_read = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    throw nlohmann::json::parse_error::create(101, position, "a NUL byte is not allowed in JSON",
                                              nullptr);
  }
  return nlohmann::json::parse(text);
}

// The discarded value on any failure, as nlohmann::json::parse(text, nullptr, false) gives.
inline nlohmann::json parseJSONOrDiscarded(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

// nlohmann::json::sax_parse over the text, false for a text holding a NUL, as for a syntax error.
template <class Sax> bool saxParseJSON(std::string_view text, Sax *sax) {
  return text.find('\0') == std::string_view::npos &&
         nlohmann::json::sax_parse(text.begin(), text.end(), sax);
}

} // namespace nd
