/*
 * Holds the state of the studio (voices, script, settings, phase, outputs) on the main thread,
 * answers QML's questions about it and serves the local speech API from it. The constructor reads
 * the settings, the libraries and the last voice; after that, fields change through assign()
 * together with their signal. Values computed from several fields are compared with a kept
 * snapshot, and those that differ are announced. persistSettings() stores six settings as a group,
 * while the API switch, the diagnostics consent and the selected voice are stored where they
 * change. API requests are queued to the main thread to read the model, and the generation itself
 * is then handed to localAPIWork_.
 */
#include "Talvoro/AppModel.h"

#include "Talvoro/ErrorDescription.h"
#include "Talvoro/FileManagerReveal.h"
#include "Talvoro/InterfaceRecords.h"
#include "Talvoro/LocalAPICredential.h"
#include "Talvoro/LocalAPIGenerationError.h"
#include "Talvoro/QtAudioPlayer.h"
#include "Talvoro/QwenCloneEngine.h"
#include "Talvoro/QwenSpeechModel.h"
#include "Talvoro/VoiceDesignEngine.h"
#include "Talvoro/VoiceDesignModelLocator.h"
#include "TalvoroCore/AppLanguage.h"
#include "TalvoroCore/AppLocalization.h"
#include "TalvoroCore/DefaultsValues.h"
#include "TalvoroCore/ModelLocator.h"
#include "TalvoroCore/ModelResources.h"
#include "TalvoroCore/ProjectLibrary.h"
#include "TalvoroCore/PronunciationLibrary.h"
#include "TalvoroCore/QwenModelPreparation.h"
#include "TalvoroCore/SpeechDeliveryPreset.h"
#include "TalvoroCore/SpeechLanguageDetector.h"
#include "TalvoroCore/UnicodeText.h"
#include "TalvoroCore/VoiceLibrary.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr std::string_view shareAnonymousDiagnosticsKey = "shareAnonymousDiagnostics";
constexpr std::string_view localAPIEnabledKey = "localAPIEnabled";
constexpr std::string_view voiceFocusKey = "voiceFocus";
constexpr std::string_view didAdoptAutomaticSpeechLanguageKey = "didAdoptAutomaticSpeechLanguage";
constexpr std::string_view languageKey = "language";
// interfaceLanguageOf() in TalvoroApplication.cpp spells out the same key to find the language of
// the interface texts, so the two must stay equal.
constexpr std::string_view appLanguageKey = "appLanguage";
constexpr std::string_view autoPlayKey = "autoPlay";
constexpr std::string_view deliveryAmountKey = "deliveryAmount";
constexpr std::string_view deliveryPresetKey = "deliveryPreset";
constexpr std::string_view takeCountKey = "takeCount";
constexpr std::string_view selectedVoiceIDKey = "selectedVoiceID";

// The port the local API always asks for.
constexpr int localAPIPort = 5105;

// A string_view need not end in a null byte, so its length is passed along with the pointer.
QString qText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string trimmed(const QString &text) {
  return std::string(UnicodeText::trimmed(text.toStdString()));
}

// An absent path becomes an empty string, the form in which QML sees that there is none; idText()
// does the same for IDs.
QString pathText(const std::optional<std::filesystem::path> &path) {
  return path ? QString::fromStdString(path->string()) : QString();
}

QString idText(const std::optional<UUID> &id) {
  return id ? QString::fromStdString(id->uuidString()) : QString();
}

bool isBlank(const QString &text) {
  return trimmed(text).empty();
}

// Characters as the user sees them: grapheme clusters.
qsizetype characterCount(const QString &text) {
  // toNextBoundary() moves to the end of the next cluster and gives -1 after the last one, so each
  // positive result is one character. An "e" followed by a combining accent counts as 1 although
  // it takes two code units, and empty text counts as 0.
  QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  while (boundaries.toNextBoundary() > 0) {
    ++count;
  }
  return count;
}

// The stored amount clamped to 0 to 1; a value that is not a number gives 0.
double storedDeliveryAmount(const Defaults &defaults) {
  const auto amount = DefaultsValues::number(defaults, deliveryAmountKey);
  // NaN has to be caught before the clamp: its comparisons are all false, so std::clamp would hand
  // it back unchanged. Of the ordinary values, 1.7 becomes 1 and -0.3 becomes 0.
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
  // The range is checked while the value is still a double, because casting one that does not fit
  // an int is undefined. Fractions are cut off: 1.9 gives 1, 2.9 gives 2 and 3.2 gives 3.
  if (std::isnan(count) || count < 2) {
    return 1;
  }
  return count > 3 ? 3 : static_cast<int>(count);
}

// The last resort of resolvedSpeechLanguage(). The "system" choice and text that names no app
// language both end at the system's default.
SpeechLanguage appLanguageSpeechLanguage(const QString &appLanguage) {
  const auto language = AppLanguage::fromRawValue(appLanguage.toStdString());
  if (!language) {
    return SpeechLanguage::systemDefault();
  }
  switch (*language) {
  case AppLanguage::english:
    return SpeechLanguage::english;
  case AppLanguage::french:
    return SpeechLanguage::french;
  case AppLanguage::spanish:
    return SpeechLanguage::spanish;
  case AppLanguage::japanese:
    return SpeechLanguage::japanese;
  case AppLanguage::system:
    break;
  }
  return SpeechLanguage::systemDefault();
}

} // namespace

// Reads the whole state in an order the later steps rely on: the token and the settings come from
// defaults_, and the stored voice is looked up in voices_. A service set without a playback timer
// gets the one RepeatingTimer::make() gives. The credential store is used here to load the token
// and is not among the services moved into members.
AppModel::AppModel(Services services, QObject *parent)
    : QObject(parent)
    , defaults_(std::move(services.defaults))
    , engine_(std::move(services.engine))
    , voiceDesignEngine_(std::move(services.voiceDesignEngine))
    , telemetry_(std::move(services.telemetry))
    , openAudioPlayer_(std::move(services.openAudioPlayer))
    , playbackTimer_(services.playbackTimer ? std::move(services.playbackTimer)
                                            : RepeatingTimer::make())
    , revealInFileManager_(std::move(services.revealInFileManager))
    , openFolder_(std::move(services.openFolder)) {
  shareAnonymousDiagnostics_ =
      DefaultsValues::boolean(*defaults_, shareAnonymousDiagnosticsKey).value_or(false);
  localAPIEnabled_ = DefaultsValues::boolean(*defaults_, localAPIEnabledKey).value_or(false);
  localAPIToken_ = LocalAPICredential::loadOrCreate(*defaults_, *services.credentials);
  voices_ = VoiceLibrary::load();
  modelURL_ = ModelLocator::installedModelURL();
  voiceDesignModelURL_ = VoiceDesignModelLocator::installedModelURL(*defaults_);
  readSettings();
  pronunciationRules_ = PronunciationLibrary::load();
  projects_ = ProjectLibrary::load();
  // Comes after the voices and the settings are read: it searches voices_, and it may end in
  // announceDerivedChanges(), which computes from the language, the model folder and the delivery
  // amount.
  activateStoredVoice();
  // With no voices at all, the call above takes no snapshot. This makes the finished state the
  // baseline that the first later change is compared with.
  announced_ = derived();
}

AppModel::~AppModel() = default;

AppModel::Services AppModel::systemServices(std::shared_ptr<Defaults> defaults) {
  // Each engine gets its own copy of this preparer. The copy shares ownership of the settings, so
  // they last as long as an engine holds it, and the model resources are located once, here, not
  // at each preparation.
  const ModelPreparer prepare = [defaults, resources = ModelResources::besideExecutable()](
                                    const std::filesystem::path &folder,
                                    QwenModelIntegrityProfile profile) {
    return QwenModelPreparation::prepare(folder, profile, resources, *defaults);
  };
  Services services;
  // Only now, after `prepare` has captured its own reference; moving first would leave the
  // preparer with a null pointer.
  services.defaults = std::move(defaults);
  services.credentials = LocalAPICredential::systemStore();
  services.engine = std::make_unique<QwenCloneEngine>(prepare, loadQwenSpeechModel);
  services.voiceDesignEngine = std::make_unique<VoiceDesignEngine>(prepare, loadQwenSpeechModel);
  services.openAudioPlayer = QtAudioPlayer::open;
  services.revealInFileManager = FileManagerReveal::showItem;
  services.openFolder = FileManagerReveal::openFolder;
  // Consent is the model's to check, when an event is sent.
  services.telemetry = std::make_shared<TelemetryClient>(TelemetryClient::installedConfiguration(),
                                                         [] { return true; });
  return services;
}

void AppModel::readSettings() {
  reduceBackgroundNoise_ = DefaultsValues::boolean(*defaults_, voiceFocusKey).value_or(true);
  if (DefaultsValues::boolean(*defaults_, didAdoptAutomaticSpeechLanguageKey).value_or(false)) {
    // Lower-cased before the lookup and kept that way in language_. Text that names no speech
    // language becomes "auto".
    const QString stored = qText(defaults_->string(languageKey).value_or("")).toLower();
    language_ =
        SpeechLanguage::fromRawValue(stored.toStdString()) ? stored : QStringLiteral("auto");
  } else {
    // Every installation moves to automatic detection once.
    language_ = QStringLiteral("auto");
    // Both keys are written together, so this branch runs once and replaces whatever language was
    // stored before. From the next start on, the branch above reads back what the user has chosen
    // since.
    defaults_->setString(languageKey, "auto");
    DefaultsValues::setBoolean(*defaults_, didAdoptAutomaticSpeechLanguageKey, true);
  }
  const auto storedAppLanguage = defaults_->string(appLanguageKey);
  appLanguage_ = storedAppLanguage && AppLanguage::fromRawValue(*storedAppLanguage)
                     ? qText(*storedAppLanguage)
                     : QStringLiteral("system");
  autoPlay_ = DefaultsValues::boolean(*defaults_, autoPlayKey).value_or(true);
  // The presence of a stored amount picks the source, not its content: an amount that is present
  // but no number gives 0, not the preset's amount. The preset therefore counts only until
  // persistSettings() has written an amount for the first time.
  deliveryAmount_ = defaults_->string(deliveryAmountKey) ? storedDeliveryAmount(*defaults_)
                                                         : presetDeliveryAmount(*defaults_);
  takeCount_ = storedTakeCount(*defaults_);
}

void AppModel::activateStoredVoice() {
  // Text that is no UUID gives an empty optional, which equals no voice's ID, so the first voice
  // in the list is taken. activateVoice() then stores that voice as the selected one.
  const auto storedID = UUID::fromString(defaults_->string(selectedVoiceIDKey).value_or(""));
  const auto stored = std::find_if(voices_.begin(), voices_.end(),
                                   [&](const VoiceProfile &voice) { return voice.id == storedID; });
  if (stored != voices_.end()) {
    activateVoice(*stored);
  } else if (!voices_.empty()) {
    activateVoice(voices_.front());
  }
}

// Makes a voice the current one and clears what belonged to the previous one: the outputs, their
// names and the progress. The clip is looked up before anything is assigned, because that step can
// throw; on failure the phase becomes failed and the earlier selection stays complete. The
// generation lock is not checked here, that is the work of selectVoice().
void AppModel::activateVoice(const VoiceProfile &voice) {
  std::filesystem::path clip;
  try {
    clip = VoiceLibrary::audioURL(voice);
  } catch (...) {
    setPhase(Phase::failed(localizedDescription(std::current_exception())));
    return;
  }
  assign(selectedVoiceID_, std::optional(voice.id), &AppModel::selectedVoiceIDChanged);
  assign(sourceURL_, std::optional(clip), &AppModel::sourceURLChanged);
  // A stored voice's clip is not measured again.
  preparedReference_ = PreparedReference{clip, AudioPreparationReport{}};
  emit preparedReferenceChanged();
  assign(transcript_, qText(voice.transcript), &AppModel::transcriptChanged);
  assign(outputURLs_, {}, &AppModel::outputURLsChanged);
  assign(outputNames_, {}, &AppModel::outputNamesChanged);
  // Goes back to 0 together with the emptied list. outputURL() checks the range, so index 0 into
  // no outputs gives nullopt.
  assign(selectedOutputIndex_, 0, &AppModel::selectedOutputIndexChanged);
  assign(generationProgress_, 0.0, &AppModel::generationProgressChanged);
  setPhase({Phase::Kind::ready, {}});
  // preparedReference_ was set without assign(), and canPrepareGeneration() depends on it, so the
  // computed values are compared here, once the fields they use are all in place.
  announceDerivedChanges();
  defaults_->setString(selectedVoiceIDKey, voice.id.uuidString());
}

void AppModel::setPhase(Phase phase) {
  assign(phase_, std::move(phase), &AppModel::phaseChanged);
}

void AppModel::setTargetText(const QString &text) {
  assign(targetText_, text, &AppModel::targetTextChanged);
}

// Takes the raw value as it comes; selectedSpeechLanguage() reads text that names no language as
// automatic.
void AppModel::setLanguage(const QString &rawValue) {
  assign(language_, rawValue, &AppModel::languageChanged);
}

void AppModel::setAppLanguage(const QString &rawValue) {
  assign(appLanguage_, rawValue, &AppModel::appLanguageChanged);
}

void AppModel::setAutoPlay(bool on) {
  assign(autoPlay_, on, &AppModel::autoPlayChanged);
}

void AppModel::setDeliveryAmount(double amount) {
  assign(deliveryAmount_, amount, &AppModel::deliveryAmountChanged);
}

void AppModel::setTakeCount(int count) {
  assign(takeCount_, count, &AppModel::takeCountChanged);
}

void AppModel::setModelURL(std::optional<std::filesystem::path> folder) {
  assign(modelURL_, std::move(folder), &AppModel::modelURLChanged);
}

void AppModel::setVoiceDesignModelURL(std::optional<std::filesystem::path> folder) {
  assign(voiceDesignModelURL_, std::move(folder), &AppModel::voiceDesignModelURLChanged);
}

// Gives a copy, which stays valid when voices_ changes. An ID whose voice is no longer in the list
// gives nullopt, just as no selection does.
std::optional<VoiceProfile> AppModel::selectedVoice() const {
  if (!selectedVoiceID_) {
    return std::nullopt;
  }
  const auto found = std::find_if(voices_.begin(), voices_.end(), [&](const VoiceProfile &voice) {
    return voice.id == *selectedVoiceID_;
  });
  return found == voices_.end() ? std::nullopt : std::optional(*found);
}

std::vector<VoiceProfile> AppModel::builtInVoices() const {
  std::vector<VoiceProfile> builtIn;
  std::copy_if(voices_.begin(), voices_.end(), std::back_inserter(builtIn),
               [](const VoiceProfile &voice) { return voice.isBuiltIn(); });
  return builtIn;
}

std::vector<VoiceProfile> AppModel::customVoices() const {
  std::vector<VoiceProfile> custom;
  std::copy_if(voices_.begin(), voices_.end(), std::back_inserter(custom),
               [](const VoiceProfile &voice) { return !voice.isBuiltIn(); });
  return custom;
}

std::optional<std::filesystem::path> AppModel::outputURL() const {
  if (selectedOutputIndex_ < 0 ||
      static_cast<std::size_t>(selectedOutputIndex_) >= outputURLs_.size()) {
    return std::nullopt;
  }
  return outputURLs_[static_cast<std::size_t>(selectedOutputIndex_)];
}

SpeechLanguage AppModel::selectedSpeechLanguage() const {
  return SpeechLanguage::fromRawValue(language_.toStdString()).value_or(SpeechLanguage::automatic);
}

// Settles on one language to speak, in falling priority: the explicit choice, the language
// detected in the script, the voice's native language, the app language. With "auto" chosen and a
// voice that is natively English, a script detected as French gives French, and a script in which
// nothing is detected gives English.
SpeechLanguage AppModel::resolvedSpeechLanguage() const {
  if (const auto selected = selectedSpeechLanguage(); selected != SpeechLanguage::automatic) {
    return selected;
  }
  if (const auto detected = SpeechLanguageDetector::detect(targetText_.toStdString())) {
    return *detected;
  }
  if (const auto voice = selectedVoice(); voice && voice->nativeLanguage) {
    const auto native = SpeechLanguage::fromRawValue(*voice->nativeLanguage);
    // An unknown code or the automatic value names no language to speak, so the search goes on to
    // the app language.
    if (native && *native != SpeechLanguage::automatic) {
      return *native;
    }
  }
  return appLanguageSpeechLanguage(appLanguage_);
}

QString AppModel::detectedLanguageLabel() const {
  if (const auto selected = selectedSpeechLanguage(); selected != SpeechLanguage::automatic) {
    return qText(selected.displayName());
  }
  return qText(::tr("Auto · %@", resolvedSpeechLanguage().displayName()));
}

std::optional<SpeechTranslationSuggestion> AppModel::translationSuggestion() const {
  const std::string script = trimmed(targetText_);
  // Counted after trimming, so spaces around the script do not help it over the limit: 19
  // characters give no suggestion, 20 are looked at.
  if (characterCount(QString::fromStdString(script)) < 20) {
    return std::nullopt;
  }
  const auto chosen = selectedSpeechLanguage();
  // Automatic follows the detected language anyway, which leaves no second language to translate
  // into.
  if (chosen == SpeechLanguage::automatic) {
    return std::nullopt;
  }
  const auto detected = SpeechLanguageDetector::detect(script);
  if (!detected || *detected == chosen) {
    return std::nullopt;
  }
  return SpeechTranslationSuggestion{*detected, chosen};
}

// Gives a pair only when the voice's reference language is known and differs from the language to
// be spoken. That language is the resolved one, so under "auto" the answer can change while the
// script is being typed.
std::optional<VoiceAccentContext> AppModel::voiceAccentContext() const {
  if (isBlank(targetText_)) {
    return std::nullopt;
  }
  const auto voice = selectedVoice();
  if (!voice) {
    return std::nullopt;
  }
  const auto output = resolvedSpeechLanguage();
  const auto reference = VoiceLibrary::referenceLanguage(*voice, output);
  if (!reference || *reference == output) {
    return std::nullopt;
  }
  return VoiceAccentContext{*reference, output};
}

// An app language that names a language is used as it stands; "system" and unknown text leave the
// answer to AppLocalization.
QString AppModel::previewLanguageCode() const {
  const auto language = AppLanguage::fromRawValue(appLanguage_.toStdString());
  if (language && *language != AppLanguage::system) {
    return appLanguage_;
  }
  return qText(AppLocalization::currentLanguageCode());
}

QString AppModel::deliveryStyleLabel() const {
  return qText(SpeechDeliveryPreset::nearest(deliveryAmount_).displayName());
}

bool AppModel::canPrepareGeneration() const {
  return preparedReference_ && modelURL_ && !isBlank(targetText_) &&
         phase_.kind != Phase::Kind::generating;
}

// Either sign is enough: a generation ID that is still held locks even when the phase has moved
// on. selectVoice() relies on this, because activating a voice clears the outputs and resets the
// phase.
bool AppModel::isGenerationLocked() const {
  return activeSpeechGenerationID_ || phase_.kind == Phase::Kind::generating;
}

QString AppModel::localAPIAddress() const {
  const int port =
      localAPIState_.kind == LocalAPIState::Kind::running ? localAPIState_.port : localAPIPort;
  return QStringLiteral("http://127.0.0.1:%1/v1").arg(port);
}

QString AppModel::localAPIStatusLabel() const {
  switch (localAPIState_.kind) {
  case LocalAPIState::Kind::running:
    return qText(::tr("Local only"));
  case LocalAPIState::Kind::failed:
    return qText(::tr("Unavailable"));
  case LocalAPIState::Kind::starting:
    return qText(::tr("Starting…"));
  case LocalAPIState::Kind::stopped:
    break;
  }
  return qText(::tr("Off"));
}

QString AppModel::statusLabel() const {
  switch (phase_.kind) {
  case Phase::Kind::idle:
    return qText(::tr("Choose a voice"));
  case Phase::Kind::preparing:
    return qText(::tr("Preparing the voice…"));
  case Phase::Kind::transcribing:
    return qText(::tr("Transcribing locally…"));
  case Phase::Kind::ready:
    return qText(::tr("Ready"));
  case Phase::Kind::generating:
    // With takeCount_ 3 and currentTake_ 2 the English text is "Creating take 2 of 3…". A single
    // take, or a currentTake_ of 0, gets the general line below.
    if (takeCount_ > 1 && currentTake_ > 0) {
      return qText(::tr("Creating take %d of %d…", currentTake_, takeCount_));
    }
    return qText(::tr("Creating speech…"));
  case Phase::Kind::complete:
    return qText(::tr("Audio ready"));
  case Phase::Kind::failed:
    break;
  }
  // The failed phase has no fixed text: it shows the message it was made with, such as the
  // description of a caught exception.
  return qText(phase_.message);
}

QString AppModel::selectedVoiceIDText() const {
  return idText(selectedVoiceID_);
}

QString AppModel::sourceURLText() const {
  return pathText(sourceURL_);
}

QStringList AppModel::outputURLsText() const {
  QStringList paths;
  for (const auto &url : outputURLs_) {
    paths.append(QString::fromStdString(url.string()));
  }
  return paths;
}

QString AppModel::playingVoiceIDText() const {
  return idText(playingVoiceID_);
}

QString AppModel::modelURLText() const {
  return pathText(modelURL_);
}

QString AppModel::voiceDesignModelURLText() const {
  return pathText(voiceDesignModelURL_);
}

QString AppModel::outputURLText() const {
  return pathText(outputURL());
}

QString AppModel::selectedSpeechLanguageText() const {
  return qText(selectedSpeechLanguage().rawValue());
}

QString AppModel::resolvedSpeechLanguageText() const {
  return qText(resolvedSpeechLanguage().rawValue());
}

// False means that a generation is under way and nothing was changed. True means that the voice
// was passed to activateVoice(); a clip that cannot be found shows in the phase, not in this
// result.
bool AppModel::selectVoice(const VoiceProfile &voice) {
  if (isGenerationLocked()) {
    return false;
  }
  activateVoice(voice);
  return true;
}

// Writes the settings under the keys readSettings() reads them from. A setting added to one of the
// two needs its line in the other, or it is lost at the next start.
void AppModel::persistSettings() {
  DefaultsValues::setBoolean(*defaults_, voiceFocusKey, reduceBackgroundNoise_);
  defaults_->setString(languageKey, language_.toStdString());
  defaults_->setString(appLanguageKey, appLanguage_.toStdString());
  DefaultsValues::setBoolean(*defaults_, autoPlayKey, autoPlay_);
  DefaultsValues::setNumber(*defaults_, deliveryAmountKey, deliveryAmount_);
  DefaultsValues::setInteger(*defaults_, takeCountKey, takeCount_);
}

void AppModel::addPronunciation(const QString &language, const QString &source,
                                const QString &replacement) {
  auto rule = PronunciationRule{UUID::random(), language.toStdString(), trimmed(source),
                                trimmed(replacement)};
  // Tested after trimming, so a source or a replacement of nothing but spaces adds no rule, sends
  // no signal and saves nothing.
  if (rule.source.empty() || rule.replacement.empty()) {
    return;
  }
  pronunciationRules_.push_back(std::move(rule));
  emit pronunciationRulesChanged();
  savePronunciations();
}

// Goes by the ID alone, so a copy whose text differs from the held rule still removes it. An ID
// that is not in the list leaves the rules as they are, though the signal and the save still
// follow.
void AppModel::deletePronunciation(const PronunciationRule &rule) {
  std::erase_if(pronunciationRules_,
                [&](const PronunciationRule &held) { return held.id == rule.id; });
  emit pronunciationRulesChanged();
  savePronunciations();
}

// A failed save leaves the rules in memory and shows in the phase. The whole list is passed each
// time, so a later save also carries a change whose own save failed.
void AppModel::savePronunciations() {
  try {
    PronunciationLibrary::save(pronunciationRules_);
  } catch (...) {
    setPhase(Phase::failed(localizedDescription(std::current_exception())));
  }
}

// The flag is set before the event goes out because sendTelemetry() checks it. Turning consent on
// therefore reports itself, and turning it off sends nothing.
void AppModel::updateDiagnosticsConsent(bool share) {
  assign(shareAnonymousDiagnostics_, share, &AppModel::shareAnonymousDiagnosticsChanged);
  DefaultsValues::setBoolean(*defaults_, shareAnonymousDiagnosticsKey, share);
  if (share) {
    sendTelemetry(TelemetryEventName::diagnosticsEnabled);
  }
}

void AppModel::sendTelemetry(TelemetryEventName event, TelemetryPayload::Details details) {
  // Checked for each event at the moment it is raised. An event raised without consent, or without
  // a client, is dropped and not kept for later.
  if (!shareAnonymousDiagnostics_ || !telemetry_) {
    return;
  }
  // The global pool is waited for when the application ends, and a send lasts at most 8 s.
  QThreadPool::globalInstance()->start(
      [telemetry = telemetry_, event, details = std::move(details)] {
        // The task holds its own reference to the client and its own copy of the details, but not
        // the model, so it can still finish once the model is gone.
        telemetry->send(event, details);
      });
}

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
  return QStringLiteral("idle");
}

bool AppModel::selectVoiceByID(const QString &id) {
  const auto wanted = UUID::fromString(id.toStdString());
  const auto voice = std::find_if(voices_.begin(), voices_.end(),
                                  [&](const VoiceProfile &held) { return held.id == wanted; });
  // Passed on as a copy: activation sends signals while it is still reading the voice, and a
  // reference into voices_ would not survive a handler that changes the list.
  return voice != voices_.end() && selectVoice(VoiceProfile(*voice));
}

void AppModel::deletePronunciationByID(const QString &id) {
  const auto wanted = UUID::fromString(id.toStdString());
  const auto rule = std::find_if(pronunciationRules_.begin(), pronunciationRules_.end(),
                                 [&](const PronunciationRule &held) { return held.id == wanted; });
  if (rule != pronunciationRules_.end()) {
    // The copy is needed because deletePronunciation() compares with rule.id while std::erase_if
    // moves the remaining rules forward. With a reference to B in A, B, C, D, C would move into
    // B's place and D would then be compared with C's ID.
    deletePronunciation(PronunciationRule(*rule));
  }
}

QString AppModel::localPath(const QString &location) {
  return InterfaceRecords::localPath(location);
}

// The values are matched to the members of Derived by position, so a new one needs the same place
// here and in the struct. It also needs its line in announceDerivedChanges(), or QML is never told
// that it changed.
AppModel::Derived AppModel::derived() const {
  return {outputURL(),
          selectedSpeechLanguage(),
          resolvedSpeechLanguage(),
          detectedLanguageLabel(),
          translationSuggestion(),
          voiceAccentContext(),
          previewLanguageCode(),
          deliveryStyleLabel(),
          canPrepareGeneration(),
          isGenerationLocked(),
          localAPIAddress(),
          localAPIStatusLabel(),
          statusLabel()};
}

void AppModel::announceDerivedChanges() {
  // The new snapshot is stored by the swap before the first signal goes out, so a handler that
  // changes the model and comes back here compares with current values. After the swap, `current`
  // holds the old ones.
  Derived current = derived();
  std::swap(current, announced_);
  const Derived &previous = current;
  // Refers to the member itself, so after such a nested call the remaining comparisons use the
  // newest values. A signal may then be sent twice, but no change is passed over.
  const Derived &now = announced_;
  const auto announce = [this](bool changed, void (AppModel::*signal)()) {
    if (changed) {
      emit(this->*signal)();
    }
  };
  announce(previous.outputURL != now.outputURL, &AppModel::outputURLChanged);
  announce(previous.selectedSpeechLanguage != now.selectedSpeechLanguage,
           &AppModel::selectedSpeechLanguageChanged);
  announce(previous.resolvedSpeechLanguage != now.resolvedSpeechLanguage,
           &AppModel::resolvedSpeechLanguageChanged);
  announce(previous.detectedLanguageLabel != now.detectedLanguageLabel,
           &AppModel::detectedLanguageLabelChanged);
  announce(previous.translationSuggestion != now.translationSuggestion,
           &AppModel::translationSuggestionChanged);
  announce(previous.voiceAccentContext != now.voiceAccentContext,
           &AppModel::voiceAccentContextChanged);
  announce(previous.previewLanguageCode != now.previewLanguageCode,
           &AppModel::previewLanguageCodeChanged);
  announce(previous.deliveryStyleLabel != now.deliveryStyleLabel,
           &AppModel::deliveryStyleLabelChanged);
  announce(previous.canPrepareGeneration != now.canPrepareGeneration,
           &AppModel::canPrepareGenerationChanged);
  announce(previous.isGenerationLocked != now.isGenerationLocked,
           &AppModel::isGenerationLockedChanged);
  announce(previous.localAPIAddress != now.localAPIAddress, &AppModel::localAPIAddressChanged);
  announce(previous.localAPIStatusLabel != now.localAPIStatusLabel,
           &AppModel::localAPIStatusLabelChanged);
  announce(previous.statusLabel != now.statusLabel, &AppModel::statusLabelChanged);
}

// The local API bridge.

namespace {

// Runs `work` on the main thread, later. The application object outlives every model, so the
// server's threads never touch a model that may be going away.
void onMainThread(std::function<void()> work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// A speech outcome carries a failure as an exception pointer; this makes one without throwing.
std::exception_ptr refusal(LocalAPIGenerationError::Kind kind) {
  return std::make_exception_ptr(LocalAPIGenerationError(kind));
}

bool matchesIgnoringCase(const std::string &text, const QString &wanted) {
  return QString::fromStdString(text).compare(wanted, Qt::CaseInsensitive) == 0;
}

} // namespace

// The choice is stored whether or not the server can be started; a failed start shows in
// localAPIState_. Turning the API off stops the server but keeps the object, which the next
// startLocalAPI() uses again.
void AppModel::setLocalAPIEnabled(bool enabled) {
  assign(localAPIEnabled_, enabled, &AppModel::localAPIEnabledChanged);
  DefaultsValues::setBoolean(*defaults_, localAPIEnabledKey, enabled);
  if (enabled) {
    startLocalAPI();
  } else if (localAPIServer_) {
    localAPIServer_->stop();
  }
}

// The constructor only reads the stored switch. This is the step that acts on it, and that reports
// the launch when consent has been given.
void AppModel::completeLaunch() {
  if (localAPIEnabled_) {
    startLocalAPI();
  }
  sendTelemetry(TelemetryEventName::appLaunched);
}

void AppModel::startLocalAPI() {
  if (!localAPIServer_) {
    try {
      localAPIServer_ = std::make_unique<LocalAPIServer>();
    } catch (...) {
      // Without a server object there is nothing that could report a state, so the failure is
      // written into the state directly. localAPIServer_ stays null and the next call tries again.
      assign(localAPIState_, LocalAPIState::failed(localizedDescription(std::current_exception())),
             &AppModel::localAPIStateChanged);
      return;
    }
  }
  // The three callbacks test this pointer only inside onMainThread(), where the model cannot be
  // destroyed between the test and the use. Once the model is gone, a request for voices gets an
  // empty list, a speech request is refused as unavailable, and a change of state is dropped.
  const QPointer<AppModel> model(this);
  auto voiceProvider = [model](std::function<void(std::vector<LocalAPIVoice>)> reply) {
    onMainThread([model, reply = std::move(reply)] {
      reply(model ? model->localAPIVoices() : std::vector<LocalAPIVoice>{});
    });
  };
  auto speechGenerator = [model](LocalAPISpeechRequest request,
                                 std::function<void(LocalAPIServer::SpeechOutcome)> reply) {
    onMainThread([model, request = std::move(request), reply = std::move(reply)] {
      if (!model) {
        reply(refusal(LocalAPIGenerationError::Kind::appUnavailable));
        return;
      }
      model->generateForLocalAPI(request, reply);
    });
  };
  auto stateHandler = [model](const LocalAPIState &state) {
    onMainThread([model, state] {
      if (model) {
        model->assign(model->localAPIState_, state, &AppModel::localAPIStateChanged);
      }
    });
  };
  localAPIServer_->start(localAPIPort, localAPIToken_, std::move(voiceProvider),
                         std::move(speechGenerator), std::move(stateHandler));
}

std::vector<LocalAPIVoice> AppModel::localAPIVoices() const {
  std::vector<LocalAPIVoice> listed;
  for (const VoiceProfile &voice : voices_) {
    // IDs go out in lower case. localAPIRequestedVoice() ignores case, so a client can send one
    // back in either form.
    listed.push_back({QString::fromStdString(voice.id.uuidString()).toLower().toStdString(),
                      voice.name, voice.isBuiltIn() ? "built_in" : "custom", voice.nativeLanguage});
  }
  return listed;
}

// Splits the work: the take is put together here on the main thread, because that reads the
// voices, the rules and the settings, and the finished copy goes to the worker. A request that
// gives no take is answered at once with its exception. Both paths call `reply` once.
void AppModel::generateForLocalAPI(const LocalAPISpeechRequest &request,
                                   std::function<void(LocalAPIServer::SpeechOutcome)> reply) {
  CloneTakeRequest take;
  try {
    take = localAPITakeRequest(request);
  } catch (...) {
    reply(std::current_exception());
    return;
  }
  // The engine is only borrowed: the model keeps owning it, so it has to outlive the work queued
  // here.
  localAPIWork_.start([engine = engine_.get(), take = std::move(take), reply = std::move(reply)] {
    LocalAPIServer::SpeechOutcome outcome;
    try {
      outcome = LocalAPISpeechResult{engine->generate(take), "wav"};
    } catch (...) {
      outcome = std::current_exception();
    }
    // Reached after a failure as well, since the exception is already caught and stored in the
    // outcome.
    engine->scheduleIdleRelease();
    reply(std::move(outcome));
  });
}

// Checks the model, the format, the speed, the voice and the language in that order, and the first
// that fails decides which error the client gets. The delivery amount and the pronunciation rules
// come from the app's own settings, and the take number is fixed at 1.
CloneTakeRequest AppModel::localAPITakeRequest(const LocalAPISpeechRequest &request) const {
  if (!modelURL_) {
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::modelUnavailable);
  }
  // Lower-cased but not trimmed: " wav" is refused.
  const QString format =
      request.responseFormat ? QString::fromStdString(*request.responseFormat).toLower() : "wav";
  // A request that names no format counts as "wav", the only one accepted.
  if (format != QStringLiteral("wav")) {
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::unsupportedFormat);
  }
  // Written so that a speed that is not a number is refused too.
  if (request.speed && !(std::abs(*request.speed - 1) <= 0.001)) {
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::unsupportedSpeed);
  }
  const VoiceProfile voice = localAPIRequestedVoice(request.voice);
  const SpeechLanguage language = localAPIRequestedLanguage(request);
  // Needs the language settled first, because the clip and the transcript are looked up for the
  // voice and the language together.
  const VoiceReference reference = VoiceLibrary::reference(voice, language.rawValue());
  CloneTakeRequest take;
  take.text = request.input;
  take.referenceURL = reference.url;
  take.referenceText = reference.transcript;
  take.modelURL = *modelURL_;
  take.language = std::string(language.rawValue());
  take.deliveryAmount = deliveryAmount_;
  take.replacements = PronunciationLibrary::replacements(pronunciationRules_, language);
  take.takeNumber = 1;
  return take;
}

// A requested voice is matched by ID or by name, ignoring case; when two voices share a name, the
// earlier in the list is taken. A name that matches nothing is an error and does not fall back to
// another voice.
VoiceProfile AppModel::localAPIRequestedVoice(const std::optional<std::string> &requested) const {
  const QString wanted = requested ? qText(UnicodeText::trimmed(*requested)) : QString();
  if (!wanted.isEmpty() && wanted != QStringLiteral("default")) {
    for (const VoiceProfile &voice : voices_) {
      if (matchesIgnoringCase(voice.id.uuidString(), wanted) ||
          matchesIgnoringCase(voice.name, wanted)) {
        return voice;
      }
    }
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::voiceNotFound);
  }
  // Nothing or "default" was asked for: the voice selected in the app comes first, then the first
  // of the list. Only an empty list is an error.
  if (auto active = selectedVoice()) {
    return *std::move(active);
  }
  if (voices_.empty()) {
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::voiceNotFound);
  }
  return voices_.front();
}

// An unknown language is refused. Without one, or with "auto", the request's own text decides,
// then the system's default; unlike in resolvedSpeechLanguage(), neither the voice's native
// language nor the app language has a say.
SpeechLanguage AppModel::localAPIRequestedLanguage(const LocalAPISpeechRequest &request) const {
  const QString asked = request.language ? qText(*request.language).toLower() : QString();
  if (!asked.isEmpty() && asked != QStringLiteral("auto")) {
    const auto language = SpeechLanguage::fromRawValue(asked.toStdString());
    if (!language) {
      throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::unsupportedLanguage);
    }
    return *language;
  }
  return SpeechLanguageDetector::detect(request.input).value_or(SpeechLanguage::systemDefault());
}

// For the Studio page.

namespace {

QString rawText(SpeechLanguage language) {
  const std::string_view raw = language.rawValue();
  return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

} // namespace

// An empty map tells QML that there is no suggestion; otherwise both keys are present.
// voiceAccentContextMap() follows the same rule.
QVariantMap AppModel::translationSuggestionMap() const {
  const std::optional<SpeechTranslationSuggestion> suggestion = translationSuggestion();
  if (!suggestion) {
    return {};
  }
  return {{QStringLiteral("source"), rawText(suggestion->source)},
          {QStringLiteral("target"), rawText(suggestion->target)}};
}

QVariantMap AppModel::voiceAccentContextMap() const {
  const std::optional<VoiceAccentContext> context = voiceAccentContext();
  if (!context) {
    return {};
  }
  return {{QStringLiteral("referenceLanguage"), rawText(context->referenceLanguage)},
          {QStringLiteral("outputLanguage"), rawText(context->outputLanguage)}};
}

QString AppModel::voicePreviewURL(const QString &voiceID, const QString &appLanguageCode) const {
  const auto id = UUID::fromString(voiceID.toStdString());
  const auto voice =
      std::find_if(voices_.begin(), voices_.end(),
                   [&id](const VoiceProfile &candidate) { return candidate.id == id; });
  // An ID that does not parse matched nothing in the search above. It gives the same empty text as
  // an unknown voice, and `voice` is dereferenced only past this point.
  if (!id || voice == voices_.end()) {
    return {};
  }
  // The two failures caught below read as "no preview"; an exception of another type leaves this
  // method.
  try {
    const std::filesystem::path file =
        VoiceLibrary::previewURL(*voice, appLanguageCode.toStdString());
    return QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
  } catch (const VoiceLibraryError &) {
    return {};
  } catch (const std::filesystem::filesystem_error &) {
    return {};
  }
}
