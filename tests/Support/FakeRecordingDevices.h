#pragma once

// The devices of a voice recorder for tests: a microphone that captures whatever the test hands
// it, and a timer that never fires; and a recorder made of them.

#include "Platform/AudioInput.h"
#include "Talvoro/Foundation/RepeatingTimer.h"
#include "Talvoro/Intake/VoiceRecorder.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class FakeMicrophone final : public AudioInput {
public:
  StartResult nextStart = StartResult::started;

  StartResult start(SamplesHandler onSamples, FailureHandler) override {
    if (nextStart == StartResult::started) {
      onSamples_ = std::move(onSamples);
    }
    return nextStart;
  }
  void stop() override { onSamples_ = nullptr; }

  // Hands the recorder `seconds` of a steady tone in blocks of 10 ms, while it listens.
  void capture(double seconds) {
    const std::vector<std::int16_t> block(480, 800);
    for (double done = 0; done < seconds && onSamples_; done += 0.01) {
      const SamplesHandler onSamples = onSamples_;
      onSamples(block);
    }
  }

private:
  SamplesHandler onSamples_;
};

class IdleTimer final : public RepeatingTimer {
public:
  void start(std::chrono::milliseconds, std::function<void()>) override {}
  void stop() override {}
};

// A recorder that writes into `folder()`, its microphone left in `microphone`.
inline std::unique_ptr<VoiceRecorder> fakeRecorder(FakeMicrophone *&microphone,
                                                   std::function<std::filesystem::path()> folder) {
  auto input = std::make_unique<FakeMicrophone>();
  microphone = input.get();
  return std::make_unique<VoiceRecorder>(std::move(input), std::make_unique<IdleTimer>(),
                                         std::move(folder));
}
