/*
 * Checks the launch chime's samples, the commands it gives its output and the stored setting that
 * turns it on. Chosen frames are recomputed from the formula for two decaying sine notes under a
 * common fade. FakeChimeOutput logs the calls in order, which shows that the engine is started
 * only when it is not running and that each play stops the player before scheduling again.
 */
#include "Talvoro/Interface/LaunchChime.h"

#include "TalvoroCore/Foundation/InMemoryDefaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Records what the chime asks of its output; the engine refuses to start while `refuses` is set.
class FakeChimeOutput final : public ChimeOutput {
public:
  bool isRunning() const override { return running; }
  bool start() override {
    calls.push_back("start");
    // A successful start leaves the engine running, so the next play() goes straight to "stop";
    // after a refusal it has to start again.
    running = !refuses;
    return running;
  }
  void stopPlayer() override { calls.push_back("stop"); }
  void schedule(std::vector<float> samples) override {
    calls.push_back("schedule " + std::to_string(samples.size()));
  }
  void play() override { calls.push_back("play"); }

  bool refuses = false;
  bool running = false;
  std::vector<std::string> calls;
};

TEST(LaunchChime, SynthesisesTwoNotesThatFadeOut) {
  const std::vector<float> samples = LaunchChime::samples();
  // 0.72 s at 44100 frames per second gives 31752 frames.
  ASSERT_EQ(samples.size(), 31752u);
  EXPECT_EQ(samples.front(), 0.0f);
  EXPECT_LT(std::abs(samples.back()), 1e-9f);
  const float peak = std::abs(*std::max_element(
      samples.begin(), samples.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }));
  EXPECT_GT(peak, 0.05f);
  // The two notes have amplitudes 0.08 and 0.055, so their sum can never exceed 0.135.
  EXPECT_LT(peak, 0.135f);
  // Frame 100: within the attack, first note only.
  const double t = 100 / 44100.0;
  const double first = std::sin(2 * M_PI * 523.25 * t) * std::exp(-5.2 * t) * 0.08;
  EXPECT_FLOAT_EQ(samples[100],
                  static_cast<float>(std::pow(1 - t / 0.72, 2.4) * (t / 0.035) * first));
  // The second note starts at phase 0 at 0.12 s (frame 5292), adding to the first from there on.
  for (const std::size_t frame : {5292u, 5300u, 20000u}) {
    // The frames checked here lie at 0.12 s or later, past the attack, so the ramp no longer
    // appears in the formula. At frame 5292 u is 0 and the second note adds nothing yet.
    const double at = frame / 44100.0;
    const double u = at - 0.12;
    const double expected = std::pow(1 - at / 0.72, 2.4) *
                            (std::sin(2 * M_PI * 523.25 * at) * std::exp(-5.2 * at) * 0.08 +
                             std::sin(2 * M_PI * 783.99 * u) * std::exp(-6.4 * u) * 0.055);
    EXPECT_NEAR(samples[frame], expected, 1e-7) << frame;
  }
}

TEST(LaunchChime, EachPlayRestartsThePlayerOnARunningEngine) {
  auto output = std::make_unique<FakeChimeOutput>();
  // Taken before the pointer is moved into the chime, which owns the fake from then on; the
  // reference is valid as long as the chime lives.
  FakeChimeOutput &fake = *output;
  LaunchChime chime(std::move(output));
  chime.play();
  chime.play();
  const std::vector<std::string> expected = {
      "start", "stop", "schedule 31752", "play", "stop", "schedule 31752", "play"};
  EXPECT_EQ(fake.calls, expected);
}

TEST(LaunchChime, RefusedEngineIsQuietAndTriedAgain) {
  auto output = std::make_unique<FakeChimeOutput>();
  FakeChimeOutput &fake = *output;
  fake.refuses = true;
  LaunchChime chime(std::move(output));
  chime.play();
  // After a refused start nothing is stopped, scheduled or played.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"start"});
  fake.refuses = false;
  chime.play();
  const std::vector<std::string> expected = {"start", "start", "stop", "schedule 31752", "play"};
  EXPECT_EQ(fake.calls, expected);
}

TEST(LaunchChime, SettingIsOnUnlessStoredAsFalse) {
  // Only "false" and "0" switch the chime off; an absent key or any other text here leaves it on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"true", true}, {"1", true},
      {"false", false},     {"0", false},   {"something else", true},
  };
  for (const auto &[stored, enabled] : cases) {
    InMemoryDefaults defaults;
    if (stored) {
      defaults.setString(LaunchChime::settingKey, *stored);
    }
    EXPECT_EQ(LaunchChime::isEnabled(defaults), enabled) << stored.value_or("(absent)");
  }
}

} // namespace
