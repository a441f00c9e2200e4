#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The two models that can be delivered. The raw value names the model in the delivery manifest,
// its folder under the storage root, the first component of its remote folder and the install
// receipt's `modelID`.
class ModelDeliveryKind {
public:
  enum Case : std::uint8_t {
    base,        // the voice-cloning model, required
    voiceDesign, // the voice-design model, optional
  };
  static constexpr std::array<Case, 2> allCases = {base, voiceDesign};

  constexpr ModelDeliveryKind(Case value)
      : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The kind whose raw value is exactly `rawValue`; none for any other text ("Base" included).
  static std::optional<ModelDeliveryKind> fromRawValue(std::string_view rawValue);

  // "base" or "voice-design".
  std::string_view rawValue() const;

private:
  Case value_;
};
