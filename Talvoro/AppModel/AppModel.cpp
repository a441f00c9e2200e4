// Construction, settings, pronunciation rules and diagnostics of the application model.

#include "Talvoro/AppModel/AppModel.h"

#include "Talvoro/AppModel/ErrorDescription.h"
#include "Talvoro/AppModel/FileManagerReveal.h"
#include "Talvoro/AppModel/InterfaceRecords.h"
#include "Talvoro/AppModel/LocalAPICredential.h"
#include "Talvoro/AppModel/QSettingsDefaults.h"
#include "Talvoro/AppModel/QtAudioPlayer.h"
#include "Talvoro/Engines/QwenCloneEngine.h"
#include "Talvoro/Engines/QwenSpeechModel.h"
#include "Talvoro/Engines/VoiceDesignEngine.h"
#include "Talvoro/Engines/VoiceDesignModelLocator.h"
#include "Talvoro/Foundation/QtText.h"
#include "TalvoroCore/Foundation/DefaultsValues.h"
#include "TalvoroCore/Library/ProjectLibrary.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "TalvoroCore/Localisation/AppLanguage.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/ModelStorage/ModelLocator.h"
#include "TalvoroCore/ModelStorage/ModelResources.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparation.h"
#include "TalvoroCore/Text/PronunciationLibrary.h"
#include "TalvoroCore/Text/SpeechDeliveryPreset.h"

#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// A renamed key leaves the value stored under the old one unread, so that setting falls back to
// its default at the next start. The preset key is only read here, as the fallback when no
// delivery amount is stored.
constexpr std::string_view shareAnonymousDiagnosticsKey = "shareAnonymousDiagnostics";
constexpr std::string_view localAPIEnabledKey = "localAPIEnabled";
constexpr std::string_view voiceFocusKey = "voiceFocus";
constexpr std::string_view didAdoptAutomaticSpeechLanguageKey = "didAdoptAutomaticSpeechLanguage";
constexpr std::string_view languageKey = "language";
constexpr std::string_view appLanguageKey = "appLanguage";
constexpr std::string_view autoPlayKey = "autoPlay";
constexpr std::string_view deliveryAmountKey = "deliveryAmount";
constexpr std::string_view deliveryPresetKey = "deliveryPreset";
constexpr std::string_view takeCountKey = "takeCount";
constexpr std::string_view selectedVoiceIDKey = "selectedVoiceID";

// The stored amount clamped to 0 to 1; a value that is not a number gives 0.
double storedDeliveryAmount(const Defaults &defaults) {
  const auto amount = DefaultsValues::number(defaults, deliveryAmountKey);
  // std::clamp returns a NaN unchanged, since comparisons with it are false, so it is caught
  // first. A stored 1.7 then gives 1, and -0.2 gives 0.
  if (!amount || std::isnan(*amount)) {
    return 0;
  }
  return std::clamp(*amount, 0.0, 1.0);
}

// The amount of the stored preset (absent: "natural"); a text that names no preset gives the
// natural amount.
double presetDeliveryAmount(const Defaults &defaults) {
  const auto preset =
      SpeechDeliveryPreset::fromRawValue(defaults.string(deliveryPresetKey).value_or("natural"));
  return preset.value_or(SpeechDeliveryPreset::natural).amount();
}

// The stored take count (absent or not a number: 0) clamped to 1 to 3.
int storedTakeCount(const Defaults &defaults) {
  const double count = DefaultsValues::number(defaults, takeCountKey).value_or(0);
  // The limits are compared as doubles because converting a NaN or a number too large for int is
  // undefined. 1.9 gives 1, 2.9 is cut to 2, and 7 gives 3.
  if (std::isnan(count) || count < 2) {
    return 1;
  }
  return count > 3 ? 3 : static_cast<int>(count);
}

// Moves each stored file that cannot be read aside before anything reads or rewrites it, so that
// nothing of it is lost, and tells where each one was kept, one notice a line, in the interface
// language current when it is told; none when every file could be read.
std::function<std::string()>
setAsideDamagedFiles(const std::optional<std::filesystem::path> &settingsCopy) {
  // The message is held untranslated, beside the path, until the notice is told. It is only a
  // view, so its text must outlive the returned function, as a literal does.
  std::vector<std::pair<std::string_view, std::filesystem::path>> kept;
  if (settingsCopy) {
    kept.emplace_back(trKey("Your settings file could not be read to its end. It was kept as %@."),
                      *settingsCopy);
  }
  // Runs one recovery and records the path it returns; no path adds no notice. Only filesystem
  // errors are absorbed, so one file that cannot be moved does not keep the others from being
  // tried.
  const auto note = [&](const std::function<std::optional<std::filesystem::path>()> &recover,
                        std::string_view message) {
    try {
      if (const auto copy = recover()) {
        kept.emplace_back(message, *copy);
      }
    } catch (const std::filesystem::filesystem_error &) {
      // It stays where it is, and the next save reports why it cannot be replaced.
    }
  };
  note([] { return VoiceLibrary::recoverAtStart(); },
       trKey("Your voices file could not be read. It was kept as %@."));
  note([] { return ProjectLibrary::recoverAtStart(); },
       trKey("Your projects file could not be read. It was kept as %@."));
  note([] { return PronunciationLibrary::recoverAtStart(); },
       trKey("Your pronunciation dictionary could not be read. It was kept as %@."));
  if (kept.empty()) {
    // An empty function tests false, which is how the constructor knows that there is nothing to
    // report.
    return {};
  }
  // The list is captured by value because the function outlives this call. Each call translates
  // again, so the same paths can be told in another language later. Two kept files give two lines,
  // with no line break after the last.
  return [kept] {
    std::string notices;
    for (const auto &[message, copy] : kept) {
      notices += (notices.empty() ? "" : "\n") + ::tr(message, copy.string());
    }
    return notices;
  };
}

} // namespace

// Takes the services over and restores the state of the last run. The settings store and the
// credential store must not be null, as both are dereferenced here. The order of the body matters:
// damaged files are moved before the libraries load, and the voices are loaded before the stored
// one is looked up.
AppModel::AppModel(Services services, QObject *parent)
    : QObject(parent)
    , defaults_(std::move(services.defaults))
    , engine_(std::move(services.engine))
    , voiceDesignEngine_(std::move(services.voiceDesignEngine))
    , verifyModelFolder_(std::move(services.verifyModelFolder))
    , telemetry_(std::move(services.telemetry))
    , openAudioPlayer_(std::move(services.openAudioPlayer))
    , playbackTimer_(services.playbackTimer ? std::move(services.playbackTimer)
                                            : RepeatingTimer::make())
    , revealInFileManager_(std::move(services.revealInFileManager))
    , openFolder_(std::move(services.openFolder)) {
  analyzeSample_ = std::move(services.analyzeSample);
  prepareReference_ = std::move(services.prepareReference);
  transcribe_ = std::move(services.transcribe);
  detectLanguage_ = std::move(services.detectLanguage);
  // Without a stored choice, sharing stays off.
  shareAnonymousDiagnostics_ =
      DefaultsValues::boolean(*defaults_, shareAnonymousDiagnosticsKey).value_or(false);
  localAPIEnabled_ = DefaultsValues::boolean(*defaults_, localAPIEnabledKey).value_or(false);
  // The token is prepared even while the local API is off. The credential store is needed only for
  // this call and is not kept as a member.
  localAPIToken_ = LocalAPICredential::loadOrCreate(*defaults_, *services.credentials);
  const std::function<std::string()> damagedFiles =
      setAsideDamagedFiles(services.damagedSettingsCopy);
  voices_ = VoiceLibrary::load();
  modelURL_ = startModelFolder();
  voiceDesignModelURL_ = VoiceDesignModelLocator::installedModelURL(*defaults_);
  readSettings();
  pronunciationRules_ = PronunciationLibrary::load();
  projects_ = ProjectLibrary::load();
  activateStoredVoice();
  // This comes after the stored voice is activated because activateVoice ends in the ready phase,
  // which would replace the notice.
  if (damagedFiles) {
    setPhase(Phase::failed(damagedFiles));
  }
  announceDerivedChanges();
}

// Only signals the stop; this body does not wait for running work to notice it.
AppModel::~AppModel() {
  stopping_.request_stop();
}

// The detail is logged once, here, while the description is made from the held exception each time
// it is asked for. That lets a failure already on display follow a change of interface language.
AppModel::Phase AppModel::Phase::failed(std::exception_ptr error) {
  logFailureDetail(error);
  return failed([error] { return localizedDescription(error); });
}

AppModel::Services AppModel::systemServices(std::shared_ptr<Defaults> defaults) {
  // Captures the shared settings and the resources by value, as both engines keep a copy of this
  // function and may call it long after this method has returned.
  const ModelPreparer prepare = [defaults, resources = ModelResources::besideExecutable()](
                                    const std::filesystem::path &folder,
                                    QwenModelIntegrityProfile profile) {
    return QwenModelPreparation::prepare(folder, profile, resources, *defaults);
  };
  Services services;
  // Only a QSettingsDefaults can report a damaged copy; with another kind of store the field stays
  // empty. The cast has to precede the move below, which leaves this pointer null.
  if (const auto settings = std::dynamic_pointer_cast<QSettingsDefaults>(defaults)) {
    services.damagedSettingsCopy = settings->damagedCopy();
  }
  services.defaults = std::move(defaults);
  services.credentials = LocalAPICredential::systemStore();
  services.engine = std::make_unique<QwenCloneEngine>(prepare, loadQwenSpeechModel);
  services.voiceDesignEngine = std::make_unique<VoiceDesignEngine>(prepare, loadQwenSpeechModel);
  // A folder is refused by throwing and accepted by returning; startModelFolder relies on this.
  // The capture uses services.defaults because the parameter has already been moved from.
  services.verifyModelFolder =
      [defaults = services.defaults,
       resources = ModelResources::besideExecutable()](const std::filesystem::path &folder) {
        QwenModelIntegrity::validate(folder, QwenModelIntegrityProfile::base, resources, *defaults);
      };
  services.transcribe = systemTranscription();
  // Consent is the model's to check, when an event is sent.
  services.telemetry = std::make_shared<TelemetryClient>(TelemetryClient::installedConfiguration(),
                                                         [] { return true; });
  services.openAudioPlayer = QtAudioPlayer::open;
  services.revealInFileManager = FileManagerReveal::showItem;
  services.openFolder = FileManagerReveal::openFolder;
  return services;
}

// An installed folder wins over the stored path, which is consulted only when none is found. An
// empty result means either that there is no folder or that it was refused; modelFolderRefusal_
// tells the two apart.
std::optional<std::filesystem::path> AppModel::startModelFolder() {
  auto folder = ModelLocator::installedModelURL();
  if (!folder) {
    const auto stored = defaults_->string(modelPathKey);
    if (stored && ModelLocator::isUsableModel(*stored)) {
      folder = std::filesystem::path(*stored);
    } else if (stored) {
      // A path that no longer leads to a usable model is forgotten, so later starts do not test it
      // again.
      defaults_->remove(modelPathKey);
    }
  }
  // Without a verifying function the folder is taken as found.
  if (folder && verifyModelFolder_) {
    // A refused folder stays stored: started with the unverified-model variable, it is used
    // again without being chosen again.
    try {
      verifyModelFolder_(*folder);
    } catch (...) {
      modelFolderRefusal_ = std::current_exception();
      // Chooses the wording in modelFolderRefusal(), since the user did not pick this folder in
      // the current run.
      refusedFolderWasFound_ = true;
      logFailureDetail(modelFolderRefusal_);
      return std::nullopt;
    }
  }
  return folder;
}

// Sets the fields directly, without change signals, as it runs during construction. Values that
// are missing or not recognised are replaced by defaults, so the fields start out within their
// valid ranges.
void AppModel::readSettings() {
  reduceBackgroundNoise_ = DefaultsValues::boolean(*defaults_, voiceFocusKey).value_or(true);
  if (DefaultsValues::boolean(*defaults_, didAdoptAutomaticSpeechLanguageKey).value_or(false)) {
    // The text is lowered before it is checked and is kept in that form, so capitals in the stored
    // value do not matter. A name that is not a known language gives "auto".
    const QString stored = qText(defaults_->string(languageKey).value_or("")).toLower();
    language_ =
        SpeechLanguage::fromRawValue(stored.toStdString()) ? stored : QStringLiteral("auto");
  } else {
    // Every installation moves to automatic detection once.
    language_ = QStringLiteral("auto");
    defaults_->setString(languageKey, "auto");
    // Without this mark, the language the user chooses later would be reset to "auto" at every
    // start.
    DefaultsValues::setBoolean(*defaults_, didAdoptAutomaticSpeechLanguageKey, true);
  }
  const auto storedAppLanguage = defaults_->string(appLanguageKey);
  appLanguage_ = storedAppLanguage && AppLanguage::fromRawValue(*storedAppLanguage)
                     ? qText(*storedAppLanguage)
                     : QStringLiteral("system");
  autoPlay_ = DefaultsValues::boolean(*defaults_, autoPlayKey).value_or(true);
  // The presence of an amount decides, not its validity: a stored amount that is not a number
  // gives 0 and does not fall back to the preset.
  deliveryAmount_ = defaults_->string(deliveryAmountKey) ? storedDeliveryAmount(*defaults_)
                                                         : presetDeliveryAmount(*defaults_);
  takeCount_ = storedTakeCount(*defaults_);
}

// When no voice has the stored identifier, for instance after its deletion, the first one is
// activated. With no voices at all, nothing is selected and the phase stays as it was.
void AppModel::activateStoredVoice() {
  const auto storedID = UUID::fromString(defaults_->string(selectedVoiceIDKey).value_or(""));
  const auto stored = std::find_if(voices_.begin(), voices_.end(),
                                   [&](const VoiceProfile &voice) { return voice.id == storedID; });
  if (stored != voices_.end()) {
    activateVoice(*stored);
  } else if (!voices_.empty()) {
    activateVoice(voices_.front());
  }
}

// Makes a voice the current one and clears the results made before it. It does not check the
// generation lock; selectVoice does that for callers who may arrive during a generation.
void AppModel::activateVoice(const VoiceProfile &voice) {
  std::filesystem::path clip;
  try {
    // The path is resolved before any field changes, so a failure here leaves the previous voice
    // fully selected and only the phase reports it.
    clip = VoiceLibrary::audioURL(voice);
  } catch (...) {
    setPhase(Phase::failed(std::current_exception()));
    return;
  }
  assign(selectedVoiceID_, std::optional(voice.id), &AppModel::selectedVoiceIDChanged);
  assign(sourceURL_, std::optional(clip), &AppModel::sourceURLChanged);
  // A stored voice's clip is not measured again.
  preparedReference_ = PreparedReference{clip, AudioPreparationReport{}};
  emit preparedReferenceChanged();
  assign(transcript_, qText(voice.transcript), &AppModel::transcriptChanged);
  // Files, names and index are reset together, because the index and the names refer to positions
  // in the list of files.
  assign(outputURLs_, {}, &AppModel::outputURLsChanged);
  assign(outputNames_, {}, &AppModel::outputNamesChanged);
  assign(selectedOutputIndex_, 0, &AppModel::selectedOutputIndexChanged);
  assign(generationProgress_, 0.0, &AppModel::generationProgressChanged);
  setPhase({Phase::Kind::ready, {}, {}});
  announceDerivedChanges();
  // Stored only once the activation has succeeded, so a voice whose clip cannot be located does
  // not replace the remembered one. A fallback to the first voice at start is remembered as well.
  defaults_->setString(selectedVoiceIDKey, voice.id.uuidString());
}

void AppModel::setPhase(Phase phase) {
  assign(phase_, std::move(phase), &AppModel::phaseChanged);
}

void AppModel::setTargetText(const QString &text) {
  assign(targetText_, text, &AppModel::targetTextChanged);
}

void AppModel::setLanguage(const QString &rawValue) {
  assign(language_, rawValue, &AppModel::languageChanged);
}

// The interface texts do not change yet; they follow the stored setting, which persistSettings
// writes.
void AppModel::setAppLanguage(const QString &rawValue) {
  assign(appLanguage_, rawValue, &AppModel::appLanguageChanged);
}

void AppModel::setAutoPlay(bool on) {
  assign(autoPlay_, on, &AppModel::autoPlayChanged);
}

// The amount is neither limited nor stored here. persistSettings writes it, and the range of 0 to
// 1 is applied when it is read at the next start.
void AppModel::setDeliveryAmount(double amount) {
  assign(deliveryAmount_, amount, &AppModel::deliveryAmountChanged);
}

void AppModel::setTakeCount(int count) {
  assign(takeCount_, count, &AppModel::takeCountChanged);
}

// A new folder ends an earlier refusal. Passing none keeps the refusal, so its explanation stays
// available while there is no model.
void AppModel::setModelURL(std::optional<std::filesystem::path> folder) {
  if (folder && modelFolderRefusal_) {
    modelFolderRefusal_ = nullptr;
    emit modelFolderRefusalChanged();
  }
  assign(modelURL_, std::move(folder), &AppModel::modelURLChanged);
}

QString AppModel::modelFolderRefusal() const {
  if (!modelFolderRefusal_) {
    return {};
  }
  const std::string reason = localizedDescription(modelFolderRefusal_);
  // Nobody chose a found folder: the text says where "this folder" came from.
  return qText(refusedFolderWasFound_
                   ? ::tr("Talvoro found a voice model folder but did not use it. %@", reason)
                   : reason);
}

// Both fields are set before the signal, since a listener that reads modelFolderRefusal() at once
// builds its text from them. The model folder in use is left alone.
void AppModel::refuseModelFolder(std::exception_ptr refusal) {
  modelFolderRefusal_ = refusal;
  refusedFolderWasFound_ = false;
  emit modelFolderRefusalChanged();
  setPhase(Phase::failed(refusal));
}

void AppModel::setVoiceDesignModelURL(std::optional<std::filesystem::path> folder) {
  assign(voiceDesignModelURL_, std::move(folder), &AppModel::voiceDesignModelURLChanged);
}

// Returns false, changing nothing, while a generation holds the lock. True means the activation
// was attempted; a clip that cannot be located shows in the phase.
bool AppModel::selectVoice(const VoiceProfile &voice) {
  if (isGenerationLocked()) {
    return false;
  }
  activateVoice(voice);
  return true;
}

void AppModel::persistSettings() {
  DefaultsValues::setBoolean(*defaults_, voiceFocusKey, reduceBackgroundNoise_);
  defaults_->setString(languageKey, language_.toStdString());
  // Compared before the new value is written, as afterwards the two would be equal. A language
  // that was never stored counts as a change.
  const bool languageChanges = defaults_->string(appLanguageKey) != appLanguage_.toStdString();
  defaults_->setString(appLanguageKey, appLanguage_.toStdString());
  if (languageChanges) {
    retellTexts();
  }
  DefaultsValues::setBoolean(*defaults_, autoPlayKey, autoPlay_);
  DefaultsValues::setNumber(*defaults_, deliveryAmountKey, deliveryAmount_);
  DefaultsValues::setInteger(*defaults_, takeCountKey, takeCount_);
}

void AppModel::retellTexts() {
  // The interface language follows the stored setting, so every text is told again from here.
  announceDerivedChanges();
  // The phase itself is the same, so the signal is emitted directly: its text comes from a
  // function and has to be asked for again.
  emit phaseChanged();
  emit modelFolderRefusalChanged();
  emit outputNamesChanged();
  emit interfaceLanguageChanged();
}

void AppModel::addPronunciation(const QString &language, const QString &source,
                                const QString &replacement) {
  auto rule = PronunciationRule{UUID::random(), language.toStdString(), trimmed(source),
                                trimmed(replacement)};
  // Tested after trimming, so a source or replacement made only of spaces adds no rule, emits
  // nothing and saves nothing.
  if (rule.source.empty() || rule.replacement.empty()) {
    return;
  }
  pronunciationRules_.push_back(std::move(rule));
  emit pronunciationRulesChanged();
  savePronunciations();
}

// Rules are matched by identifier, so two rules with equal text remain distinct. An unknown
// identifier removes nothing, but still signals and saves.
void AppModel::deletePronunciation(const PronunciationRule &rule) {
  std::erase_if(pronunciationRules_,
                [&](const PronunciationRule &held) { return held.id == rule.id; });
  emit pronunciationRulesChanged();
  savePronunciations();
}

// A failed save leaves the rules in memory and shows in the phase. Since the whole list is written
// each time, a later successful save includes them.
void AppModel::savePronunciations() {
  try {
    PronunciationLibrary::save(pronunciationRules_);
  } catch (...) {
    setPhase(Phase::failed(std::current_exception()));
  }
}

void AppModel::updateDiagnosticsConsent(bool share) {
  // Consent has to be set before the event is sent, because sendTelemetry checks this field.
  // Switching sharing off sends nothing.
  assign(shareAnonymousDiagnostics_, share, &AppModel::shareAnonymousDiagnosticsChanged);
  DefaultsValues::setBoolean(*defaults_, shareAnonymousDiagnosticsKey, share);
  if (share) {
    sendTelemetry(TelemetryEventName::diagnosticsEnabled);
  }
}

// Consent is checked when the event is queued. The task owns the details and a share of the client
// and does not touch the model, so it may finish after the model is gone.
void AppModel::sendTelemetry(TelemetryEventName event, TelemetryPayload::Details details) {
  if (!shareAnonymousDiagnostics_ || !telemetry_) {
    return;
  }
  // The global pool is waited for when the application ends, and a send lasts at most 8 s.
  QThreadPool::globalInstance()->start(
      [telemetry = telemetry_, event, details = std::move(details)] {
        telemetry->send(event, details);
      });
}

// The records are built anew on each call, so a list fetched earlier does not follow later
// changes.
QVariantList AppModel::voiceList() const {
  return InterfaceRecords::voices(voices_);
}

QVariantList AppModel::builtInVoiceList() const {
  return InterfaceRecords::voices(builtInVoices());
}

QVariantList AppModel::customVoiceList() const {
  return InterfaceRecords::voices(customVoices());
}

QVariantList AppModel::projectList() const {
  return InterfaceRecords::projects(projects_);
}

QVariantList AppModel::pronunciationRuleList() const {
  return InterfaceRecords::rules(pronunciationRules_);
}

QString AppModel::phaseKind() const {
  switch (phase_.kind) {
  case Phase::Kind::idle:
    return QStringLiteral("idle");
  case Phase::Kind::preparing:
    return QStringLiteral("preparing");
  case Phase::Kind::transcribing:
    return QStringLiteral("transcribing");
  case Phase::Kind::ready:
    return QStringLiteral("ready");
  case Phase::Kind::generating:
    return QStringLiteral("generating");
  case Phase::Kind::complete:
    return QStringLiteral("complete");
  case Phase::Kind::failed:
    return QStringLiteral("failed");
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets a
  // compiler warn when a new kind is not handled.
  return QStringLiteral("idle");
}

bool AppModel::selectVoiceByID(const QString &id) {
  const auto wanted = UUID::fromString(id.toStdString());
  const auto voice = std::find_if(voices_.begin(), voices_.end(),
                                  [&](const VoiceProfile &held) { return held.id == wanted; });
  // A copy is passed because activateVoice emits signals while it still reads the voice, and a
  // listener that changed voices_ could invalidate a reference into it.
  return voice != voices_.end() && selectVoice(VoiceProfile(*voice));
}

void AppModel::deletePronunciationByID(const QString &id) {
  const auto wanted = UUID::fromString(id.toStdString());
  const auto rule = std::find_if(pronunciationRules_.begin(), pronunciationRules_.end(),
                                 [&](const PronunciationRule &held) { return held.id == wanted; });
  if (rule != pronunciationRules_.end()) {
    // The copy is essential: deletePronunciation shifts the elements of the list while comparing
    // against the rule it was given, so a reference into that list could change partway through.
    deletePronunciation(PronunciationRule(*rule));
  }
}

QString AppModel::localPath(const QString &location) {
  return InterfaceRecords::localPath(location);
}

// Stores the choice and then acts on it. The constructor only reads the stored choice and does not
// start the server itself. Switching off when no server was ever created has nothing to stop,
// hence the pointer test.
void AppModel::setLocalAPIEnabled(bool enabled) {
  assign(localAPIEnabled_, enabled, &AppModel::localAPIEnabledChanged);
  DefaultsValues::setBoolean(*defaults_, localAPIEnabledKey, enabled);
  if (enabled) {
    startLocalAPI();
  } else if (localAPIServer_) {
    localAPIServer_->stop();
  }
}
