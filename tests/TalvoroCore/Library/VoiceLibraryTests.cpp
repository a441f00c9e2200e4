/*
 * Exercises the stored voice list and the audio beside it: reading and writing voices.json,
 * storing, finding and deleting clips, and choosing the preview, transcript and language that go
 * with a voice. The main fixture gives its tests a temporary home and small text files in place of
 * the built-in audio, so they check names, paths and bytes, not sound. A typical test writes an
 * index or builds a profile, calls VoiceLibrary, then reads the folder back. The resources folder
 * is a process-wide setting, swapped in and put back around each of those tests. The last two
 * tests use other surroundings: localized messages and the real shipped WAV files.
 */
#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "TalvoroCore/Library/VoiceLibrary.h"

#include "tests/TalvoroCore/LocalizationFixture.h"
#include "tests/TalvoroCore/TemporaryHome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Previews = std::map<std::string, std::string>;

// Upper case matters here: saved ids and stored file names are compared with such strings as text.
// The storing test passes the first id in lower case and still expects the upper-case name.
const char *const firstID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const char *const secondID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const char *const thirdID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Fills the five required fields and leaves the eight optional ones absent, so a test sets just
// what it is about. The initializer is positional and must follow the field order of VoiceProfile;
// two swapped fields of the same type would still compile.
VoiceProfile userVoice(const char *id, std::string name, double createdAt) {
  return VoiceProfile{UUID::fromString(id).value(),
                      std::move(name),
                      std::string(id) + ".wav",
                      "",
                      Date(createdAt),
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt};
}

// A stored record with the five required keys.
json storedRecord(const char *id, const char *name, double createdAt) {
  // Optional keys are left out rather than set to null; tests add them to the returned object when
  // they need them.
  return {{"id", id},
          {"name", name},
          {"audioFilename", std::string(id) + ".wav"},
          {"transcript", ""},
          {"createdAt", createdAt}};
}

// Keeps the order of the list, so one comparison checks both which voices were loaded and how they
// were sorted.
std::vector<std::string> namesOf(const std::vector<VoiceProfile> &voices) {
  std::vector<std::string> names;
  for (const VoiceProfile &voice : voices) {
    names.push_back(voice.name);
  }
  return names;
}

// Points the process-wide resources folder into the temporary home, so that the built-in voice
// resolves to files the test can change or remove.
class VoiceLibraryTest : public TemporaryHomeTest {
protected:
  // The base must run first because resources() is built from home(). The old folder is read
  // before the new one is set; the other way round, TearDown would restore the temporary path.
  void SetUp() override {
    TemporaryHomeTest::SetUp();
    previousResources_ = ApplicationResources::folder();
    ApplicationResources::setFolder(resources());
    // Only the master and the French preview exist at the start. Tests remove them one by one to
    // drive the lookups to their fallbacks.
    writeText(resources() / "Voices" / "lenoria-master.wav", "master");
    writeText(resources() / "Voices" / "lenoria-preview-fr.wav", "preview");
  }

  // Undoes SetUp in reverse, so the global setting no longer points into the temporary home when
  // the base finishes with it.
  void TearDown() override {
    ApplicationResources::setFolder(previousResources_);
    TemporaryHomeTest::TearDown();
  }

  fs::path resources() const { return home() / "resources"; }
  fs::path index() const { return voicesFolder() / "voices.json"; }
  // Goes round VoiceLibrary::save, so an index can hold records that save leaves out, such as a
  // copy of the built-in voice.
  void writeIndex(const json &document) { writeText(index(), document.dump()); }

  // Returning a reference relies on builtInVoices() handing out a list that outlives the call, not
  // a temporary.
  const VoiceProfile &lenoria() const { return VoiceLibrary::builtInVoices().front(); }

private:
  fs::path previousResources_;
};

// Spells out every field, so a change to the built-in profile has to be made here as well.
TEST_F(VoiceLibraryTest, TheBuiltInVoiceIsFixed) {
  ASSERT_EQ(VoiceLibrary::builtInVoices().size(), 1u);
  const VoiceProfile expected{
      UUID::fromString("F8C68E06-A47C-4F65-BAB5-BA5DB728F001").value(),
      "Lenoria",
      "lenoria.wav",
      "Et puis j'admire le style aussi, parce que c'est difficile d'être clair quand on est "
      "psychanalyste.",
      Date::distantPast(),
      "lenoria",
      "french",
      std::nullopt,
      "Bonjour, je suis Lenoria. Aujourd'hui, j'ai envie de vous raconter une histoire simple, "
      "avec "
      "mes mots et mon rythme.",
      "french",
      std::nullopt,
      std::vector{VoiceLanguageVariant{"french", std::nullopt, true}},
      "Natural French voice"};
  EXPECT_EQ(lenoria(), expected);
  EXPECT_TRUE(lenoria().isBuiltIn());
  // The earliest date would sort last in a list that goes newest first, so the built-in voice's
  // first place is a rule of its own and not a result of its date.
  EXPECT_EQ(lenoria().createdAt.iso8601(), "0001-01-01T00:00:00Z");

  // With no index the list is the built-in voice alone; saving it writes an empty array.
  EXPECT_EQ(VoiceLibrary::load(), VoiceLibrary::builtInVoices());
  // The built-in voice is filtered out on save, but the file is still written: an empty list gives
  // "[]", not a missing index.
  VoiceLibrary::save(VoiceLibrary::builtInVoices());
  EXPECT_EQ(json::parse(readText(index())), json::array());
}

// One load over four records shows the cleaning steps together: dropping the stored built-in copy,
// tidying transcripts, detecting a missing language and sorting. The later checks show that none
// of this reaches the disk before a save.
TEST_F(VoiceLibraryTest, LoadCleansSortsAndKeepsTheChangesInMemory) {
  // This date is the latest of the four, so if the copy were kept it would come right after the
  // built-in voice in the list of names.
  json builtInCopy = storedRecord("F8C68E06-A47C-4F65-BAB5-BA5DB728F001", "Lenoria copy", 9e8);
  builtInCopy["builtInResource"] = "lenoria";
  json french = storedRecord(firstID, "French", 100.5);
  // The surrounding spaces and the newline are trimmed, and with no nativeLanguage in the record
  // the language is detected from the text.
  french["transcript"] = "  Bonjour, je m'appelle Claire et je vis à Lyon depuis dix ans.\n";
  json placeholder = storedRecord(secondID, "Placeholder", 200);
  // A transcript that is just a bracketed marker counts as no transcript and is emptied.
  placeholder["transcript"] = "[music]";
  // An unknown key is ignored, and a null optional key reads as absent; neither makes the index
  // unusable.
  placeholder["someFutureKey"] = {1, 2};
  placeholder["cardDescription"] = nullptr;
  json sameDate = storedRecord(thirdID, "Same date", 100.5);
  // A stored language is kept as it is, even though the empty transcript gives nothing to support
  // it.
  sameDate["nativeLanguage"] = "german";
  writeIndex(json::array({builtInCopy, french, placeholder, sameDate}));

  const auto voices = VoiceLibrary::load();
  // Built-in first, then newest first; equal dates keep the file's order.
  EXPECT_EQ(namesOf(voices),
            (std::vector<std::string>{"Lenoria", "Placeholder", "French", "Same date"}));
  EXPECT_EQ(voices[1].transcript, "");
  EXPECT_EQ(voices[1].nativeLanguage, std::nullopt); // nothing to detect in an empty transcript
  EXPECT_EQ(voices[1].cardDescription, std::nullopt);
  EXPECT_EQ(voices[2].transcript, "Bonjour, je m'appelle Claire et je vis à Lyon depuis dix ans.");
  EXPECT_EQ(voices[2].nativeLanguage, "french");
  EXPECT_EQ(voices[2].createdAt, Date(100.5));
  EXPECT_EQ(voices[3].nativeLanguage, "german");
  // Loading does not rewrite the file. Index 1 is the French record here because the built-in copy
  // is at 0; in the saved array below it is again 1, now behind Placeholder, which is newer.
  EXPECT_FALSE(json::parse(readText(index()))[1].contains("nativeLanguage"));

  // The next save writes the cleaned records without the built-in one.
  VoiceLibrary::save(voices);
  const json saved = json::parse(readText(index()));
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[1]["nativeLanguage"], "french");
  EXPECT_EQ(saved[1]["createdAt"], 100.5);
  // Loading what was saved changes nothing more, so cleaning a second time has no effect.
  EXPECT_EQ(VoiceLibrary::load(), voices);
}

// The index is taken whole or not at all: one unusable record also hides the good ones beside it.
TEST_F(VoiceLibraryTest, OneBadRecordSpoilsTheWholeIndex) {
  const json valid = storedRecord(firstID, "Valid", 1);
  // Puts the valid record ahead of the broken one. A loader that merely skipped bad records would
  // return two voices, the built-in one and Valid, and fail the comparison.
  const auto with = [&](const char *key, json value) {
    json record = valid;
    record[key] = std::move(value);
    return json::array({valid, record}).dump();
  };
  // Here the broken record stands alone; each required key is taken away in turn.
  const auto without = [&](const char *key) {
    json record = valid;
    record.erase(key);
    return json::array({record}).dump();
  };
  // Types are strict: a date as text, a number for a flag (isNative 1) or an object where an array
  // belongs all count as damage. Two cases are written as raw text because a json value cannot
  // produce them: 1e400 is beyond the range of a double, and dump() refuses the byte 0xFF. The
  // others cover a non-object element, a bare object, a cut-off array and an empty file.
  const std::string cases[] = {
      without("createdAt"),
      without("id"),
      without("name"),
      without("audioFilename"),
      without("transcript"),
      with("createdAt", nullptr),
      with("createdAt", "2025-03-01T09:30:00Z"),
      with("id", "not-a-uuid"),
      with("name", 7),
      with("nativeLanguage", true),
      with("previewFilenamesByLanguage", {{"french", 1}}),
      with("previewFilenamesByLanguage", json::array()),
      with("languageVariants", json::array({json::object({{"language", "french"}})})),
      with("languageVariants",
           json::array({json::object({{"language", "french"}, {"isNative", 1}})})),
      with("languageVariants", json::array({json::object({{"isNative", true}})})),
      with("languageVariants", json::object()),
      R"([{"id":")" + std::string(firstID) +
          R"(","name":"A","audioFilename":"a.wav","transcript":"","createdAt":1e400}])",
      "[" + valid.dump() + ",1]",
      valid.dump(),
      "[" + valid.dump(),
      "[{\"id\":\"" + std::string(firstID) +
          "\",\"name\":\"\xFF\",\"audioFilename\":\"a.wav\",\"transcript\":\"\",\"createdAt\":1}]",
      "",
  };
  // Damage is not reported by an exception; load answers with the built-in list alone.
  for (const std::string &text : cases) {
    writeText(index(), text);
    EXPECT_EQ(VoiceLibrary::load(), VoiceLibrary::builtInVoices()) << text;
  }
  // The control: the same base record loads on its own, so each failure above comes from the one
  // thing that was changed.
  writeText(index(), json::array({valid}).dump());
  EXPECT_EQ(VoiceLibrary::load().size(), 2u);
}

TEST_F(VoiceLibraryTest, SaveWritesSortedKeysAndLeavesAbsentFieldsOut) {
  // The fraction .125 is exact in binary, so the date can be compared for equality after its trip
  // through text.
  VoiceProfile full = userVoice(firstID, "Full", 762514200.125);
  full.transcript = "Hello there.";
  full.nativeLanguage = "english";
  full.previewFilename = std::string(firstID) + "-preview-french.wav";
  full.previewText = "Bonjour.";
  full.previewLanguage = "french";
  full.previewFilenamesByLanguage = Previews{{"french", *full.previewFilename}};
  full.languageVariants = {{"english", std::nullopt, true}, {"french", "english", false}};
  full.cardDescription = "Warm";
  // A negative date is legal. It is also older than the other one, so the order given to save is
  // the order load returns and the indexes below match.
  VoiceProfile bare = userVoice(secondID, "Bare", -5);
  bare.previewFilenamesByLanguage.emplace(); // present but empty stays present
  bare.languageVariants.emplace();
  VoiceLibrary::save({lenoria(), full, bare});

  const std::string text = readText(index());
  const json saved = json::parse(text);
  // Objects of this json type keep their keys sorted, so the order of this literal has no effect.
  // Only the text comparison further down checks the layout of the file.
  const json expectedFull = {
      {"audioFilename", std::string(firstID) + ".wav"},
      {"cardDescription", "Warm"},
      {"createdAt", 762514200.125},
      {"id", firstID},
      {"languageVariants", json::array({json::object({{"isNative", true}, {"language", "english"}}),
                                        json::object({{"accentLanguage", "english"},
                                                      {"isNative", false},
                                                      {"language", "french"}})})},
      {"name", "Full"},
      {"nativeLanguage", "english"},
      {"previewFilename", std::string(firstID) + "-preview-french.wav"},
      {"previewFilenamesByLanguage", {{"french", std::string(firstID) + "-preview-french.wav"}}},
      {"previewLanguage", "french"},
      {"previewText", "Bonjour."},
      {"transcript", "Hello there."}};
  // The date has to be -5.0 rather than -5: both compare equal as json values, but the integer
  // would print without ".0" and break the text comparison.
  const json expectedBare = {{"audioFilename", std::string(secondID) + ".wav"},
                             {"createdAt", -5.0},
                             {"id", secondID},
                             {"languageVariants", json::array()},
                             {"name", "Bare"},
                             {"previewFilenamesByLanguage", json::object()},
                             {"transcript", ""}};
  EXPECT_EQ(saved, json::array({expectedFull, expectedBare}));
  // Pretty-printed, keys in sorted order as written.
  EXPECT_EQ(text, json::array({expectedFull, expectedBare}).dump(2) + "\n");
  // No value in this test contains the word, so a hit would mean an absent field written as null.
  EXPECT_EQ(text.find("null"), std::string::npos);

  // Both profiles come back unchanged because cleaning finds nothing to do: the first names its
  // language, and the second has no transcript to detect one from.
  const auto loaded = VoiceLibrary::load();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[1], full);
  EXPECT_EQ(loaded[2], bare);
}

TEST_F(VoiceLibraryTest, SavingKeepsADamagedIndexAsideAndFailuresKeepTheOldOne) {
  // This is well-formed JSON, but its record has no usable id and lacks the other required keys,
  // so the index still counts as damaged.
  const std::string damaged = R"([{"id":"nope"}])";
  writeText(index(), damaged);
  EXPECT_EQ(VoiceLibrary::load(), VoiceLibrary::builtInVoices());
  const VoiceProfile voice = userVoice(firstID, "New", 1);
  VoiceLibrary::save({voice});
  // Exactly two entries: the new index and the old bytes under another name. A leftover temporary
  // file would be a third. The ending of the damaged copy's name varies, so only its start is
  // compared.
  auto names = namesIn(voicesFolder());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "voices.json");
  EXPECT_EQ(names[1].rfind("voices.json.damaged-", 0), 0u) << names[1];
  EXPECT_EQ(readText(voicesFolder() / names[1]), damaged);

  // A date JSON cannot hold, or a name that is not UTF-8, is refused; the index stays.
  const std::string before = readText(index());
  VoiceProfile undated = voice;
  // The json library prints NaN as null, and a null createdAt makes load reject the whole index.
  // Refusing it before writing protects the other voices.
  undated.createdAt = Date(std::numeric_limits<double>::quiet_NaN());
  EXPECT_THROW(VoiceLibrary::save({undated}), std::invalid_argument);
  VoiceProfile badName = voice;
  // Here the json library itself throws while turning the value into text, which must happen
  // before the index is replaced.
  badName.name = "bad\xFF";
  EXPECT_THROW(VoiceLibrary::save({badName}), json::exception);
  EXPECT_EQ(readText(index()), before);
  // The index was readable this time, so a refused save sets nothing aside and leaves no partial
  // file.
  EXPECT_EQ(namesIn(voicesFolder()).size(), 2u);
}

TEST_F(VoiceLibraryTest, AtStartStaleCopiesGoAndADamagedIndexIsKeptAside) {
  const std::string damaged = R"([{"id":"nope"}])";
  writeText(index(), damaged);
  // Files just written carry the present time, so they are dated an hour back to count as
  // leftovers. The test does not fix how old a copy must be.
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Each name is a dot, the target's name and six more characters. The first two targets are the
  // index and a .wav; the third has the same shape for a file that is neither, and must survive.
  for (const char *name :
       {".voices.json.a1B2c3", ".3F2504E0-4F89-11D3-9A0C-0305E82C3301.wav.x9Y8z7",
        ".notes.txt.a1B2c3"}) {
    writeText(voicesFolder() / name, "partial");
    fs::last_write_time(voicesFolder() / name, earlier);
  }
  const auto kept = VoiceLibrary::recoverAtStart();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(readText(*kept), damaged);
  // voices.json is missing from this list, so the damaged index was moved and not copied. The
  // returned path names the file it became.
  EXPECT_EQ(namesIn(voicesFolder()),
            (std::vector<std::string>{".notes.txt.a1B2c3", kept->filename().string()}));
  EXPECT_EQ(VoiceLibrary::load(), VoiceLibrary::builtInVoices());
}

TEST_F(VoiceLibraryTest, WithoutAVoicesFolderTheIndexIsReadFromThePrivateFolder) {
  // A file where the application folder should be: nothing can be created below it.
  writeText(home() / "data" / "Talvoro", "in the way");
  // The fallback index has its own file name and stands under the runtime folder instead of the
  // data folder.
  writeText(home() / "runtime" / "Talvoro" / "talvoro-voices.json",
            json::array({storedRecord(firstID, "Fallback", 1)}).dump());
  EXPECT_EQ(namesOf(VoiceLibrary::load()), (std::vector<std::string>{"Lenoria", "Fallback"}));
  // Only reading falls back. Saving fails even for an empty list, so the caller learns that
  // nothing was stored.
  EXPECT_THROW(VoiceLibrary::save({}), fs::filesystem_error);
  EXPECT_THROW(VoiceLibrary::storeAudio(home() / "x.wav", UUID::random()), fs::filesystem_error);
  EXPECT_THROW(VoiceLibrary::generationsDirectory(), fs::filesystem_error);
}

TEST_F(VoiceLibraryTest, StoringCopiesUnderUpperCaseNamesAndReplacesWhole) {
  const fs::path source = home() / "reference.wav";
  writeText(source, "clip one");
  // Parsed from lower case on purpose: the file name comes from the UUID's own text form, not from
  // the spelling it was read from.
  const UUID id = UUID::fromString("3f2504e0-4f89-11d3-9a0c-0305e82c3301").value();
  EXPECT_EQ(VoiceLibrary::storeAudio(source, id), "3F2504E0-4F89-11D3-9A0C-0305E82C3301.wav");
  // The source must still be there, since storing is a copy and not a move.
  EXPECT_EQ(readText(source), "clip one");
  EXPECT_EQ(readText(voicesFolder() / "3F2504E0-4F89-11D3-9A0C-0305E82C3301.wav"), "clip one");

  // The name is made of id and language alone, so a voice has one stored preview per language and
  // a second take replaces the first under the same name.
  const std::string preview = "3F2504E0-4F89-11D3-9A0C-0305E82C3301-preview-french.wav";
  writeText(source, "first take");
  EXPECT_EQ(VoiceLibrary::storePreviewAudio(source, id, SpeechLanguage::french), preview);
  writeText(source, "second take");
  EXPECT_EQ(VoiceLibrary::storePreviewAudio(source, id, SpeechLanguage::french), preview);
  EXPECT_EQ(readText(voicesFolder() / preview), "second take");

  // A copy that fails loses nothing: the earlier file stays and no temporary file is left.
  EXPECT_THROW(VoiceLibrary::storePreviewAudio(home() / "missing.wav", id, SpeechLanguage::french),
               fs::filesystem_error);
  EXPECT_THROW(VoiceLibrary::storeAudio(home(), id), fs::filesystem_error); // a folder
  EXPECT_EQ(readText(voicesFolder() / preview), "second take");
  // The preview sorts first because '-' comes before '.' in ASCII.
  EXPECT_EQ(namesIn(voicesFolder()),
            (std::vector<std::string>{"3F2504E0-4F89-11D3-9A0C-0305E82C3301-preview-french.wav",
                                      "3F2504E0-4F89-11D3-9A0C-0305E82C3301.wav"}));

  // Asking for the folder also creates it; nothing in this test made it beforehand.
  const fs::path generations = VoiceLibrary::generationsDirectory();
  EXPECT_EQ(generations, applicationFolder() / "Generations");
  EXPECT_TRUE(fs::is_directory(generations));
}

TEST_F(VoiceLibraryTest, DeletingRemovesEachFileOnceAndNothingOfABuiltInVoice) {
  VoiceProfile voice = userVoice(firstID, "Voice", 1);
  const std::string french = std::string(firstID) + "-preview-french.wav";
  const std::string english = std::string(firstID) + "-preview-english.wav";
  // The French file is named twice, here and in the map, so the profile holds four references to
  // three files. The repeated name must not turn into an error.
  voice.previewFilename = french;
  voice.previewFilenamesByLanguage = Previews{{"french", french}, {"english", english}};
  for (const std::string &name : {voice.audioFilename, french, english}) {
    writeText(voicesFolder() / name, name);
  }
  // Deletion goes by the names in the profile and does not sweep the folder, so an unrelated file
  // stays.
  writeText(voicesFolder() / "other.wav", "someone else's");
  VoiceLibrary::deleteAudio(voice);
  EXPECT_EQ(namesIn(voicesFolder()), std::vector<std::string>{"other.wav"});
  VoiceLibrary::deleteAudio(voice); // nothing left to remove is no failure

  VoiceLibrary::deleteAudio(lenoria());
  EXPECT_EQ(namesIn(resources() / "Voices"),
            (std::vector<std::string>{"lenoria-master.wav", "lenoria-preview-fr.wav"}));
}

// File names in the index are treated as untrusted input: looking up and deleting must both refuse
// a name that leads out of the voices folder.
TEST_F(VoiceLibraryTest, ACraftedIndexNeverReachesOutsideTheVoicesFolder) {
  const fs::path outside = applicationFolder() / "projects.json";
  const fs::path elsewhere = home() / "elsewhere.txt";
  writeText(outside, "projects");
  writeText(elsewhere, "elsewhere");
  writeText(voicesFolder() / "voices.json.keep", "kept"); // makes the folder exist
  fs::create_symlink(elsewhere, voicesFolder() / "link.wav");
  json crafted = storedRecord(firstID, "Crafted", 1);
  crafted["audioFilename"] = "../projects.json";
  // Joining a folder with an absolute path drops the folder in std::filesystem, so plain joining
  // would end up at this outside file.
  crafted["previewFilename"] = elsewhere.string();
  // "..", "." and "" stand for folders rather than files, the last two for the voices folder
  // itself. "link.wav" is a plain name inside the folder whose target lies outside it.
  crafted["previewFilenamesByLanguage"] = {{"french", "../../elsewhere.txt"},
                                           {"english", ".."},
                                           {"spanish", "."},
                                           {"german", ""},
                                           {"italian", "link.wav"}};
  writeIndex(json::array({crafted}));

  const auto voices = VoiceLibrary::load();
  // The record still loads; its names are judged when they are used, not when the index is read.
  ASSERT_EQ(voices.size(), 2u);
  const VoiceProfile &voice = voices[1];
  EXPECT_THROW(VoiceLibrary::audioURL(voice), VoiceLibraryError);
  // Neither the preview names nor the clip name is acceptable, so no fallback is left and the
  // lookup throws.
  EXPECT_THROW(VoiceLibrary::previewURL(voice, "fr"), VoiceLibraryError);
  EXPECT_THROW(VoiceLibrary::previewURL(voice, "ja"), VoiceLibraryError);

  // Unacceptable names are passed over without an exception, so the rest of the deletion still
  // takes place.
  VoiceLibrary::deleteAudio(voice);
  EXPECT_EQ(readText(outside), "projects");
  EXPECT_EQ(readText(elsewhere), "elsewhere");
  EXPECT_TRUE(fs::is_directory(voicesFolder()));
  // The link inside the folder goes; what it pointed at stays.
  EXPECT_EQ(namesIn(voicesFolder()), (std::vector<std::string>{"voices.json", "voices.json.keep"}));
}

TEST_F(VoiceLibraryTest, ClipsAndReferences) {
  EXPECT_EQ(VoiceLibrary::audioURL(lenoria()), resources() / "Voices" / "lenoria-master.wav");
  VoiceProfile voice = userVoice(firstID, "Voice", 1);
  // This profile never went through load, so the trimmed transcript expected below shows that
  // reference() trims too.
  voice.transcript = " Bonjour à tous, merci d'être venus. \n";
  writeText(voicesFolder() / voice.audioFilename, "clip");
  // The language argument has no influence on the result, whether it is known, automatic or
  // meaningless.
  for (const char *language : {"auto", "english", "french", "no such language"}) {
    EXPECT_EQ(VoiceLibrary::reference(voice, language),
              (VoiceReference{voicesFolder() / voice.audioFilename,
                              "Bonjour à tous, merci d'être venus."}))
        << language;
    const VoiceReference builtIn = VoiceLibrary::reference(lenoria(), language);
    EXPECT_EQ(builtIn.url, resources() / "Voices" / "lenoria-master.wav");
    EXPECT_EQ(builtIn.transcript, lenoria().transcript);
  }

  // A clip removed outside the application, or a missing resource, is the missing-audio error.
  fs::remove(voicesFolder() / voice.audioFilename);
  fs::remove(resources() / "Voices" / "lenoria-master.wav");
  // One voice of each kind, because their files are looked up in different places yet must fail
  // with the same error.
  for (const VoiceProfile &missing : {voice, lenoria()}) {
    try {
      // Must throw; reaching the line after it is the failure.
      VoiceLibrary::reference(missing, "french");
      ADD_FAILURE() << missing.name;
    } catch (const VoiceLibraryError &error) {
      EXPECT_EQ(error.kind(), VoiceLibraryError::Kind::missingAudio);
      EXPECT_STREQ(error.what(), "The saved voice recording is missing. Create this voice again.");
    }
  }
  // The resources' top level is the second place for the built-in voice's audio.
  writeText(resources() / "lenoria-master.wav", "master at the top");
  EXPECT_EQ(VoiceLibrary::audioURL(lenoria()), resources() / "lenoria-master.wav");
}

TEST_F(VoiceLibraryTest, PreviewChoice) {
  // The built-in voice plays its preview in its native language whatever the interface's.
  EXPECT_EQ(VoiceLibrary::previewURL(lenoria(), "en"),
            resources() / "Voices" / "lenoria-preview-fr.wav");
  // Without its preview the built-in voice falls back to the master clip, as a user's voice falls
  // back to its own clip below.
  fs::remove(resources() / "Voices" / "lenoria-preview-fr.wav");
  EXPECT_EQ(VoiceLibrary::previewURL(lenoria(), "fr"),
            resources() / "Voices" / "lenoria-master.wav");

  const std::string latest = std::string(firstID) + "-preview-german.wav";
  const std::string french = std::string(firstID) + "-preview-french.wav";
  VoiceProfile voice = userVoice(firstID, "Voice", 1);
  voice.previewFilename = latest;
  // Both keys fit French. The "french" file is never written while "by-code.wav" exists, so the
  // rows show that the entry is chosen by key order and not by which file is present.
  voice.previewFilenamesByLanguage = Previews{{"french", french}, {"fr", "by-code.wav"}};
  const fs::path clip = voicesFolder() / voice.audioFilename;
  writeText(clip, "clip");
  writeText(voicesFolder() / latest, "latest");
  writeText(voicesFolder() / "by-code.wav", "by code");
  // The chosen name and the played path are separate because choosing does not look at the disk:
  // for "fr" the choice is the French preview, but the clip is played. "FR" behaves the same, so
  // case does not matter.
  struct Case {
    const char *code;
    std::optional<std::string> preferred;
    fs::path played;
  };
  const Case cases[] = {
      // "fr" finds the "french" entry first, whose file is missing: the clip plays.
      {"fr", french, clip},
      {"FR", french, clip},
      // "EN" looks for "english", then "en": neither is listed, so the latest preview plays.
      {"EN", latest, voicesFolder() / latest},
      {"ja", latest, voicesFolder() / latest},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(VoiceLibrary::preferredPreviewFilename(voice, c.code), c.preferred) << c.code;
    EXPECT_EQ(VoiceLibrary::previewURL(voice, c.code), c.played) << c.code;
  }
  // A key that is no raw value is still found through the code itself.
  voice.previewFilenamesByLanguage = Previews{{"fr", "by-code.wav"}};
  EXPECT_EQ(VoiceLibrary::previewURL(voice, "fr"), voicesFolder() / "by-code.wav");
  voice.previewFilename.reset();
  voice.previewFilenamesByLanguage.reset();
  EXPECT_EQ(VoiceLibrary::preferredPreviewFilename(voice, "en"), std::nullopt);
  EXPECT_EQ(VoiceLibrary::previewURL(voice, "en"), clip);
  // The clip is the last resort; once it is gone too, the lookup throws.
  fs::remove(clip);
  EXPECT_THROW(VoiceLibrary::previewURL(voice, "en"), VoiceLibraryError);
}

TEST_F(VoiceLibraryTest, ReferenceLanguage) {
  const auto withLanguage = [](std::optional<std::string> native, std::string transcript) {
    VoiceProfile voice = userVoice(firstID, "Voice", 1);
    voice.nativeLanguage = std::move(native);
    voice.transcript = std::move(transcript);
    return voice;
  };
  // Deliberately at odds with the "german" rows, so the result tells whether the stored language
  // or detection decided.
  const std::string spanish = "Hola a todos, hoy vamos a hablar de la historia de nuestra ciudad.";
  struct Case {
    VoiceProfile voice;
    SpeechLanguage output;
    std::optional<SpeechLanguage> expected;
  };
  // Automatic output needs no reference language. Otherwise a stored language that names a real
  // one wins; "auto", an unknown name or none at all leads to detection from the transcript, and
  // an empty transcript yields nothing.
  const Case cases[] = {
      {withLanguage("german", spanish), SpeechLanguage::automatic, std::nullopt},
      {withLanguage("german", spanish), SpeechLanguage::english, SpeechLanguage::german},
      {withLanguage("auto", spanish), SpeechLanguage::english, SpeechLanguage::spanish},
      {withLanguage("klingon", spanish), SpeechLanguage::french, SpeechLanguage::spanish},
      {withLanguage(std::nullopt, spanish), SpeechLanguage::french, SpeechLanguage::spanish},
      {withLanguage(std::nullopt, ""), SpeechLanguage::french, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(VoiceLibrary::referenceLanguage(c.voice, c.output), c.expected)
        << c.voice.nativeLanguage.value_or("(none)") << " " << c.output.rawValue();
  }
}

// A separate fixture, because these messages need string tables and a stored interface language
// instead of a temporary home.
class VoiceLibraryMessages : public LocalizationTest {};

TEST_F(VoiceLibraryMessages, TheMissingAudioMessageFollowsTheInterfaceLanguage) {
  writeTable("fr", "\"The saved voice recording is missing. Create this voice again.\" = "
                   "\"Enregistrement introuvable.\";");
  // message() is translated, whereas the what() text checked earlier is the English sentence,
  // which also serves as the lookup key.
  values().storedAppLanguage = "fr";
  EXPECT_EQ(VoiceLibraryError::missingAudio().message(), "Enregistrement introuvable.");
  values().storedAppLanguage = "en";
  EXPECT_EQ(VoiceLibraryError::missingAudio().message(),
            "The saved voice recording is missing. Create this voice again.");
}

// The shipped clip and previews: 24 kHz mono 32-bit float WAV, found beside the executable.
TEST(VoiceLibraryResources, TheBuiltInVoiceAudioShipsAsReferenceWAV) {
  // The zero defaults make a missing chunk or a truncated file fail the expectations below.
  struct Format {
    std::uint16_t tag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0, dataBytes = 0;
  };
  const auto formatOf = [](const fs::path &file) {
    const std::string bytes = TemporaryHomeTest::readText(file);
    Format format;
    // Leaves the value alone when the file ends too early. memcpy is used because fields in the
    // string need not be aligned; the bytes are taken in the host's order, which matches WAV on
    // little-endian machines.
    const auto read = [&](std::size_t at, auto &value) {
      if (at + sizeof value <= bytes.size()) {
        std::memcpy(&value, bytes.data() + at, sizeof value);
      }
    };
    // The order of the two tests matters for an empty file: the first already fails, so compare()
    // is not called with position 8, which would throw beyond the end.
    if (bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
      return format;
    }
    // Chunks start after the 12-byte RIFF header, each with a 4-byte name and a 4-byte size. The
    // condition makes sure that this 8-byte head is there before it is read.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
      std::uint32_t size = 0;
      read(at + 4, size);
      if (bytes.compare(at, 4, "fmt ") == 0) {
        read(at + 8, format.tag);
        read(at + 10, format.channels);
        read(at + 12, format.rate);
        // The byte rate and block alignment lie between the sample rate and this field. With "fmt
        // " at 12, the bit depth is at 34.
        read(at + 22, format.bits);
      } else if (bytes.compare(at, 4, "data") == 0) {
        format.dataBytes = size;
      }
      // Chunks are padded to an even length and the size does not count the padding: a size of 5
      // advances by 8 + 5 + 1 = 14.
      at += 8 + size + (size & 1);
    }
    return format;
  };
  const fs::path shipped = fs::path(TALVORO_SOURCE_RESOURCES) / "Voices";
  for (const char *name : {"lenoria-master.wav", "lenoria-preview-fr.wav", "lenoria-preview-en.wav",
                           "lenoria-preview-es.wav", "lenoria-preview-ja.wav"}) {
    const Format format = formatOf(shipped / name);
    EXPECT_EQ(format.tag, 3) << name; // IEEE float
    EXPECT_EQ(format.channels, 1) << name;
    EXPECT_EQ(format.rate, 24000u) << name;
    EXPECT_EQ(format.bits, 32) << name;
    // One second is 24000 samples of 4 bytes, 96000 bytes, so each file must last longer than
    // that. The 12-second limit for the master is 1152000 bytes.
    EXPECT_GT(format.dataBytes, 24000u * 4) << name;
    if (std::string(name) == "lenoria-master.wav") {
      EXPECT_LE(format.dataBytes, 12u * 24000 * 4) << "a reference clip lasts 12 s at most";
    }
  }
  // These lookups use the resources folder the program finds by itself, so only file names are
  // compared. A Japanese preview ships too, yet "ja" still gets the French one.
  const VoiceProfile &lenoria = VoiceLibrary::builtInVoices().front();
  EXPECT_EQ(VoiceLibrary::audioURL(lenoria).filename(), "lenoria-master.wav");
  EXPECT_EQ(VoiceLibrary::previewURL(lenoria, "ja").filename(), "lenoria-preview-fr.wav");
}

} // namespace
