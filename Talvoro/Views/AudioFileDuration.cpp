/*
 * Each new source gets a number and a background reading, and both the reset and the result pass
 * through `receive`, which drops outdated numbers.
 */
#include "Talvoro/Views/AudioFileDuration.h"

#include "Talvoro/Interface/AudioFileLength.h"

#include <QFutureWatcher>

AudioFileDuration::AudioFileDuration(QObject *parent)
    : QObject(parent) {}

void AudioFileDuration::setSource(const QUrl &source) {
  if (source == source_) {
    return;
  }
  source_ = source;
  const std::uint64_t reading = ++reading_;
  // Clears the previous file's length at once, so it is never shown for the new source.
  receive(reading, std::nullopt);
  auto *watcher = new QFutureWatcher<std::optional<double>>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, reading] {
    receive(reading, watcher->result());
    watcher->deleteLater();
  });
  // Only local files are read; any other address reads as an unreadable file.
  watcher->setFuture(AudioFileLength::secondsInBackground(source.toLocalFile().toStdString()));
  emit sourceChanged();
}

void AudioFileDuration::receive(std::uint64_t reading, std::optional<double> seconds) {
  // If the source changes during reading 1, `reading_` becomes 2 and result 1 is dropped.
  if (reading != reading_ || seconds == seconds_) {
    return;
  }
  seconds_ = seconds;
  emit durationChanged();
}
