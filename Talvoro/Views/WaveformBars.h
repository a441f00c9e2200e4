#pragma once

#include <QColor>
#include <QFutureWatcher>
#include <QList>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>
#include <vector>

// The bars of WaveformView: one rounded bar per peak of `source` (96, read in the background),
// the played part solid, the bars around the playhead pulsing while playing, and the playhead.
class WaveformBars : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
  Q_PROPERTY(bool isPlaying READ isPlaying WRITE setPlaying NOTIFY isPlayingChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(QList<float> samples READ samples NOTIFY samplesChanged)

public:
  static constexpr std::size_t barCount = 96;

  struct Bar {
    QRectF rect;
    double radius;
    bool played;
  };
  struct Layout {
    std::vector<Bar> bars;
    std::optional<QRectF> playhead;
  };

  // The drawing of `samples` in `size` at `seconds` since 1 January 2001.
  static Layout layout(const std::vector<float> &samples, QSizeF size, double progress,
                       bool isPlaying, double seconds);

  explicit WaveformBars(QQuickItem *parent = nullptr);

  QUrl source() const { return source_; }
  void setSource(const QUrl &source);
  double progress() const { return progress_; }
  void setProgress(double progress);
  bool isPlaying() const { return isPlaying_; }
  void setPlaying(bool isPlaying);
  QColor color() const { return color_; }
  void setColor(const QColor &color);
  QList<float> samples() const { return QList<float>(samples_.begin(), samples_.end()); }

  void paint(QPainter *painter) override;

signals:
  void sourceChanged();
  void progressChanged();
  void isPlayingChanged();
  void colorChanged();
  void samplesChanged();

private:
  void receive(std::uint64_t reading, std::vector<float> samples);

  QUrl source_;
  double progress_ = 0;
  bool isPlaying_ = false;
  QColor color_ = QColor(0, 104, 255);
  std::vector<float> samples_;
  std::uint64_t reading_ = 0;
  QTimer redraw_;
};
