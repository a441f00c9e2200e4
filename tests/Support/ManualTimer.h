/*
 * Keeps the interval and callback given to start() until stop() drops the callback; tick() runs it
 * at once on the caller's thread.
 */
#pragma once

// A repeating timer for tests: ticks when the test says so.

#include "Talvoro/Foundation/RepeatingTimer.h"

#include <chrono>
#include <functional>
#include <utility>

class ManualTimer final : public RepeatingTimer {
public:
  void start(std::chrono::milliseconds interval, std::function<void()> tick) override {
    this->interval = interval;
    tick_ = std::move(tick);
  }
  void stop() override { tick_ = nullptr; }
  bool isRunning() const { return static_cast<bool>(tick_); }
  void tick() {
    // Runs a copy, since the callback may call stop() and clear tick_ under itself.
    const std::function<void()> tick = tick_;
    if (tick) {
      tick();
    }
  }

  std::chrono::milliseconds interval{0};

private:
  std::function<void()> tick_;
};
