// The application model's derived state and the labels the interface shows.

#include "Talvoro/AppModel/AppModel.h"

#include "Talvoro/Foundation/QtText.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "TalvoroCore/Localisation/AppLanguage.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/Text/SpeechDeliveryPreset.h"

#include <QTextBoundaryFinder>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

// A path that is not set becomes an empty string, so the interface needs no separate "none" value.
QString pathText(const std::optional<std::filesystem::path> &path) {
  return path ? QString::fromStdString(path->string()) : QString();
}

QString idText(const std::optional<UUID> &id) {
  return id ? QString::fromStdString(id->uuidString()) : QString();
}

// At least `count` characters as the user sees them (grapheme clusters); counts no further.
bool hasCharacters(const QString &text, qsizetype count) {
  QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
  qsizetype found = 0;
  // The finder starts at position 0, so each step lands on the end of one more character, and -1
  // at the end of the text stops the loop. With a count of 20 and a text of 5 characters, found
  // stops at 5 and the answer is false; a long script is left after 20 steps.
  while (found < count && boundaries.toNextBoundary() > 0) {
    ++found;
  }
  return found >= count;
}

// Both a raw value that AppLanguage does not know and the "system" choice end at the system's
// default speech language.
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

// Returns a copy of the profile. The result is empty both when no voice is selected and when the
// selected ID is no longer among voices_, so callers must handle "none" even if an ID is set.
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

// Settles what "automatic" stands for, first match wins: the language detected in the script, then
// the selected voice's native language, then the interface language. An explicit choice is
// returned untouched. It reads the cached script_, which announceDerivedChanges() refreshes before
// this runs.
SpeechLanguage AppModel::resolved(SpeechLanguage selected) const {
  if (selected != SpeechLanguage::automatic) {
    return selected;
  }
  if (script_.language) {
    return *script_.language;
  }
  if (const auto voice = selectedVoice(); voice && voice->nativeLanguage) {
    const auto native = SpeechLanguage::fromRawValue(*voice->nativeLanguage);
    // A native language that is unknown, or is itself "automatic", settles nothing, so the search
    // goes on to the interface language.
    if (native && *native != SpeechLanguage::automatic) {
      return *native;
    }
  }
  return appLanguageSpeechLanguage(appLanguage_);
}

// Gathers what the derived values need to know about the script in one pass. The text itself is
// kept with the facts, because announceDerivedChanges() compares it with targetText_ to tell
// whether they are still current. A script needs at least 20 visible characters, not counting
// surrounding white space, before a translation can be offered.
AppModel::ScriptFacts AppModel::scriptFacts() const {
  const std::string script = targetText_.toStdString();
  // This is a view into script, so script has to stay alive and unchanged until the facts are
  // built.
  const std::string_view trimmedScript = UnicodeText::trimmed(script);
  // Surrounding white space changes nothing the detector finds, so the script is detected once
  // for the resolved language and for the translation offer alike.
  return {targetText_, trimmedScript.empty(), hasCharacters(qText(trimmedScript), 20),
          detectLanguage_(script)};
}

// Builds the next derived state from a copy of the present one, redoing just the values whose
// inputs are in the changed bits. It changes no member; announceDerivedChanges() stores the
// result. The order of the blocks matters: later ones read next.selectedSpeechLanguage and
// next.resolvedSpeechLanguage, which the earlier ones have just set. A value that starts reading
// another input needs that input's bit in its condition, or it goes stale.
AppModel::Derived AppModel::recomputed(unsigned changed) const {
  const auto reads = [changed](unsigned inputs) { return (changed & inputs) != 0; };
  // All the inputs that resolved() reads. The accent context depends on the same set, since it
  // looks at the script, the voice and the resolved language.
  constexpr unsigned resolution = languageInput | scriptInput | voiceInput | appLanguageInput;
  Derived next = derived_;
  if (reads(takesInput)) {
    // The sign is tested before the cast, because -1 as an unsigned size would be a huge number.
    // With three outputs, indexes 0 to 2 give a path, while -1 and 3 give none.
    const bool listed = selectedOutputIndex_ >= 0 &&
                        static_cast<std::size_t>(selectedOutputIndex_) < outputURLs_.size();
    next.outputURL =
        listed ? std::optional(outputURLs_[std::size_t(selectedOutputIndex_)]) : std::nullopt;
  }
  // A stored language that cannot be parsed counts as automatic.
  if (reads(languageInput)) {
    next.selectedSpeechLanguage =
        SpeechLanguage::fromRawValue(language_.toStdString()).value_or(SpeechLanguage::automatic);
  }
  if (reads(resolution)) {
    next.resolvedSpeechLanguage = resolved(next.selectedSpeechLanguage);
  }
  // The interface language counts here as well, because the label holds a translated language
  // name. An explicit choice shows its own name; automatic shows "Auto · " and the language it was
  // resolved to.
  if (reads(resolution | interfaceLanguageInput)) {
    next.detectedLanguageLabel =
        next.selectedSpeechLanguage != SpeechLanguage::automatic
            ? qText(next.selectedSpeechLanguage.displayName())
            : qText(::tr("Auto · %@", next.resolvedSpeechLanguage.displayName()));
  }
  // A translation is offered only against an explicit choice: a script detected as French with
  // English chosen gives French to English. With automatic chosen, the output follows the script,
  // so there is nothing to translate. The voice plays no part, hence the narrower set of inputs.
  if (reads(scriptInput | languageInput)) {
    const auto chosen = next.selectedSpeechLanguage;
    const auto detected = script_.language;
    const bool offered = script_.isTranslatable && chosen != SpeechLanguage::automatic &&
                         detected && *detected != chosen;
    next.translationSuggestion =
        offered ? std::optional(SpeechTranslationSuggestion{*detected, chosen}) : std::nullopt;
  }
  if (reads(resolution)) {
    next.voiceAccentContext = accentContext(next.resolvedSpeechLanguage);
  }
  // An unknown or "system" setting falls back on the language the interface is using, which is why
  // a change of interface language also leads here.
  if (reads(appLanguageInput | interfaceLanguageInput)) {
    const auto language = AppLanguage::fromRawValue(appLanguage_.toStdString());
    next.previewLanguageCode = language && *language != AppLanguage::system
                                   ? appLanguage_
                                   : qText(AppLocalization::currentLanguageCode());
  }
  if (reads(deliveryInput | interfaceLanguageInput)) {
    next.deliveryStyleLabel = qText(SpeechDeliveryPreset::nearest(deliveryAmount_).displayName());
  }
  if (reads(referenceInput | modelFolderInput | scriptInput | phaseInput)) {
    next.canPrepareGeneration = preparedReference_ && modelURL_ && !script_.isBlank &&
                                phase_.kind != Phase::Kind::generating;
  }
  // An active generation ID locks on its own, even while the phase says something else.
  if (reads(generationIDInput | phaseInput)) {
    next.isGenerationLocked = activeSpeechGenerationID_ || phase_.kind == Phase::Kind::generating;
  }
  if (reads(localAPIStateInput)) {
    // A running server reports its own port; in every other state the address shows the port the
    // application would ask for.
    const int port =
        localAPIState_.kind == LocalAPIState::Kind::running ? localAPIState_.port : localAPIPort;
    next.localAPIAddress = QStringLiteral("http://127.0.0.1:%1/v1").arg(port);
  }
  if (reads(localAPIStateInput | interfaceLanguageInput)) {
    next.localAPIStatusLabel = localAPIStatusText();
    next.localAPIFailureReason = localAPIFailureText();
  }
  if (reads(phaseInput | takeProgressInput | interfaceLanguageInput)) {
    next.statusLabel = statusText();
  }
  return next;
}

// Reports a voice whose reference recording is in another language than the speech to be made,
// such as a French reference for English output. It is empty for a blank script, for no selected
// voice, and when the reference language is unknown or equals the output, so a returned context
// always holds two different languages.
std::optional<VoiceAccentContext> AppModel::accentContext(SpeechLanguage output) const {
  if (script_.isBlank) {
    return std::nullopt;
  }
  const auto voice = selectedVoice();
  if (!voice) {
    return std::nullopt;
  }
  const auto reference = VoiceLibrary::referenceLanguage(*voice, output);
  if (!reference || *reference == output) {
    return std::nullopt;
  }
  return VoiceAccentContext{*reference, output};
}

QString AppModel::localAPIStatusText() const {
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

// Empty unless the state is failed.
QString AppModel::localAPIFailureText() const {
  if (localAPIState_.kind != LocalAPIState::Kind::failed) {
    return {};
  }
  // The port being taken gets its own sentence, since the user can act on it. It names
  // localAPIPort, the port startLocalAPI() asks for; other failures show the message carried by
  // the state.
  if (localAPIState_.systemError == EADDRINUSE) {
    return qText(::tr("Port %d is in use by another program.", localAPIPort));
  }
  return qText(::tr("The local API could not start: %@", localAPIState_.message));
}

QString AppModel::statusText() const {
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
    // The count is shown only for a run of several takes that has reached its first one: take 2 of
    // 3 reads "Creating take 2 of 3…", while a current take of 0 or a single take reads "Creating
    // speech…".
    if (takeCount_ > 1 && currentTake_ > 0) {
      return qText(::tr("Creating take %d of %d…", currentTake_, takeCount_));
    }
    return qText(::tr("Creating speech…"));
  case Phase::Kind::complete:
    return qText(::tr("Audio ready"));
  // A failure has no fixed label; the phase carries the message to show.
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

// Keeps the order of outputURLs_, so selectedOutputIndex_ fits this list too.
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

// Gives the raw value, which does not change with the interface language, unlike
// detectedLanguageLabel.
QString AppModel::selectedSpeechLanguageText() const {
  return qText(selectedSpeechLanguage().rawValue());
}

QString AppModel::resolvedSpeechLanguageText() const {
  return qText(resolvedSpeechLanguage().rawValue());
}

// Translates a change signal into the input bit that recomputed() tests, by comparing member
// function pointers. Several signals may share a bit, as the voice list and the selected voice do.
// A new state member that feeds a derived value needs its signal in this table. No entry yields
// interfaceLanguageInput, so that bit has to be passed to announceDerivedChanges() directly.
unsigned AppModel::derivedInputsOf(void (AppModel::*changed)()) {
  const std::pair<void (AppModel::*)(), unsigned> inputs[] = {
      {&AppModel::outputURLsChanged, takesInput},
      {&AppModel::selectedOutputIndexChanged, takesInput},
      {&AppModel::languageChanged, languageInput},
      {&AppModel::targetTextChanged, scriptInput},
      {&AppModel::voicesChanged, voiceInput},
      {&AppModel::selectedVoiceIDChanged, voiceInput},
      {&AppModel::appLanguageChanged, appLanguageInput},
      {&AppModel::deliveryAmountChanged, deliveryInput},
      {&AppModel::preparedReferenceChanged, referenceInput},
      {&AppModel::modelURLChanged, modelFolderInput},
      {&AppModel::phaseChanged, phaseInput},
      {&AppModel::takeCountChanged, takeProgressInput},
      {&AppModel::currentTakeChanged, takeProgressInput},
      {&AppModel::localAPIStateChanged, localAPIStateInput},
  };
  for (const auto &[signal, input] : inputs) {
    if (signal == changed) {
      return input;
    }
  }
  return 0; // the playback position, the progress and the rest feed no derived value
}

// Brings the derived state up to date after the given inputs changed, then emits a signal for each
// value that really differs. The steps must keep their order: script facts, recomputation,
// storing, signals.
void AppModel::announceDerivedChanges(unsigned changed) {
  if (changed == 0) {
    return;
  }
  // recomputed() reads script_, so the facts come first. Comparing the texts avoids running the
  // language detector again for a script already examined.
  if ((changed & scriptInput) && script_.script != targetText_) {
    script_ = scriptFacts();
  }
  Derived current = recomputed(changed);
  // The new state is in place before the first signal goes out, so a slot that reads several
  // derived values sees them all from the same recomputation. After the swap, current holds the
  // old state.
  std::swap(current, derived_);
  const Derived &previous = current;
  const Derived &now = derived_;
  // Emits through a pointer to member, and only when the value moved, so bindings are not
  // re-evaluated for an equal value.
  const auto announce = [this](bool moved, void (AppModel::*signal)()) {
    if (moved) {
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

// Gives the preview recording as a file URL in text form, or an empty string when there is none to
// offer, so the page needs no error handling.
QString AppModel::voicePreviewURL(const QString &voiceID, const QString &appLanguageCode) const {
  const auto id = UUID::fromString(voiceID.toStdString());
  const auto voice =
      std::find_if(voices_.begin(), voices_.end(),
                   [&id](const VoiceProfile &candidate) { return candidate.id == id; });
  // Text that is not a UUID leaves id empty, and an empty optional equals no voice's ID, so a
  // malformed ID ends here just as an unknown one does.
  if (!id || voice == voices_.end()) {
    return {};
  }
  // Failures of the voice library or the file system count as "no preview"; other exceptions still
  // reach the caller.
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
