/*
 * Runs the clone-voice sheet: a recording or a chosen file becomes the sample, and a voice is
 * created from it. Recorder results pass through takeRecording and files through chooseFile; both
 * end in setSourceURL, which starts a background length check. Creation is handed to a
 * CloneVoiceCreation, which calls the model by method name, waits for the matching
 * operationFinished, and reports back through creationFailed or dismissRequested. The private
 * setters signal only real changes, and both the session and the creation tolerate the other's
 * absence.
 */
#include "Talvoro/Interface/CloneVoiceSession.h"

#include "Platform/QtAudioInput.h"
#include "Talvoro/AppModel/ErrorDescription.h"
#include "Talvoro/Foundation/RepeatingTimer.h"
#include "Talvoro/Intake/AudioPreprocessor.h"
#include "Talvoro/Intake/SpeechTranscriberError.h"
#include "Talvoro/Intake/VoiceRecordingPrompt.h"
#include "Talvoro/Interface/AudioFileLength.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include <QAudioDevice>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <utility>

namespace {

Q_LOGGING_CATEGORY(cloneVoiceLog, "talvoro.clone-voice")

const QString recordMode = QStringLiteral("record");
const QString importFileMode = QStringLiteral("importFile");

// Built at first use and shared by the process. Each session copies it when constructed, so
// replacing it leaves existing sessions as they were.
CloneVoiceSession::Environment &currentEnvironment() {
  static CloneVoiceSession::Environment environment = CloneVoiceSession::systemEnvironment();
  return environment;
}

QString fromUTF8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Call this only inside a catch block, since it reads the exception being handled.
QString currentDescription() {
  logFailureDetail(std::current_exception());
  return QString::fromStdString(localizedDescription(std::current_exception()));
}

SpeechLanguage speechLanguage(const QString &rawValue) {
  return SpeechLanguage::fromRawValue(rawValue.toStdString()).value_or(SpeechLanguage::automatic);
}

// The file's name without its last extension; a name that only starts with a dot keeps it.
QString nameWithoutExtension(const QUrl &file) {
  const QString fileName = file.fileName();
  // "take.one.wav" gives "take.one", while ".wav" has its last dot at 0 and stays whole.
  const qsizetype dot = fileName.lastIndexOf(u'.');
  return dot > 0 ? fileName.left(dot) : fileName;
}

} // namespace

// One creation: the recognition of the words when the transcript is blank, then the voice's
// creation. Parented to the model, so it finishes even when the sheet has gone; the name and the
// language are read from the session, while it exists, as each call is made.
class CloneVoiceCreation : public QObject {
  Q_OBJECT

public:
  // The values are copied up front so that the work can go on with them once the session is gone.
  CloneVoiceCreation(CloneVoiceSession &session, QObject &model)
      : QObject(&model)
      , session_(&session)
      , model_(&model)
      , sourceURL_(session.sourceURL().toString())
      , name_(session.name())
      , language_(session.recordingLanguage()) {
    // The model is known only as a QObject, so the signal is matched by its text signature when
    // the program runs; a different signature would leave this object waiting.
    connect(&model, SIGNAL(operationFinished(int, bool, QString, QString)), this,
            SLOT(operationFinished(int, bool, QString, QString)));
  }

  void start(const QString &transcript) {
    if (!transcript.trimmed().isEmpty()) {
      create(transcript);
      return;
    }
    step_ = Step::transcribing;
    readSession();
    // request_ gets its number when the direct call returns, so the model must emit
    // operationFinished for it after that.
    invoke("transcribeVoiceSample", Q_RETURN_ARG(int, request_), Q_ARG(QString, sourceURL_),
           Q_ARG(bool, true), Q_ARG(QString, language_));
  }

private slots:
  void operationFinished(int request, bool succeeded, const QString &message,
                         const QString &result) {
    // The model's signal reports other operations too; only the number of this object's own call
    // counts.
    if (request != request_) {
      return;
    }
    request_ = -1;
    if (!succeeded) {
      fail(message);
    } else if (step_ == Step::transcribing) {
      // The recognised words become the transcript. create moves step_ on before its call, so the
      // next result is taken as the creation's.
      create(result);
    } else {
      if (session_) {
        emit session_->dismissRequested();
      }
      deleteLater();
    }
  }

private:
  enum class Step { transcribing, creating };

  void create(const QString &suppliedTranscript) {
    step_ = Step::creating;
    // Read again because the name or language may have been edited while the words were being
    // recognised.
    readSession();
    invoke("createVoice", Q_RETURN_ARG(int, request_), Q_ARG(QString, name_),
           Q_ARG(QString, sourceURL_), Q_ARG(QString, suppliedTranscript), Q_ARG(bool, true),
           Q_ARG(QString, language_));
  }

  template <typename... Arguments> void invoke(const char *operation, Arguments... arguments) {
    // invokeMethod returns false when the model has no method of this name and these argument
    // types. The empty message then ends the working state without an error text.
    if (!QMetaObject::invokeMethod(model_, operation, Qt::DirectConnection, arguments...)) {
      qCWarning(cloneVoiceLog) << "The application model has no operation" << operation;
      fail({});
    }
  }

  void readSession() {
    if (session_) {
      name_ = session_->name();
      language_ = session_->recordingLanguage();
    }
  }

  void fail(const QString &message) {
    if (session_) {
      session_->creationFailed(message);
    }
    // Deletion waits for the event loop, because the callers up the stack are still running in
    // this object.
    deleteLater();
  }

  // The session may be destroyed first, which turns this pointer null. The model needs no such
  // guard, because as the parent it deletes this object along with itself.
  QPointer<CloneVoiceSession> session_;
  QObject *model_;
  QString sourceURL_;
  QString name_;
  QString language_;
  Step step_ = Step::creating;
  int request_ = -1;
};

CloneVoiceSession::Environment CloneVoiceSession::systemEnvironment() {
  // Gives only denied or authorized, so the request prompt for the microphone does not arise in
  // this environment.
  const auto inputAuthorization = [] {
    return QMediaDevices::audioInputs().isEmpty() ? Authorization::denied
                                                  : Authorization::authorized;
  };
  return {
      .makeRecorder =
          [] {
            return std::make_unique<VoiceRecorder>(std::make_unique<QtAudioInput>(),
                                                   RepeatingTimer::make(),
                                                   AudioPreprocessor::workingDirectory);
          },
      .microphoneAuthorization = inputAuthorization,
      .speechAuthorization = [] { return Authorization::authorized; },
  };
}

void CloneVoiceSession::setEnvironment(Environment environment) {
  currentEnvironment() = std::move(environment);
}

// environment_ has to be declared before recorder_ in the class, because the recorder is made from
// it during initialisation.
CloneVoiceSession::CloneVoiceSession(QObject *parent)
    : QObject(parent)
    , environment_(currentEnvironment())
    , recorder_(environment_.makeRecorder()) {
  // A recording that reaches its limit ends by itself and becomes the sample here.
  connect(recorder_.get(), &VoiceRecorder::recordedURLChanged, this, [this] {
    if (inputMode_ == recordMode && !recorder_->recordedURL().isEmpty()) {
      takeRecording(recorder_->recordedURL());
    }
  });
}

CloneVoiceSession::~CloneVoiceSession() {
  disappear();
}

void CloneVoiceSession::setModel(QObject *model) {
  if (model_ != model) {
    model_ = model;
    emit modelChanged();
  }
}

void CloneVoiceSession::setName(const QString &name) {
  if (name_ != name) {
    name_ = name;
    emit nameChanged();
  }
}

void CloneVoiceSession::setTranscript(const QString &transcript) {
  if (transcript_ != transcript) {
    transcript_ = transcript;
    emit transcriptChanged();
  }
}

void CloneVoiceSession::setInputMode(const QString &mode) {
  // Choosing the current mode again returns here, which keeps the sample and transcript from being
  // wiped.
  if ((mode != recordMode && mode != importFileMode) || mode == inputMode_) {
    return;
  }
  // The mode changes before the recorder stops, so on leaving record mode a recordedURLChanged
  // raised by that stop is not taken as a new sample.
  inputMode_ = mode;
  emit inputModeChanged();
  recorder_->stop(true);
  setSourceURL({});
  setTranscript({});
  setActiveRecordingPrompt({});
  setErrorMessage({});
  if (inputMode_ == recordMode && name_.isEmpty()) {
    setName(QString::fromStdString(::tr("My voice")));
  }
}

void CloneVoiceSession::setRecordingLanguage(const QString &rawValue) {
  if (rawValue == recordingLanguage_ || !SpeechLanguage::fromRawValue(rawValue.toStdString())) {
    return;
  }
  recordingLanguage_ = rawValue;
  emit recordingLanguageChanged();
  // Once a sample exists or a recording runs, the transcript and the fixed passage belong to that
  // audio and are kept.
  if (inputMode_ == recordMode && sourceURL_.isEmpty() && !recorder_->isRecording()) {
    setTranscript({});
    setActiveRecordingPrompt({});
  }
  // Needed even when no fixed passage was cleared, because readingPrompt then depends on the
  // language directly.
  emit readingPromptChanged();
}

QString CloneVoiceSession::readingPrompt() const {
  if (!activeRecordingPrompt_.isEmpty()) {
    return activeRecordingPrompt_;
  }
  return fromUTF8(VoiceRecordingPrompt::text(speechLanguage(recordingLanguage_)));
}

void CloneVoiceSession::toggleRecording() {
  setErrorMessage({});
  if (recorder_->isRecording()) {
    // If finish throws, the sample stays unset and the failure is shown as the error message.
    try {
      takeRecording(QUrl::fromLocalFile(QString::fromStdString(recorder_->finish().string())));
    } catch (...) {
      setErrorMessage(currentDescription());
    }
    return;
  }
  // Asked anew at each start, so a change in permission takes effect without a new session.
  switch (environment_.microphoneAuthorization()) {
  case Authorization::authorized:
    startRecording();
    break;
  case Authorization::notDetermined:
    setPermissionPrompt(QStringLiteral("microphoneRequest"));
    break;
  case Authorization::denied:
  case Authorization::restricted:
    setPermissionPrompt(QStringLiteral("microphoneDenied"));
    break;
  }
}

void CloneVoiceSession::startRecording() {
  setSourceURL({});
  setTranscript({});
  // Fixes the passage for this recording, so that a later language change cannot alter what the
  // user is reading.
  setActiveRecordingPrompt(
      fromUTF8(VoiceRecordingPrompt::text(speechLanguage(recordingLanguage_))));
  try {
    recorder_->start();
  } catch (...) {
    setErrorMessage(currentDescription());
    // The permission is read again after a failure, as it may have changed since the button was
    // pressed; the prompt then comes on top of the error message.
    if (environment_.microphoneAuthorization() != Authorization::authorized) {
      setPermissionPrompt(QStringLiteral("microphoneDenied"));
    }
  }
}

void CloneVoiceSession::chooseFile(const QUrl &file) {
  if (file.isEmpty()) {
    return;
  }
  setSourceURL(file);
  // A chosen file starts without a transcript, and if it stays blank, creation recognises the
  // words first.
  setTranscript({});
  setActiveRecordingPrompt({});
  setErrorMessage({});
  if (name_.isEmpty()) {
    setName(nameWithoutExtension(file));
  }
}

void CloneVoiceSession::prepareVoiceCreation() {
  if (sourceURL_.isEmpty() || isWorking_) {
    return;
  }
  setErrorMessage({});
  // Words already supplied need no recognition, so the speech permission is not consulted.
  if (!transcript_.trimmed().isEmpty()) {
    createVoice();
    return;
  }
  switch (environment_.speechAuthorization()) {
  case Authorization::authorized:
    createVoice();
    break;
  case Authorization::notDetermined:
    setPermissionPrompt(QStringLiteral("speechRequest"));
    break;
  case Authorization::denied:
  case Authorization::restricted:
    setPermissionPrompt(QStringLiteral("speechDenied"));
    break;
  }
}

void CloneVoiceSession::createVoice() {
  // model_ also reads as null after the model has been destroyed.
  if (sourceURL_.isEmpty() || isWorking_ || !model_) {
    return;
  }
  // Set before the creation starts, because a call that fails at once runs creationFailed inside
  // start, and that must be what clears the flag.
  setIsWorking(true);
  setErrorMessage({});
  (new CloneVoiceCreation(*this, *model_))->start(transcript_);
}

// Clearing the value lets the same prompt be raised again; setting "speechDenied" over
// "speechDenied" would emit no signal.
void CloneVoiceSession::dismissPermissionPrompt() {
  setPermissionPrompt({});
}

// The destructor calls this as well, so a session destroyed without the sheet's call still stops
// its recorder.
void CloneVoiceSession::disappear() {
  recorder_->stop(sourceURL_.isEmpty());
}

void CloneVoiceSession::takeRecording(const QUrl &url) {
  setSourceURL(url);
  // This is the passage fixed by startRecording if there is one, so the transcript matches what
  // was shown during the recording.
  setTranscript(readingPrompt());
  if (name_.isEmpty()) {
    setName(QString::fromStdString(::tr("My voice")));
  }
}

void CloneVoiceSession::creationFailed(const QString &message) {
  setErrorMessage(message);
  setIsWorking(false);
  const QString refusal = QString::fromStdString(
      SpeechTranscriberError(SpeechTranscriberError::Kind::permissionDenied).message());
  // The model reports failures only as text, so a refused permission is recognised by comparing
  // with the message of that error. Both texts must be worded alike for the prompt to appear.
  if (!message.isEmpty() && message == refusal) {
    setPermissionPrompt(QStringLiteral("speechDenied"));
  }
}

// A new sample is read in the background for whether it goes on past what is used; a reading
// that ends after the sample changed again is dropped.
void CloneVoiceSession::setSourceURL(const QUrl &url) {
  if (sourceURL_ == url) {
    return;
  }
  sourceURL_ = url;
  emit sourceURLChanged();
  setSampleNotice({});
  // Clearing the sample advances the count too. If file A is reading 1 and file B reading 2, A's
  // late result finds 1 against 2 and is ignored.
  const std::uint64_t reading = ++sampleReading_;
  if (url.isEmpty()) {
    return;
  }
  // The watcher belongs to the session and goes with it, while the task holds its own copy of the
  // path and can run on.
  auto *watcher = new QFutureWatcher<bool>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, reading] {
    if (reading == sampleReading_ && watcher->result()) {
      // Rounds down to whole minutes: a limit of 150 seconds would be announced as 2.
      constexpr int minutes = static_cast<int>(AudioPreprocessor::longestSourceSeconds / 60);
      setSampleNotice(fromUTF8(::tr("Only the first %d minutes of this file are used.", minutes)));
    }
    watcher->deleteLater();
  });
  // Set after the connection is made, so that a reading that ends quickly is not missed.
  watcher->setFuture(
      QtConcurrent::run(&AudioFileLength::readingPool(), [file = url.toLocalFile().toStdString()] {
        return AudioPreprocessor::isClipped(file);
      }));
}

void CloneVoiceSession::setSampleNotice(const QString &notice) {
  if (sampleNotice_ != notice) {
    sampleNotice_ = notice;
    emit sampleNoticeChanged();
  }
}

// Signals readingPrompt, the public property that this private value takes precedence in.
void CloneVoiceSession::setActiveRecordingPrompt(const QString &prompt) {
  if (activeRecordingPrompt_ != prompt) {
    activeRecordingPrompt_ = prompt;
    emit readingPromptChanged();
  }
}

void CloneVoiceSession::setIsWorking(bool working) {
  if (isWorking_ != working) {
    isWorking_ = working;
    emit isWorkingChanged();
  }
}

void CloneVoiceSession::setErrorMessage(const QString &message) {
  if (errorMessage_ != message) {
    errorMessage_ = message;
    emit errorMessageChanged();
  }
}

void CloneVoiceSession::setPermissionPrompt(const QString &prompt) {
  if (permissionPrompt_ != prompt) {
    permissionPrompt_ = prompt;
    emit permissionPromptChanged();
  }
}

#include "CloneVoiceSession.moc"
