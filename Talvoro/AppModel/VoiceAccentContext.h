#pragma once

#include "TalvoroCore/Localisation/SpeechLanguage.h"

// The Studio's accent note: the active voice's clip is in `referenceLanguage` while the speech
// will be made in `outputLanguage`.
struct VoiceAccentContext {
  SpeechLanguage referenceLanguage;
  SpeechLanguage outputLanguage;

  bool operator==(const VoiceAccentContext &) const = default;
};
