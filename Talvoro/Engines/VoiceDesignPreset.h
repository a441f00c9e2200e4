#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A starting point of the voice designer: a title, a suggested name and an English instruction.
class VoiceDesignPreset {
public:
  enum Case : std::uint8_t { conversational, narrator, luminous, cinematic };
  static constexpr std::array<Case, 4> allCases = {conversational, narrator, luminous, cinematic};

  constexpr VoiceDesignPreset(Case value)
      : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The case whose raw value is exactly `rawValue`; none for any other text.
  static std::optional<VoiceDesignPreset> fromRawValue(std::string_view rawValue);

  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }

  // Through tr.
  std::string title() const;
  std::string subtitle() const;
  // Not localised.
  std::string_view defaultName() const;
  std::string_view instruction() const;

private:
  Case value_;
};
