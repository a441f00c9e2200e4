/*
 * Keeps the user's voices as a JSON index beside their audio files and joins them with the voice
 * fixed in the program. Loading decodes the index strictly, cleans the records and puts the
 * built-in voice in front; saving encodes first, moves a damaged index aside and then replaces the
 * file. The audio functions turn names held in a profile into paths, in the Voices folder for a
 * user's voice and among the resources for a built-in one. Storing or deleting audio leaves the
 * index as it is, so the caller must save the changed list as well.
 */
#include "TalvoroCore/Library/VoiceLibrary.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "TalvoroCore/Foundation/AtomicFile.h"
#include "TalvoroCore/Foundation/JSONFields.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/Text/SpeechLanguageDetector.h"
#include "TalvoroCore/Text/SpeechTranscript.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <unicode/locid.h>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace JSONFields;

namespace {

constexpr std::string_view indexName = "voices.json";
constexpr std::string_view fallbackIndexName = "talvoro-voices.json";

// ---- Folders and files

fs::path applicationDirectory() {
  const auto folder = ApplicationFolders::applicationFolder();
  if (!folder) {
    // The exception type matters: indexURL catches exactly this type to fall back to the temporary
    // folder.
    throw fs::filesystem_error("no application-support folder",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  ApplicationFolders::create(*folder);
  return *folder;
}

fs::path applicationSubfolder(std::string_view name) {
  const fs::path folder = applicationDirectory() / name;
  ApplicationFolders::create(folder);
  return folder;
}

fs::path voicesDirectory() {
  return applicationSubfolder("Voices");
}

// For reading and recovery only: without a usable Voices folder it names a file in the private
// temporary folder, so that load still has a path to try. save does not come through here.
fs::path indexURL() {
  try {
    return voicesDirectory() / indexName;
  } catch (const fs::filesystem_error &) {
    return ApplicationFolders::privateTemporaryFolder() / fallbackIndexName;
  }
}

// Refusing "/" also rules out absolute names, which the path operator / would put in place of the
// folder instead of below it.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// `name` inside `folder`, when it is one plain file name; a name read from the index could
// otherwise lead anywhere.
std::optional<fs::path> fileIn(const fs::path &folder, std::string_view name) {
  return isPlainFileName(name) ? std::optional(folder / name) : std::nullopt;
}

// The existing file `name` inside `folder`.
std::optional<fs::path> existingFileIn(const fs::path &folder, std::string_view name) {
  const auto file = fileIn(folder, name);
  std::error_code error;
  // With the error code given, a failed check counts as a missing file instead of throwing.
  return file && fs::exists(*file, error) ? file : std::nullopt;
}

// The `.wav` resource of a built-in voice: in the resources' `Voices` folder, else at the top.
std::optional<fs::path> findBundledVoice(std::string_view resource) {
  const std::string name = std::string(resource) + ".wav";
  const fs::path resources = ApplicationResources::folder();
  if (resources.empty()) {
    return std::nullopt;
  }
  // The order decides: a file in the Voices subfolder wins over one of the same name at the top.
  for (const fs::path &folder : {resources / "Voices", resources}) {
    if (auto file = existingFileIn(folder, name)) {
      return file;
    }
  }
  return std::nullopt;
}

fs::path bundledVoiceURL(std::string_view resource) {
  if (auto file = findBundledVoice(resource)) {
    return *file;
  }
  throw VoiceLibraryError::missingAudio();
}

std::optional<std::string_view> appLanguageCodeFor(const std::string &language) {
  return VoiceLanguageVariant{language, std::nullopt, false}.appLanguageCode();
}

// The root locale keeps the result independent of the user's settings; under Turkish rules "I"
// would become a dotless i and codes would no longer match.
std::string lowercased(std::string_view text) {
  icu::UnicodeString wide = UnicodeText::utf16(text);
  return UnicodeText::utf8(wide.toLower(icu::Locale::getRoot()));
}

// "FR" is lowered to "fr" and gives "french"; a code outside the table, such as "DE", comes back
// as "de".
std::string speechLanguageName(std::string_view code) {
  constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"en", "english"}, {"fr", "french"}, {"es", "spanish"}, {"ja", "japanese"}};
  const std::string lower = lowercased(code);
  for (const auto &[interfaceCode, name] : names) {
    if (lower == interfaceCode) {
      return std::string(name);
    }
  }
  return lower;
}

// ---- The index file

VoiceLanguageVariant decodeVariant(const json &value) {
  const json &variant = object(value);
  const json &isNative = member(variant, "isNative");
  // Only true or false will do; a number such as 1 makes the record, and with it the whole index,
  // undecodable.
  if (!isNative.is_boolean()) {
    throw Undecodable();
  }
  return {text(member(variant, "language")), optionalText(variant, "accentLanguage"),
          isNative.get<bool>()};
}

Date secondsSince2001(const json &value) {
  if (!value.is_number() || !std::isfinite(value.get<double>())) {
    throw Undecodable();
  }
  return Date(value.get<double>());
}

VoiceProfile decodeVoice(const json &value) {
  const json &record = object(value);
  // The values go in by position and must follow the field order of VoiceProfile; several
  // neighbours share the type optional string, so a swap would still compile. The two empty values
  // are the preview map and the language variants, filled in below.
  VoiceProfile voice{uuid(member(record, "id")),
                     text(member(record, "name")),
                     text(member(record, "audioFilename")),
                     text(member(record, "transcript")),
                     secondsSince2001(member(record, "createdAt")),
                     optionalText(record, "builtInResource"),
                     optionalText(record, "nativeLanguage"),
                     optionalText(record, "previewFilename"),
                     optionalText(record, "previewText"),
                     optionalText(record, "previewLanguage"),
                     std::nullopt,
                     std::nullopt,
                     optionalText(record, "cardDescription")};
  if (const json *map = optionalMember(record, "previewFilenamesByLanguage")) {
    // Made before the loop so that an empty object stays a present, empty map and does not turn
    // into an absent one at the next save.
    voice.previewFilenamesByLanguage.emplace();
    for (const auto &[language, file] : object(*map).items()) {
      voice.previewFilenamesByLanguage->emplace(language, text(file));
    }
  }
  if (const json *variants = optionalMember(record, "languageVariants")) {
    if (!variants->is_array()) {
      throw Undecodable();
    }
    voice.languageVariants.emplace();
    for (const json &variant : *variants) {
      voice.languageVariants->push_back(decodeVariant(variant));
    }
  }
  return voice;
}

// load and setAsideIfDamaged both rely on this decoder, so they agree on what counts as a readable
// index.
std::optional<std::vector<VoiceProfile>> decodeIndex(const fs::path &file) {
  return decodeArrayFile(file, decodeVoice);
}

// An absent value leaves its key out altogether; no null is written.
void putOptional(json &object, const char *key, const std::optional<std::string> &value) {
  if (value) {
    object[key] = *value;
  }
}

json encodeVoice(const VoiceProfile &voice) {
  const double createdAt = voice.createdAt.timeIntervalSinceReferenceDate();
  if (!std::isfinite(createdAt)) {
    // JSON has no such number; writing null would spoil the whole index.
    throw std::invalid_argument("voice date is not a finite number");
  }
  // A braced list of pairs that each begin with a string becomes a JSON object. Each key here must
  // match the one decodeVoice reads.
  json object = {{"id", voice.id.uuidString()},
                 {"name", voice.name},
                 {"audioFilename", voice.audioFilename},
                 {"transcript", voice.transcript},
                 {"createdAt", createdAt}};
  // builtInResource is never written: built-in voices stay out of the index.
  putOptional(object, "nativeLanguage", voice.nativeLanguage);
  putOptional(object, "previewFilename", voice.previewFilename);
  putOptional(object, "previewText", voice.previewText);
  putOptional(object, "previewLanguage", voice.previewLanguage);
  if (voice.previewFilenamesByLanguage) {
    object["previewFilenamesByLanguage"] = json(*voice.previewFilenamesByLanguage);
  }
  if (voice.languageVariants) {
    // Explicitly an array: a default json value is null, so an empty list would be written as null
    // instead of [].
    json variants = json::array();
    for (const VoiceLanguageVariant &variant : *voice.languageVariants) {
      json entry = {{"language", variant.language}, {"isNative", variant.isNative}};
      putOptional(entry, "accentLanguage", variant.accentLanguage);
      variants.push_back(std::move(entry));
    }
    object["languageVariants"] = std::move(variants);
  }
  putOptional(object, "cardDescription", voice.cardDescription);
  return object;
}

std::string encodeIndex(const std::vector<VoiceProfile> &voices) {
  // Starts as an array so that a list with only built-in voices is written as [], which load reads
  // as no user voices.
  json document = json::array();
  for (const VoiceProfile &voice : voices) {
    if (!voice.isBuiltIn()) {
      document.push_back(encodeVoice(voice));
    }
  }
  return pretty(document);
}

// ---- The built-in voice

VoiceProfile builtInVoice(const UUID &id, std::string name, const std::string &resource,
                          SpeechLanguage nativeLanguage, std::string transcript,
                          std::string previewText, std::string cardDescription) {
  const std::string language(nativeLanguage.rawValue());
  // By position again, in the field order of VoiceProfile. With the resource "lenoria",
  // audioFilename becomes "lenoria.wav", but audioURL goes by builtInResource and looks for
  // "lenoria-master.wav".
  return VoiceProfile{id,
                      std::move(name),
                      resource + ".wav",
                      std::move(transcript),
                      Date::distantPast(),
                      resource,
                      language,
                      std::nullopt,
                      std::move(previewText),
                      language,
                      std::nullopt,
                      std::vector{VoiceLanguageVariant{language, std::nullopt, true}},
                      std::move(cardDescription)};
}

// The check answers true for a file that decodes, which is then left in place.
std::optional<fs::path> setAsideIfDamaged(const fs::path &file) {
  return AtomicFile::moveAsideIfDamaged(
      file, [](const fs::path &found) { return decodeIndex(found).has_value(); });
}

} // namespace

namespace VoiceLibrary {

const std::vector<VoiceProfile> &builtInVoices() {
  // The id is a constant, so the voice keeps its identity from one run to the next.
  static const std::vector<VoiceProfile> voices = {builtInVoice(
      UUID({0xF8, 0xC6, 0x8E, 0x06, 0xA4, 0x7C, 0x4F, 0x65, 0xBA, 0xB5, 0xBA, 0x5D, 0xB7, 0x28,
            0xF0, 0x01}),
      "Lenoria", "lenoria", SpeechLanguage::french,
      "Et puis j'admire le style aussi, parce que c'est difficile d'être clair quand on est "
      "psychanalyste.",
      "Bonjour, je suis Lenoria. Aujourd'hui, j'ai envie de vous raconter une histoire simple, "
      "avec mes mots et mon rythme.",
      trKey("Natural French voice"))};
  return voices;
}

std::vector<VoiceProfile> load() {
  // A copy, since the list returned by builtInVoices is shared and must not grow.
  std::vector<VoiceProfile> voices = builtInVoices();
  auto stored = decodeIndex(indexURL());
  if (!stored) {
    return voices;
  }
  std::vector<VoiceProfile> userVoices;
  for (VoiceProfile &voice : *stored) {
    // Built-in voices come from the program alone, so a stored record that claims a resource is
    // dropped.
    if (voice.isBuiltIn()) {
      continue;
    }
    // Cleaned before the detection below, which therefore judges the same text that the voice
    // keeps.
    voice.transcript = SpeechTranscript::sanitized(voice.transcript);
    // Only an absent language is filled in; a stored one stays even if it names no speech
    // language.
    if (!voice.nativeLanguage) {
      if (const auto detected = SpeechLanguageDetector::detect(voice.transcript)) {
        voice.nativeLanguage = std::string(detected->rawValue());
      }
    }
    userVoices.push_back(std::move(voice));
  }
  std::stable_sort(
      userVoices.begin(), userVoices.end(),
      [](const VoiceProfile &a, const VoiceProfile &b) { return a.createdAt > b.createdAt; });
  // The built-in voices are not part of the sort; their date in the distant past would otherwise
  // put them last.
  voices.insert(voices.end(), std::make_move_iterator(userVoices.begin()),
                std::make_move_iterator(userVoices.end()));
  return voices;
}

void save(const std::vector<VoiceProfile> &voices) {
  // Built from voicesDirectory and not from indexURL, so without an application folder saving
  // throws instead of writing to a temporary place.
  const fs::path file = voicesDirectory() / indexName;
  // Encoded before the disk is touched: a bad text or date throws here, with the old index neither
  // moved nor replaced.
  const std::string data = encodeIndex(voices);
  // Must come before the write, which would otherwise replace the damaged file and lose its
  // content.
  setAsideIfDamaged(file);
  AtomicFile::write(file, data);
}

std::optional<fs::path> recoverAtStart() {
  const fs::path file = indexURL();
  // The index, and the clips and previews (all .wav) copied in.
  const std::string own = file.filename().string();
  AtomicFile::removeStaleTemporaries(file.parent_path(), [&](std::string_view name) {
    return name == own || name.ends_with(".wav");
  });
  return setAsideIfDamaged(file);
}

fs::path generationsDirectory() {
  return applicationSubfolder("Generations");
}

std::string storeAudio(const fs::path &source, const UUID &id) {
  const std::string name = id.uuidString() + ".wav";
  AtomicFile::copy(source, voicesDirectory() / name);
  // The bare name is returned, not the path, because audioURL and deleteAudio look names up in the
  // Voices folder and refuse any with a "/".
  return name;
}

std::string storePreviewAudio(const fs::path &source, const UUID &id, SpeechLanguage language) {
  // Holds the raw value, as in "-preview-french.wav", whereas built-in previews use the short
  // code, as in "-preview-fr.wav". There is one file for each voice and language, so a new preview
  // in the same language replaces the old one.
  const std::string name =
      id.uuidString() + "-preview-" + std::string(language.rawValue()) + ".wav";
  AtomicFile::copy(source, voicesDirectory() / name);
  return name;
}

void deleteAudio(const VoiceProfile &voice) {
  if (voice.isBuiltIn()) {
    return;
  }
  const fs::path folder = voicesDirectory();
  // The set merges a latest preview that is also in the map. It is sorted, and "-" comes before
  // ".", so with the usual names the previews go before the clip, and a failure on a preview
  // leaves the clip in place.
  std::set<std::string> names = {voice.audioFilename};
  if (voice.previewFilename) {
    names.insert(*voice.previewFilename);
  }
  if (voice.previewFilenamesByLanguage) {
    for (const auto &[language, name] : *voice.previewFilenamesByLanguage) {
      names.insert(name);
    }
  }
  for (const std::string &name : names) {
    const auto file = fileIn(folder, name);
    std::error_code error;
    // The status is that of the link itself, so a link whose target is gone is still found and
    // removed.
    if (file && fs::exists(fs::symlink_status(*file, error))) {
      fs::remove(*file); // a link goes, never what it points at
    }
  }
}

fs::path audioURL(const VoiceProfile &voice) {
  if (voice.isBuiltIn()) {
    return bundledVoiceURL(*voice.builtInResource + "-master");
  }
  if (auto file = existingFileIn(voicesDirectory(), voice.audioFilename)) {
    return *file;
  }
  throw VoiceLibraryError::missingAudio();
}

VoiceReference reference(const VoiceProfile &voice, std::string_view /*language*/) {
  // Sanitised here too, so that a profile that did not come through load gets the same treatment.
  return {audioURL(voice), SpeechTranscript::sanitized(voice.transcript)};
}

fs::path previewURL(const VoiceProfile &voice, std::string_view appLanguageCode) {
  if (voice.isBuiltIn()) {
    const auto code = voice.nativeLanguage ? appLanguageCodeFor(*voice.nativeLanguage)
                                           : std::optional<std::string_view>();
    // For Lenoria the native "french" gives "fr", and the resource sought is
    // "lenoria-preview-fr.wav".
    if (code) {
      if (auto preview =
              findBundledVoice(*voice.builtInResource + "-preview-" + std::string(*code))) {
        return *preview;
      }
    }
  } else if (const auto name = preferredPreviewFilename(voice, appLanguageCode)) {
    // When the preferred file is gone, the clip is used; previews in other languages are not
    // tried.
    if (auto preview = existingFileIn(voicesDirectory(), *name)) {
      return *preview;
    }
  }
  return audioURL(voice);
}

std::optional<std::string> preferredPreviewFilename(const VoiceProfile &voice,
                                                    std::string_view languageCode) {
  if (voice.previewFilenamesByLanguage) {
    const auto &map = *voice.previewFilenamesByLanguage;
    // "FR" looks for "french" and then "fr". For a code outside the table both keys are the same,
    // and the second look changes nothing.
    for (const std::string &key : {speechLanguageName(languageCode), lowercased(languageCode)}) {
      if (const auto entry = map.find(key); entry != map.end()) {
        return entry->second;
      }
    }
  }
  return voice.previewFilename;
}

std::optional<SpeechLanguage> referenceLanguage(const VoiceProfile &voice,
                                                SpeechLanguage outputLanguage) {
  if (outputLanguage == SpeechLanguage::automatic) {
    return std::nullopt;
  }
  if (voice.nativeLanguage) {
    const auto native = SpeechLanguage::fromRawValue(*voice.nativeLanguage);
    // "auto" or an unknown raw value says nothing about the clip, so both go on to the detection
    // below.
    if (native && *native != SpeechLanguage::automatic) {
      return native;
    }
  }
  return SpeechLanguageDetector::detect(voice.transcript);
}

} // namespace VoiceLibrary
