#pragma once

#include <stdexcept>

namespace qwen3tts {

// A speech codec that cannot serve a request.
class Qwen3TTSSpeechTokenizerError : public std::runtime_error {
public:
  enum class Kind {
    encoderNotAvailable, // the codec has no encoder, so reference clips cannot be encoded
  };

  explicit Qwen3TTSSpeechTokenizerError(Kind kind);

  static Qwen3TTSSpeechTokenizerError encoderNotAvailable() {
    return Qwen3TTSSpeechTokenizerError(Kind::encoderNotAvailable);
  }

  Kind kind() const noexcept { return kind_; }

private:
  Kind kind_;
};

} // namespace qwen3tts
