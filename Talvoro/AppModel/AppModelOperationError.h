#pragma once

#include <stdexcept>
#include <string>

// An operation of the application model refused: the application is busy, or a chosen model
// folder lacks files. what() is the English message; message() is the text to show, in the
// interface language current when it is asked for.
class AppModelOperationError : public std::runtime_error {
public:
  enum class Kind {
    generationInProgress,  // a Studio run, a designed voice or a preview is being made
    incompleteModelFolder, // the chosen base model folder lacks a required file
  };

  explicit AppModelOperationError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

private:
  Kind kind_;
};
