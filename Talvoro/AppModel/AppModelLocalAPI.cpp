// The local API bridge of the application model.

#include "Talvoro/AppModel/AppModel.h"

#include "Talvoro/AppModel/ErrorDescription.h"
#include "Talvoro/Foundation/QtText.h"
#include "Talvoro/LocalAPI/LocalAPIFailure.h"
#include "Talvoro/LocalAPI/LocalAPIGenerationError.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "TalvoroCore/Text/PronunciationLibrary.h"
#include "TalvoroCore/Text/SpeechLanguageDetector.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <cmath>
#include <utility>

namespace {

// Runs `work` on the main thread, later. The application object outlives every model, so the
// server's threads never touch a model that may be going away.
void onMainThread(std::function<void()> work) {
  // The queued connection defers the work even if the caller is already on the main thread, so it
  // never runs inside this call.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

std::exception_ptr refusal(LocalAPIGenerationError::Kind kind) {
  return std::make_exception_ptr(LocalAPIGenerationError(kind));
}

// A failure as the client is told it: a refusal as it stands, anything else in the words the
// window has for its kind, with the detail in the log. A failure of no kind the application
// knows goes on as it is, and the server tells no more of it than its status.
std::exception_ptr toldToClient(const std::exception_ptr &failure) {
  // Rethrowing is how the type held by an exception_ptr is found out. The empty catch-all lets
  // every other type go on to the steps below.
  try {
    std::rethrow_exception(failure);
  } catch (const LocalAPIGenerationError &) {
    return failure;
  } catch (...) {
  }
  logFailureDetail(failure);
  if (auto text = applicationDescription(failure)) {
    return std::make_exception_ptr(LocalAPIFailure(*text));
  }
  return failure;
}

// The English words of a failure, as API clients get every refusal.
std::string englishDescription(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &failure) {
    return failure.what();
  } catch (...) {
    return {};
  }
}

bool matchesIgnoringCase(const std::string &text, const QString &wanted) {
  return QString::fromStdString(text).compare(wanted, Qt::CaseInsensitive) == 0;
}

} // namespace

// The launch event is sent whether or not the local API is enabled.
void AppModel::completeLaunch() {
  if (localAPIEnabled_) {
    startLocalAPI();
  }
  sendTelemetry(TelemetryEventName::appLaunched);
}

// Creates the server on first use and starts it with three callbacks. Each callback hops to the
// main thread before it looks at the model, because voices_, the settings and the state signal
// belong there.
void AppModel::startLocalAPI() {
  if (!localAPIServer_) {
    try {
      localAPIServer_ = std::make_unique<LocalAPIServer>();
    } catch (...) {
      logFailureDetail(std::current_exception());
      // With no server there is no state handler to report the failure, so the state is set here
      // directly.
      assign(localAPIState_, LocalAPIState::failed(localizedDescription(std::current_exception())),
             &AppModel::localAPIStateChanged);
      return;
    }
  }
  // Becomes null when the model is destroyed. The callbacks only copy it; the test for null
  // happens inside the queued work, on the main thread.
  const QPointer<AppModel> model(this);
  auto voiceProvider = [model](std::function<void(std::vector<LocalAPIVoice>)> reply) {
    onMainThread([model, reply = std::move(reply)] {
      // The reply is given even when the model has gone, with an empty list, so that the request
      // is not left without an answer.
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

// IDs are listed in lower case; localAPIRequestedVoice() ignores case, so a client may send back
// either form.
std::vector<LocalAPIVoice> AppModel::localAPIVoices() const {
  std::vector<LocalAPIVoice> listed;
  for (const VoiceProfile &voice : voices_) {
    listed.push_back({QString::fromStdString(voice.id.uuidString()).toLower().toStdString(),
                      voice.name, voice.isBuiltIn() ? "built_in" : "custom", voice.nativeLanguage});
  }
  return listed;
}

// Runs in two stages. On the main thread the request is checked and turned into a self-contained
// take; then a worker generates the audio without touching the model. The client gets one reply on
// either path, a result or a failure.
void AppModel::generateForLocalAPI(const LocalAPISpeechRequest &request,
                                   std::function<void(LocalAPIServer::SpeechOutcome)> reply) {
  CloneTakeRequest take;
  try {
    take = localAPITakeRequest(request);
  } catch (...) {
    reply(toldToClient(std::current_exception()));
    return;
  }
  // The task captures the engine and the take rather than this, so it reads no model member from
  // the worker thread. The engine pointer is not owning: engine_ must outlive the tasks in
  // workers_.
  workers_.start([engine = engine_.get(), take = std::move(take), reply = std::move(reply)] {
    LocalAPIServer::SpeechOutcome outcome;
    try {
      outcome = LocalAPISpeechResult{engine->generate(take), "wav"};
    } catch (...) {
      outcome = toldToClient(std::current_exception());
    }
    // Reached after success and failure alike, since the catch above keeps exceptions inside the
    // task.
    engine->scheduleIdleRelease();
    reply(std::move(outcome));
  });
}

// Checks the request and fills in what it leaves open from the application's settings. The first
// problem found decides the refusal: model, format, speed, voice, then language. It reads model
// state, so it belongs on the main thread.
CloneTakeRequest AppModel::localAPITakeRequest(const LocalAPISpeechRequest &request) const {
  // A folder that was refused earlier explains itself better than a plain "no model", so its
  // stored reason is passed on.
  if (!modelURL_ && modelFolderRefusal_) {
    throw LocalAPIGenerationError::modelRefused(englishDescription(modelFolderRefusal_));
  }
  if (!modelURL_) {
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::modelUnavailable);
  }
  // Lower-cased but not trimmed: " wav" is refused.
  const QString format =
      request.responseFormat ? QString::fromStdString(*request.responseFormat).toLower() : "wav";
  // A missing format counts as "wav", and "WAV" passes after lower-casing.
  if (format != QStringLiteral("wav")) {
    throw LocalAPIGenerationError(LocalAPIGenerationError::Kind::unsupportedFormat);
  }
  // Written so that a speed that is not a number is refused too.
  if (request.speed && !(std::abs(*request.speed - 1) <= 0.001)) {
    // The speed is only checked, never applied: 1.0005 passes as normal speed, 1.01 is refused.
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
  // The delivery amount and the pronunciation rules come from the application's own settings; the
  // request does not supply them here.
  take.deliveryAmount = deliveryAmount_;
  take.replacements = PronunciationLibrary::replacements(pronunciationRules_, language);
  take.takeNumber = 1;
  return take;
}

// A missing or blank name, or "default", means the selected voice, or else the first in the list.
// A name that was given but matches nothing is refused rather than replaced by another voice.
VoiceProfile AppModel::localAPIRequestedVoice(const std::optional<std::string> &requested) const {
  const QString wanted = requested ? qText(UnicodeText::trimmed(*requested)) : QString();
  if (!wanted.isEmpty() && wanted != QStringLiteral("default")) {
    for (const VoiceProfile &voice : voices_) {
      // Either the ID or the display name will do; when two voices share a name, the earlier one
      // in voices_ wins.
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

// An explicit language must be one SpeechLanguage knows. Without one, or with "auto" in any case,
// the input text decides, then the system default; unlike resolved(), the voice and the interface
// language have no say.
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
