#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>

// The length of the audio file at `source` (a local file URL), read in the background each time
// the source changes. `known` is false until the reading ends and stays false for a file that
// cannot be read; a reading that ends after the source changed is dropped.
class AudioFileDuration : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(bool known READ known NOTIFY durationChanged)
  Q_PROPERTY(double seconds READ seconds NOTIFY durationChanged)

public:
  explicit AudioFileDuration(QObject *parent = nullptr);

  QUrl source() const { return source_; }
  void setSource(const QUrl &source);
  bool known() const { return seconds_.has_value(); }
  double seconds() const { return seconds_.value_or(0); }

signals:
  void sourceChanged();
  void durationChanged();

private:
  void receive(std::uint64_t reading, std::optional<double> seconds);

  QUrl source_;
  std::optional<double> seconds_;
  std::uint64_t reading_ = 0;
};
