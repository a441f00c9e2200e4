/*
 * Plays a buffer in three steps that depend on each other: stopPlayer frees the old sink and
 * closes the buffer, schedule stores the bytes, play opens them for a new sink.
 */
#include "Talvoro/Interface/QtChimeOutput.h"

#include "Talvoro/Interface/LaunchChime.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>

namespace {

QAudioFormat chimeFormat() {
  QAudioFormat format;
  format.setSampleRate(static_cast<int>(LaunchChime::sampleRate));
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Float);
  return format;
}

} // namespace

QtChimeOutput::QtChimeOutput() = default;

QtChimeOutput::~QtChimeOutput() {
  stopPlayer();
}

bool QtChimeOutput::isRunning() const {
  // Means that start accepted a device, not that sound is playing.
  return !device_.isNull();
}

bool QtChimeOutput::start() {
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull() || !device.isFormatSupported(chimeFormat())) {
    return false;
  }
  device_ = device;
  return true;
}

void QtChimeOutput::stopPlayer() {
  // The sink reads from buffer_, so it has to go before the buffer closes.
  if (sink_) {
    sink_->stop();
    sink_.reset();
  }
  buffer_.close();
}

void QtChimeOutput::schedule(std::vector<float> samples) {
  // Copies the bytes, so the vector may end here.
  scheduled_ = QByteArray(reinterpret_cast<const char *>(samples.data()),
                          static_cast<qsizetype>(samples.size() * sizeof(float)));
}

void QtChimeOutput::play() {
  // QBuffer takes new data only while closed.
  buffer_.setData(scheduled_);
  if (!buffer_.open(QIODevice::ReadOnly)) {
    return;
  }
  sink_ = std::make_unique<QAudioSink>(device_, chimeFormat());
  sink_->start(&buffer_);
}
