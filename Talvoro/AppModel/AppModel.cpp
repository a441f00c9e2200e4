#include "Talvoro/AppModel/AppModel.h"

#include "Platform/PocketSphinxRecognitionService.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Talvoro/AppModel/AppModelOperationError.h"
#include "Talvoro/AppModel/ErrorDescription.h"
#include "Talvoro/AppModel/FileManagerReveal.h"
#include "Talvoro/AppModel/InterfaceRecords.h"
#include "Talvoro/AppModel/LocalAPICredential.h"
#include "Talvoro/AppModel/QtAudioPlayer.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "Talvoro/Engines/QwenCloneEngine.h"
#include "Talvoro/Engines/QwenSpeechModel.h"
#include "Talvoro/Engines/VoiceDesignEngine.h"
#include "Talvoro/Engines/VoiceDesignEngineError.h"
#include "Talvoro/Engines/VoiceDesignModelLocator.h"
#include "Talvoro/Intake/SpeechTranscriber.h"
#include "Talvoro/Intake/SpeechTranscriberError.h"
#include "Talvoro/LocalAPI/LocalAPIGenerationError.h"
#include "TalvoroCore/Foundation/DefaultsValues.h"
#include "TalvoroCore/Library/ProjectLibrary.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "TalvoroCore/Localisation/AppLanguage.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/ModelStorage/ModelLocator.h"
#include "TalvoroCore/ModelStorage/ModelResources.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparation.h"
#include "TalvoroCore/Text/PronunciationLibrary.h"
#include "TalvoroCore/Text/SpeechDeliveryPreset.h"
#include "TalvoroCore/Text/SpeechLanguageDetector.h"
#include "TalvoroCore/Text/SpeechTranscript.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace {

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

// The port the local API always asks for.
constexpr int localAPIPort = 5105;

QString qText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string trimmed(const QString &text) {
  return std::string(UnicodeText::trimmed(text.toStdString()));
}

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
  if (std::isnan(count) || count < 2) {
    return 1;
  }
  return count > 3 ? 3 : static_cast<int>(count);
}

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
  analyzeSample_ = std::move(services.analyzeSample);
  prepareReference_ = std::move(services.prepareReference);
  transcribe_ = std::move(services.transcribe);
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
  activateStoredVoice();
  announced_ = derived();
}

AppModel::~AppModel() = default;

AppModel::Services AppModel::systemServices(std::shared_ptr<Defaults> defaults) {
  const ModelPreparer prepare = [defaults, resources = ModelResources::besideExecutable()](
                                    const std::filesystem::path &folder,
                                    QwenModelIntegrityProfile profile) {
    return QwenModelPreparation::prepare(folder, profile, resources, *defaults);
  };
  Services services;
  services.defaults = std::move(defaults);
  services.credentials = LocalAPICredential::systemStore();
  services.engine = std::make_unique<QwenCloneEngine>(prepare, loadQwenSpeechModel);
  services.voiceDesignEngine = std::make_unique<VoiceDesignEngine>(prepare, loadQwenSpeechModel);
  services.transcribe = systemTranscription();
  // Consent is the model's to check, when an event is sent.
  services.telemetry = std::make_shared<TelemetryClient>(TelemetryClient::installedConfiguration(),
                                                         [] { return true; });
  services.openAudioPlayer = QtAudioPlayer::open;
  services.revealInFileManager = FileManagerReveal::showItem;
  services.openFolder = FileManagerReveal::openFolder;
  return services;
}

void AppModel::readSettings() {
  reduceBackgroundNoise_ = DefaultsValues::boolean(*defaults_, voiceFocusKey).value_or(true);
  if (DefaultsValues::boolean(*defaults_, didAdoptAutomaticSpeechLanguageKey).value_or(false)) {
    const QString stored = qText(defaults_->string(languageKey).value_or("")).toLower();
    language_ =
        SpeechLanguage::fromRawValue(stored.toStdString()) ? stored : QStringLiteral("auto");
  } else {
    // Every installation moves to automatic detection once.
    language_ = QStringLiteral("auto");
    defaults_->setString(languageKey, "auto");
    DefaultsValues::setBoolean(*defaults_, didAdoptAutomaticSpeechLanguageKey, true);
  }
  const auto storedAppLanguage = defaults_->string(appLanguageKey);
  appLanguage_ = storedAppLanguage && AppLanguage::fromRawValue(*storedAppLanguage)
                     ? qText(*storedAppLanguage)
                     : QStringLiteral("system");
  autoPlay_ = DefaultsValues::boolean(*defaults_, autoPlayKey).value_or(true);
  deliveryAmount_ = defaults_->string(deliveryAmountKey) ? storedDeliveryAmount(*defaults_)
                                                         : presetDeliveryAmount(*defaults_);
  takeCount_ = storedTakeCount(*defaults_);
}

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
  assign(selectedOutputIndex_, 0, &AppModel::selectedOutputIndexChanged);
  assign(generationProgress_, 0.0, &AppModel::generationProgressChanged);
  setPhase({Phase::Kind::ready, {}});
  announceDerivedChanges();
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

SpeechLanguage AppModel::resolvedSpeechLanguage() const {
  if (const auto selected = selectedSpeechLanguage(); selected != SpeechLanguage::automatic) {
    return selected;
  }
  if (const auto detected = SpeechLanguageDetector::detect(targetText_.toStdString())) {
    return *detected;
  }
  if (const auto voice = selectedVoice(); voice && voice->nativeLanguage) {
    const auto native = SpeechLanguage::fromRawValue(*voice->nativeLanguage);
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
  if (characterCount(QString::fromStdString(script)) < 20) {
    return std::nullopt;
  }
  const auto chosen = selectedSpeechLanguage();
  if (chosen == SpeechLanguage::automatic) {
    return std::nullopt;
  }
  const auto detected = SpeechLanguageDetector::detect(script);
  if (!detected || *detected == chosen) {
    return std::nullopt;
  }
  return SpeechTranslationSuggestion{*detected, chosen};
}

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
    if (takeCount_ > 1 && currentTake_ > 0) {
      return qText(::tr("Creating take %d of %d…", currentTake_, takeCount_));
    }
    return qText(::tr("Creating speech…"));
  case Phase::Kind::complete:
    return qText(::tr("Audio ready"));
  case Phase::Kind::failed:
    break;
  }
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
  defaults_->setString(appLanguageKey, appLanguage_.toStdString());
  DefaultsValues::setBoolean(*defaults_, autoPlayKey, autoPlay_);
  DefaultsValues::setNumber(*defaults_, deliveryAmountKey, deliveryAmount_);
  DefaultsValues::setInteger(*defaults_, takeCountKey, takeCount_);
}

void AppModel::addPronunciation(const QString &language, const QString &source,
                                const QString &replacement) {
  auto rule = PronunciationRule{UUID::random(), language.toStdString(), trimmed(source),
                                trimmed(replacement)};
  if (rule.source.empty() || rule.replacement.empty()) {
    return;
  }
  pronunciationRules_.push_back(std::move(rule));
  emit pronunciationRulesChanged();
  savePronunciations();
}

void AppModel::deletePronunciation(const PronunciationRule &rule) {
  std::erase_if(pronunciationRules_,
                [&](const PronunciationRule &held) { return held.id == rule.id; });
  emit pronunciationRulesChanged();
  savePronunciations();
}

void AppModel::savePronunciations() {
  try {
    PronunciationLibrary::save(pronunciationRules_);
  } catch (...) {
    setPhase(Phase::failed(localizedDescription(std::current_exception())));
  }
}

void AppModel::updateDiagnosticsConsent(bool share) {
  assign(shareAnonymousDiagnostics_, share, &AppModel::shareAnonymousDiagnosticsChanged);
  DefaultsValues::setBoolean(*defaults_, shareAnonymousDiagnosticsKey, share);
  if (share) {
    sendTelemetry(TelemetryEventName::diagnosticsEnabled);
  }
}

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
  return voice != voices_.end() && selectVoice(VoiceProfile(*voice));
}

void AppModel::deletePronunciationByID(const QString &id) {
  const auto wanted = UUID::fromString(id.toStdString());
  const auto rule = std::find_if(pronunciationRules_.begin(), pronunciationRules_.end(),
                                 [&](const PronunciationRule &held) { return held.id == wanted; });
  if (rule != pronunciationRules_.end()) {
    deletePronunciation(PronunciationRule(*rule));
  }
}

QString AppModel::localPath(const QString &location) {
  return InterfaceRecords::localPath(location);
}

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
  Derived current = derived();
  std::swap(current, announced_);
  const Derived &previous = current;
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

std::exception_ptr refusal(LocalAPIGenerationError::Kind kind) {
  return std::make_exception_ptr(LocalAPIGenerationError(kind));
}

bool matchesIgnoringCase(const std::string &text, const QString &wanted) {
  return QString::fromStdString(text).compare(wanted, Qt::CaseInsensitive) == 0;
}

} // namespace

void AppModel::setLocalAPIEnabled(bool enabled) {
  assign(localAPIEnabled_, enabled, &AppModel::localAPIEnabledChanged);
  DefaultsValues::setBoolean(*defaults_, localAPIEnabledKey, enabled);
  if (enabled) {
    startLocalAPI();
  } else if (localAPIServer_) {
    localAPIServer_->stop();
  }
}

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
      assign(localAPIState_, LocalAPIState::failed(localizedDescription(std::current_exception())),
             &AppModel::localAPIStateChanged);
      return;
    }
  }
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
    listed.push_back({QString::fromStdString(voice.id.uuidString()).toLower().toStdString(),
                      voice.name, voice.isBuiltIn() ? "built_in" : "custom", voice.nativeLanguage});
  }
  return listed;
}

void AppModel::generateForLocalAPI(const LocalAPISpeechRequest &request,
                                   std::function<void(LocalAPIServer::SpeechOutcome)> reply) {
  CloneTakeRequest take;
  try {
    take = localAPITakeRequest(request);
  } catch (...) {
    reply(std::current_exception());
    return;
  }
  workers_.start([engine = engine_.get(), take = std::move(take), reply = std::move(reply)] {
    LocalAPIServer::SpeechOutcome outcome;
    try {
      outcome = LocalAPISpeechResult{engine->generate(take), "wav"};
    } catch (...) {
      outcome = std::current_exception();
    }
    engine->scheduleIdleRelease();
    reply(std::move(outcome));
  });
}

CloneTakeRequest AppModel::localAPITakeRequest(const LocalAPISpeechRequest &request) const {
  if (!modelURL_) {
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::modelUnavailable);
  }
  // Lower-cased but not trimmed: " wav" is refused.
  const QString format =
      request.responseFormat ? QString::fromStdString(*request.responseFormat).toLower() : "wav";
  if (format != QStringLiteral("wav")) {
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::unsupportedFormat);
  }
  // Written so that a speed that is not a number is refused too.
  if (request.speed && !(std::abs(*request.speed - 1) <= 0.001)) {
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::unsupportedSpeed);
  }
  const VoiceProfile voice = localAPIRequestedVoice(request.voice);
  const SpeechLanguage language = localAPIRequestedLanguage(request);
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
  if (auto active = selectedVoice()) {
    return *std::move(active);
  }
  if (voices_.empty()) {
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::voiceNotFound);
  }
  return voices_.front();
}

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
  if (!id || voice == voices_.end()) {
    return {};
  }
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

// Voice creation, transcription, design, editing, deletion and the model folders.

namespace {

// The longest stretch of a sample that becomes a reference clip, in seconds.
constexpr double referenceClipSeconds = 12;

// The languages tried after the caller's and the system's own, in this order.
constexpr SpeechLanguage::Case transcriptionFallbacks[] = {
    SpeechLanguage::english,    SpeechLanguage::french,  SpeechLanguage::spanish,
    SpeechLanguage::japanese,   SpeechLanguage::german,  SpeechLanguage::italian,
    SpeechLanguage::portuguese, SpeechLanguage::chinese, SpeechLanguage::korean,
    SpeechLanguage::russian};

// What is known of a sample before it is converted.
struct SampleSurvey {
  std::optional<VoiceSampleAnalysis> analysis;
  double duration = 0; // seconds
};

// The sample's length in seconds at its own rate; 0 when it cannot be read. Counting the frames
// means decoding the file, so this runs off the main thread with the classification.
double sampleDuration(const std::filesystem::path &sample) {
  try {
    qwen3tts::AudioFileDecoder decoder(sample);
    std::uint64_t frames = 0;
    for (auto chunk = decoder.next(); !chunk.empty(); chunk = decoder.next()) {
      frames += chunk.size();
    }
    return decoder.sampleRate() > 0 ? static_cast<double>(frames) / decoder.sampleRate() : 0;
  } catch (...) {
    return 0;
  }
}

std::string trimmedText(std::string_view text) {
  return std::string(UnicodeText::trimmed(text));
}

// The native language of a new voice: the one given, else the one detected in its transcript,
// else the system's.
SpeechLanguage nativeLanguage(SpeechLanguage given, const std::string &transcript) {
  if (given != SpeechLanguage::automatic) {
    return given;
  }
  return SpeechLanguageDetector::detect(transcript).value_or(SpeechLanguage::systemDefault());
}

VoiceProfile newVoice(std::string name, std::string transcript, SpeechLanguage native) {
  return VoiceProfile{UUID::random(),
                      std::move(name),
                      {},
                      std::move(transcript),
                      Date::now(),
                      std::nullopt,
                      std::string(native.rawValue()),
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt};
}

// The recognition locales to try for a sample in `language`; repeats stay, the transcriber
// tries each once.
std::vector<std::string> transcriptionLocales(SpeechLanguage language) {
  std::vector<SpeechLanguage> languages;
  if (language != SpeechLanguage::automatic) {
    languages.push_back(language);
  }
  languages.push_back(SpeechLanguage::systemDefault());
  languages.insert(languages.end(), std::begin(transcriptionFallbacks),
                   std::end(transcriptionFallbacks));
  std::vector<std::string> locales;
  for (const SpeechLanguage candidate : languages) {
    locales.push_back(candidate.recognitionLocale());
  }
  return locales;
}

// The language a preview is spoken in: detected in its text, else the voice's native language,
// else the system's.
SpeechLanguage previewLanguage(const VoiceProfile &voice, const std::string &previewText) {
  if (const auto detected = SpeechLanguageDetector::detect(previewText)) {
    return *detected;
  }
  if (voice.nativeLanguage) {
    const auto native = SpeechLanguage::fromRawValue(*voice.nativeLanguage);
    if (native && *native != SpeechLanguage::automatic) {
      return *native;
    }
  }
  return SpeechLanguage::systemDefault();
}

SpeechLanguage languageNamed(const QString &rawValue) {
  return SpeechLanguage::fromRawValue(rawValue.toStdString()).value_or(SpeechLanguage::automatic);
}

std::exception_ptr busyRefusal() {
  return std::make_exception_ptr(
      AppModelOperationError(AppModelOperationError::Kind::generationInProgress));
}

QString messageOf(const std::exception_ptr &error) {
  return error ? QString::fromStdString(localizedDescription(error)) : QString();
}

} // namespace

template <typename Work, typename Done> void AppModel::runInBackground(Work work, Done done) {
  using Value = std::invoke_result_t<Work &>;
  QtConcurrent::run(&workers_,
                    [work = std::move(work)]() mutable {
                      Outcome<Value> outcome;
                      try {
                        outcome.value.emplace(work());
                      } catch (...) {
                        outcome.error = std::current_exception();
                      }
                      return outcome;
                    })
      .then(this, [model = QPointer<AppModel>(this),
                   done = std::move(done)](Outcome<Value> outcome) mutable {
        if (model) {
          done(std::move(outcome));
        }
      });
}

std::function<std::string(const std::filesystem::path &, const std::vector<std::string> &)>
AppModel::systemTranscription() {
  const auto recognition =
      std::make_shared<PocketSphinxRecognitionService>([](const std::filesystem::path &clip) {
        qwen3tts::AudioFileDecoder decoder(clip);
        return PocketSphinxRecognitionService::Audio{decoder.readAll(), decoder.sampleRate()};
      });
  return [recognition](const std::filesystem::path &clip, const std::vector<std::string> &locales) {
    return SpeechTranscriber::transcribe(clip, locales, *recognition);
  };
}

void AppModel::prepareVoiceReference(const std::filesystem::path &sourceURL,
                                     bool reduceBackgroundNoise,
                                     std::function<void(Outcome<PreparedReference>)> done) {
  runInBackground(
      [analyze = analyzeSample_, sourceURL] {
        SampleSurvey survey;
        try {
          survey.analysis = analyze(sourceURL);
        } catch (...) {
          // Without a classification the whole sample is converted.
        }
        survey.duration = sampleDuration(sourceURL);
        return survey;
      },
      [this, sourceURL, reduceBackgroundNoise, done](Outcome<SampleSurvey> surveyed) {
        std::optional<TimeRange> range;
        if (surveyed.value && surveyed.value->analysis) {
          range = surveyed.value->analysis->preferredRange(referenceClipSeconds,
                                                           surveyed.value->duration);
        }
        runInBackground([prepare = prepareReference_, sourceURL, reduceBackgroundNoise,
                         range] { return prepare(sourceURL, reduceBackgroundNoise, range); },
                        done);
      });
}

void AppModel::createVoice(const std::string &name, const std::filesystem::path &sourceURL,
                           const std::string &suppliedTranscript, bool reduceBackgroundNoise,
                           SpeechLanguage language, OperationDone done) {
  if (isGenerationLocked()) {
    done(busyRefusal());
    return;
  }
  setPhase({Phase::Kind::preparing, {}});
  prepareVoiceReference(
      sourceURL, reduceBackgroundNoise,
      [this, name, suppliedTranscript, language, done](Outcome<PreparedReference> prepared) {
        try {
          if (prepared.error) {
            std::rethrow_exception(prepared.error);
          }
          std::string transcript = SpeechTranscript::conditioningText(
              suppliedTranscript, prepared.value->report.duration);
          const SpeechLanguage native = nativeLanguage(language, transcript);
          std::string voiceName = trimmedText(name);
          // Not passed through tr: the default name is the same in every interface language.
          VoiceProfile voice = newVoice(voiceName.empty() ? "My voice" : std::move(voiceName),
                                        std::move(transcript), native);
          voice.audioFilename = VoiceLibrary::storeAudio(prepared.value->url, voice.id);
          insertNewVoice(voice);
          activateVoice(voice);
        } catch (...) {
          failOperation(std::current_exception(), done);
          return;
        }
        setPhase({Phase::Kind::ready, {}});
        sendTelemetry(
            TelemetryEventName::voiceCreated,
            {.language = std::string(resolvedSpeechLanguage().rawValue()), .voiceKind = "custom"});
        done(nullptr);
      });
}

void AppModel::transcribeVoiceSample(const std::filesystem::path &sourceURL,
                                     bool reduceBackgroundNoise, SpeechLanguage language,
                                     TranscriptionDone done) {
  if (isGenerationLocked()) {
    done({}, busyRefusal());
    return;
  }
  setPhase({Phase::Kind::preparing, {}});
  prepareVoiceReference(
      sourceURL, reduceBackgroundNoise,
      [this, language, done](Outcome<PreparedReference> prepared) {
        if (prepared.error) {
          setPhase(Phase::failed(localizedDescription(prepared.error)));
          done({}, prepared.error);
          return;
        }
        setPhase({Phase::Kind::transcribing, {}});
        runInBackground(
            [transcribe = transcribe_, clip = prepared.value->url,
             locales = transcriptionLocales(language)] {
              if (!transcribe) {
                throw SpeechTranscriberError(SpeechTranscriberError::Kind::unavailable);
              }
              return transcribe(clip, locales);
            },
            [this, done](Outcome<std::string> transcript) {
              if (transcript.error) {
                setPhase(Phase::failed(localizedDescription(transcript.error)));
                done({}, transcript.error);
                return;
              }
              setPhase({selectedVoice() ? Phase::Kind::ready : Phase::Kind::idle, {}});
              done(std::move(*transcript.value), nullptr);
            });
      });
}

void AppModel::createDesignedVoice(const std::string &name, const std::string &instruction,
                                   const std::string &previewText, SpeechLanguage language,
                                   OperationDone done) {
  if (isGenerationLocked()) {
    done(busyRefusal());
    return;
  }
  if (!voiceDesignModelURL_) {
    done(std::make_exception_ptr(
        VoiceDesignEngineError(VoiceDesignEngineError::Kind::incompatibleModel)));
    return;
  }
  std::string text = SpeechTranscript::sanitized(previewText);
  if (text.empty()) {
    done(std::make_exception_ptr(CloneEngineError(CloneEngineError::Kind::emptyText)));
    return;
  }
  assign(isDesigningVoice_, true, &AppModel::isDesigningVoiceChanged);
  setPhase({Phase::Kind::generating, {}});
  runInBackground(
      [engine = voiceDesignEngine_.get(), text, language, instruction,
       model = *voiceDesignModelURL_] {
        return engine->generate(text, language, instruction, model);
      },
      [this, name, text, language, done](Outcome<std::filesystem::path> sample) {
        std::optional<VoiceProfile> voice;
        try {
          if (sample.error) {
            std::rethrow_exception(sample.error);
          }
          std::string voiceName = trimmedText(name);
          voice = newVoice(voiceName.empty() ? ::tr("Designed voice") : std::move(voiceName), text,
                           nativeLanguage(language, text));
          voice->audioFilename = VoiceLibrary::storeAudio(*sample.value, voice->id);
          insertNewVoice(*voice);
        } catch (...) {
          const auto error = std::current_exception();
          finishDesigning(error);
          done(error);
          return;
        }
        activateVoice(*voice);
        setPhase({Phase::Kind::ready, {}});
        finishDesigning(nullptr);
        sendTelemetry(TelemetryEventName::voiceCreated,
                      {.language = std::string(language.rawValue()), .voiceKind = "designed"});
        done(nullptr);
      });
}

// Ends a design that reached the engine: the flag goes first, then the phase on failure, then
// the engine lets its model go.
void AppModel::finishDesigning(const std::exception_ptr &error) {
  assign(isDesigningVoice_, false, &AppModel::isDesigningVoiceChanged);
  if (error) {
    setPhase(Phase::failed(localizedDescription(error)));
  }
  voiceDesignEngine_->release();
}

// After the built-in voices, before every voice of the user's; the list is written whole.
void AppModel::insertNewVoice(const VoiceProfile &voice) {
  const auto builtInCount = std::count_if(
      voices_.begin(), voices_.end(), [](const VoiceProfile &held) { return held.isBuiltIn(); });
  voices_.insert(voices_.begin() + builtInCount, voice);
  emit voicesChanged();
  announceDerivedChanges();
  VoiceLibrary::save(voices_);
}

void AppModel::failOperation(std::exception_ptr error, const OperationDone &done) {
  setPhase(Phase::failed(localizedDescription(error)));
  done(std::move(error));
}

void AppModel::updateVoice(const VoiceProfile &voice, const std::string &name,
                           const std::string &transcript, const std::string &previewText,
                           OperationDone done) {
  if (isGenerationLocked()) {
    done(busyRefusal());
    return;
  }
  const auto stored = std::find_if(voices_.begin(), voices_.end(),
                                   [&](const VoiceProfile &held) { return held.id == voice.id; });
  if (voice.isBuiltIn() || stored == voices_.end()) {
    done(nullptr);
    return;
  }
  std::string cleanPreview = SpeechTranscript::sanitized(previewText);
  if (cleanPreview.empty()) {
    done(std::make_exception_ptr(CloneEngineError(CloneEngineError::Kind::emptyText)));
    return;
  }
  const bool renders =
      cleanPreview != SpeechTranscript::sanitized(stored->previewText.value_or("")) ||
      !stored->previewFilename;
  VoiceProfile edited = *stored;
  if (std::string trimmedName = trimmedText(name); !trimmedName.empty()) {
    edited.name = std::move(trimmedName);
  }
  edited.transcript = SpeechTranscript::sanitized(transcript);
  edited.previewText = cleanPreview;
  if (!renders) {
    if (edited.previewFilenamesByLanguage && edited.previewFilenamesByLanguage->empty()) {
      edited.previewFilenamesByLanguage.reset();
    }
    finishEditing(edited, done);
    return;
  }
  if (!modelURL_) {
    done(std::make_exception_ptr(CloneEngineError(CloneEngineError::Kind::modelMissing)));
    return;
  }
  std::filesystem::path clip;
  try {
    clip = VoiceLibrary::audioURL(*stored);
  } catch (...) {
    done(std::current_exception());
    return;
  }
  renderPreview(std::move(edited), cleanPreview, clip, std::move(done));
}

void AppModel::renderPreview(VoiceProfile edited, const std::string &previewText,
                             const std::filesystem::path &clip, OperationDone done) {
  const SpeechLanguage language = previewLanguage(edited, previewText);
  CloneTakeRequest request{previewText, clip, edited.transcript, *modelURL_,
                           std::string(language.rawValue()), deliveryAmount_,
                           PronunciationLibrary::replacements(pronunciationRules_, language), 1,
                           // Each report reaches the main thread on its own, as it comes.
                           [this](double progress) {
                             QMetaObject::invokeMethod(
                                 this,
                                 [model = QPointer<AppModel>(this), progress] {
                                   if (model) {
                                     model->assign(model->generationProgress_, progress,
                                                   &AppModel::generationProgressChanged);
                                   }
                                 },
                                 Qt::QueuedConnection);
                           }};
  stopPlayback();
  setPhase({Phase::Kind::generating, {}});
  assign(generationProgress_, 0.0, &AppModel::generationProgressChanged);
  runInBackground(
      [engine = engine_.get(), request = std::move(request)] { return engine->generate(request); },
      [this, edited = std::move(edited), language,
       done = std::move(done)](Outcome<std::filesystem::path> take) mutable {
        std::string previewName;
        try {
          if (take.error) {
            std::rethrow_exception(take.error);
          }
          previewName = VoiceLibrary::storePreviewAudio(*take.value, edited.id, language);
        } catch (...) {
          setPhase(Phase::failed(localizedDescription(std::current_exception())));
          engine_->scheduleIdleRelease();
          done(std::current_exception());
          return;
        }
        const std::string languageName(language.rawValue());
        auto previews =
            edited.previewFilenamesByLanguage.value_or(std::map<std::string, std::string>{});
        previews[languageName] = previewName;
        edited.previewFilenamesByLanguage = std::move(previews);
        edited.previewFilename = previewName;
        edited.previewLanguage = languageName;
        assign(generationProgress_, 1.0, &AppModel::generationProgressChanged);
        engine_->scheduleIdleRelease();
        finishEditing(edited, done);
      });
}

// Writes the edit into the list, saves it and shows the result; a failed save keeps the edit in
// memory.
void AppModel::finishEditing(const VoiceProfile &edited, const OperationDone &done) {
  const auto stored = std::find_if(voices_.begin(), voices_.end(),
                                   [&](const VoiceProfile &held) { return held.id == edited.id; });
  if (stored != voices_.end()) {
    *stored = edited;
    emit voicesChanged();
    announceDerivedChanges();
  }
  try {
    VoiceLibrary::save(voices_);
  } catch (...) {
    failOperation(std::current_exception(), done);
    return;
  }
  if (selectedVoiceID_ == edited.id) {
    activateVoice(edited);
  } else {
    setPhase({Phase::Kind::ready, {}});
  }
  done(nullptr);
}

void AppModel::deleteVoice(const VoiceProfile &voice) {
  if (voice.isBuiltIn() || isGenerationLocked()) {
    return;
  }
  std::vector<VoiceProfile> remaining;
  std::copy_if(voices_.begin(), voices_.end(), std::back_inserter(remaining),
               [&](const VoiceProfile &held) { return held.id != voice.id; });
  try {
    VoiceLibrary::save(remaining);
  } catch (...) {
    setPhase(Phase::failed(localizedDescription(std::current_exception())));
    return;
  }
  voices_ = std::move(remaining);
  emit voicesChanged();
  if (selectedVoiceID_ == voice.id) {
    assign(selectedVoiceID_, std::optional<UUID>(), &AppModel::selectedVoiceIDChanged);
    assign(sourceURL_, std::optional<std::filesystem::path>(), &AppModel::sourceURLChanged);
    preparedReference_.reset();
    emit preparedReferenceChanged();
    assign(transcript_, QString(), &AppModel::transcriptChanged);
    setPhase({Phase::Kind::idle, {}});
    if (!voices_.empty()) {
      activateVoice(voices_.front());
    }
  }
  announceDerivedChanges();
  try {
    VoiceLibrary::deleteAudio(voice);
  } catch (...) {
    setPhase(Phase::failed(localizedDescription(std::current_exception())));
  }
}

bool AppModel::mayChooseModelFolder() const {
  return !isGenerationLocked();
}

void AppModel::useModelFolder(const QString &folder) {
  if (!mayChooseModelFolder() || folder.isEmpty()) {
    return;
  }
  const std::filesystem::path chosen = localPath(folder).toStdString();
  if (ModelLocator::isUsableModel(chosen)) {
    setModelURL(chosen);
  } else {
    setPhase(Phase::failed(::tr("This folder is not a complete Qwen3-TTS Base model.")));
  }
}

void AppModel::useVoiceDesignModelFolder(const QString &folder) {
  if (!mayChooseModelFolder() || folder.isEmpty()) {
    return;
  }
  const std::filesystem::path chosen = localPath(folder).toStdString();
  if (VoiceDesignModelLocator::isUsableModel(chosen)) {
    setVoiceDesignModelURL(chosen);
    defaults_->setString(voiceDesignModelPathKey, chosen.string());
  } else {
    setPhase(Phase::failed(::tr("This folder is not a complete Qwen3-TTS VoiceDesign model.")));
  }
}

// The interface's forms.

int AppModel::answerAtEnd(std::function<void(OperationDone)> operation) {
  const int request = nextRequest();
  operation([this, request](std::exception_ptr error) {
    // Queued, so that even a refusal arrives after the call has returned its number.
    QMetaObject::invokeMethod(
        this,
        [this, request, error] {
          emit operationFinished(request, !error, messageOf(error), QString());
        },
        Qt::QueuedConnection);
  });
  return request;
}

int AppModel::createVoice(const QString &name, const QString &sourceURL,
                          const QString &suppliedTranscript, bool reduceBackgroundNoise,
                          const QString &language) {
  return answerAtEnd([&](OperationDone done) {
    createVoice(name.toStdString(), localPath(sourceURL).toStdString(),
                suppliedTranscript.toStdString(), reduceBackgroundNoise, languageNamed(language),
                std::move(done));
  });
}

int AppModel::transcribeVoiceSample(const QString &sourceURL, bool reduceBackgroundNoise,
                                    const QString &language) {
  const int request = nextRequest();
  transcribeVoiceSample(
      localPath(sourceURL).toStdString(), reduceBackgroundNoise, languageNamed(language),
      [this, request](std::string transcript, std::exception_ptr error) {
        QMetaObject::invokeMethod(
            this,
            [this, request, transcript = QString::fromStdString(transcript), error] {
              emit operationFinished(request, !error, messageOf(error), transcript);
            },
            Qt::QueuedConnection);
      });
  return request;
}

int AppModel::createDesignedVoice(const QString &name, const QString &instruction,
                                  const QString &previewText, const QString &language) {
  return answerAtEnd([&](OperationDone done) {
    createDesignedVoice(name.toStdString(), instruction.toStdString(), previewText.toStdString(),
                        languageNamed(language), std::move(done));
  });
}

int AppModel::updateVoice(const QString &voiceID, const QString &name, const QString &transcript,
                          const QString &previewText) {
  const auto id = UUID::fromString(voiceID.toStdString());
  const auto stored = std::find_if(voices_.begin(), voices_.end(),
                                   [&](const VoiceProfile &held) { return held.id == id; });
  // A voice no longer listed is passed on as such: the edit then changes nothing.
  VoiceProfile voice =
      stored != voices_.end() ? *stored : newVoice({}, {}, SpeechLanguage::english);
  return answerAtEnd([&](OperationDone done) {
    updateVoice(voice, name.toStdString(), transcript.toStdString(), previewText.toStdString(),
                std::move(done));
  });
}

void AppModel::deleteVoice(const QString &voiceID) {
  const auto id = UUID::fromString(voiceID.toStdString());
  const auto stored = std::find_if(voices_.begin(), voices_.end(),
                                   [&](const VoiceProfile &held) { return held.id == id; });
  if (stored != voices_.end()) {
    deleteVoice(VoiceProfile(*stored));
  }
}
