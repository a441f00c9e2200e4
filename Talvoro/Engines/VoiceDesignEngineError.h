#pragma once

#include <stdexcept>
#include <string>

// Why no voice was designed. what() is the English message; message() is the text to show, in
// the interface language current when it is asked for.
class VoiceDesignEngineError : public std::runtime_error {
public:
  enum class Kind { incompatibleModel, emptyDescription, unusableResult };

  explicit VoiceDesignEngineError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

private:
  Kind kind_;
};
