#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// On-device speech recognition as the transcriber sees it: a service that grants access and makes
// one recogniser per locale.

enum class SpeechRecognitionAuthorization { notDetermined, denied, restricted, authorized };

// One transcription of the file so far; the final one ends the recognition.
struct SpeechRecognitionResult {
  std::string bestTranscription;
  bool isFinal = false;
};

// Why a recognition could not go on; ends the recognition.
struct SpeechRecognitionFailure {
  std::string description;
};

class SpeechRecognizer {
public:
  // Receives a result or a failure (exactly one of the two is present).
  using ResultHandler = std::function<void(const std::optional<SpeechRecognitionResult> &,
                                           const std::optional<SpeechRecognitionFailure> &)>;

  virtual ~SpeechRecognizer() = default;

  // False when the recogniser cannot run now (its model is missing).
  virtual bool isAvailable() const = 0;
  virtual bool supportsOnDeviceRecognition() const = 0;

  // Recognises the audio file, calling `handler` on this thread for each result and for a
  // failure, in order, and returns when the recognition has ended.
  virtual void recognize(const std::filesystem::path &file, const ResultHandler &handler) = 0;
};

class SpeechRecognitionService {
public:
  virtual ~SpeechRecognitionService() = default;

  // Asks for permission to recognise speech; may wait for the user.
  virtual SpeechRecognitionAuthorization requestAuthorization() = 0;

  // The recogniser for a locale identifier ("en-US"), none when the locale has none.
  virtual std::unique_ptr<SpeechRecognizer> makeRecognizer(const std::string &locale) = 0;
};
