#pragma once

#include "TalvoroCore/Foundation/Date.h"
#include "TalvoroCore/Foundation/UUID.h"
#include "TalvoroCore/Library/VoiceLanguageVariant.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

// A stored voice, identified by `id`; lists of voices are keyed by it. `id`, `audioFilename` and
// `createdAt` are set when the voice is made and never change. Aggregate initialisation takes the
// thirteen fields in order.
struct VoiceProfile {
  UUID id;
  // The name shown to the user.
  std::string name;
  // The reference clip's file name in the Voices folder: `<UUID>.wav` for a user's voice; a
  // built-in voice's clip is found through `builtInResource` instead.
  std::string audioFilename;
  // The words spoken in the reference clip; may be empty.
  std::string transcript;
  // Orders the user's voices, newest first.
  Date createdAt;
  // Base name of the voice's audio among the application's resources; only a built-in voice has
  // one.
  std::optional<std::string> builtInResource;
  // Raw value of the speech language the voice natively speaks.
  std::optional<std::string> nativeLanguage;
  // File name, in the Voices folder, of the most recently rendered preview.
  std::optional<std::string> previewFilename;
  // The text that the voice's previews speak.
  std::optional<std::string> previewText;
  // Speech-language raw value of the most recently rendered preview.
  std::optional<std::string> previewLanguage;
  // Preview file name per speech-language raw value ("french").
  std::optional<std::map<std::string, std::string>> previewFilenamesByLanguage;
  // The languages in which the voice is offered.
  std::optional<std::vector<VoiceLanguageVariant>> languageVariants;
  // Short description shown on the voice's card.
  std::optional<std::string> cardDescription;

  bool isBuiltIn() const { return builtInResource.has_value(); }

  // `languageVariants` when present and not empty; else, when `nativeLanguage` is a speech
  // language's raw value ("auto" included), one native variant of it without accent; else none.
  std::vector<VoiceLanguageVariant> displayedLanguageVariants() const;

  bool operator==(const VoiceProfile &) const = default;
};
