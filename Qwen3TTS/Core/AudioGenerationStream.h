#pragma once

// The events of one streamed generation, passed from the generating thread to a consumer through
// an unbounded buffer, so the generation never waits for its consumer. Copies share one stream.

#include "Qwen3TTS/Core/AudioGeneration.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace qwen3tts {

class AudioGenerationStream {
public:
  AudioGenerationStream();

  // Producer side. Events sent after the end are dropped; the first end counts.
  void send(AudioGeneration event);
  void finish();
  void fail(std::exception_ptr error);

  // Waits for the next event. Returns std::nullopt once the stream has ended normally and every
  // event has been taken; rethrows the error that ended the stream after its last event.
  std::optional<AudioGeneration> next();

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<AudioGeneration> events;
    bool ended = false;
    std::exception_ptr error;
  };
  void end(std::exception_ptr error);

  std::shared_ptr<State> state_;
};

} // namespace qwen3tts
