#pragma once

#include <stdexcept>
#include <string>

namespace qwen3tts {

// The model library's refusal of a request it cannot serve. The message is the description:
// a fixed English prefix per kind followed by the detail; it is never translated.
class AudioGenerationError : public std::runtime_error {
public:
  enum class Kind {
    modelNotInitialized, // "Model not initialized: "
    generationFailed,    // "Generation failed: "
    invalidInput,        // "Invalid input: "
    audioDecodingFailed, // "Audio decoding failed: "
    audioEncodingFailed, // "Audio encoding failed: "
  };

  AudioGenerationError(Kind kind, std::string detail);

  static AudioGenerationError modelNotInitialized(std::string detail) {
    return {Kind::modelNotInitialized, std::move(detail)};
  }
  static AudioGenerationError generationFailed(std::string detail) {
    return {Kind::generationFailed, std::move(detail)};
  }
  static AudioGenerationError invalidInput(std::string detail) {
    return {Kind::invalidInput, std::move(detail)};
  }
  static AudioGenerationError audioDecodingFailed(std::string detail) {
    return {Kind::audioDecodingFailed, std::move(detail)};
  }
  static AudioGenerationError audioEncodingFailed(std::string detail) {
    return {Kind::audioEncodingFailed, std::move(detail)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string &detail() const noexcept { return detail_; }

private:
  Kind kind_;
  std::string detail_;
};

} // namespace qwen3tts
