/*
 * Drives the voice cloning session from its inputs to the calls it makes on the application model.
 * A sample comes from a finished recording, which brings its passage as transcript, or from a
 * chosen file. Creation then sends a typed transcript directly, or first asks for a transcription
 * and creates with its result. The recorder and both permission states come from a replaceable
 * environment, and FakeModel holds back each answer until a test gives it, so every intermediate
 * state can be inspected without a microphone or real recognition.
 */
#include "Talvoro/Interface/CloneVoiceSession.h"

#include "Platform/PCMWAVFileWriter.h"
#include "Talvoro/Intake/SpeechTranscriberError.h"
#include "Talvoro/Intake/VoiceRecordingPrompt.h"
#include "tests/Support/FakeRecordingDevices.h"
#include "tests/Support/TemporaryFolder.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace fs = std::filesystem;
using Authorization = CloneVoiceSession::Authorization;

namespace {

// The application model's two creation operations, answered when the test says so.
class FakeModel : public QObject {
  Q_OBJECT

public:
  // Arguments are kept as strings in call order, with booleans as "true" or "false", so a whole
  // call can be compared with one list.
  struct Call {
    QString operation;
    QStringList arguments;
  };
  std::vector<Call> calls;

  Q_INVOKABLE int transcribeVoiceSample(const QString &sourceURL, bool reduceBackgroundNoise,
                                        const QString &language) {
    calls.push_back(
        {"transcribe", {sourceURL, reduceBackgroundNoise ? "true" : "false", language}});
    // The request number is the position of the call counted from 1, so the first call returns 1.
    // The finished signal carries the same number back.
    return static_cast<int>(calls.size());
  }
  Q_INVOKABLE int createVoice(const QString &name, const QString &sourceURL,
                              const QString &suppliedTranscript, bool reduceBackgroundNoise,
                              const QString &language) {
    calls.push_back({"create",
                     {name, sourceURL, suppliedTranscript, reduceBackgroundNoise ? "true" : "false",
                      language}});
    return static_cast<int>(calls.size());
  }
  // Answers the latest call.
  void answer(bool succeeded, const QString &message = {}, const QString &result = {}) {
    // The count is read before the signal goes out. A receiver may make its next call during the
    // emit, which then gets the following number and waits for an answer of its own.
    emit operationFinished(static_cast<int>(calls.size()), succeeded, message, result);
    // No event loop runs between test steps, so objects released with deleteLater are destroyed
    // here explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

signals:
  void operationFinished(int request, bool succeeded, QString message, QString result);
};

class CloneVoiceSessionTests : public ::testing::Test {
protected:
  void SetUp() override {
    // Qt allows one application object at a time. The check also lets a test call SetUp again in a
    // loop to get a fresh session.
    if (QCoreApplication::instance() == nullptr) {
      application_ = std::make_unique<QCoreApplication>(argc_, argv_);
    }
    // The functions read the fixture's fields when they are called, so a test can change a
    // permission after the session has been built.
    CloneVoiceSession::setEnvironment({
        .makeRecorder =
            [this] { return fakeRecorder(microphone_, [this] { return folder_.path(); }); },
        .microphoneAuthorization = [this] { return microphoneStatus_; },
        .speechAuthorization = [this] { return speechStatus_; },
    });
    session_ = std::make_unique<CloneVoiceSession>();
    session_->setModel(&model_);
  }
  void TearDown() override {
    // The session goes first, while the application object still exists. The environment must be
    // replaced as well, since its functions point into this fixture, which is about to be
    // destroyed.
    session_.reset();
    CloneVoiceSession::setEnvironment(CloneVoiceSession::systemEnvironment());
    application_.reset();
  }

  // Makes a complete recording: the first toggle starts it and the second ends it.
  void record(double seconds) {
    session_->toggleRecording();
    microphone_->capture(seconds);
    session_->toggleRecording();
  }
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(folder_.path())) {
      files.push_back(entry.path());
    }
    return files;
  }
  static QString prompt(SpeechLanguage language) {
    const std::string_view text = VoiceRecordingPrompt::text(language);
    // The size is passed along because a string view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  }

  // QCoreApplication keeps references to these arguments, so they are members declared before it
  // and outlive it.
  int argc_ = 1;
  char name_[8] = "tests";
  char *argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> application_;
  TemporaryFolder folder_;
  // Null until the recorder is made; nothing else in the fixture sets it, so it can be used only
  // after that.
  FakeMicrophone *microphone_ = nullptr;
  Authorization microphoneStatus_ = Authorization::authorized;
  Authorization speechStatus_ = Authorization::authorized;
  FakeModel model_;
  std::unique_ptr<CloneVoiceSession> session_;
};

TEST_F(CloneVoiceSessionTests, ARecordingBecomesTheSampleWithItsPassageAndADefaultName) {
  session_->setRecordingLanguage("french");
  EXPECT_EQ(session_->readingPrompt(), prompt(SpeechLanguage::french));
  session_->toggleRecording();
  ASSERT_TRUE(session_->recorder()->isRecording());
  // The passage of a running recording stays.
  session_->setRecordingLanguage("german");
  EXPECT_EQ(session_->readingPrompt(), prompt(SpeechLanguage::french));
  // Half a second over the three-second minimum, so the recording is accepted.
  microphone_->capture(3.5);
  session_->toggleRecording();

  EXPECT_FALSE(session_->recorder()->isRecording());
  EXPECT_TRUE(session_->sourceURL().isLocalFile());
  EXPECT_TRUE(fs::exists(session_->sourceURL().toLocalFile().toStdString()));
  // The language was changed to German during the recording, but the transcript must be the words
  // that were actually on screen.
  EXPECT_EQ(session_->transcript(), prompt(SpeechLanguage::french));
  EXPECT_EQ(session_->name(), "My voice");
  EXPECT_EQ(session_->errorMessage(), "");

  // "Record again" forgets the selection until the new recording is taken.
  session_->toggleRecording();
  EXPECT_TRUE(session_->sourceURL().isEmpty());
  // The language chosen during the first recording takes effect once the next one starts.
  EXPECT_EQ(session_->readingPrompt(), prompt(SpeechLanguage::german));
}

TEST_F(CloneVoiceSessionTests, ATooShortRecordingShowsTheRecordersMessageAndKeepsNothing) {
  session_->setName("Ada");
  record(1.0);
  EXPECT_EQ(session_->errorMessage(),
            "Keep reading until at least three seconds have been recorded.");
  EXPECT_TRUE(session_->sourceURL().isEmpty());
  // The partial file is deleted too, not merely left unselected.
  EXPECT_TRUE(recordings().empty());
  EXPECT_EQ(session_->name(), "Ada");
}

TEST_F(CloneVoiceSessionTests, TheMicrophoneStatusDecidesTheRecordButton) {
  struct Case {
    Authorization status;
    QString prompt;
    bool records;
  };
  const Case cases[] = {
      {Authorization::authorized, "", true},
      {Authorization::notDetermined, "microphoneRequest", false},
      {Authorization::denied, "microphoneDenied", false},
      {Authorization::restricted, "microphoneDenied", false},
  };
  for (const Case &c : cases) {
    // Starts each row with a new session; otherwise the first row's running recording would carry
    // over. SetUp leaves the permission fields alone, so the status is set afterwards.
    SetUp();
    microphoneStatus_ = c.status;
    session_->toggleRecording();
    EXPECT_EQ(session_->permissionPrompt(), c.prompt);
    EXPECT_EQ(session_->recorder()->isRecording(), c.records);
  }
}

TEST_F(CloneVoiceSessionTests, AFailedStartShowsItsMessageAndRaisesTheDeniedPromptWhenNotAllowed) {
  microphoneStatus_ = Authorization::notDetermined;
  session_->toggleRecording();
  EXPECT_EQ(session_->permissionPrompt(), "microphoneRequest");
  session_->dismissPermissionPrompt();
  microphone_->nextStart = AudioInput::StartResult::accessDenied;
  // Toggling stopped at the request prompt, whereas startRecording goes on to open the microphone
  // even though the status is undetermined.
  session_->startRecording();
  EXPECT_EQ(session_->errorMessage(), "Microphone access is required to record a voice.");
  EXPECT_EQ(session_->permissionPrompt(), "microphoneDenied");

  session_->dismissPermissionPrompt();
  // Now access is granted and the device itself fails, so there is a message but no permission
  // prompt.
  microphoneStatus_ = Authorization::authorized;
  microphone_->nextStart = AudioInput::StartResult::failed;
  session_->toggleRecording();
  EXPECT_EQ(session_->errorMessage(), "Talvoro could not start the microphone.");
  EXPECT_EQ(session_->permissionPrompt(), "");
}

TEST_F(CloneVoiceSessionTests, AModeChangeDiscardsTheRecordingAndNamesOnlyInRecordMode) {
  session_->setInputMode("importFile");
  EXPECT_EQ(session_->name(), "");
  session_->setInputMode("record");
  EXPECT_EQ(session_->name(), "My voice");
  // A single space counts as a name here, so returning to record mode does not replace it with the
  // default.
  session_->setName(" ");
  session_->setInputMode("importFile");
  session_->setInputMode("record");
  EXPECT_EQ(session_->name(), " ");

  session_->toggleRecording();
  microphone_->capture(4);
  // Four seconds would be long enough to keep, but a mode change cancels the recording instead of
  // finishing it.
  session_->setInputMode("importFile");
  EXPECT_FALSE(session_->recorder()->isRecording());
  EXPECT_TRUE(recordings().empty());
  EXPECT_TRUE(session_->sourceURL().isEmpty());
  EXPECT_EQ(session_->transcript(), "");
}

TEST_F(CloneVoiceSessionTests, ChoosingAFileNamesAnUnnamedVoiceAndClearsTheTranscript) {
  session_->setInputMode("importFile");
  session_->setTranscript("Words for another file");
  // The path need not exist. The name is the file name without its extension, and the earlier
  // transcript is dropped because it belonged to no chosen file.
  session_->chooseFile(QUrl::fromLocalFile("/music/Interview.m4a"));
  EXPECT_EQ(session_->name(), "Interview");
  EXPECT_EQ(session_->transcript(), "");
  session_->chooseFile(QUrl::fromLocalFile("/music/second.take.mov"));
  // The voice already has a name, so a second choice changes the source but not the name.
  EXPECT_EQ(session_->name(), "Interview");
  EXPECT_EQ(session_->sourceURL().fileName(), "second.take.mov");
}

// Silence of `seconds` as an 8 kHz WAV file.
void writeSilence(const fs::path &file, int seconds) {
  PCMWAVFileWriter writer(file, 8000);
  // One second at 8000 samples per second, appended once for each second wanted.
  const std::vector<std::int16_t> second(8000, 0);
  for (int index = 0; index < seconds; ++index) {
    writer.append(second);
  }
  writer.finish();
}

TEST_F(CloneVoiceSessionTests, AChosenFileLongerThanWhatIsUsedSaysSoOnceRead) {
  writeSilence(folder_.path() / "long.wav", 240);
  writeSilence(folder_.path() / "short.wav", 2);
  session_->setInputMode("importFile");
  session_->chooseFile(QUrl::fromLocalFile(QString::fromStdString(folder_.path() / "long.wav")));
  // The file's length arrives asynchronously, so events are processed until the notice appears.
  // The deadline turns a missing notice into a failed check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (session_->sampleNotice().isEmpty() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_EQ(session_->sampleNotice(), "Only the first 3 minutes of this file are used.");
  session_->chooseFile(QUrl::fromLocalFile(QString::fromStdString(folder_.path() / "short.wav")));
  // The old notice must vanish at once on a new choice, before the new file's length is known.
  EXPECT_EQ(session_->sampleNotice(), "");
}

TEST_F(CloneVoiceSessionTests, ARecordingThatEndsByItselfBecomesTheSample) {
  session_->toggleRecording();
  // The recording has stopped by the time 12.5 s have been captured, and the sample is taken
  // without a second toggle.
  microphone_->capture(12.5);
  EXPECT_FALSE(session_->recorder()->isRecording());
  EXPECT_FALSE(session_->sourceURL().isEmpty());
  EXPECT_EQ(session_->transcript(), prompt(SpeechLanguage::automatic));
}

TEST_F(CloneVoiceSessionTests, ATypedTranscriptGoesStraightToCreationAsTyped) {
  session_->setInputMode("importFile");
  session_->chooseFile(QUrl::fromLocalFile("/music/Interview.m4a"));
  session_->setTranscript("  Hello there. ");
  // Speech recognition is not needed for a typed transcript, so its denial must neither block the
  // creation nor raise a prompt.
  speechStatus_ = Authorization::denied;
  session_->setRecordingLanguage("spanish");
  session_->prepareVoiceCreation();

  ASSERT_EQ(model_.calls.size(), 1u);
  EXPECT_EQ(model_.calls[0].operation, "create");
  // The spaces around the transcript are passed on untouched. Noise reduction is never set here,
  // so "true" is its default.
  EXPECT_EQ(model_.calls[0].arguments, (QStringList{"Interview", "file:///music/Interview.m4a",
                                                    "  Hello there. ", "true", "spanish"}));
  EXPECT_TRUE(session_->isWorking());
  EXPECT_EQ(session_->permissionPrompt(), "");
  // A second press while working starts nothing.
  session_->prepareVoiceCreation();
  EXPECT_EQ(model_.calls.size(), 1u);

  bool dismissed = false;
  // Connected before the answer, because the fake emits its signal directly.
  QObject::connect(session_.get(), &CloneVoiceSession::dismissRequested,
                   [&dismissed] { dismissed = true; });
  model_.answer(true);
  EXPECT_TRUE(dismissed);
  // The session stays busy after success, so another press before it closes would still be
  // ignored.
  EXPECT_TRUE(session_->isWorking());
}

TEST_F(CloneVoiceSessionTests, ABlankTranscriptIsRecognisedFirstAndNeverShown) {
  session_->setInputMode("importFile");
  session_->chooseFile(QUrl::fromLocalFile("/music/a.wav"));
  // Spaces and line breaks alone count as blank and lead to recognition.
  session_->setTranscript(" \n ");
  session_->prepareVoiceCreation();
  ASSERT_EQ(model_.calls.size(), 1u);
  EXPECT_EQ(model_.calls[0].operation, "transcribe");
  EXPECT_EQ(model_.calls[0].arguments, (QStringList{"file:///music/a.wav", "true", "auto"}));

  // The name and language are read when the creation call is made.
  session_->setName("Later name");
  model_.answer(true, {}, "Recognised words.");
  ASSERT_EQ(model_.calls.size(), 2u);
  EXPECT_EQ(model_.calls[1].arguments, (QStringList{"Later name", "file:///music/a.wav",
                                                    "Recognised words.", "true", "auto"}));
  // The recognised words go only into the creation call; the field keeps what the user left in it.
  EXPECT_EQ(session_->transcript(), " \n ");
}

TEST_F(CloneVoiceSessionTests, TheSpeechStatusDecidesABlankTranscriptsCreation) {
  struct Case {
    Authorization status;
    QString prompt;
    std::size_t calls;
  };
  const Case cases[] = {
      {Authorization::authorized, "", 1},
      {Authorization::notDetermined, "speechRequest", 0},
      {Authorization::denied, "speechDenied", 0},
      {Authorization::restricted, "speechDenied", 0},
  };
  for (const Case &c : cases) {
    // The model is shared by all rows and SetUp replaces only the session, so earlier calls are
    // cleared to make the counts start at zero.
    model_.calls.clear();
    SetUp();
    speechStatus_ = c.status;
    session_->setInputMode("importFile");
    session_->chooseFile(QUrl::fromLocalFile("/music/a.wav"));
    session_->prepareVoiceCreation();
    EXPECT_EQ(session_->permissionPrompt(), c.prompt);
    EXPECT_EQ(model_.calls.size(), c.calls);
  }
  // "Continue" of the request creates with the blank transcript.
  session_->dismissPermissionPrompt();
  // The status is still restricted from the last row, yet the transcription is requested:
  // createVoice does not repeat the permission check made by prepareVoiceCreation.
  session_->createVoice();
  EXPECT_EQ(model_.calls.back().operation, "transcribe");
}

TEST_F(CloneVoiceSessionTests, AFailureKeepsTheInputsAndARefusedRecognitionRaisesItsPrompt) {
  session_->setInputMode("importFile");
  session_->chooseFile(QUrl::fromLocalFile("/music/a.wav"));
  session_->prepareVoiceCreation();
  // The finished signal carries only text, so the refusal is built from the transcriber's own
  // error to match its message exactly.
  const QString refusal = QString::fromStdString(
      SpeechTranscriberError(SpeechTranscriberError::Kind::permissionDenied).message());
  model_.answer(false, refusal);
  EXPECT_EQ(session_->errorMessage(), refusal);
  EXPECT_FALSE(session_->isWorking());
  EXPECT_EQ(session_->permissionPrompt(), "speechDenied");
  EXPECT_EQ(session_->sourceURL().fileName(), "a.wav");

  session_->dismissPermissionPrompt();
  session_->setTranscript("Typed.");
  session_->prepareVoiceCreation();
  // A new attempt clears the previous error before any answer arrives.
  EXPECT_EQ(session_->errorMessage(), "");
  model_.answer(false, "Creating speech…");
  EXPECT_EQ(session_->errorMessage(), "Creating speech…");
  EXPECT_EQ(session_->permissionPrompt(), "");
  EXPECT_EQ(session_->transcript(), "Typed.");
}

TEST_F(CloneVoiceSessionTests, ACreationOutlivesTheSession) {
  session_->setInputMode("importFile");
  session_->setName("Kept");
  session_->chooseFile(QUrl::fromLocalFile("/music/a.wav"));
  session_->prepareVoiceCreation();
  // The session is destroyed while the transcription is pending. The answer must still lead to a
  // creation call with the name entered before.
  session_.reset();
  model_.answer(true, {}, "Words.");
  ASSERT_EQ(model_.calls.size(), 2u);
  EXPECT_EQ(model_.calls[1].arguments[0], "Kept");
  model_.answer(true);
}

TEST_F(CloneVoiceSessionTests, LeavingDeletesARunningRecordingUnlessASampleIsSelected) {
  record(4);
  const QUrl taken = session_->sourceURL();
  session_->toggleRecording();
  microphone_->capture(1);
  // "Record again" cleared the selection, so the running recording goes.
  session_->disappear();
  // Only the unfinished second recording is deleted. The first file remains although its selection
  // was cleared.
  EXPECT_EQ(recordings(), std::vector<fs::path>{taken.toLocalFile().toStdString()});
}

} // namespace

#include "CloneVoiceSessionTests.moc"
