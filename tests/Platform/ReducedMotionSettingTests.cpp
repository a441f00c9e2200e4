/*
 * Tests how the wish for reduced motion is found, from the text gsettings prints or from an
 * environment variable that overrides it. The parser is checked directly. The other tests put a
 * shell script in place of gsettings, and readSetting() waits for the answer before reading it.
 * The fixture clears the variable for each test and restores it afterwards, as it would otherwise
 * decide the outcome.
 */
#include "Platform/ReducedMotionSetting.h"
#include "tests/Support/TemporaryFolder.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// The key tells whether animations are enabled, so the answer is inverted: false means reduced
// motion. Spaces around the word are ignored, and other text gives no answer, not a default.
TEST(ReducedMotionSettingAnswerTest, OnlyFalseAsksForReducedMotion) {
  const struct {
    const char *printed;
    std::optional<bool> reducesMotion;
  } cases[] = {
      {"false\n", true},  {"true\n", false},           {"  false  ", true},
      {"", std::nullopt}, {"'false'\n", std::nullopt}, {"No such schema “x”\n", std::nullopt},
  };
  for (const auto &row : cases) {
    EXPECT_EQ(ReducedMotionSetting::reducesMotion(row.printed), row.reducesMotion) << row.printed;
  }
}

class ReducedMotionSettingTest : public ::testing::Test {
protected:
  void SetUp() override {
    application_ = std::make_unique<QCoreApplication>(argc_, argv_);
    // Copied into a string, because the pointer from getenv need not survive the unsetenv that
    // follows.
    if (const char *value = std::getenv(ReducedMotionSetting::overrideVariable)) {
      saved_ = value;
    }
    ::unsetenv(ReducedMotionSetting::overrideVariable);
  }
  void TearDown() override {
    saved_ ? ::setenv(ReducedMotionSetting::overrideVariable, saved_->c_str(), 1)
           : ::unsetenv(ReducedMotionSetting::overrideVariable);
    application_.reset();
  }

  // GNOME's reader, with a script of `body` in place of gsettings.
  ReducedMotionSetting::Reader fakeGsettings(const std::string &body,
                                             std::chrono::milliseconds timeout = 5000ms) {
    const std::filesystem::path script = folder_.path() / "gsettings";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Starts from the real reader and swaps only program and timeout, so its own arguments reach
    // the script.
    ReducedMotionSetting::Reader reader = ReducedMotionSetting::Reader::gnome();
    reader.program = QString::fromStdString(script.string());
    reader.timeout = timeout;
    return reader;
  }

  static bool readSetting(ReducedMotionSetting::Reader reader) {
    ReducedMotionSetting setting(std::move(reader));
    // The answer comes from another process, so reading the setting without waiting could return a
    // value not yet known.
    setting.waitUntilKnown();
    EXPECT_TRUE(setting.isKnown());
    return setting.reducesMotion();
  }

  TemporaryFolder folder_;

private:
  // These must outlive the application, which keeps referring to them.
  int argc_ = 1;
  char name_[8] = "tests";
  char *argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> application_;
  std::optional<std::string> saved_;
};

TEST_F(ReducedMotionSettingTest, FollowsWhatGsettingsPrintsForTheAnimationsKey) {
  // The script answers only to GNOME's key, as gsettings would.
  const std::string answer =
      R"(test "$*" = "get org.gnome.desktop.interface enable-animations" || exit 1; echo )";
  EXPECT_TRUE(readSetting(fakeGsettings(answer + "false")));
  EXPECT_FALSE(readSetting(fakeGsettings(answer + "true")));
}

TEST_F(ReducedMotionSettingTest, AFailedSlowOrMissingReaderLeavesMotionOn) {
  // The script prints the answer that would reduce motion, so a result of false shows that the
  // exit status overrules the output.
  EXPECT_FALSE(readSetting(fakeGsettings("echo false; exit 1")));
  // The exec leaves no separate shell, so ending the process ends the sleep.
  EXPECT_FALSE(readSetting(fakeGsettings("exec sleep 30", 200ms)));
  ReducedMotionSetting::Reader missing = ReducedMotionSetting::Reader::gnome();
  missing.program = QString::fromStdString((folder_.path() / "missing").string());
  EXPECT_FALSE(readSetting(missing));
}

TEST_F(ReducedMotionSettingTest, TheOverrideWinsOverTheDesktop) {
  // In the first two rows the desktop says the opposite of the override, so the result shows which
  // one was followed. In the third, "yes" is passed over and the desktop's false reduces motion.
  const struct {
    const char *value;
    const char *desktop;
    bool reducesMotion;
  } cases[] = {
      {"1", "echo true", true},
      {"0", "echo false", false},
      // Anything else is no override.
      {"yes", "echo false", true},
  };
  for (const auto &row : cases) {
    ::setenv(ReducedMotionSetting::overrideVariable, row.value, 1);
    EXPECT_EQ(readSetting(fakeGsettings(row.desktop)), row.reducesMotion) << row.value;
  }
}

} // namespace
