#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The model whose integrity lock a folder is verified against: the base (cloning) model or the
// voice-design model, each pinned to one revision of its outside repository.
class QwenModelIntegrityProfile {
public:
  enum Case : std::uint8_t { base, voiceDesign };
  static constexpr std::array<Case, 2> allCases = {base, voiceDesign};

  constexpr QwenModelIntegrityProfile(Case value)
      : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The name of the lock among the model resources, without ".json".
  std::string_view lockResource() const;
  std::string_view repository() const;
  std::string_view revision() const;

private:
  Case value_;
};
