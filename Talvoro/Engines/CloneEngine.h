#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

// One take to render in a cloned voice.
struct CloneTakeRequest {
  // The script as the user wrote it.
  std::string text;
  // The voice's reference clip, a 24 kHz mono WAV file.
  std::filesystem::path referenceURL;
  // The words spoken in the clip; may be empty.
  std::string referenceText;
  // The base model folder.
  std::filesystem::path modelURL;
  // A speech-language raw value; "auto" allowed.
  std::string language;
  // 0 (precise) to 1 (expressive).
  double deliveryAmount = 0.5;
  // Written form to spoken form, for this language.
  std::map<std::string, std::string> replacements;
  // Seeds the attempts and names the file.
  int takeNumber = 1;
  // Receives fractions from 0 to 1 on the engine's thread; may be empty.
  std::function<void(double)> progress;
};

// What the application model holds of the cloning engine; tests put a fake in its place.
class CloneEngine {
public:
  virtual ~CloneEngine() = default;

  // Renders the take and returns the written take file. Blocks until done; calls run one at a
  // time. Throws CloneEngineError, the model's, the preparation's or the file system's errors.
  virtual std::filesystem::path generate(const CloneTakeRequest &request) = 0;

  // Releases the loaded model after a period without use, counted from now; a later generate
  // cancels it. Returns at once.
  virtual void scheduleIdleRelease() = 0;
};
