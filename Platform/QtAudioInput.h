#pragma once

#include "Platform/AudioInput.h"

#include <QPointer>

#include <cstdint>
#include <optional>

class QAudioSource;
class QIODevice;

// The system's default microphone through Qt Multimedia. Qt reports no refused access, so a
// start that fails, for whatever reason, is `failed`. Needs a running Qt event loop.
class QtAudioInput final : public AudioInput {
public:
  QtAudioInput() = default;
  ~QtAudioInput() override;
  QtAudioInput(const QtAudioInput &) = delete;
  QtAudioInput &operator=(const QtAudioInput &) = delete;

  StartResult start(SamplesHandler onSamples, FailureHandler onFailure) override;
  void stop() override;

private:
  void readAvailable();

  QPointer<QAudioSource> source_;
  QPointer<QIODevice> device_;
  SamplesHandler onSamples_;
  FailureHandler onFailure_;
  // The first byte of a sample split between two reads.
  std::optional<char> pendingByte_;
};
