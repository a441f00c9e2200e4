/*
 * Gives each model its lock name, repository and revision. Each method tests only for `base`, so a
 * further case would get the voice-design values until these methods are extended.
 */
#include "TalvoroCore/ModelStorage/QwenModelIntegrityProfile.h"

#include "TalvoroCore/ModelStorage/ModelLocator.h"

std::string_view QwenModelIntegrityProfile::lockResource() const {
  return value_ == base ? "ModelLock" : "VoiceDesignModelLock";
}

std::string_view QwenModelIntegrityProfile::repository() const {
  return value_ == base ? ModelLocator::modelRepository
                        : "mlx-community/Qwen3-TTS-12Hz-1.7B-VoiceDesign-bf16";
}

std::string_view QwenModelIntegrityProfile::revision() const {
  return value_ == base ? ModelLocator::modelRevision : "7d3824abff87e49756bb0f83fb5411de75d160c4";
}
