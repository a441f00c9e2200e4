#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The three bands of the delivery amount (0 to 1) that the style slider sets. Older settings
// stored a preset instead of an amount.
class SpeechDeliveryPreset {
public:
  enum Case : std::uint8_t { precise, natural, expressive };
  static constexpr std::array<Case, 3> allCases = {precise, natural, expressive};

  constexpr SpeechDeliveryPreset(Case value)
      : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The case whose raw value is exactly `rawValue`, none for any other text.
  static std::optional<SpeechDeliveryPreset> fromRawValue(std::string_view rawValue);

  // The band `amount` falls in: below 0.25 (or not a number) precise, below 0.75 natural,
  // else expressive.
  static SpeechDeliveryPreset nearest(double amount);

  // "precise", "natural" or "expressive".
  std::string_view rawValue() const;

  // The delivery amount the preset stands for: 0, 0.5 or 1.
  double amount() const;

  // "Stable", "Natural" or "Expressive" through tr.
  std::string displayName() const;

private:
  Case value_;
};
