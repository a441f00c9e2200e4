#include "Platform/QtAudioInput.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>

#include <gtest/gtest.h>

namespace {

// Qt Multimedia needs an application object.
class QtApplication : public testing::Environment {
public:
  void SetUp() override { application_ = std::make_unique<QCoreApplication>(argc_, argv_); }
  void TearDown() override { application_.reset(); }

private:
  int argc_ = 1;
  char name_[16] = "PlatformTests";
  char *argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> application_;
};

const auto *const qtApplication = testing::AddGlobalTestEnvironment(new QtApplication);

// Without a microphone (as on a machine with no sound server) starting fails at once; with one,
// capture starts and stops.
TEST(QtAudioInput, StartsOnlyWithAMicrophone) {
  QtAudioInput input;
  const bool hasMicrophone = !QMediaDevices::audioInputs().isEmpty();
  const auto result = input.start([](auto) {}, [] {});
  EXPECT_EQ(result,
            hasMicrophone ? AudioInput::StartResult::started : AudioInput::StartResult::failed);
  input.stop();
  QCoreApplication::processEvents();
}

} // namespace
