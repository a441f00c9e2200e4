#pragma once

#include <stdexcept>
#include <string>

// Why the cloning engine made no take. what() is the English message; message() is the text to
// show, in the interface language current when it is asked for.
class CloneEngineError : public std::runtime_error {
public:
  enum class Kind {
    modelMissing,
    incompatibleModel,
    qualityThresholdNotMet,
    // Every attempt was refused only for lasting far longer than its short script.
    scriptTooShort,
    emptyText
  };

  explicit CloneEngineError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

private:
  Kind kind_;
};
