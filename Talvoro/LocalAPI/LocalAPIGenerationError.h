#pragma once

#include <stdexcept>

// The failures the speech handler of the local API reports. what() is the fixed English
// description the client receives; it is never localised.
class LocalAPIGenerationError : public std::runtime_error {
public:
  enum class Kind {
    appUnavailable,
    modelUnavailable,
    voiceNotFound,
    unsupportedFormat,
    unsupportedSpeed,
    unsupportedLanguage,
  };

  explicit LocalAPIGenerationError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  // The HTTP status the server answers with.
  int status() const noexcept;

private:
  Kind kind_;
};
