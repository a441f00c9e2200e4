/*
 * Runs one recording at a time, from opening the microphone to a kept or deleted file. A stored
 * recorder marks a running recording. finish(), stop() and the recorder's own report of its end
 * all lead to finishState(), which ends the metering, takes a last reading, destroys the recorder
 * and updates the properties.
 */
#include "Talvoro/Intake/VoiceRecorder.h"

#include "Talvoro/Intake/VoiceRecorderError.h"

#include <QUuid>

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>

namespace {

using Kind = VoiceRecorderError::Kind;

// The overload with an error code does not throw for a file that cannot be removed, so the
// caller's own error is the one reported.
void removeIgnoringErrors(const std::filesystem::path &file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

std::string newRecordingName() {
  const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  return "recording-" + uuid.toStdString() + ".wav";
}

} // namespace

VoiceRecorder::VoiceRecorder(std::unique_ptr<AudioInput> microphone,
                             std::unique_ptr<RepeatingTimer> meteringTimer,
                             std::function<std::filesystem::path()> workingDirectory,
                             QObject *parent)
    : QObject(parent)
    , microphone_(std::move(microphone))
    , meteringTimer_(std::move(meteringTimer))
    , workingDirectory_(std::move(workingDirectory)) {}

VoiceRecorder::~VoiceRecorder() {
  // The tick holds a bare pointer to this object, so it is stopped before the members go.
  meteringTimer_->stop();
}

void VoiceRecorder::start() {
  stop(true);
  const std::filesystem::path url = workingDirectory_() / newRecordingName();
  auto recorder = std::make_unique<AudioRecorder>(*microphone_, url);
  recorder->setFinishHandler([this](bool successfully) { recorderDidFinish(successfully); });
  const AudioInput::StartResult result = recorder->record(maximumDuration);
  if (result != AudioInput::StartResult::started) {
    // Nothing was recorded: the file holds only its header.
    recorder.reset();
    removeIgnoringErrors(url);
    throw VoiceRecorderError(result == AudioInput::StartResult::accessDenied
                                 ? Kind::permissionDenied
                                 : Kind::couldNotStart);
  }
  // Reached only once the microphone runs, so a refused start leaves the URL of an earlier
  // finished recording in place.
  recorder_ = std::move(recorder);
  setRecordedURL(QUrl());
  setDuration(0);
  setLevel(0);
  // Announced after the resets, so listeners find no values of the previous recording.
  setIsRecording(true);
  startMetering();
}

std::filesystem::path VoiceRecorder::finish() {
  if (!recorder_) {
    throw VoiceRecorderError(Kind::couldNotStart);
  }
  const double recorded = recorder_->currentTime();
  // Copied, because finishState() destroys the recorder and the path is needed afterwards.
  const std::filesystem::path url = recorder_->url();
  recorder_->stop();
  // Exactly 3.0 seconds are kept; 2.9 are deleted.
  if (recorded >= minimumDuration) {
    finishState(url);
    return url;
  }
  finishState(std::nullopt);
  removeIgnoringErrors(url);
  throw VoiceRecorderError(Kind::recordingTooShort);
}

void VoiceRecorder::stop(bool discard) {
  if (!recorder_) {
    return;
  }
  const std::filesystem::path url = recorder_->url();
  recorder_->stop();
  if (discard) {
    finishState(std::nullopt);
    removeIgnoringErrors(url);
  } else {
    finishState(url);
  }
}

double VoiceRecorder::meterLevel(double averagePower) {
  // Every 34 dB down divides the level by ten, so -68 dB gives 0.01. Power above 0 dB is capped:
  // +6 dB would give about 1.5 and shows as 1.
  return std::min(std::max(std::pow(10.0, averagePower / 34), 0.0), 1.0);
}

void VoiceRecorder::startMetering() {
  meteringTimer_->start(meteringInterval, [this] { meter(); });
}

void VoiceRecorder::meter() {
  // A tick may find that the recorder has already ended. Only the metering stops here; the
  // properties are left to finishState().
  if (!recorder_ || !recorder_->isRecording()) {
    meteringTimer_->stop();
    return;
  }
  recorder_->updateMeters();
  setDuration(recorder_->currentTime());
  setLevel(meterLevel(recorder_->averagePower()));
}

void VoiceRecorder::finishState(const std::optional<std::filesystem::path> &url) {
  meteringTimer_->stop();
  if (recorder_) {
    // The last tick may be some 50 ms old, so the length is read once more while the recorder
    // exists.
    setDuration(recorder_->currentTime());
  }
  // When the recorder reports its own end, this destroys it from within its report, which it
  // allows.
  recorder_.reset();
  // Announced before the file: a listener to isRecordingChanged still finds recordedURL empty, as
  // start() left it, and has to wait for recordedURLChanged.
  setIsRecording(false);
  setLevel(0);
  if (url) {
    setRecordedURL(QUrl::fromLocalFile(QString::fromStdString(url->string())));
  }
}

void VoiceRecorder::recorderDidFinish(bool successfully) {
  std::optional<std::filesystem::path> url;
  // A recording that failed or stayed under three seconds ends without a recordedURL. No exception
  // is thrown, since no caller of finish() is waiting.
  if (successfully && recorder_->currentTime() >= minimumDuration) {
    url = recorder_->url();
  }
  finishState(url);
}

void VoiceRecorder::setIsRecording(bool value) {
  // An unchanged value emits nothing, here and in the setters below, so bindings are not
  // re-evaluated on ticks that bring no change.
  if (isRecording_ != value) {
    isRecording_ = value;
    emit isRecordingChanged();
  }
}

void VoiceRecorder::setDuration(double value) {
  if (duration_ != value) {
    duration_ = value;
    emit durationChanged();
  }
}

void VoiceRecorder::setLevel(double value) {
  if (level_ != value) {
    level_ = value;
    emit levelChanged();
  }
}

void VoiceRecorder::setRecordedURL(const QUrl &value) {
  if (recordedURL_ != value) {
    recordedURL_ = value;
    emit recordedURLChanged();
  }
}
