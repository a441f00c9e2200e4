#pragma once

#include <stdexcept>
#include <string>

// Why a model folder may not be loaded. what() is the English message; message() is the text
// to show, made in the interface language current at the moment it is asked for.
class QwenModelPreparationError : public std::runtime_error {
public:
  enum class Kind {
    damagedModelFile,        // payload: the lock entry's path
    missingBundledTokenizer, // the tokenizer resource is absent
    missingModelLock,        // the lock resource is absent, unreadable or not a lock
    unreviewedModel,         // the lock or the folder belongs to another revision
    unlockedBuild,           // this build ships no lock, so no folder can be verified
    oversizedModelFolder,    // the overlay would hold far more entries or data than a model has
  };

  static QwenModelPreparationError damagedModelFile(std::string path);
  static QwenModelPreparationError missingBundledTokenizer();
  static QwenModelPreparationError missingModelLock();
  static QwenModelPreparationError unreviewedModel();
  static QwenModelPreparationError unlockedBuild();
  static QwenModelPreparationError oversizedModelFolder();

  Kind kind() const noexcept { return kind_; }
  // The lock path of a damaged file; empty for the other kinds.
  const std::string &path() const noexcept { return path_; }
  std::string message() const;

private:
  QwenModelPreparationError(Kind kind, std::string path);

  Kind kind_;
  std::string path_;
};
