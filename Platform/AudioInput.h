#pragma once

#include <cstdint>
#include <functional>
#include <span>

// A microphone that captures 16-bit samples, one channel, at 48 kHz.
class AudioInput {
public:
  static constexpr std::uint32_t sampleRate = 48000;

  enum class StartResult {
    started,
    accessDenied, // the system refused this program access to the device
    failed,       // no device, or it could not be opened
  };

  using SamplesHandler = std::function<void(std::span<const std::int16_t>)>;
  using FailureHandler = std::function<void()>;

  virtual ~AudioInput() = default;

  // Starts capturing. Until stop(), captured samples go to `onSamples` and a failure that ends
  // the capture to `onFailure`, both on the thread that called start(). Either handler may call
  // stop().
  virtual StartResult start(SamplesHandler onSamples, FailureHandler onFailure) = 0;

  // Ends the capture; no handler is called afterwards. Does nothing when not capturing.
  virtual void stop() = 0;
};
