#pragma once

#include <stdexcept>
#include <string>

// Why a sample could not be transcribed. what() is the English message; message() is the text to
// show, in the interface language current when it is asked for.
class SpeechTranscriberError : public std::runtime_error {
public:
  enum class Kind { permissionDenied, unavailable, noSpeech, engineFailure };

  explicit SpeechTranscriberError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

private:
  Kind kind_;
};
