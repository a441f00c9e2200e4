#pragma once

#include <stdexcept>
#include <string>

// The failures the speech handler of the local API reports. what() is the fixed English
// description the client receives; it is never localised.
class LocalAPIGenerationError : public std::runtime_error {
public:
  enum class Kind {
    appUnavailable,
    modelUnavailable,
    // A model folder was found but refused when it was checked.
    modelRefused,
    voiceNotFound,
    unsupportedFormat,
    unsupportedSpeed,
    unsupportedLanguage,
  };

  explicit LocalAPIGenerationError(Kind kind);
  // The folder's refusal, with the reason in English, as the check gave it.
  static LocalAPIGenerationError modelRefused(const std::string &reason);

  Kind kind() const noexcept { return kind_; }
  // The HTTP status the server answers with.
  int status() const noexcept;

private:
  LocalAPIGenerationError(Kind kind, const std::string &description);

  Kind kind_;
};
