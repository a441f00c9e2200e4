#pragma once

#include "Talvoro/Intake/VoiceRecorder.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>

// The state of the clone-voice sheet and its roads: the name, the sample (a guided recording or
// a chosen file) with its transcript and language, the recording's state machine over a
// VoiceRecorder, the permission prompts, and the creation, which first has the words of an
// untranscribed sample recognised and then creates the voice. The creation calls the
// application model's `transcribeVoiceSample` and `createVoice` and waits for their
// `operationFinished`; it outlives the session, so closing the sheet never stops it. Lives on
// the main thread.
class CloneVoiceSession : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject *model READ model WRITE setModel NOTIFY modelChanged)
  Q_PROPERTY(VoiceRecorder *recorder READ recorder CONSTANT)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QString transcript READ transcript WRITE setTranscript NOTIFY transcriptChanged)
  Q_PROPERTY(QUrl sourceURL READ sourceURL NOTIFY sourceURLChanged)
  // "record" or "importFile".
  Q_PROPERTY(QString inputMode READ inputMode WRITE setInputMode NOTIFY inputModeChanged)
  // A speech-language raw value, "auto" at first.
  Q_PROPERTY(QString recordingLanguage READ recordingLanguage WRITE setRecordingLanguage NOTIFY
                 recordingLanguageChanged)
  // The passage to read aloud: the one fixed by the current recording, else the language's.
  Q_PROPERTY(QString readingPrompt READ readingPrompt NOTIFY readingPromptChanged)
  Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
  // "" when there is none.
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  // That only the start of the sample is used, once a reading has found it longer; "" otherwise.
  Q_PROPERTY(QString sampleNotice READ sampleNotice NOTIFY sampleNoticeChanged)
  // "microphoneRequest", "microphoneDenied", "speechRequest", "speechDenied", or "" for none.
  Q_PROPERTY(QString permissionPrompt READ permissionPrompt NOTIFY permissionPromptChanged)

public:
  enum class Authorization { notDetermined, denied, restricted, authorized };

  // Where the session gets its recorder and reads the two permissions, at every decision.
  struct Environment {
    std::function<std::unique_ptr<VoiceRecorder>()> makeRecorder;
    std::function<Authorization()> microphoneAuthorization;
    std::function<Authorization()> speechAuthorization;
  };

  // The default microphone, recording into the Working folder. The microphone counts as
  // allowed while an audio input device is present; on-device recognition needs no permission.
  static Environment systemEnvironment();
  // Sessions made afterwards use `environment`; tests give fakes.
  static void setEnvironment(Environment environment);

  explicit CloneVoiceSession(QObject *parent = nullptr);
  ~CloneVoiceSession() override;

  QObject *model() const { return model_; }
  void setModel(QObject *model);
  VoiceRecorder *recorder() const { return recorder_.get(); }
  QString name() const { return name_; }
  void setName(const QString &name);
  QString transcript() const { return transcript_; }
  void setTranscript(const QString &transcript);
  QUrl sourceURL() const { return sourceURL_; }
  QString inputMode() const { return inputMode_; }
  // A new mode discards a running recording and forgets the sample, its transcript and the
  // error; record mode names a voice without a name "My voice".
  void setInputMode(const QString &mode);
  QString recordingLanguage() const { return recordingLanguage_; }
  // Before anything is recorded in record mode, a new language shows its own passage. A raw
  // value that names no speech language is ignored.
  void setRecordingLanguage(const QString &rawValue);
  QString readingPrompt() const;
  bool isWorking() const { return isWorking_; }
  QString errorMessage() const { return errorMessage_; }
  QString sampleNotice() const { return sampleNotice_; }
  QString permissionPrompt() const { return permissionPrompt_; }

  // The record button: finishes a running recording, else starts one when the microphone is
  // allowed or raises the microphone prompt.
  Q_INVOKABLE void toggleRecording();
  // Starts a recording of the current language's passage.
  Q_INVOKABLE void startRecording();
  // The file chooser's selection; an empty location changes nothing.
  Q_INVOKABLE void chooseFile(const QUrl &file);
  // The create button: creates at once when the transcript has words or recognition is allowed,
  // else raises the speech prompt.
  Q_INVOKABLE void prepareVoiceCreation();
  // Creates the voice, recognising the words first when the transcript is blank.
  Q_INVOKABLE void createVoice();
  // The alert that was up has closed.
  Q_INVOKABLE void dismissPermissionPrompt();
  // The sheet leaves the screen: a running recording is stopped, and deleted unless a sample is
  // selected.
  Q_INVOKABLE void disappear();

signals:
  void modelChanged();
  void nameChanged();
  void transcriptChanged();
  void sourceURLChanged();
  void inputModeChanged();
  void recordingLanguageChanged();
  void readingPromptChanged();
  void isWorkingChanged();
  void errorMessageChanged();
  void sampleNoticeChanged();
  void permissionPromptChanged();
  // The voice was created; the sheet closes.
  void dismissRequested();

private:
  friend class CloneVoiceCreation;

  void takeRecording(const QUrl &url);
  void creationFailed(const QString &message);
  void setSourceURL(const QUrl &url);
  void setActiveRecordingPrompt(const QString &prompt);
  void setIsWorking(bool working);
  void setErrorMessage(const QString &message);
  void setSampleNotice(const QString &notice);
  void setPermissionPrompt(const QString &prompt);

  Environment environment_;
  std::unique_ptr<VoiceRecorder> recorder_;
  QPointer<QObject> model_;
  QString name_;
  QString transcript_;
  QUrl sourceURL_;
  QString inputMode_ = QStringLiteral("record");
  QString recordingLanguage_ = QStringLiteral("auto");
  QString activeRecordingPrompt_;
  bool isWorking_ = false;
  QString errorMessage_;
  QString sampleNotice_;
  std::uint64_t sampleReading_ = 0; // the latest reading of a sample's length
  QString permissionPrompt_;
};
