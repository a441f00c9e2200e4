#pragma once

#include "TalvoroCore/Foundation/UUID.h"

#include <string>

// One entry of the pronunciation dictionary: how a written form is to be spoken, in one speech
// language or in all of them.
struct PronunciationRule {
  // Fixed when the rule is created, never changed.
  UUID id;
  // "all", or the raw value of a speech language ("french").
  std::string language;
  // The written form to look for.
  std::string source;
  // What is spoken instead.
  std::string replacement;

  bool operator==(const PronunciationRule &) const = default;
};
