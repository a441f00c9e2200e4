#pragma once

#include <stdexcept>
#include <string>

// Why a voice recording could not be made or kept. what() is the English message; message() is
// the text to show, in the interface language current when it is asked for.
class VoiceRecorderError : public std::runtime_error {
public:
  enum class Kind { permissionDenied, couldNotStart, recordingTooShort };

  explicit VoiceRecorderError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

private:
  Kind kind_;
};
