#pragma once

#include <stdexcept>
#include <string>

// A failure of the voice library. what() is the English message; message() is the text to show,
// in the interface language current when it is asked for.
class VoiceLibraryError : public std::runtime_error {
public:
  enum class Kind {
    missingAudio, // a voice's clip is neither in the Voices folder nor among the resources
  };

  static VoiceLibraryError missingAudio();

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

private:
  explicit VoiceLibraryError(Kind kind);

  Kind kind_;
};
