#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// What became of one take of a run: its written file, or the error that failed it.
struct CloneTakeOutcome {
  std::filesystem::path file;
  std::exception_ptr error;
};

// Receives the outcome of the take at `index` of a run's requests.
using CloneTakeCallback = std::function<void(std::size_t index, const CloneTakeOutcome &outcome)>;

// What the application model holds of the cloning engine; tests put a fake in its place.
class CloneEngine {
public:
  virtual ~CloneEngine() = default;

  // Renders the take and returns the written take file. Blocks until done; calls run one at a
  // time. Throws CloneEngineError, the model's, the preparation's or the file system's errors.
  virtual std::filesystem::path generate(const CloneTakeRequest &request) = 0;

  // Renders the takes of one run (one to four), which differ only in their take numbers and
  // progress callbacks, together: each attempt round renders its takes in one batch. Reports each
  // take to onTake on the engine's thread, strictly in the order of the requests: a take is
  // reported, and its file written, only when every take before it has been reported with a file;
  // the first failed take is the last one reported, and no later take's file is written. Blocks
  // until then; never throws (an error before the takes start fails the first take). Rendering
  // them one after another with generate() keeps that order; an engine that can render takes
  // together does so instead.
  virtual void generateTakes(const std::vector<CloneTakeRequest> &requests,
                             const CloneTakeCallback &onTake) {
    for (std::size_t index = 0; index < requests.size(); ++index) {
      CloneTakeOutcome outcome;
      try {
        outcome.file = generate(requests[index]);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      onTake(index, outcome);
      if (outcome.error) {
        return;
      }
    }
  }

  // Releases the loaded model after a period without use, counted from now; a later generate
  // cancels it. Returns at once.
  virtual void scheduleIdleRelease() = 0;
};
