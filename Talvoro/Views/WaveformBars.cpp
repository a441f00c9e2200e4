/*
 * Turns audio peaks into a bar drawing that shows playback progress. Setting a source starts a
 * background reading whose result arrives later through a future watcher; until then the earlier
 * peaks stay on view. Each paint computes the whole geometry afresh from the peaks, the progress
 * and the clock, in a static function that depends on nothing but its arguments. A timer requests
 * repaints while playing, because the pulse changes even when no property does.
 */
#include "Talvoro/Views/WaveformBars.h"

#include "Talvoro/Interface/WaveformSampler.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

// Seconds from 1970 to 2001, the reference date of the pulse's phase.
constexpr double referenceDateOffset = 978307200;
constexpr double unplayedOpacity = 0.24;

double secondsSinceReferenceDate() {
  return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - referenceDateOffset;
}

} // namespace

WaveformBars::Layout WaveformBars::layout(const std::vector<float> &samples, QSizeF size,
                                          double progress, bool isPlaying, double seconds) {
  Layout result;
  if (samples.empty()) {
    return result;
  }
  // Each bar owns an equal slot of the width: 96 bars in a width of 480 get 5 each.
  const double w = size.width();
  const double h = size.height();
  const auto k = static_cast<double>(samples.size());
  const double slot = w / k;
  const double p = std::clamp(progress, 0.0, 1.0);
  // Rounded down, so a bar counts as played once progress has passed its whole slot: 0.5 of 96
  // bars marks bars 0 to 47.
  const auto played = static_cast<long long>(std::floor(p * k));
  const double phase = 8 * seconds;
  const double barWidth = std::max(slot * 0.56, 1.5);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto index = static_cast<long long>(i);
    double pulse = 1;
    // Up to seven bars, three on either side of the playhead bar, swing by 10 percent. The 0.8
    // radian offset from bar to bar makes the swing travel like a wave.
    if (isPlaying && std::llabs(index - played) <= 3) {
      pulse = 1 + 0.1 * std::sin(phase + 0.8 * static_cast<double>(i));
    }
    // Silence still shows as a bar 3 high, and the 0.86 leaves headroom for the pulse: a full peak
    // reaches at most about 0.95 of the height.
    const double height = std::max(h * samples[i] * 0.86 * pulse, 3.0);
    const double radius = std::min({slot * 0.5, barWidth / 2, height / 2});
    result.bars.push_back(
        {QRectF(slot * static_cast<double>(i), (h - height) / 2, barWidth, height), radius,
         index < played});
  }
  // Nothing is drawn at the very start; past the end, the clamped position keeps the line at the
  // right edge.
  if (progress > 0) {
    result.playhead = QRectF(w * p - 1, 1, 2, h - 2);
  }
  return result;
}

WaveformBars::WaveformBars(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // At most 24 drawings a second, and only while playing.
  redraw_.setInterval(42);
  connect(&redraw_, &QTimer::timeout, this, [this] { update(); });
}

void WaveformBars::setSource(const QUrl &source) {
  if (source == source_) {
    return;
  }
  source_ = source;
  // Numbers the reading so that receive() can tell the latest from those overtaken by a newer
  // source.
  const std::uint64_t reading = ++reading_;
  auto *watcher = new QFutureWatcher<std::vector<float>>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, reading] {
    receive(reading, watcher->result());
    watcher->deleteLater();
  });
  // Only local files are read; any other address reads as an unreadable file.
  watcher->setFuture(
      WaveformSampler::samplesInBackground(source.toLocalFile().toStdString(), barCount));
  emit sourceChanged();
}

// A reading that ends after the file changed is dropped, so late peaks never replace newer ones.
void WaveformBars::receive(std::uint64_t reading, std::vector<float> samples) {
  if (reading != reading_) {
    return;
  }
  samples_ = std::move(samples);
  update();
  emit samplesChanged();
}

void WaveformBars::setProgress(double progress) {
  progress_ = progress;
  update();
  emit progressChanged();
}

void WaveformBars::setPlaying(bool isPlaying) {
  isPlaying_ = isPlaying;
  if (isPlaying) {
    redraw_.start();
  } else {
    redraw_.stop();
  }
  update();
  emit isPlayingChanged();
}

void WaveformBars::setColor(const QColor &color) {
  color_ = color;
  update();
  emit colorChanged();
}

void WaveformBars::paint(QPainter *painter) {
  const Layout drawing =
      layout(samples_, size(), progress_, isPlaying_, secondsSinceReferenceDate());
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  QColor unplayed = color_;
  // Scales the colour's own alpha, so a translucent colour stays in proportion.
  unplayed.setAlphaF(static_cast<float>(color_.alphaF() * unplayedOpacity));
  for (const Bar &bar : drawing.bars) {
    QPainterPath path;
    path.addRoundedRect(bar.rect, bar.radius, bar.radius);
    painter->fillPath(path, bar.played ? color_ : unplayed);
  }
  if (drawing.playhead) {
    painter->fillRect(*drawing.playhead, color_);
  }
}
