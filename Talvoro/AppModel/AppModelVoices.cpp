// Voice creation, transcription, design, editing, deletion and the model folders.

#include "Talvoro/AppModel/AppModel.h"

#include "Platform/PocketSphinxRecognitionService.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Talvoro/AppModel/AppModelOperationError.h"
#include "Talvoro/AppModel/ErrorDescription.h"
#include "Talvoro/AppModel/LeftoverFiles.h"
#include "Talvoro/Engines/CloneEngineError.h"
#include "Talvoro/Engines/VoiceDesignEngineError.h"
#include "Talvoro/Engines/VoiceDesignModelLocator.h"
#include "Talvoro/Intake/SpeechTranscriber.h"
#include "Talvoro/Intake/SpeechTranscriberError.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/ModelStorage/ModelLocator.h"
#include "TalvoroCore/Text/PronunciationLibrary.h"
#include "TalvoroCore/Text/SpeechLanguageDetector.h"
#include "TalvoroCore/Text/SpeechTranscript.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace {

// The longest stretch of a sample that becomes a reference clip, in seconds.
constexpr double referenceClipSeconds = 12;

// The languages tried after the caller's and the system's own, in this order.
constexpr SpeechLanguage::Case transcriptionFallbacks[] = {
    SpeechLanguage::english,    SpeechLanguage::french,  SpeechLanguage::spanish,
    SpeechLanguage::japanese,   SpeechLanguage::german,  SpeechLanguage::italian,
    SpeechLanguage::portuguese, SpeechLanguage::chinese, SpeechLanguage::korean,
    SpeechLanguage::russian};

std::string trimmedText(std::string_view text) {
  // Makes a string of its own, so the result does not depend on the lifetime of the text passed
  // in.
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
  // The values follow the order of VoiceProfile's fields, so a change of that order must be
  // repeated here. The clip's filename is left for the caller, because storing the clip needs the
  // ID that is drawn here.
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
  // For a French sample on a German system the order is French, German, then the ten fallbacks
  // beginning with English: twelve entries, with French and German in them twice. With automatic
  // there are eleven.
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
    // The stored language is plain text, so it may be unknown; that and "automatic" both fall
    // through to the system's language.
    const auto native = SpeechLanguage::fromRawValue(*voice.nativeLanguage);
    if (native && *native != SpeechLanguage::automatic) {
      return *native;
    }
  }
  return SpeechLanguage::systemDefault();
}

SpeechLanguage languageNamed(const QString &rawValue) {
  // A value that is not recognised is treated as automatic, which leaves the choice to detection.
  return SpeechLanguage::fromRawValue(rawValue.toStdString()).value_or(SpeechLanguage::automatic);
}

std::exception_ptr busyRefusal() {
  // Made without throwing, because the refusal is handed to a callback and not to a catch block.
  return std::make_exception_ptr(
      AppModelOperationError(AppModelOperationError::Kind::generationInProgress));
}

// The failures that reach a form were logged where they were caught.
QString messageOf(const std::exception_ptr &error) {
  // A null error means success and gives an empty message.
  return error ? QString::fromStdString(localizedDescription(error)) : QString();
}

} // namespace

// The answer is posted from the worker itself, so it reaches the main thread after every report
// the work posted, and never from inside this call when the work ends first.
template <typename Work, typename Done> void AppModel::runInBackground(Work work, Done done) {
  using Value = std::invoke_result_t<Work &>;
  // Runs the work on a worker and hands its result to done on the model's thread. The outcome
  // carries a value or an error, so done has to look before it reads the value. The work must
  // return something, which is why a task without a result returns true.
  workers_.start([this, work = std::move(work), done = std::move(done)]() mutable {
    Outcome<Value> outcome;
    try {
      outcome.value.emplace(work());
    } catch (...) {
      outcome.error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        this,
        [done = std::move(done), outcome = std::move(outcome)]() mutable {
          done(std::move(outcome));
        },
        Qt::QueuedConnection);
  });
}

std::function<std::string(const std::filesystem::path &, const std::vector<std::string> &)>
AppModel::systemTranscription() {
  // Shared, because the returned function can be copied: the copies go on using one recognition
  // service, which lives as long as the last of them.
  const auto recognition =
      std::make_shared<PocketSphinxRecognitionService>([](const std::filesystem::path &clip) {
        // The decoder is made anew for each clip, and the service receives the samples together
        // with their rate.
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
  // Two worker tasks with a decision on the main thread between them: the sample is analysed, the
  // stretch to use is chosen, then the clip is prepared. The callback gets a prepared clip or an
  // error, and it is called once on each path.
  runInBackground(
      [analyze = analyzeSample_, sourceURL, stop = stopping_.get_token()] {
        return analyze(sourceURL, stop);
      },
      [this, sourceURL, reduceBackgroundNoise, done](Outcome<VoiceSampleAnalysis> analysed) {
        // Without a classification the sample is converted without a range.
        std::optional<TimeRange> range;
        if (analysed.value) {
          // Only an analysis that succeeded can refuse a sample. One that failed leaves the range
          // empty, and the preparation goes on without it.
          if (!analysed.value->holdsSpeech()) {
            Outcome<PreparedReference> refused;
            refused.error = std::make_exception_ptr(
                AudioPreprocessorError(AudioPreprocessorError::Kind::noClearVoice));
            done(std::move(refused));
            return;
          }
          // The first argument is the length wanted, 12 seconds, and the second the length of the
          // sample, so that the range can be fitted to what there is.
          range = analysed.value->preferredRange(referenceClipSeconds, analysed.value->duration);
        }
        runInBackground([prepare = prepareReference_, sourceURL, reduceBackgroundNoise,
                         range] { return prepare(sourceURL, reduceBackgroundNoise, range); },
                        done);
      });
}

void AppModel::createVoice(const std::string &name, const std::filesystem::path &sourceURL,
                           const std::string &suppliedTranscript, bool reduceBackgroundNoise,
                           SpeechLanguage language, OperationDone done) {
  // A refusal goes straight to the callback and leaves the phase alone, since the phase still
  // belongs to the operation that holds the lock.
  if (isGenerationLocked()) {
    done(busyRefusal());
    return;
  }
  setPhase({Phase::Kind::preparing, {}, {}});
  prepareVoiceReference(
      sourceURL, reduceBackgroundNoise,
      [this, name, suppliedTranscript, language, done](Outcome<PreparedReference> prepared) {
        // The voice keeps its own copy in Voices.
        const LeftoverFiles::ScratchFile clip(prepared.value ? prepared.value->url
                                                             : std::filesystem::path());
        try {
          // Throwing the stored error again lets a failed preparation take the same way out as a
          // failure to store or save the voice.
          if (prepared.error) {
            std::rethrow_exception(prepared.error);
          }
          // The transcript is fitted to the length of the prepared clip, which may be shorter than
          // the sample; so this has to wait for the preparation.
          std::string transcript = SpeechTranscript::conditioningText(
              suppliedTranscript, prepared.value->report.duration);
          // Detected before the transcript is moved into the voice below.
          const SpeechLanguage native = nativeLanguage(language, transcript);
          std::string voiceName = trimmedText(name);
          // Not passed through tr: the default name is the same in every interface language.
          VoiceProfile voice = newVoice(voiceName.empty() ? "My voice" : std::move(voiceName),
                                        std::move(transcript), native);
          // The clip is stored before the voice is inserted, because the list is saved with the
          // clip's filename in it. If that save fails, insertNewVoice removes the stored clip
          // again.
          voice.audioFilename = VoiceLibrary::storeAudio(prepared.value->url, voice.id);
          insertNewVoice(voice);
          activateVoice(voice);
        } catch (...) {
          failOperation(std::current_exception(), done);
          return;
        }
        // Set after the activation, so that ready is the phase the callback finds.
        setPhase({Phase::Kind::ready, {}, {}});
        sendTelemetry(
            TelemetryEventName::voiceCreated,
            {.language = std::string(resolvedSpeechLanguage().rawValue()), .voiceKind = "custom"});
        done(nullptr);
      });
}

// Prepares the sample just as createVoice does, then transcribes the prepared clip instead of the
// original file. No voice is made; the text goes to the callback.
void AppModel::transcribeVoiceSample(const std::filesystem::path &sourceURL,
                                     bool reduceBackgroundNoise, SpeechLanguage language,
                                     TranscriptionDone done) {
  if (isGenerationLocked()) {
    done({}, busyRefusal());
    return;
  }
  setPhase({Phase::Kind::preparing, {}, {}});
  prepareVoiceReference(
      sourceURL, reduceBackgroundNoise,
      [this, language, done](Outcome<PreparedReference> prepared) {
        if (prepared.error) {
          setPhase(Phase::failed(prepared.error));
          done({}, prepared.error);
          return;
        }
        setPhase({Phase::Kind::transcribing, {}, {}});
        runInBackground(
            [transcribe = transcribe_, clip = prepared.value->url,
             locales = transcriptionLocales(language)] {
              // Without a transcriber the task throws on the worker, and the error arrives in the
              // callback below like any other failure.
              if (!transcribe) {
                throw SpeechTranscriberError(SpeechTranscriberError::Kind::unavailable);
              }
              return transcribe(clip, locales);
            },
            [this, done, clip = prepared.value->url](Outcome<std::string> transcript) {
              // The clip is handed over only now, after the transcription that reads it has ended.
              // Doing so before the tests covers the failed and the successful path alike.
              const LeftoverFiles::ScratchFile transcribed(clip);
              if (transcript.error) {
                setPhase(Phase::failed(transcript.error));
                done({}, transcript.error);
                return;
              }
              // Transcribing has not changed the selection, so the phase returns to ready when a
              // voice is selected and to idle otherwise.
              setPhase({selectedVoice() ? Phase::Kind::ready : Phase::Kind::idle, {}, {}});
              done(std::move(*transcript.value), nullptr);
            });
      });
}

// Lets the design engine speak the preview text and stores the result as a new voice. The refusals
// come first and change neither the phase nor the flag; once the flag is set, both paths of the
// callback must pass through finishDesigning to clear it.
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
  // Tested after cleaning, so a text that cleaning leaves empty is refused before the engine is
  // started.
  std::string text = SpeechTranscript::sanitized(previewText);
  if (text.empty()) {
    done(std::make_exception_ptr(CloneEngineError(CloneEngineError::Kind::emptyText)));
    return;
  }
  assign(isDesigningVoice_, true, &AppModel::isDesigningVoiceChanged);
  setPhase({Phase::Kind::generating, {}, {}});
  runInBackground(
      [engine = voiceDesignEngine_.get(), text, language, instruction,
       model = *voiceDesignModelURL_] {
        return engine->generate(text, language, instruction, model);
      },
      [this, name, text, language, done](Outcome<std::filesystem::path> sample) {
        // The voice keeps its own copy in Voices.
        const LeftoverFiles::ScratchFile designed(sample.value ? *sample.value
                                                               : std::filesystem::path());
        // Declared outside the try block because the activation after it needs the finished voice.
        std::optional<VoiceProfile> voice;
        try {
          if (sample.error) {
            std::rethrow_exception(sample.error);
          }
          std::string voiceName = trimmedText(name);
          // The text that was spoken is also the transcript of the clip, so nothing has to be
          // recognised.
          voice = newVoice(voiceName.empty() ? ::tr("Designed voice") : std::move(voiceName), text,
                           nativeLanguage(language, text));
          voice->audioFilename = VoiceLibrary::storeAudio(*sample.value, voice->id);
          insertNewVoice(*voice);
        } catch (...) {
          // The error is kept, since it is needed twice: for the phase and for the callback.
          const auto error = std::current_exception();
          finishDesigning(error);
          done(error);
          return;
        }
        activateVoice(*voice);
        setPhase({Phase::Kind::ready, {}, {}});
        finishDesigning(nullptr);
        sendTelemetry(TelemetryEventName::voiceCreated,
                      {.language = std::string(language.rawValue()), .voiceKind = "designed"});
        done(nullptr);
      });
}

// Ends a design that reached the engine: the flag goes first, then the phase on failure, then
// the engine lets its model go.
void AppModel::finishDesigning(const std::exception_ptr &error) {
  // With a null error the phase is left as the caller set it.
  assign(isDesigningVoice_, false, &AppModel::isDesigningVoiceChanged);
  if (error) {
    setPhase(Phase::failed(error));
  }
  voiceDesignEngine_->release();
}

// After the built-in voices, before every voice of the user's; the list is written whole, and
// shown only once it is written: a voice that could not be saved never reaches the screens (whose
// cards would be made for it and taken down again in one turn), and its clip is taken back out of
// the Voices folder before the error goes on.
void AppModel::insertNewVoice(const VoiceProfile &voice) {
  std::vector<VoiceProfile> voices = voices_;
  const auto builtInCount = std::count_if(
      voices.begin(), voices.end(), [](const VoiceProfile &held) { return held.isBuiltIn(); });
  // With three built-in voices the new one goes to index 3 and moves the user's earlier voices
  // back by one. This counts on the built-in voices standing at the front of the list.
  voices.insert(voices.begin() + builtInCount, voice);
  try {
    VoiceLibrary::save(voices);
  } catch (...) {
    try {
      // The caller has already stored the clip. An error here is swallowed by the inner handler,
      // so that the one below can still be passed on.
      VoiceLibrary::deleteAudio(voice);
    } catch (...) {
      // The save's error is the one to show; a clip left over names no voice.
    }
    // The inner handler has ended, so this throws the save's error again and not that of the
    // deletion.
    throw;
  }
  voices_ = std::move(voices);
  emit voicesChanged();
  announceDerivedChanges();
}

void AppModel::failOperation(std::exception_ptr error, const OperationDone &done) {
  // The phase changes before the callback runs, so the callback already finds the model in its
  // failed phase.
  setPhase(Phase::failed(error));
  done(std::move(error));
}

// Edits a voice of the user's and renders a new spoken preview only when one is needed. Without
// rendering it goes straight to finishEditing; otherwise renderPreview gets there once the engine
// is done.
void AppModel::updateVoice(const VoiceProfile &voice, const std::string &name,
                           const std::string &transcript, const std::string &previewText,
                           OperationDone done) {
  if (isGenerationLocked()) {
    done(busyRefusal());
    return;
  }
  const auto stored = std::find_if(voices_.begin(), voices_.end(),
                                   [&](const VoiceProfile &held) { return held.id == voice.id; });
  // Built-in voices and voices no longer in the list are left as they are, and this is reported as
  // success.
  if (voice.isBuiltIn() || stored == voices_.end()) {
    done(nullptr);
    return;
  }
  std::string cleanPreview = SpeechTranscript::sanitized(previewText);
  if (cleanPreview.empty()) {
    done(std::make_exception_ptr(CloneEngineError(CloneEngineError::Kind::emptyText)));
    return;
  }
  // Both texts are compared after the same cleaning, so differences that it removes cause no new
  // rendering. A voice without a preview file is rendered even when the text is unchanged.
  const bool renders =
      cleanPreview != SpeechTranscript::sanitized(stored->previewText.value_or("")) ||
      !stored->previewFilename;
  // Starts from the stored voice and not from the one passed in, so fields that the form does not
  // edit keep their current values.
  VoiceProfile edited = *stored;
  // A blank name keeps the old one, whereas the transcript below is replaced even by an empty
  // text.
  if (std::string trimmedName = trimmedText(name); !trimmedName.empty()) {
    edited.name = std::move(trimmedName);
  }
  edited.transcript = SpeechTranscript::sanitized(transcript);
  edited.previewText = cleanPreview;
  if (!renders) {
    // An empty map is turned into an absent one before the voice is saved.
    if (edited.previewFilenamesByLanguage && edited.previewFilenamesByLanguage->empty()) {
      edited.previewFilenamesByLanguage.reset();
    }
    finishEditing(edited, done);
    return;
  }
  // Asked only when a preview has to be rendered, so a name can be changed without a model.
  // renderPreview relies on this test when it reads the model's path.
  if (!modelURL_) {
    done(std::make_exception_ptr(CloneEngineError(CloneEngineError::Kind::modelMissing)));
    return;
  }
  std::filesystem::path clip;
  try {
    clip = VoiceLibrary::audioURL(*stored);
  } catch (...) {
    // This path leaves the phase unchanged, so the details are logged here and the form receives
    // the error through the callback.
    logFailureDetail(std::current_exception());
    done(std::current_exception());
    return;
  }
  renderPreview(std::move(edited), cleanPreview, clip, std::move(done));
}

// Speaks the preview text with the voice's own clip and stores the result. The edit travels along
// as a copy and reaches the list in finishEditing; if the rendering fails, the changed name and
// transcript are dropped with it.
void AppModel::renderPreview(VoiceProfile edited, const std::string &previewText,
                             const std::filesystem::path &clip, OperationDone done) {
  // The language follows the preview text first, and it also selects the pronunciation rules and
  // the entry under which the preview is stored.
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
  setPhase({Phase::Kind::generating, {}, {}});
  // Reset before the task starts, since the reports that follow overwrite this same value.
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
          // Inside the try block, so a preview that cannot be stored ends the edit in the same way
          // as one that cannot be rendered.
          previewName = VoiceLibrary::storePreviewAudio(*take.value, edited.id, language);
        } catch (...) {
          setPhase(Phase::failed(std::current_exception()));
          engine_->scheduleIdleRelease();
          done(std::current_exception());
          return;
        }
        const std::string languageName(language.rawValue());
        // Begins with the previews already there, or an empty map. Only the entry of this language
        // is replaced; those of other languages stay.
        auto previews =
            edited.previewFilenamesByLanguage.value_or(std::map<std::string, std::string>{});
        previews[languageName] = previewName;
        edited.previewFilenamesByLanguage = std::move(previews);
        // The newest preview is also kept outside the map. updateVoice looks at this field to tell
        // whether a preview exists.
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
  // Looked up again by ID, because a rendering may lie between the start of the edit and this
  // point, and a position found earlier might no longer be right.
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
  // The selected voice is activated again with its edited data; another voice only needs the phase
  // set back.
  if (selectedVoiceID_ == edited.id) {
    activateVoice(edited);
  } else {
    setPhase({Phase::Kind::ready, {}, {}});
  }
  done(nullptr);
}

// Removes the voice from the saved list, then from memory, then its clip from disk. The voice
// passed in must not be a reference into voices_, because the list is replaced before the last
// uses of it.
void AppModel::deleteVoice(const VoiceProfile &voice) {
  if (voice.isBuiltIn() || isGenerationLocked()) {
    return;
  }
  std::vector<VoiceProfile> remaining;
  std::copy_if(voices_.begin(), voices_.end(), std::back_inserter(remaining),
               [&](const VoiceProfile &held) { return held.id != voice.id; });
  // The shortened list is saved before the shown one changes, so a failed save leaves the voice in
  // place with its clip.
  try {
    VoiceLibrary::save(remaining);
  } catch (...) {
    setPhase(Phase::failed(std::current_exception()));
    return;
  }
  voices_ = std::move(remaining);
  emit voicesChanged();
  // Everything taken from the deleted voice is cleared before another is activated. If other
  // voices remain, the first in the list is activated; with an empty list the phase stays idle.
  if (selectedVoiceID_ == voice.id) {
    assign(selectedVoiceID_, std::optional<UUID>(), &AppModel::selectedVoiceIDChanged);
    assign(sourceURL_, std::optional<std::filesystem::path>(), &AppModel::sourceURLChanged);
    preparedReference_.reset();
    emit preparedReferenceChanged();
    assign(transcript_, QString(), &AppModel::transcriptChanged);
    setPhase({Phase::Kind::idle, {}, {}});
    if (!voices_.empty()) {
      activateVoice(voices_.front());
    }
  }
  announceDerivedChanges();
  // The clip goes last: as long as a saved list names the voice, its file has to exist. If this
  // fails the voice is still gone, and just the failure is shown.
  try {
    VoiceLibrary::deleteAudio(voice);
  } catch (...) {
    setPhase(Phase::failed(std::current_exception()));
  }
}

bool AppModel::mayChooseModelFolder() const {
  return !isGenerationLocked();
}

// A quick check on the calling thread comes first and the long verification runs on a worker. Each
// path past the first test ends with modelFolderChecked; a call refused by that test emits
// nothing.
void AppModel::useModelFolder(const QString &folder) {
  if (!mayChooseModelFolder() || folder.isEmpty()) {
    return;
  }
  const std::filesystem::path chosen = localPath(folder).toStdString();
  if (!ModelLocator::isUsableModel(chosen)) {
    refuseModelFolder(std::make_exception_ptr(
        AppModelOperationError(AppModelOperationError::Kind::incompleteModelFolder)));
    emit modelFolderChecked();
    return;
  }
  // A verification reads every file once, which takes a while for a model of gigabytes.
  runInBackground(
      [verify = verifyModelFolder_, chosen] {
        // Without a verifier the quick check above is enough, and the folder is accepted.
        if (verify) {
          verify(chosen);
        }
        return true;
      },
      [this, chosen](Outcome<bool> verified) {
        if (verified.error) {
          refuseModelFolder(verified.error);
        } else {
          // The folder is used and remembered only after the verification, so a refused one leaves
          // the stored path as it was.
          setModelURL(chosen);
          defaults_->setString(modelPathKey, chosen.string());
        }
        emit modelFolderChecked();
      });
}

void AppModel::useVoiceDesignModelFolder(const QString &folder) {
  if (!mayChooseModelFolder() || folder.isEmpty()) {
    return;
  }
  const std::filesystem::path chosen = localPath(folder).toStdString();
  // This folder gets the quick check alone, so the answer is there when the call returns and no
  // signal is emitted for it.
  if (VoiceDesignModelLocator::isUsableModel(chosen)) {
    setVoiceDesignModelURL(chosen);
    defaults_->setString(voiceDesignModelPathKey, chosen.string());
  } else {
    setPhase(Phase::failed(
        [] { return ::tr("This folder is not a complete Qwen3-TTS VoiceDesign model."); }));
  }
}

// The interface's forms.

int AppModel::answerAtEnd(std::function<void(OperationDone)> operation) {
  // The number is drawn before the operation starts, because a refusal can call the callback
  // during that very call.
  const int request = nextRequest();
  // The operation is called before this method returns, so the forms below may capture their
  // arguments by reference. Whatever has to last longer is copied by the methods they call.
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
  // Written out instead of using answerAtEnd, whose callback has no place for a transcript; the
  // order of number, start and queued answer is the same.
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
  // The interface knows voices by the text of their ID. The copy made below goes to the other
  // updateVoice, which looks the voice up again.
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
    // The copy is needed: the other deleteVoice replaces voices_ and afterwards still reads the
    // voice to clear the selection and delete its clip.
    deleteVoice(VoiceProfile(*stored));
  }
}
