/*
 * Opens the default microphone as a QAudioSource and reads its device whenever Qt announces data,
 * passing on whole 16-bit samples. stop() clears the source, the device, both handlers and the
 * pending byte together, and start() calls it first, so nothing of an earlier capture carries
 * over. Handlers run from local copies because they may call stop().
 */
#include "Platform/QtAudioInput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QByteArray>
#include <QIODevice>
#include <QMediaDevices>

#include <cstring>
#include <vector>

QtAudioInput::~QtAudioInput() {
  stop();
}

AudioInput::StartResult QtAudioInput::start(SamplesHandler onSamples, FailureHandler onFailure) {
  stop();
  const QAudioDevice microphone = QMediaDevices::defaultAudioInput();
  QAudioFormat format;
  format.setSampleRate(static_cast<int>(sampleRate));
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Int16);
  if (microphone.isNull() || !microphone.isFormatSupported(format)) {
    return StartResult::failed;
  }
  source_ = new QAudioSource(microphone, format);
  device_ = source_->start();
  if (device_ == nullptr || source_->error() != QAudio::NoError) {
    delete source_;
    device_ = nullptr;
    return StartResult::failed;
  }
  // Stored only once the source runs, so a failed start calls neither handler.
  onSamples_ = std::move(onSamples);
  onFailure_ = std::move(onFailure);
  QObject::connect(device_, &QIODevice::readyRead, source_, [this] { readAvailable(); });
  QObject::connect(source_, &QAudioSource::stateChanged, source_, [this](QAudio::State state) {
    if (state == QAudio::StoppedState && source_ != nullptr &&
        source_->error() != QAudio::NoError) {
      // The handler may stop this input, which drops the stored one.
      const FailureHandler onFailure = onFailure_;
      // Stopped before the handler is told, so the handler finds the input idle and can start it
      // again.
      stop();
      onFailure();
    }
  });
  return StartResult::started;
}

void QtAudioInput::stop() {
  onSamples_ = nullptr;
  onFailure_ = nullptr;
  pendingByte_.reset();
  if (source_ != nullptr) {
    // Disconnected before the source stops, so the resulting state change is not taken for a
    // failure.
    source_->disconnect();
    if (device_ != nullptr) {
      device_->disconnect(source_);
    }
    source_->stop();
    // It may be in the middle of emitting a signal that led here.
    source_->deleteLater();
  }
  source_ = nullptr;
  device_ = nullptr;
}

void QtAudioInput::readAvailable() {
  if (device_ == nullptr || !onSamples_) {
    return;
  }
  QByteArray bytes = device_->readAll();
  if (pendingByte_) {
    bytes.prepend(*pendingByte_);
    pendingByte_.reset();
  }
  if (bytes.size() % 2 != 0) {
    // Half a sample waits for the next read: of 5 bytes, 4 make two samples and the fifth leads
    // the next block. Dropping it would misalign every later sample.
    pendingByte_ = bytes.back();
    bytes.chop(1);
  }
  if (bytes.isEmpty()) {
    return;
  }
  // Qt delivers samples in the machine's byte order.
  std::vector<std::int16_t> samples(static_cast<std::size_t>(bytes.size()) / 2);
  std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(std::int16_t));
  // The handler may stop this input, which drops the stored one.
  const SamplesHandler onSamples = onSamples_;
  onSamples(samples);
}
