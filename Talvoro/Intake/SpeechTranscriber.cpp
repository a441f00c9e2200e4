/*
 * Tries the locales one after another until one yields text. Each attempt condenses the
 * recogniser's callbacks into one outcome: text ends the search at once, while silence or failure
 * is noted and the next locale gets its turn. A locale without a usable recogniser is passed over.
 * When the list runs out, a noted failure outranks silence, and silence outranks having found no
 * recogniser.
 */
#include "Talvoro/Intake/SpeechTranscriber.h"

#include "Talvoro/Intake/SpeechTranscriberError.h"
#include "TalvoroCore/Text/SpeechTranscript.h"

#include <QLoggingCategory>

#include <exception>
#include <optional>
#include <set>

namespace {

Q_LOGGING_CATEGORY(logCategory, "talvoro.SpeechTranscriber")

using Kind = SpeechTranscriberError::Kind;

// Changes only A to Z, whatever the process locale; other bytes stay as they are.
std::string asciiLowercase(std::string text) {
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

std::vector<std::string> orderedUniqueLocales(const std::vector<std::string> &locales) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const std::string &locale : locales) {
    // The lower-case form serves only for comparing, and the first spelling is kept: "en-GB",
    // "EN-gb", "fr-FR" become "en-GB", "fr-FR".
    if (seen.insert(asciiLowercase(locale)).second) {
      unique.push_back(locale);
    }
  }
  return unique;
}

// How one recognition ended: with text, with no speech, or with a failure and its description.
struct Outcome {
  enum class Ending { text, noSpeech, failure };
  Ending ending;
  std::string text;
};

// Collects a recognition's results: the latest non-empty sanitised transcription wins, the first
// final result or failure answers, and a partial transcription outlives a later failure.
class RecognitionState {
public:
  void handle(const std::optional<SpeechRecognitionResult> &result,
              const std::optional<SpeechRecognitionFailure> &failure) {
    // The first outcome stands; later callbacks change nothing.
    if (outcome_) {
      return;
    }
    // A result takes precedence: a failure delivered together with one is ignored.
    if (result) {
      std::string text = SpeechTranscript::sanitized(result->bestTranscription);
      // An empty transcription must not wipe out earlier words: a partial "hello" followed by an
      // empty final result still answers "hello".
      if (!text.empty()) {
        bestText_ = std::move(text);
      }
      if (result->isFinal) {
        outcome_ = textOr({Outcome::Ending::noSpeech, {}});
      }
    } else if (failure) {
      outcome_ = textOr({Outcome::Ending::failure, failure->description});
    }
  }

  // The answer; a recognition that ended without a final result counts as finished.
  Outcome outcome() const { return outcome_ ? *outcome_ : textOr({Outcome::Ending::noSpeech, {}}); }

private:
  // Collected words win over the given ending. An ending of text is made only here, from a
  // non-empty string, which keeps transcribe() from returning an empty one.
  Outcome textOr(Outcome otherwise) const {
    return bestText_.empty() ? otherwise : Outcome{Outcome::Ending::text, bestText_};
  }

  std::string bestText_;
  std::optional<Outcome> outcome_;
};

// None when the locale has no usable recogniser.
std::optional<Outcome> recognize(const std::filesystem::path &file, const std::string &locale,
                                 SpeechRecognitionService &recognition) {
  try {
    const auto recognizer = recognition.makeRecognizer(locale);
    // The null test comes first because the other two call through the pointer. On-device support
    // is required, not just preferred.
    if (!recognizer || !recognizer->isAvailable() || !recognizer->supportsOnDeviceRecognition()) {
      return std::nullopt;
    }
    RecognitionState state;
    // The handler refers to the local state, which is read right afterwards, so recognize() has to
    // deliver its callbacks before it returns.
    recognizer->recognize(
        file, [&state](const auto &result, const auto &failure) { state.handle(result, failure); });
    return state.outcome();
  } catch (const std::exception &error) {
    // An exception counts as a failure of this locale alone, so the remaining ones are still
    // tried.
    return Outcome{Outcome::Ending::failure, error.what()};
  }
}

} // namespace

std::string SpeechTranscriber::transcribe(const std::filesystem::path &file,
                                          const std::vector<std::string> &locales,
                                          SpeechRecognitionService &recognition) {
  const std::vector<std::string> ordered = orderedUniqueLocales(locales);
  // Asked once, before any locale: a refusal is reported even when the list is empty.
  if (recognition.requestAuthorization() != SpeechRecognitionAuthorization::authorized) {
    throw SpeechTranscriberError(Kind::permissionDenied);
  }
  bool sawNoSpeech = false;
  bool sawFailure = false;
  for (const std::string &locale : ordered) {
    const std::optional<Outcome> outcome = recognize(file, locale, recognition);
    if (!outcome) {
      continue;
    }
    switch (outcome->ending) {
    case Outcome::Ending::text:
      return outcome->text;
    case Outcome::Ending::noSpeech:
      sawNoSpeech = true;
      break;
    case Outcome::Ending::failure:
      qCCritical(logCategory, "Legacy recognition failed for %s: %s", locale.c_str(),
                 outcome->text.c_str());
      sawFailure = true;
      break;
    }
  }
  if (sawFailure) {
    throw SpeechTranscriberError(Kind::engineFailure);
  }
  // An empty list of locales ends here with neither flag set and reports unavailable.
  throw SpeechTranscriberError(sawNoSpeech ? Kind::noSpeech : Kind::unavailable);
}
