/*
 * Runs the QML tests of the voice pages with the C++ side replaced by parts a test can script.
 * Through Fixture a test sets the permission states, creates audio files and feeds the microphone,
 * while calls made to FakeCloneModel are noted and given a request number without any work being
 * done. The answer comes later, when the test calls finish, so the state in between can be
 * examined. The fixture has to exist before a recorder is asked for, since its constructor
 * installs the environment.
 */
#include "QuickTestSetup.h"

#include "Talvoro/Interface/CloneVoiceSession.h"

#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioUtils.h"

#include "tests/Support/FakeRecordingDevices.h"
#include "tests/Support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <cmath>
#include <cstdint>
#include <vector>

Q_IMPORT_QML_PLUGIN(Talvoro_ViewsPlugin)

namespace fs = std::filesystem;

// The application model of the clone sheet: its two creation operations, typed as the real
// model's, recorded and answered when the test says so.
class FakeCloneModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusLabel MEMBER statusLabel_ NOTIFY statusLabelChanged)
  Q_PROPERTY(QVariantList calls MEMBER calls_ NOTIFY callsChanged)

public:
  Q_INVOKABLE int transcribeVoiceSample(const QString &sourceURL, bool reduceBackgroundNoise,
                                        const QString &language) {
    return record({"transcribeVoiceSample", sourceURL, reduceBackgroundNoise, language});
  }
  Q_INVOKABLE int createVoice(const QString &name, const QString &sourceURL,
                              const QString &suppliedTranscript, bool reduceBackgroundNoise,
                              const QString &language) {
    return record(
        {"createVoice", name, sourceURL, suppliedTranscript, reduceBackgroundNoise, language});
  }
  // Answers the latest call.
  Q_INVOKABLE void finish(bool succeeded, const QString &message, const QString &result) {
    // The number of recorded calls is also the number record returned for the newest one, so the
    // signal carries the request its caller is waiting for. After two calls it answers request 2;
    // request 1 can no longer be answered.
    emit operationFinished(static_cast<int>(calls_.size()), succeeded, message, result);
  }
  Q_INVOKABLE void reset() {
    // Numbering starts again at 1 after this, so a test should not leave a request open across a
    // reset.
    calls_.clear();
    emit callsChanged();
  }

signals:
  void operationFinished(int request, bool succeeded, QString message, QString result);
  void statusLabelChanged();
  void callsChanged();

private:
  int record(const QVariantList &call) {
    calls_.append(QVariant(call));
    // A MEMBER property notifies by itself just when it is written through the property system.
    // Changes made to the list from C++ need this signal, or QML bindings on calls would keep the
    // old value.
    emit callsChanged();
    return static_cast<int>(calls_.size());
  }

  QString statusLabel_ = QStringLiteral("Ready");
  QVariantList calls_;
};

// What the QML tests arrange outside QML: the interface language, audio files, and the
// microphone and permissions of the clone sheet.
class Fixture : public QObject {
  Q_OBJECT
  // "authorized", "notDetermined", "denied" or "restricted".
  Q_PROPERTY(QString microphoneStatus MEMBER microphoneStatus_)
  Q_PROPERTY(QString speechStatus MEMBER speechStatus_)
  Q_PROPERTY(QObject *cloneModel READ cloneModel CONSTANT)

public:
  Fixture() {
    // The callbacks capture this, so the fixture must outlive every use of the environment. They
    // read the status strings when they are called: a test can change a permission between two
    // steps without installing anything again.
    CloneVoiceSession::setEnvironment({
        .makeRecorder =
            [this] { return fakeRecorder(microphone_, [this] { return folder_.path(); }); },
        .microphoneAuthorization = [this] { return authorization(microphoneStatus_); },
        .speechAuthorization = [this] { return authorization(speechStatus_); },
    });
  }

  // Handed out through a property rather than an invokable method, so the QML engine does not take
  // ownership of this member object.
  QObject *cloneModel() { return &cloneModel_; }

  Q_INVOKABLE void useLanguage(const QString &code) { useInterfaceLanguage(code); }

  // A mono float WAV of `seconds` at 24 kHz.
  Q_INVOKABLE QString audioFile(const QString &name, double seconds) {
    // Rounds to the nearest whole frame: 1.5 seconds give 36000. The duration must not be
    // negative, as the count is cast to an unsigned size below.
    const auto frames = static_cast<std::int64_t>(std::llround(seconds * 24000));
    const std::vector<float> samples(static_cast<std::size_t>(frames), 0.25F);
    const fs::path file = folder_.path() / (name.toStdString() + ".wav");
    qwen3tts::saveAudioArray(nd::array(samples, {frames}), 24000, file);
    return QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
  }

  // Seconds of sound for the recorder's microphone, while it records.
  Q_INVOKABLE void capture(double seconds) {
    if (microphone_ != nullptr) {
      microphone_->capture(seconds);
    }
  }

private:
  static CloneVoiceSession::Authorization authorization(const QString &status) {
    using Authorization = CloneVoiceSession::Authorization;
    if (status == "notDetermined") {
      return Authorization::notDetermined;
    }
    if (status == "denied") {
      return Authorization::denied;
    }
    if (status == "restricted") {
      return Authorization::restricted;
    }
    // Every other text ends here, including the default "authorized".
    return Authorization::authorized;
  }

  TemporaryFolder folder_;
  // Null until a recorder has set it, which is why capture checks it first.
  FakeMicrophone *microphone_ = nullptr;
  FakeCloneModel cloneModel_;
  QString microphoneStatus_ = QStringLiteral("authorized");
  QString speechStatus_ = QStringLiteral("authorized");
};

using Setup = SourceResourcesSetup<Fixture>;

QUICK_TEST_MAIN_WITH_SETUP(VoicePagesQuickTests, Setup)

#include "VoicePagesQuickTests.moc"
