#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The language of the screens and messages; `system` follows the user's preferred languages.
// The setting `appLanguage` holds its raw value.
class AppLanguage {
public:
  enum Case : std::uint8_t { system, english, french, spanish, japanese };
  static constexpr std::array<Case, 5> allCases = {system, english, french, spanish, japanese};

  constexpr AppLanguage(Case value)
      : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The case whose raw value is exactly `rawValue`, none for any other text.
  static std::optional<AppLanguage> fromRawValue(std::string_view rawValue);

  // "system", "en", "fr", "es" or "ja".
  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }

  // tr("System") for system; each language's own name in that language, whatever the interface
  // language.
  std::string displayName() const;

private:
  Case value_;
};

template <> struct std::hash<AppLanguage> {
  std::size_t operator()(AppLanguage language) const noexcept {
    return std::hash<int>()(static_cast<AppLanguage::Case>(language));
  }
};
