#pragma once

#include "TalvoroCore/Foundation/UUID.h"
#include "TalvoroCore/Library/VoiceLibraryError.h"
#include "TalvoroCore/Library/VoiceProfile.h"
#include "TalvoroCore/Library/VoiceReference.h"
#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The stored voices and their files. Voices live in `<application folder>/Voices`: the index
// `voices.json` (the user's voices, never a built-in one), each voice's clip `<UUID>.wav` and its
// previews `<UUID>-preview-<language raw value>.wav`. The one built-in voice is fixed in the
// program; its audio comes with the resources (`Voices/<resource>-master.wav` and
// `Voices/<resource>-preview-<code>.wav`, else at the top of the resources).
//
// No state is held: every call reads or writes the files. Each function that needs a folder
// creates it, with any missing parent, and throws std::filesystem::filesystem_error (no such
// file) when the system names no application-support folder. A file name read from the index is
// used only when it is one plain name (not empty, no "/", not "." or "..", no NUL); any other
// counts as missing, so a damaged index never reaches outside the Voices folder.
namespace VoiceLibrary {

// The built-in voices (one: "Lenoria"), made once on first use; safe against concurrent use.
const std::vector<VoiceProfile> &builtInVoices();

// The built-in voices followed by the user's voices from the index, newest first (records with
// equal dates keep their order from the file). Transcripts are sanitised, and a missing native
// language is filled in from the transcript's detected language; these changes reach the file
// with the next save. A missing, unreadable or undecodable index gives the built-in voices alone:
// one record that does not decode spoils the whole file. Never fails.
std::vector<VoiceProfile> load();

// Writes the voices that are not built-in, in the order given, as the index: a JSON array,
// pretty-printed with sorted keys, dates as seconds since 2001, absent optionals left out. The
// file is replaced atomically; an index in the way that does not decode is first moved aside as
// `voices.json.damaged-<timestamp>`. Throws the file system's error, or the encoder's
// (nlohmann::json::exception for a text that is not UTF-8, std::invalid_argument for a date
// that is not a finite number); the old file then stays.
void save(const std::vector<VoiceProfile> &voices);

// At start: removes the temporary files that writes of an earlier run (index, clips, previews)
// left in the Voices folder when it ended during them, and moves an index that does not decode
// aside, as save() would. Returns where it was kept; none when nothing was moved. Throws the
// file system's error when it cannot be moved; the index then stays.
std::optional<std::filesystem::path> recoverAtStart();

// `<application folder>/Generations`, where takes are written.
std::filesystem::path generationsDirectory();

// Copies `source` into the Voices folder as `<UUID>.wav` (upper-case id) and returns that name.
// The copy replaces a file of that name only once it is complete; the source stays.
std::string storeAudio(const std::filesystem::path &source, const UUID &id);

// Copies `source` into the Voices folder as `<UUID>-preview-<language raw value>.wav`, in the
// same way, and returns that name.
std::string storePreviewAudio(const std::filesystem::path &source, const UUID &id,
                              SpeechLanguage language);

// Removes the voice's clip, its latest preview and every preview of its map from the Voices
// folder, each name once; names with no file are passed over. Does nothing for a built-in voice.
// The first removal that fails is thrown, and the names not yet reached stay.
void deleteAudio(const VoiceProfile &voice);

// The voice's reference clip: the built-in voice's master clip among the resources, else
// `audioFilename` in the Voices folder. Throws VoiceLibraryError::missingAudio when it is not
// there.
std::filesystem::path audioURL(const VoiceProfile &voice);

// The voice's clip and sanitised transcript. Every voice has one clip, so `language` (the
// output's speech-language raw value) changes nothing.
VoiceReference reference(const VoiceProfile &voice, std::string_view language);

// The audio to play as the voice's preview for the interface-language code given. A built-in
// voice plays its resource preview in its native language, whatever the code; a user's voice
// its preferred preview file (preferredPreviewFilename) when that file exists. Otherwise, and
// when a built-in preview is missing, the voice's clip, with audioURL's errors.
std::filesystem::path previewURL(const VoiceProfile &voice, std::string_view appLanguageCode);

// The preview file name for a language code: the map's entry under the code's speech-language
// name ("en" english, "fr" french, "es" spanish, "ja" japanese, any other code lower-cased),
// else under the lower-cased code, else `previewFilename`; none when there is none.
std::optional<std::string> preferredPreviewFilename(const VoiceProfile &voice,
                                                    std::string_view languageCode);

// The language of the voice's reference clip for an output language: none for automatic
// output; the native language when it names a speech language other than automatic; else the
// language detected in the stored transcript, or none.
std::optional<SpeechLanguage> referenceLanguage(const VoiceProfile &voice,
                                                SpeechLanguage outputLanguage);

} // namespace VoiceLibrary
