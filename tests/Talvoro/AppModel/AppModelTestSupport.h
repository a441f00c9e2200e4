/*
 * Lets tests run an AppModel in a temporary home, with credentials and defaults in memory and
 * engines that return at once. The fixture points the environment, resource folder and
 * localisation at private data; a test then adjusts the fixture's members and stored voices before
 * makeModel() hands them to a new model. The fixture shares the defaults and credential state with
 * that model, so a test can change or inspect them afterwards. The probe writes the model's
 * private state directly where a test needs a situation without running the operation that leads
 * to it.
 */
#pragma once

#include "Talvoro/AppModel/AppModel.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "TalvoroCore/Foundation/InMemoryDefaults.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "tests/TalvoroCore/TemporaryHome.h"

#include <QCoreApplication>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A phase that carries no message.
inline AppModel::Phase phaseOf(AppModel::Phase::Kind kind) {
  return {kind, {}, {}};
}

// Reaches the state that only later operations (take generation, the local API) change.
struct AppModelProbe {
  static void setPhase(AppModel &model, AppModel::Phase phase) { model.setPhase(std::move(phase)); }
  static void setGenerationID(AppModel &model, std::optional<UUID> id) {
    model.activeSpeechGenerationID_ = id;
    model.announceDerivedChanges();
  }
  static void setTakes(AppModel &model, std::vector<std::filesystem::path> takes, int selected) {
    // The list and its index are both in place before the one announcement, so listeners don't see
    // new takes with the old index. The index isn't checked against the list here.
    model.outputURLs_ = std::move(takes);
    model.selectedOutputIndex_ = selected;
    model.announceDerivedChanges();
  }
  static void setCurrentTake(AppModel &model, int take) {
    model.currentTake_ = take;
    model.announceDerivedChanges();
  }
  // As the playback timer does on each tick.
  static void movePlayback(AppModel &model, double seconds) {
    model.assign(model.playbackCurrentTime_, seconds, &AppModel::playbackCurrentTimeChanged);
  }
  static void setLocalAPIState(AppModel &model, LocalAPIState state) {
    model.localAPIState_ = std::move(state);
    model.announceDerivedChanges();
  }
  // As a voice created meanwhile does, past the busy rule.
  static void activateVoice(AppModel &model, const VoiceProfile &voice) {
    model.activateVoice(voice);
  }
  static void clearSelectedVoice(AppModel &model) {
    model.selectedVoiceID_.reset();
    model.announceDerivedChanges();
  }
};

// A credential store in memory; it can be told to refuse every write.
class FakeCredentialStore final : public CredentialStore {
public:
  // Held through a shared pointer, so a test can still reach it once the store itself has been
  // moved into a model.
  struct State {
    std::optional<std::string> secret;
    bool refusesWrites = false;
    int writes = 0;
  };

  explicit FakeCredentialStore(std::shared_ptr<State> state)
      : state_(std::move(state)) {}

  std::optional<std::string> read() override { return state_->secret; }
  // Attempts are counted before the refusal check, and a refused write keeps the earlier secret.
  // With "a" stored by one write and refusesWrites then set, writing "b" returns false, read()
  // still gives "a" and writes is 2.
  bool write(std::string_view secret) override {
    ++state_->writes;
    if (state_->refusesWrites) {
      return false;
    }
    state_->secret = std::string(secret);
    return true;
  }
  // Ignores refusesWrites, leaves the count alone and succeeds even when nothing is stored.
  bool remove() override {
    state_->secret.reset();
    return true;
  }

private:
  std::shared_ptr<State> state_;
};

// Returns an empty path at once and creates no audio file.
class IdleCloneEngine final : public CloneEngine {
public:
  std::filesystem::path generate(const CloneTakeRequest &) override { return {}; }
  void scheduleIdleRelease() override {}
};

class IdleDesignEngine final : public DesignEngine {
public:
  std::filesystem::path generate(const std::string &, SpeechLanguage, const std::string &,
                                 const std::filesystem::path &) override {
    return {};
  }
  void release() override {}
};

// A private home (data, configuration, caches, runtime), the built-in voice's clip among private
// resources, English texts, and in-memory defaults and credentials for the model.
class AppModelTest : public TemporaryHomeTest {
protected:
  void SetUp() override {
    // Must come first, since the paths below are built from home().
    TemporaryHomeTest::SetUp();
    setVariable("HOME", home().string());
    setVariable("XDG_CONFIG_HOME", (home() / "config").string());
    setVariable("XDG_CACHE_HOME", (home() / "cache").string());
    // Created after the variables are set, so that Qt code reading them finds the private folders.
    application_ = std::make_unique<QCoreApplication>(argc_, argv_);
    writeText(resources() / "Voices" / "lenoria-master.wav", "clip");
    // The folder is process-wide, so the old value is kept for TearDown() to put back.
    previousResources_ = ApplicationResources::folder();
    ApplicationResources::setFolder(resources());
    useLocale("en-US", {"en-US"});
  }

  // Restores the global settings before the application and the home go away. A model must be gone
  // by then too, as it would otherwise outlive its QCoreApplication.
  void TearDown() override {
    AppLocalization::setEnvironment(AppLocalization::Environment::system());
    ApplicationResources::setFolder(previousResources_);
    application_.reset();
    TemporaryHomeTest::TearDown();
  }

  std::filesystem::path resources() const { return home() / "resources"; }

  // Localisation with the string tables of `tables`, in the interface language stored in the
  // defaults.
  void useStoredInterfaceLanguage(std::filesystem::path tables) {
    AppLocalization::Environment environment;
    // Reads the defaults on each call, so a later change to "appLanguage" is picked up the next
    // time it is asked for. The captured shared pointer keeps the defaults alive for as long as
    // the environment is installed.
    environment.storedAppLanguage = [defaults = defaults_] {
      return defaults->string("appLanguage");
    };
    environment.currentLocale = [] { return std::string("en-US"); };
    environment.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    environment.resourcesFolder = std::move(tables);
    AppLocalization::setEnvironment(std::move(environment));
  }

  // Localisation with no string tables, so every text is its English key.
  void useLocale(std::string locale, std::vector<std::string> preferred) {
    AppLocalization::Environment environment;
    environment.storedAppLanguage = [] { return std::optional<std::string>(); };
    environment.currentLocale = [locale] { return locale; };
    environment.preferredLanguages = [preferred] { return preferred; };
    environment.resourcesFolder = resources();
    AppLocalization::setEnvironment(std::move(environment));
  }

  // Takes the members as they are now, so replace them before the call. Two models from one test
  // share defaults and credential state but get their own store and engines.
  std::unique_ptr<AppModel> makeModel() {
    AppModel::Services services;
    services.defaults = defaults_;
    services.credentials = std::make_unique<FakeCredentialStore>(credentials_);
    services.engine = std::make_unique<IdleCloneEngine>();
    services.voiceDesignEngine = std::make_unique<IdleDesignEngine>();
    services.telemetry = telemetry_;
    services.damagedSettingsCopy = damagedSettingsCopy_;
    services.detectLanguage = detectLanguage_;
    return std::make_unique<AppModel>(std::move(services));
  }

  // Stores a voice of the user's, with its clip, among the voices the next model loads.
  VoiceProfile storeCustomVoice(std::string name, std::optional<std::string> nativeLanguage,
                                std::string transcript = "", bool withClip = true) {
    const UUID id = UUID::random();
    // Initialised by position, so the values must follow the field order of VoiceProfile. The
    // random id also keeps clip names distinct.
    VoiceProfile voice{id,
                       std::move(name),
                       id.uuidString() + ".wav",
                       std::move(transcript),
                       Date(1000),
                       std::nullopt,
                       std::move(nativeLanguage),
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       std::nullopt};
    // Without the clip, the saved profile names an audio file that was not written.
    if (withClip) {
      writeText(voicesFolder() / voice.audioFilename, "clip");
    }
    // Newest goes first: storing A and then B saves B, A. The whole list is passed to each save.
    customVoices_.insert(customVoices_.begin(), voice);
    VoiceLibrary::save(customVoices_);
    return voice;
  }

  std::shared_ptr<InMemoryDefaults> defaults_ = std::make_shared<InMemoryDefaults>();
  std::shared_ptr<FakeCredentialStore::State> credentials_ =
      std::make_shared<FakeCredentialStore::State>();
  std::shared_ptr<TelemetryClient> telemetry_;
  std::optional<std::filesystem::path> damagedSettingsCopy_;
  // The real detector by default; a test can put in a fixed answer before makeModel().
  std::function<std::optional<SpeechLanguage>(std::string_view)> detectLanguage_ =
      SpeechLanguageDetector::detect;

private:
  // QCoreApplication keeps a reference to argc and needs argv for its whole life, so these are
  // members rather than locals, declared before application_ so that they are destroyed after it.
  int argc_ = 1;
  char name_[8] = "tests";
  char *argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> application_;
  std::filesystem::path previousResources_;
  std::vector<VoiceProfile> customVoices_;
};
