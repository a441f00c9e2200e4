#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// One payload of a translated format: a text, or an integer written in plain decimal digits
// whatever the process locale.
class FormatArgument {
public:
  FormatArgument(std::string_view text)
      : text_(text) {}
  FormatArgument(const char *text)
      : text_(text) {}
  FormatArgument(const std::string &text)
      : text_(text) {}
  template <std::integral Number>
  requires(!std::same_as<Number, bool> && !std::same_as<std::remove_cv_t<Number>, char>)
      FormatArgument(Number number) {
    if constexpr (std::is_signed_v<Number>) {
      text_ = decimal(static_cast<long long>(number));
    } else {
      text_ = decimal(static_cast<unsigned long long>(number));
    }
  }

  const std::string &text() const { return text_; }

private:
  static std::string decimal(long long number);
  static std::string decimal(unsigned long long number);

  std::string text_;
};

// Fills a translated format in one pass: "%@" and "%d" take the next argument, "%1$@" and "%2$d"
// the numbered one, "%%" is a percent sign. An argument is inserted as its text whatever the
// conversion, and never read as a format itself, so a payload holding "%1$@" or "%@" shows as it
// is. A placeholder without a matching argument, and anything else after "%", stays as written.
std::string formatLocalized(std::string_view format, const std::vector<FormatArgument> &arguments);
