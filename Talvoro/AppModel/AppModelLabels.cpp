// The application model's derived state and the labels the interface shows.

#include "Talvoro/AppModel/AppModel.h"

#include "Talvoro/Foundation/QtText.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "TalvoroCore/Localisation/AppLanguage.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/Text/SpeechDeliveryPreset.h"
#include "TalvoroCore/Text/SpeechLanguageDetector.h"

#include <QTextBoundaryFinder>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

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

QString AppModel::localAPIFailureReason() const {
  if (localAPIState_.kind != LocalAPIState::Kind::failed) {
    return {};
  }
  if (localAPIState_.systemError == EADDRINUSE) {
    return qText(::tr("Port %d is in use by another program.", localAPIPort));
  }
  return qText(::tr("The local API could not start: %@", localAPIState_.message));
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
  return qText(phase_.shownMessage());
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
          localAPIFailureReason(),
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
  announce(previous.localAPIFailureReason != now.localAPIFailureReason,
           &AppModel::localAPIFailureReasonChanged);
  announce(previous.statusLabel != now.statusLabel, &AppModel::statusLabelChanged);
}

// For the Studio page.

QVariantMap AppModel::translationSuggestionMap() const {
  const std::optional<SpeechTranslationSuggestion> suggestion = translationSuggestion();
  if (!suggestion) {
    return {};
  }
  return {{QStringLiteral("source"), qText(suggestion->source.rawValue())},
          {QStringLiteral("target"), qText(suggestion->target.rawValue())}};
}

QVariantMap AppModel::voiceAccentContextMap() const {
  const std::optional<VoiceAccentContext> context = voiceAccentContext();
  if (!context) {
    return {};
  }
  return {{QStringLiteral("referenceLanguage"), qText(context->referenceLanguage.rawValue())},
          {QStringLiteral("outputLanguage"), qText(context->outputLanguage.rawValue())}};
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
