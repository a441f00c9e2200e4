/*
 * Forwards each timeout of a QTimer to one stored function, so ticks arrive only while the owning
 * thread's Qt event loop runs.
 */
#include "Talvoro/Foundation/RepeatingTimer.h"

#include <QTimer>

namespace {

class QtRepeatingTimer final : public RepeatingTimer {
public:
  QtRepeatingTimer() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The tick may stop or restart the timer, which replaces the stored function.
      const std::function<void()> tick = tick_;
      if (tick) {
        tick();
      }
    });
  }

  void start(std::chrono::milliseconds interval, std::function<void()> tick) override {
    tick_ = std::move(tick);
    timer_.start(interval);
  }

  void stop() override {
    timer_.stop();
    // Frees whatever the function had captured; the timeout handler skips an empty function.
    tick_ = nullptr;
  }

private:
  QTimer timer_;
  std::function<void()> tick_;
};

} // namespace

std::unique_ptr<RepeatingTimer> RepeatingTimer::make() {
  return std::make_unique<QtRepeatingTimer>();
}
