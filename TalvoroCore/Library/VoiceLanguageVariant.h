#pragma once

#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// One language in which a voice is offered, identified by `language`. Values are raw texts as
// stored; they need not name a speech language.
struct VoiceLanguageVariant {
  // Raw value of the speech language in which the voice is offered.
  std::string language;
  // Raw value of the language whose accent the voice carries when it speaks `language`.
  std::optional<std::string> accentLanguage;
  // This variant is the voice's native language.
  bool isNative = false;

  std::string_view id() const { return language; }

  // The speech language whose raw value is `language`; none when no case has it.
  std::optional<SpeechLanguage> speechLanguage() const;

  // "en", "fr", "es" or "ja" for english, french, spanish and japanese; none for every other
  // value, "auto" included.
  std::optional<std::string_view> appLanguageCode() const;

  bool operator==(const VoiceLanguageVariant &) const = default;
};

template <> struct std::hash<VoiceLanguageVariant> {
  std::size_t operator()(const VoiceLanguageVariant &variant) const noexcept;
};
