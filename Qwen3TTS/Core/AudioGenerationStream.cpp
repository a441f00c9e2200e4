/*
 * Implements a queue that can be closed: send, finish and fail change one mutex-guarded state, and
 * next sleeps on its condition variable until an event or the end is there. Both ways of ending
 * run through end and differ only in the stored error.
 */
#include "Qwen3TTS/Core/AudioGenerationStream.h"

#include <utility>

namespace qwen3tts {

AudioGenerationStream::AudioGenerationStream()
    : state_(std::make_shared<State>()) {}

void AudioGenerationStream::send(AudioGeneration event) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->ended) {
      return;
    }
    state_->events.push_back(std::move(event));
  }
  state_->changed.notify_all();
}

void AudioGenerationStream::finish() {
  end(nullptr);
}

void AudioGenerationStream::fail(std::exception_ptr error) {
  end(std::move(error));
}

void AudioGenerationStream::end(std::exception_ptr error) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->ended) {
      return;
    }
    state_->ended = true;
    state_->error = std::move(error);
  }
  state_->changed.notify_all();
}

std::optional<AudioGeneration> AudioGenerationStream::next() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->ended || !state_->events.empty(); });
  // Events are taken before the error is looked at, so what was queued ahead of a failure is still
  // delivered.
  if (!state_->events.empty()) {
    AudioGeneration event = std::move(state_->events.front());
    state_->events.pop_front();
    return event;
  }
  // The error stays stored, so later calls rethrow it too.
  if (state_->error) {
    std::rethrow_exception(state_->error);
  }
  return std::nullopt;
}

} // namespace qwen3tts
