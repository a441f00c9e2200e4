/*
 * Exercises AppModel through the AppModelTest fixture: what the model reads when it is built, the
 * values it derives, and what it stores or announces afterwards. Fixture state such as defaults_,
 * stored voices, the locale, telemetry_ or detectLanguage_ has to be in place before makeModel(),
 * and a second makeModel() over the same state plays the part of the next start. AppModelProbe
 * puts a model straight into a phase, a generation or a set of takes without running real work.
 * Many tests are tables; some build a new model for each row, while others reuse one model, so
 * there a row must set whatever it depends on.
 */
#include "tests/Talvoro/AppModel/AppModelTestSupport.h"
#include "tests/Talvoro/AppModel/TelemetrySink.h"

#include "TalvoroCore/Library/ProjectLibrary.h"
#include "TalvoroCore/Text/PronunciationLibrary.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

namespace {

// True for an empty string as well, since all_of has nothing to reject, so callers check the
// length separately. Uppercase digits are refused.
bool isLowerHex(const std::string &text) {
  return std::all_of(text.begin(), text.end(), [](char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
  });
}

TEST_F(AppModelTest, FirstLaunchGivesTheDefaultsAndActivatesTheBuiltInVoice) {
  const auto model = makeModel();

  // The getter and the stored value are checked apart: building the model already writes "auto"
  // and the adoption flag, without any call to persistSettings().
  EXPECT_EQ(model->language(), "auto");
  EXPECT_EQ(defaults_->string("language"), "auto");
  EXPECT_EQ(defaults_->string("didAdoptAutomaticSpeechLanguage"), "true");
  EXPECT_EQ(model->appLanguage(), "system");
  EXPECT_TRUE(model->autoPlay());
  EXPECT_TRUE(model->reduceBackgroundNoise());
  EXPECT_EQ(model->deliveryAmount(), 0.5);
  EXPECT_EQ(model->takeCount(), 1);
  EXPECT_FALSE(model->shareAnonymousDiagnostics());
  EXPECT_FALSE(model->localAPIEnabled());
  EXPECT_EQ(model->localAPIState(), LocalAPIState::stopped());
  EXPECT_FALSE(model->modelURL());
  EXPECT_FALSE(model->voiceDesignModelURL());
  EXPECT_TRUE(model->pronunciationRules().empty());
  EXPECT_TRUE(model->projects().empty());

  // 64 hex digits are 32 bytes of token. It belongs in the credential store alone, so the test
  // also checks that no copy lands in the plain settings.
  const std::string token = model->localAPIToken().toStdString();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(isLowerHex(token));
  EXPECT_EQ(credentials_->secret, token);
  EXPECT_FALSE(defaults_->string("localAPIToken"));

  // ASSERT rather than EXPECT, because front() on an empty vector is undefined and the rest of the
  // test reads through that reference.
  ASSERT_EQ(model->voices().size(), 1u);
  const VoiceProfile &builtIn = model->voices().front();
  EXPECT_EQ(model->selectedVoice(), builtIn);
  EXPECT_EQ(model->phase(), phaseOf(AppModel::Phase::Kind::ready));
  EXPECT_EQ(model->statusLabel(), "Ready");
  EXPECT_EQ(defaults_->string("selectedVoiceID"), builtIn.id.uuidString());
  // The built-in clip is used where it lies: the source and the prepared reference are the same
  // resource path, and the report equals a default-constructed one.
  const auto clip = resources() / "Voices" / "lenoria-master.wav";
  EXPECT_EQ(model->sourceURL(), clip);
  ASSERT_TRUE(model->preparedReference());
  EXPECT_EQ(model->preparedReference()->url, clip);
  EXPECT_EQ(model->preparedReference()->report, AudioPreparationReport{});
  EXPECT_EQ(model->transcript().toStdString(), builtIn.transcript);
  EXPECT_EQ(model->builtInVoices().size(), 1u);
  EXPECT_TRUE(model->customVoices().empty());
}

// Each row gives the stored strings and then the expected values in member order. Members left out
// at the end keep the struct's defaults, which are the first-launch values, so a row is only as
// long as the last setting it changes.
TEST_F(AppModelTest, StoredSettingsReadByTheirRules) {
  struct Case {
    std::map<std::string, std::string> stored;
    QString language = "auto";
    QString appLanguage = "system";
    bool autoPlay = true;
    bool reduceBackgroundNoise = true;
    double deliveryAmount = 0.5;
    int takeCount = 1;
    bool diagnostics = false;
    bool localAPI = false;
  };
  // The rules differ by setting. "French" is accepted as "french", but "EN" is not accepted as
  // "en". A setting that is on by default goes off only for "false" ("no" and "0" leave it on),
  // and one that is off goes on only for "true". The delivery amount is held to 0 to 1 and text
  // that is no number gives 0, not the default 0.5; a stored amount wins over the preset. Takes
  // are held to 1 to 3, so "7" gives 3 and "many" gives 1.
  const std::vector<Case> cases = {
      {{{"didAdoptAutomaticSpeechLanguage", "true"}, {"language", "French"}}, "french"},
      {{{"didAdoptAutomaticSpeechLanguage", "true"}, {"language", "klingon"}}, "auto"},
      {{{"language", "french"}}, "auto"},
      {{{"didAdoptAutomaticSpeechLanguage", "false"}, {"language", "french"}}, "auto"},
      {{{"appLanguage", "EN"}}, "auto", "system"},
      {{{"appLanguage", "ja"}}, "auto", "ja"},
      {{{"autoPlay", "false"}, {"voiceFocus", "false"}}, "auto", "system", false, false},
      {{{"autoPlay", "no"}, {"voiceFocus", "0"}}, "auto", "system", true, true},
      {{{"deliveryAmount", "1.7"}}, "auto", "system", true, true, 1},
      {{{"deliveryAmount", "-0.2"}}, "auto", "system", true, true, 0},
      {{{"deliveryAmount", "0.3"}, {"deliveryPreset", "expressive"}},
       "auto",
       "system",
       true,
       true,
       0.3},
      {{{"deliveryAmount", "loud"}}, "auto", "system", true, true, 0},
      {{{"deliveryAmount", "nan"}}, "auto", "system", true, true, 0},
      {{{"deliveryPreset", "expressive"}}, "auto", "system", true, true, 1},
      {{{"deliveryPreset", "Expressive"}}, "auto", "system", true, true, 0.5},
      {{{"deliveryPreset", "precise"}}, "auto", "system", true, true, 0},
      {{{"takeCount", "0"}}, "auto", "system", true, true, 0.5, 1},
      {{{"takeCount", "7"}}, "auto", "system", true, true, 0.5, 3},
      {{{"takeCount", "2"}}, "auto", "system", true, true, 0.5, 2},
      {{{"takeCount", "many"}}, "auto", "system", true, true, 0.5, 1},
      {{{"shareAnonymousDiagnostics", "true"}, {"localAPIEnabled", "true"}},
       "auto",
       "system",
       true,
       true,
       0.5,
       1,
       true,
       true},
      {{{"shareAnonymousDiagnostics", "yes"}, {"localAPIEnabled", "1"}}},
  };
  for (const auto &row : cases) {
    // New defaults for each row, because a model writes to them while starting. The adoption flag
    // left by one row would otherwise let the next row's "french" through where "auto" is
    // expected.
    defaults_ = std::make_shared<InMemoryDefaults>();
    for (const auto &[key, value] : row.stored) {
      defaults_->setString(key, value);
    }
    const auto model = makeModel();
    // Prints the row's stored map with a failure, since the rows have no names.
    const auto where = ::testing::Message() << ::testing::PrintToString(row.stored);
    EXPECT_EQ(model->language(), row.language) << where;
    EXPECT_EQ(model->appLanguage(), row.appLanguage) << where;
    EXPECT_EQ(model->autoPlay(), row.autoPlay) << where;
    EXPECT_EQ(model->reduceBackgroundNoise(), row.reduceBackgroundNoise) << where;
    EXPECT_EQ(model->deliveryAmount(), row.deliveryAmount) << where;
    EXPECT_EQ(model->takeCount(), row.takeCount) << where;
    EXPECT_EQ(model->shareAnonymousDiagnostics(), row.diagnostics) << where;
    EXPECT_EQ(model->localAPIEnabled(), row.localAPI) << where;
    // The preset is only ever read.
    EXPECT_EQ(defaults_->string("deliveryPreset"),
              row.stored.contains("deliveryPreset") ? std::optional(row.stored.at("deliveryPreset"))
                                                    : std::nullopt)
        << where;
  }
}

TEST_F(AppModelTest, TheSpeechLanguageMovesToAutomaticOnlyOnce) {
  // No adoption flag is stored yet, so this start replaces the user's "french" with "auto". The
  // returned model is dropped at once; only what it wrote matters.
  defaults_->setString("language", "french");
  makeModel();
  EXPECT_EQ(defaults_->string("language"), "auto");

  // The flag from the first start is now present, so a language chosen later is left alone.
  // Without the flag each start would reset it.
  defaults_->setString("language", "german");
  EXPECT_EQ(makeModel()->language(), "german");
  EXPECT_EQ(defaults_->string("language"), "german");
}

TEST_F(AppModelTest, TheStoredVoiceIsActivatedElseTheFirstVoice) {
  const VoiceProfile mine = storeCustomVoice("Mine", "english", "Hello there");
  const UUID builtIn = VoiceLibrary::builtInVoices().front().id;
  // Four kinds of stored id: one that matches a voice, none at all, a well-formed id that matches
  // nothing, and text that is no id. All but the first fall back to the built-in voice.
  const std::vector<std::pair<std::optional<std::string>, UUID>> cases = {
      {mine.id.uuidString(), mine.id},
      {std::nullopt, builtIn},
      {UUID::random().uuidString(), builtIn},
      {"not a voice", builtIn},
  };
  for (const auto &[stored, expected] : cases) {
    defaults_ = std::make_shared<InMemoryDefaults>();
    if (stored) {
      defaults_->setString("selectedVoiceID", *stored);
    }
    const auto model = makeModel();
    EXPECT_EQ(model->selectedVoiceID(), expected) << stored.value_or("absent");
    // The fallback is written back too, so a stale or malformed id is replaced by the id of the
    // voice really in use.
    EXPECT_EQ(defaults_->string("selectedVoiceID"), expected.uuidString());
    EXPECT_EQ(model->phase().kind, AppModel::Phase::Kind::ready);
  }
  // The loop ended on defaults that select the built-in voice, so the custom one is stored again
  // to check its transcript and its clip path in the voices folder.
  defaults_->setString("selectedVoiceID", mine.id.uuidString());
  const auto model = makeModel();
  EXPECT_EQ(model->customVoices(), std::vector{mine});
  EXPECT_EQ(model->transcript(), "Hello there");
  EXPECT_EQ(model->sourceURL(), voicesFolder() / mine.audioFilename);
}

TEST_F(AppModelTest, AVoiceWithoutItsClipIsNotActivated) {
  // The last argument stores the profile without its audio file, so the library lists a voice that
  // cannot be activated.
  const VoiceProfile lost = storeCustomVoice("Lost", "english", "", false);
  const auto model = makeModel();
  const VoiceProfile builtIn = model->builtInVoices().front();
  model->setTargetText("Keep this script");
  // A script and one take are put in place so that the checks below can show the failed activation
  // leaves them alone.
  AppModelProbe::setTakes(*model, {"/takes/one.wav"}, 0);

  // True although the voice does not become active: the request was accepted and its failure is
  // told through the phase. False is the answer while a generation holds the lock, as in
  // TheBusyRuleRefusesVoiceSelection.
  EXPECT_TRUE(model->selectVoice(lost));
  EXPECT_EQ(model->phase(), AppModel::Phase::failed(
                                "The saved voice recording is missing. Create this voice again."));
  EXPECT_EQ(model->statusLabel(), "The saved voice recording is missing. Create this voice again.");
  // The clip is checked before anything is changed, so the earlier voice, the script, the take and
  // the stored id all survive the failure.
  EXPECT_EQ(model->selectedVoiceID(), builtIn.id);
  EXPECT_EQ(model->targetText(), "Keep this script");
  EXPECT_EQ(model->outputURLs().size(), 1u);
  EXPECT_EQ(defaults_->string("selectedVoiceID"), builtIn.id.uuidString());

  // A later activation clears the takes and the failure.
  EXPECT_TRUE(model->selectVoice(builtIn));
  EXPECT_EQ(model->phase().kind, AppModel::Phase::Kind::ready);
  EXPECT_TRUE(model->outputURLs().empty());
  EXPECT_FALSE(model->outputURL());
}

TEST_F(AppModelTest, FilesThatCannotBeReadAtStartAreKeptAsideAndTheUserIsTold) {
  const VoiceProfile mine = storeCustomVoice("Mine", "english");
  // Cut off in the middle of a string, so the JSON cannot be parsed. The voice stored above stays
  // readable and shows that one bad file does not stop the others from loading.
  writeText(ProjectLibrary::indexURL(), "[{\"title\": \"half a file");
  writeText(PronunciationLibrary::indexURL(), "{");
  const auto model = makeModel();
  // Finds the kept copy by its prefix, the original name plus ".damaged-", because the test does
  // not fix what follows. With no match it returns an empty path, and the content checks below
  // then fail.
  const auto keptAs = [](const std::filesystem::path &file) {
    for (const auto &entry : std::filesystem::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-")) {
        return entry.path();
      }
    }
    return std::filesystem::path();
  };
  const auto projects = keptAs(ProjectLibrary::indexURL());
  const auto rules = keptAs(PronunciationLibrary::indexURL());
  EXPECT_EQ(readText(projects), "[{\"title\": \"half a file");
  EXPECT_EQ(readText(rules), "{");
  // Both failures share one phase message, projects first and pronunciations second, parted by a
  // line break. Neither overwrites the other.
  EXPECT_EQ(model->phase(),
            AppModel::Phase::failed("Your projects file could not be read. It was kept as " +
                                    projects.string() +
                                    ".\nYour pronunciation dictionary could not be read. It was "
                                    "kept as " +
                                    rules.string() + "."));
  ASSERT_EQ(model->customVoices().size(), 1u);
  EXPECT_EQ(model->customVoices().front().id, mine.id);

  // Moved aside once: the next start finds nothing to tell.
  EXPECT_EQ(makeModel()->phase().kind, AppModel::Phase::Kind::ready);
}

// A settings file read only in part was told in the log alone.
TEST_F(AppModelTest, ASettingsFileReadOnlyInPartIsToldInTheWindow) {
  // Set before makeModel() so the model starts with it. The test creates no such file: the message
  // needs only the path.
  damagedSettingsCopy_ = home() / "config" / "Talvoro" / "Talvoro.conf.damaged-1";
  EXPECT_EQ(makeModel()->phase(),
            AppModel::Phase::failed("Your settings file could not be read to its end. It was kept "
                                    "as " +
                                    damagedSettingsCopy_->string() + "."));
}

TEST_F(AppModelTest, TheBusyRuleRefusesVoiceSelection) {
  const VoiceProfile mine = storeCustomVoice("Mine", "english");
  const auto model = makeModel();
  const auto active = model->selectedVoiceID();
  // If the custom voice were already active, the refusals below would prove nothing, as the
  // selection would look the same either way.
  ASSERT_NE(active, mine.id);
  model->setModelURL("/models/base");
  model->setTargetText("Hello");

  // A generation id alone locks the model even while the phase is still ready.
  // canPrepareGeneration() does not look at the id, so the two answers differ here.
  AppModelProbe::setGenerationID(*model, UUID::random());
  EXPECT_TRUE(model->isGenerationLocked());
  EXPECT_TRUE(model->canPrepareGeneration()) << "the generation id is generate()'s own test";
  // A refusal is silent: the selection and the phase stay as they were, and no failure is shown.
  EXPECT_FALSE(model->selectVoice(mine));
  EXPECT_EQ(model->selectedVoiceID(), active);
  EXPECT_EQ(model->phase().kind, AppModel::Phase::Kind::ready);

  // The other half of the lock: with no id, the generating phase is enough, and this time
  // canPrepareGeneration() is false as well.
  AppModelProbe::setGenerationID(*model, std::nullopt);
  AppModelProbe::setPhase(*model, phaseOf(AppModel::Phase::Kind::generating));
  EXPECT_TRUE(model->isGenerationLocked());
  EXPECT_FALSE(model->canPrepareGeneration());
  EXPECT_FALSE(model->selectVoice(mine));
  EXPECT_EQ(model->selectedVoiceID(), active);
  EXPECT_EQ(model->phase().kind, AppModel::Phase::Kind::generating);

  // A failed phase is not a busy one. Voices can be chosen and speech prepared again without
  // clearing the failure first.
  AppModelProbe::setPhase(*model, AppModel::Phase::failed("Earlier failure"));
  EXPECT_FALSE(model->isGenerationLocked());
  EXPECT_TRUE(model->canPrepareGeneration());
  EXPECT_TRUE(model->selectVoice(mine));
  EXPECT_EQ(model->selectedVoiceID(), mine.id);
}

// Neither the setters nor persistSettings() limit the values; the limits apply when a model reads
// them. Stored "1.25" comes back as 1 and "7" as 3. Code that uses the live values can therefore
// meet numbers outside the ranges.
TEST_F(AppModelTest, PersistSettingsStoresTheValuesUnclamped) {
  const auto model = makeModel();
  model->setLanguage("german");
  model->setAppLanguage("fr");
  model->setAutoPlay(false);
  model->setDeliveryAmount(1.25);
  model->setTakeCount(7);
  model->persistSettings();

  // "voiceFocus" is the key under which reduceBackgroundNoise is stored. It was not changed here,
  // so its default is written along with the rest.
  EXPECT_EQ(defaults_->string("voiceFocus"), "true");
  EXPECT_EQ(defaults_->string("language"), "german");
  EXPECT_EQ(defaults_->string("appLanguage"), "fr");
  EXPECT_EQ(defaults_->string("autoPlay"), "false");
  EXPECT_EQ(defaults_->string("deliveryAmount"), "1.25");
  EXPECT_EQ(defaults_->string("takeCount"), "7");

  // Read back, the stored values meet their rules again.
  const auto reread = makeModel();
  EXPECT_EQ(reread->deliveryAmount(), 1);
  EXPECT_EQ(reread->takeCount(), 3);
  EXPECT_EQ(reread->language(), "german");
}

TEST_F(AppModelTest, PronunciationRulesAreTrimmedSavedAndDeleted) {
  const auto model = makeModel();
  // A rule needs both a source and a replacement once whitespace is trimmed. If either is blank
  // the call does nothing, and not even an empty rules file is created.
  model->addPronunciation("all", "Talvoro", "   ");
  model->addPronunciation("all", " \n", "tal voro");
  EXPECT_TRUE(model->pronunciationRules().empty());
  EXPECT_FALSE(std::filesystem::exists(PronunciationLibrary::indexURL()));

  model->addPronunciation("french", "  SQL\t", "\n ess cue ell  ");
  model->addPronunciation("all", "GPU", "gee pee you");
  ASSERT_EQ(model->pronunciationRules().size(), 2u);
  // A copy, not a reference, as deletePronunciation() below changes the list it was taken from.
  const PronunciationRule first = model->pronunciationRules().front();
  EXPECT_EQ(first.language, "french");
  EXPECT_EQ(first.source, "SQL");
  EXPECT_EQ(first.replacement, "ess cue ell");
  EXPECT_NE(first.id, model->pronunciationRules().back().id);
  // Each change is saved at once: the file and a newly started model hold the same rules, with no
  // call to persistSettings().
  EXPECT_EQ(PronunciationLibrary::load(), model->pronunciationRules());
  EXPECT_EQ(makeModel()->pronunciationRules(), model->pronunciationRules());

  model->deletePronunciation(first);
  ASSERT_EQ(model->pronunciationRules().size(), 1u);
  EXPECT_EQ(model->pronunciationRules().front().source, "GPU");
  EXPECT_EQ(PronunciationLibrary::load(), model->pronunciationRules());
}

TEST_F(AppModelTest, ARuleThatCannotBeSavedStaysInMemoryAndFailsThePhase) {
  const auto model = makeModel();
  // A folder in the way of the rules file makes every save fail.
  std::filesystem::create_directories(PronunciationLibrary::indexURL());

  // The rule is added in memory before the save is tried and is not taken back when the save
  // fails. The user keeps the rule for this session and sees the error as the status.
  model->addPronunciation("all", "GPU", "gee pee you");
  EXPECT_EQ(model->pronunciationRules().size(), 1u);
  EXPECT_EQ(model->phase().kind, AppModel::Phase::Kind::failed);
  EXPECT_FALSE(model->phase().message.empty());
  EXPECT_EQ(model->statusLabel().toStdString(), model->phase().message);

  // With the folder gone, the next save writes the whole list and not just the new rule. That is
  // why the file holds two rules, the earlier unsaved "GPU" among them.
  std::filesystem::remove(PronunciationLibrary::indexURL());
  model->addPronunciation("all", "CPU", "see pee you");
  EXPECT_EQ(PronunciationLibrary::load().size(), 2u);
}

TEST_F(AppModelTest, TheSelectedTakeIsOnlyAPositionWithinTheTakes) {
  const auto model = makeModel();
  const std::vector<std::filesystem::path> takes = {"/takes/1.wav", "/takes/2.wav"};
  // With two takes only 0 and 1 are positions. Both 2, one past the end, and -1 give no output
  // file instead of reading outside the list.
  const std::vector<std::pair<int, std::optional<std::filesystem::path>>> cases = {
      {0, takes[0]}, {1, takes[1]}, {2, std::nullopt}, {-1, std::nullopt}};
  for (const auto &[index, expected] : cases) {
    AppModelProbe::setTakes(*model, takes, index);
    EXPECT_EQ(model->outputURL(), expected) << index;
  }
}

// The order is: a recognised choice, the language detected in the script, the voice's language,
// the interface language, then the system locale. Each row removes one more source, so the next
// has to answer. The label begins with "Auto" whenever the language was not chosen outright.
TEST_F(AppModelTest, TheSpeechLanguageIsResolvedInOrder) {
  const VoiceProfile english = storeCustomVoice("English voice", "english");
  const VoiceProfile unknown = storeCustomVoice("Unknown voice", std::nullopt);
  // Long enough for the detector to be sure of French. The rows with "Hi" or an empty script give
  // it too little, so the later sources decide.
  const std::string french = "Bonjour à tous, je suis très heureuse de vous lire cette histoire "
                             "ce soir avant de dormir.";
  struct Case {
    const char *name;
    QString language;
    std::string script;
    std::optional<VoiceProfile> voice;
    QString appLanguage;
    std::string locale;
    SpeechLanguage resolved;
    QString label;
  };
  const std::vector<Case> cases = {
      {"chosen", "german", french, english, "system", "en-US", SpeechLanguage::german, "German"},
      {"unrecognised choice", "klingon", french, english, "system", "en-US", SpeechLanguage::french,
       "Auto · French"},
      {"detected", "auto", french, english, "system", "en-US", SpeechLanguage::french,
       "Auto · French"},
      {"voice", "auto", "Hi", english, "ja", "en-US", SpeechLanguage::english, "Auto · English"},
      {"interface", "auto", "Hi", unknown, "ja", "en-US", SpeechLanguage::japanese,
       "Auto · Japanese"},
      {"system", "auto", "", std::nullopt, "system", "es-ES", SpeechLanguage::spanish,
       "Auto · Spanish"},
      {"unknown interface", "auto", "", std::nullopt, "EN", "fr-FR", SpeechLanguage::french,
       "Auto · French"},
  };
  for (const auto &row : cases) {
    // The two arguments are kept apart on purpose: the first is the locale that the last step
    // falls back to, and "es-ES" gives Spanish although the second list says "en-US". The locale
    // is set before the model is built.
    useLocale(row.locale, {"en-US"});
    const auto model = makeModel();
    model->setLanguage(row.language);
    model->setTargetText(QString::fromStdString(row.script));
    model->setAppLanguage(row.appLanguage);
    if (row.voice) {
      ASSERT_TRUE(model->selectVoice(*row.voice));
    } else {
      // A new model has already activated a voice, whose language would otherwise answer before
      // the interface and the system.
      AppModelProbe::clearSelectedVoice(*model);
    }
    EXPECT_EQ(model->resolvedSpeechLanguage(), row.resolved) << row.name;
    EXPECT_EQ(model->detectedLanguageLabel(), row.label) << row.name;
  }
}

TEST_F(AppModelTest, TranslationIsSuggestedForALongScriptInAnotherLanguage) {
  const std::string english = "The weather is lovely today and we are going to the park.";
  struct Case {
    QString language;
    std::string script;
    std::optional<SpeechTranslationSuggestion> expected;
  };
  // A suggestion needs a recognised target language, a detected language that differs from it and
  // at least 20 characters after trimming. "The cats are happy." has 19 and gives none, with or
  // without outer spaces; "The weather is fine." has exactly 20 and gives English to German.
  const std::vector<Case> cases = {
      {"german", english,
       SpeechTranslationSuggestion{SpeechLanguage::english, SpeechLanguage::german}},
      {"auto", english, std::nullopt},
      {"klingon", english, std::nullopt},
      {"german", "Das Wetter ist heute wunderschön und wir gehen in den Park.", std::nullopt},
      {"german", "  The cats are happy.  ", std::nullopt}, // 19 characters once trimmed
      {"german", "The cats are happy.", std::nullopt},     // 19 characters
      {"german", "The weather is fine.",
       SpeechTranslationSuggestion{SpeechLanguage::english, SpeechLanguage::german}},
  };
  // One model serves all rows, which is sound because each row sets both inputs, language and
  // script.
  const auto model = makeModel();
  for (const auto &row : cases) {
    model->setLanguage(row.language);
    model->setTargetText(QString::fromStdString(row.script));
    EXPECT_EQ(model->translationSuggestion(), row.expected) << row.script;
  }
}

TEST_F(AppModelTest, TheAccentNoteNamesTheClipsLanguageWhenItDiffers) {
  const VoiceProfile english = storeCustomVoice("English voice", "english");
  const auto model = makeModel();
  const VoiceProfile builtIn = model->builtInVoices().front();
  struct Case {
    std::optional<VoiceProfile> voice;
    QString language;
    std::string script;
    std::optional<VoiceAccentContext> expected;
  };
  // The first language is that of the voice's clip, the second that of the speech. There is no
  // note when they agree, when the script is only whitespace or when no voice is selected.
  const std::vector<Case> cases = {
      {builtIn, "english", "Hello",
       VoiceAccentContext{SpeechLanguage::french, SpeechLanguage::english}},
      {english, "french", "Bonjour",
       VoiceAccentContext{SpeechLanguage::english, SpeechLanguage::french}},
      {english, "english", "Hello", std::nullopt},
      {builtIn, "english", " \n ", std::nullopt},
      {std::nullopt, "english", "Hello", std::nullopt},
  };
  for (const auto &row : cases) {
    if (row.voice) {
      ASSERT_TRUE(model->selectVoice(*row.voice));
    } else {
      AppModelProbe::clearSelectedVoice(*model);
    }
    model->setLanguage(row.language);
    model->setTargetText(QString::fromStdString(row.script));
    EXPECT_EQ(model->voiceAccentContext(), row.expected) << row.script;
  }
}

TEST_F(AppModelTest, PreviewsFollowTheInterfaceLanguage) {
  // Previews follow the second argument, the list of preferred interface languages, and not the
  // locale: "system" gives "fr" here, not "en".
  useLocale("en-US", {"fr-FR"});
  const auto model = makeModel();
  // "ja" and "en" are taken as they are. "EN" fails on its case and "de" is not accepted as an
  // interface language, so both fall back just as "system" does.
  const std::vector<std::pair<QString, QString>> cases = {
      {"ja", "ja"}, {"en", "en"}, {"system", "fr"}, {"EN", "fr"}, {"de", "fr"}};
  for (const auto &[appLanguage, code] : cases) {
    model->setAppLanguage(appLanguage);
    EXPECT_EQ(model->previewLanguageCode(), code) << appLanguage.toStdString();
  }
}

TEST_F(AppModelTest, TheDeliveryStyleIsNamedByTheNearestPreset) {
  const auto model = makeModel();
  // The presets lie at 0, 0.5 and 1, so the borders are the midpoints 0.25 and 0.75, and a value
  // on a border takes the upper name. Amounts outside 0 to 1 reach the label because the setter
  // does not limit them; NaN counts as "Stable".
  const std::vector<std::pair<double, QString>> cases = {
      {0, "Stable"},        {0.2499, "Stable"},
      {-1, "Stable"},       {std::numeric_limits<double>::quiet_NaN(), "Stable"},
      {0.25, "Natural"},    {0.7499, "Natural"},
      {0.75, "Expressive"}, {1.5, "Expressive"},
  };
  for (const auto &[amount, label] : cases) {
    model->setDeliveryAmount(amount);
    EXPECT_EQ(model->deliveryStyleLabel(), label) << amount;
  }
}

TEST_F(AppModelTest, StatusLabelsFollowThePhase) {
  const auto model = makeModel();
  using Kind = AppModel::Phase::Kind;
  struct Case {
    AppModel::Phase phase;
    int takeCount;
    int currentTake;
    QString label;
  };
  // Take numbers appear only when several takes were asked for and one has begun: take 2 of 3 is
  // named, while a single take, or a current take of 0, gives the plain text. A failure shows its
  // own message word for word, even one that reads like another status.
  const std::vector<Case> cases = {
      {phaseOf(Kind::idle), 1, 0, "Choose a voice"},
      {phaseOf(Kind::preparing), 1, 0, "Preparing the voice…"},
      {phaseOf(Kind::transcribing), 1, 0, "Transcribing locally…"},
      {phaseOf(Kind::ready), 1, 0, "Ready"},
      {phaseOf(Kind::generating), 3, 2, "Creating take 2 of 3…"},
      {phaseOf(Kind::generating), 1, 1, "Creating speech…"},
      {phaseOf(Kind::generating), 3, 0, "Creating speech…"},
      {phaseOf(Kind::complete), 3, 0, "Audio ready"},
      {AppModel::Phase::failed("Ready"), 1, 0, "Ready"},
  };
  for (const auto &row : cases) {
    AppModelProbe::setPhase(*model, row.phase);
    model->setTakeCount(row.takeCount);
    AppModelProbe::setCurrentTake(*model, row.currentTake);
    EXPECT_EQ(model->statusLabel(), row.label);
  }
}

TEST_F(AppModelTest, TheLocalAPIAddressAndStatusFollowTheServersState) {
  const auto model = makeModel();
  // Only a running server reports its own port, such as 6001. In the other states the address
  // shows the default 5105. The reason for a failure is not part of the short label.
  const std::vector<std::tuple<LocalAPIState, QString, QString>> cases = {
      {LocalAPIState::stopped(), "http://127.0.0.1:5105/v1", "Off"},
      {LocalAPIState::starting(), "http://127.0.0.1:5105/v1", "Starting…"},
      {LocalAPIState::running(6001), "http://127.0.0.1:6001/v1", "Local only"},
      {LocalAPIState::failed("Address already in use"), "http://127.0.0.1:5105/v1", "Unavailable"},
  };
  for (const auto &[state, address, label] : cases) {
    AppModelProbe::setLocalAPIState(*model, state);
    EXPECT_EQ(model->localAPIAddress(), address);
    EXPECT_EQ(model->localAPIStatusLabel(), label);
  }
}

TEST_F(AppModelTest, CreatingSpeechNeedsAClipAModelAScriptAndNoRunningGeneration) {
  const auto model = makeModel();
  // The clip is already there, since a new model activates the built-in voice. That leaves the
  // model folder and the script as the conditions to vary.
  model->setTargetText("Hello");
  EXPECT_FALSE(model->canPrepareGeneration()) << "no model folder";
  model->setModelURL("/models/base");
  EXPECT_TRUE(model->canPrepareGeneration());
  model->setTargetText(" \n\t ");
  EXPECT_FALSE(model->canPrepareGeneration()) << "a blank script";
}

TEST_F(AppModelTest, DerivedValuesAnnounceOnlyTheirOwnChanges) {
  const auto model = makeModel();
  // Set before the signals are connected, so that from here on the script alone decides whether
  // generation can be prepared.
  model->setModelURL("/models/base");
  int canPrepare = 0;
  int style = 0;
  QObject::connect(model.get(), &AppModel::canPrepareGenerationChanged, [&] { ++canPrepare; });
  QObject::connect(model.get(), &AppModel::deliveryStyleLabelChanged, [&] { ++style; });

  model->setTargetText("H");
  model->setTargetText("He");
  model->setTargetText("Hel");
  // Three edits but one signal: "H" turns the answer from false to true, and "He" and "Hel" leave
  // it true. Clearing the script turns it back and gives the second.
  EXPECT_EQ(canPrepare, 1);
  model->setTargetText("");
  EXPECT_EQ(canPrepare, 2);

  // From the default 0.5 to 0.6 the name stays "Natural", so nothing is sent. 0.9 passes the
  // border at 0.75 and becomes "Expressive".
  model->setDeliveryAmount(0.6);
  EXPECT_EQ(style, 0);
  model->setDeliveryAmount(0.9);
  EXPECT_EQ(style, 1);
}

TEST_F(AppModelTest, TheScriptsLanguageIsDetectedOncePerChangeOfTheScript) {
  std::vector<std::string> detected;
  // Notes each script it is given and then calls the real detector, so the results stay genuine
  // while the calls can be counted. It has to be set before makeModel() for the model to use it.
  detectLanguage_ = [&detected](std::string_view script) {
    detected.emplace_back(script);
    return SpeechLanguageDetector::detect(script);
  };
  const auto model = makeModel();
  model->setLanguage("auto");
  const QString french = "  Bonjour à tous, je suis très heureuse de vous lire cette histoire.\n";
  model->setTargetText(french);
  // Exactly one entry also shows that neither building the model nor setLanguage() ran the
  // detector on the empty script.
  ASSERT_EQ(detected, (std::vector<std::string>{french.toStdString()})) << "the script untrimmed";
  EXPECT_EQ(model->resolvedSpeechLanguage(), SpeechLanguage::french);

  // A second of playback, then every other input of the language's values.
  for (int tick = 1; tick <= 30; ++tick) {
    // Thirty position updates, the last at 1.0, stand for the frequent changes during playback.
    // Detecting again on each of them would repeat the work for an unchanged script.
    AppModelProbe::movePlayback(*model, tick / 30.0);
  }
  // Changing the chosen language makes the model work out the suggestion anew, but from the
  // remembered detection: French is still known as the source.
  model->setLanguage("german");
  EXPECT_EQ(model->translationSuggestion(),
            (SpeechTranslationSuggestion{SpeechLanguage::french, SpeechLanguage::german}));
  model->setLanguage("auto");
  model->setAppLanguage("ja");
  model->setDeliveryAmount(0.9);
  model->setTakeCount(3);
  model->setModelURL("/models/base");
  AppModelProbe::setPhase(*model, phaseOf(AppModel::Phase::Kind::generating));
  model->persistSettings();
  // The same text set again is no change, so the count stays at one. A single added "!" below is a
  // change and costs a second detection.
  model->setTargetText(french);
  EXPECT_EQ(detected.size(), 1U);
  EXPECT_EQ(model->resolvedSpeechLanguage(), SpeechLanguage::french);

  model->setTargetText(french + "!");
  EXPECT_EQ(detected.size(), 2U);
}

TEST_F(AppModelTest, ModelFoldersAreSetWithoutFurtherEffect) {
  const auto model = makeModel();
  int changes = 0;
  QObject::connect(model.get(), &AppModel::voiceDesignModelURLChanged, [&] { ++changes; });
  // Goes through the AppModelFolders base, so the test covers what a caller holding only that
  // interface can do.
  AppModelFolders &folders = *model;
  folders.setVoiceDesignModelURL("/models/design");
  folders.setModelURL("/models/base");
  EXPECT_EQ(folders.voiceDesignModelURL(), std::filesystem::path("/models/design"));
  EXPECT_EQ(folders.modelURL(), std::filesystem::path("/models/base"));
  // One signal for two setters: setting the base model's folder does not announce a change of the
  // voice design folder.
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(defaults_->string("voiceDesignModelPath")) << "the setter's caller stores the path";
}

} // namespace

namespace {

TEST_F(AppModelTest, TheInterfaceReadsThePropertiesByName) {
  const auto model = makeModel();
  model->setModelURL("/models/base");
  model->setTargetText("Bonjour à tous, je suis très heureuse de vous lire cette histoire.");
  const QString builtIn = QString::fromStdString(model->voices().front().id.uuidString());
  // These names and value types are what the interface binds to. Ids and paths arrive as strings,
  // an unset path as an empty string, and no playing output as -1. Renaming a property breaks such
  // a binding without a compile error, which is why the names are checked as text.
  const std::vector<std::pair<const char *, QVariant>> cases = {
      {"selectedVoiceID", builtIn},
      {"sourceURL",
       QString::fromStdString((resources() / "Voices" / "lenoria-master.wav").string())},
      {"modelURL", "/models/base"},
      {"voiceDesignModelURL", ""},
      {"outputURLs", QStringList()},
      {"outputURL", ""},
      {"playingOutputIndex", -1},
      {"playingVoiceID", ""},
      {"selectedSpeechLanguage", "auto"},
      {"resolvedSpeechLanguage", "french"},
      {"detectedLanguageLabel", "Auto · French"},
      {"canPrepareGeneration", true},
      {"isGenerationLocked", false},
      {"statusLabel", "Ready"},
      {"takeCount", 1},
      {"localAPIToken", model->localAPIToken()},
  };
  for (const auto &[name, expected] : cases) {
    EXPECT_EQ(model->property(name), expected) << name;
  }
  // setProperty() returns true only for a declared, writable property. For an unknown name Qt
  // would add a dynamic property and return false.
  EXPECT_TRUE(model->setProperty("takeCount", 3));
  EXPECT_EQ(model->takeCount(), 3);
}

TEST_F(AppModelTest, DiagnosticsAreSentOnlyAfterTheUserOptsIn) {
  TelemetrySink sink;
  // Replaced before makeModel() so the model reports to the local sink. The sink is reached over
  // plain HTTP on the loopback address, which the last argument allows.
  telemetry_ = std::make_shared<TelemetryClient>(
      TelemetryClient::Configuration{sink.baseURL(), "1.0", home() / "InstallationID"},
      [] { return true; }, TelemetryClient::AllowLoopbackHTTP{});
  const auto model = makeModel();

  model->updateDiagnosticsConsent(false);
  // Sending runs on the global thread pool. Without this wait the check for no requests could pass
  // simply because a request had not arrived yet.
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_TRUE(sink.requests().empty());
  EXPECT_EQ(defaults_->string("shareAnonymousDiagnostics"), "false");

  model->updateDiagnosticsConsent(true);
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_TRUE(model->shareAnonymousDiagnostics());
  EXPECT_EQ(defaults_->string("shareAnonymousDiagnostics"), "true");
  const auto requests = sink.requests();
  // Stops the test if the count is wrong, before requests[0] is read. The one request is the
  // opt-in event itself.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body).at("event"), "diagnostics_enabled");

  model->updateDiagnosticsConsent(false);
  QThreadPool::globalInstance()->waitForDone();
  // Opting out sends no farewell event: the count stays at the one request from opting in.
  EXPECT_EQ(sink.requests().size(), 1u);
  EXPECT_FALSE(makeModel()->shareAnonymousDiagnostics());
}

TEST_F(AppModelTest, TheInterfaceReadsTheListsAsMapsAndSelectsByID) {
  const VoiceProfile mine = storeCustomVoice("Ada", "french", "Bonjour");
  const auto model = makeModel();
  model->addPronunciation("all", " GIF ", " jif ");

  const QVariantList voices = model->property("voiceList").toList();
  // The built-in voice comes first and the custom ones after it; the indexes below rely on both
  // the count and that order.
  ASSERT_EQ(voices.size(), 2);
  const QVariantMap builtIn = voices[0].toMap();
  EXPECT_TRUE(builtIn["isBuiltIn"].toBool());
  // createdAt is given in milliseconds since 1970: 2001-01-01 lies at 978,307,200 s, and 1000 s
  // more makes 978,308,200 s, or 978,308,200,000 ms.
  const QVariantMap custom = voices[1].toMap();
  EXPECT_EQ(custom["id"], QString::fromStdString(mine.id.uuidString()));
  EXPECT_EQ(custom["name"], "Ada");
  EXPECT_EQ(custom["nativeLanguage"], "french");
  EXPECT_EQ(custom["previewText"], "");
  // Date(1000) is 1000 s after 2001-01-01.
  EXPECT_EQ(custom["createdAt"].toDouble(), 978'308'200'000.0);
  // A voice stored with only a native language still lists one variant, made from that language.
  const QVariantList variants = custom["languageVariants"].toList();
  ASSERT_EQ(variants.size(), 1);
  EXPECT_EQ(variants[0].toMap()["language"], "french");
  EXPECT_EQ(model->property("customVoiceList").toList().size(), 1);
  EXPECT_EQ(model->property("builtInVoiceList").toList().size(), 1);

  const QVariantList rules = model->property("pronunciationRuleList").toList();
  ASSERT_EQ(rules.size(), 1);
  EXPECT_EQ(rules[0].toMap()["source"], "GIF");

  // Text that is not an id is refused with false. The id string from the voice's own map is
  // accepted, so the interface can hand back what it was given.
  EXPECT_FALSE(model->selectVoiceByID("not an id"));
  EXPECT_TRUE(model->selectVoiceByID(custom["id"].toString()));
  EXPECT_EQ(model->selectedVoiceID(), mine.id);
  EXPECT_EQ(model->property("phaseKind"), "ready");

  // Deletes by the id string from the map. The list read earlier is the test's own copy, so it
  // stays usable after the rule is gone.
  model->deletePronunciationByID(rules[0].toMap()["id"].toString());
  EXPECT_TRUE(model->pronunciationRules().empty());
}

// localPath() is static, so no fixture or model is needed. A file URL loses its scheme and has its
// escapes decoded ("%20" becomes a space), a plain path passes unchanged, and a URL that is not a
// local file gives an empty string.
TEST(InterfaceLocationTest, FileURLsAndPathsAreLocalPaths) {
  EXPECT_EQ(AppModel::localPath("file:///tmp/a%20b.wav"), "/tmp/a b.wav");
  EXPECT_EQ(AppModel::localPath("/tmp/a b.wav"), "/tmp/a b.wav");
  EXPECT_EQ(AppModel::localPath("https://example.com/a.wav"), "");
}

} // namespace
