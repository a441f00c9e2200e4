#pragma once

#include <cstdint>
#include <string_view>

// An anonymous diagnostics event.
class TelemetryEventName {
public:
  enum Case : std::uint8_t {
    appLaunched,
    diagnosticsEnabled,
    generationSucceeded,
    generationFailed,
    voiceCreated,
  };

  constexpr TelemetryEventName(Case value)
      : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The text the event is sent as: "app_launched", "diagnostics_enabled", "generation_succeeded",
  // "generation_failed" or "voice_created".
  std::string_view rawValue() const;

private:
  Case value_;
};
