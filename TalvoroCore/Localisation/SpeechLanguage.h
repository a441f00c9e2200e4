#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The language a take, a preview or a designed voice is spoken in; `automatic` stands for
// detection from the text. Stored everywhere as its raw value.
class SpeechLanguage {
public:
  // The case order is the order of every list of speech languages.
  enum Case : std::uint8_t {
    automatic,
    english,
    french,
    spanish,
    japanese,
    chinese,
    korean,
    german,
    italian,
    portuguese,
    russian,
  };
  static constexpr std::array<Case, 11> allCases = {automatic, english,    french, spanish,
                                                    japanese,  chinese,    korean, german,
                                                    italian,   portuguese, russian};

  constexpr SpeechLanguage(Case value)
      : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The case whose raw value is exactly `rawValue` (case-sensitive), none for any other text.
  static std::optional<SpeechLanguage> fromRawValue(std::string_view rawValue);

  // French, Spanish or Japanese when the system locale's language is fr, es or ja, else English.
  static SpeechLanguage systemDefault();

  // "auto", "english", "french", ...
  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }

  // The English name through tr, so it follows the interface language.
  std::string displayName() const;

  // The identifier the translation service takes ("en", "zh-Hans"); none for automatic.
  std::optional<std::string_view> localeLanguage() const;

  // The locale handed to speech recognition ("en-US"); for automatic the system's current
  // locale at the moment of the call.
  std::string recognitionLocale() const;

private:
  Case value_;
};

template <> struct std::hash<SpeechLanguage> {
  std::size_t operator()(SpeechLanguage language) const noexcept {
    return std::hash<int>()(static_cast<SpeechLanguage::Case>(language));
  }
};
