/*
 * Tests SpeechTranscriber twice over: against scripted recognisers, for its rules about locales,
 * permission and failures, and against PocketSphinx with speech made by espeak-ng. In the scripted
 * part a table row sets up a FakeService, which hands out one FakeRecognizer per scripted locale;
 * each replays its handler calls and notes its locale in the service's list. outcome() folds the
 * returned text or the error kind into one value, compared together with that list and the
 * captured log lines. The log is static and shared by both fixtures, so it is cleared before each
 * use.
 */
#include "Talvoro/Intake/SpeechTranscriber.h"

#include "Platform/PocketSphinxRecognitionService.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Talvoro/Intake/SpeechTranscriberError.h"
#include "Talvoro/Intake/VoiceRecordingPrompt.h"
#include "TalvoroCore/Text/SpeechTranscript.h"

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <variant>

namespace {

using Kind = SpeechTranscriberError::Kind;
using Authorization = SpeechRecognitionAuthorization;

// One call of the result handler. The helpers below fill either the result or the failure and
// leave the other empty.
struct HandlerCall {
  std::optional<SpeechRecognitionResult> result;
  std::optional<SpeechRecognitionFailure> failure;
};

HandlerCall partialResult(std::string text) {
  return {SpeechRecognitionResult{std::move(text), false}, {}};
}
HandlerCall finalResult(std::string text) {
  return {SpeechRecognitionResult{std::move(text), true}, {}};
}
HandlerCall failed(std::string description) {
  return {{}, SpeechRecognitionFailure{description}};
}

// What the recogniser of one locale does.
struct Script {
  // The order of the fields matters, as the table fills them by position: {{finalResult("hallo")},
  // true, false} is a recogniser that is available but cannot work on the device.
  std::vector<HandlerCall> calls;
  bool available = true;
  bool onDevice = true;
  bool throws = false;
};

// Replays its script inside recognize(), so every handler call has been made by the time that
// returns. It writes to a list owned by the service, which must therefore outlive it.
class FakeRecognizer final : public SpeechRecognizer {
public:
  FakeRecognizer(Script script, std::string locale, std::vector<std::string> &recognized)
      : script_(std::move(script))
      , locale_(std::move(locale))
      , recognized_(recognized) {}

  bool isAvailable() const override { return script_.available; }
  bool supportsOnDeviceRecognition() const override { return script_.onDevice; }
  void recognize(const std::filesystem::path &, const ResultHandler &handler) override {
    // Noted before the throw, so a recogniser that crashes still counts as tried, while one that
    // is only asked for its availability leaves no trace.
    recognized_.push_back(locale_);
    if (script_.throws) {
      throw std::runtime_error("recognizer crashed");
    }
    // Goes on after a final result, which lets a script send calls that the transcriber has to
    // ignore.
    for (const HandlerCall &call : script_.calls) {
      handler(call.result, call.failure);
    }
  }

private:
  Script script_;
  std::string locale_;
  std::vector<std::string> &recognized_;
};

// Locales without a script have no recogniser.
class FakeService final : public SpeechRecognitionService {
public:
  FakeService(Authorization authorization, std::map<std::string, Script> scripts)
      : authorization_(authorization)
      , scripts_(std::move(scripts)) {}

  Authorization requestAuthorization() override { return authorization_; }
  std::unique_ptr<SpeechRecognizer> makeRecognizer(const std::string &locale) override {
    const auto script = scripts_.find(locale);
    if (script == scripts_.end()) {
      return nullptr;
    }
    return std::make_unique<FakeRecognizer>(script->second, locale, recognized);
  }

  // Locales in the order in which recognition was started, across the recognisers this service
  // made.
  std::vector<std::string> recognized;

private:
  Authorization authorization_;
  std::map<std::string, Script> scripts_;
};

// The critical lines of the transcriber's category, captured while a test runs.
class TranscriberLog : public testing::Test {
protected:
  void SetUp() override {
    lines().clear();
    // Qt takes a plain function pointer here, so the lambda cannot capture anything and has to
    // reach the list through the static lines(). Messages that do not match are dropped while a
    // test runs.
    previous_ = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
          if (type == QtCriticalMsg &&
              std::string(context.category) == "talvoro.SpeechTranscriber") {
            lines().push_back(message.toStdString());
          }
        });
  }
  // Puts back the handler that was installed before, so later tests log as usual.
  void TearDown() override { qInstallMessageHandler(previous_); }

  static std::vector<std::string> &lines() {
    static std::vector<std::string> captured;
    return captured;
  }

private:
  QtMessageHandler previous_ = nullptr;
};

using Outcome = std::variant<std::string, Kind>;

// Text and error kind are different alternatives of the variant, so a row expecting one never
// matches the other. Exceptions of other types pass through and fail the test.
Outcome outcome(const std::filesystem::path &file, const std::vector<std::string> &locales,
                SpeechRecognitionService &service) {
  try {
    return SpeechTranscriber::transcribe(file, locales, service);
  } catch (const SpeechTranscriberError &error) {
    return error.kind();
  }
}

using SpeechTranscriberOrder = TranscriberLog;

// The rows fix an order of precedence. Permission comes first: denied with no locales is
// permissionDenied, not unavailable. Then the first locale that yields text wins, even after an
// earlier failure. Without text, a failure outranks silence, so one failed locale and one that
// heard nothing give engineFailure. unavailable remains for the case where no recogniser could be
// used.
TEST_F(SpeechTranscriberOrder, TriesEachLocaleOnceAndAnswersByOutcome) {
  struct Case {
    const char *name;
    Authorization authorization;
    std::vector<std::string> locales;
    std::map<std::string, Script> scripts;
    Outcome expected;
    // Shows what the outcome cannot, such as that five locales with two repeats led to three
    // recognitions, or that none started without permission.
    std::vector<std::string> expectedRecognized;
    // A failure is logged even when a later locale succeeds, but not when the same recogniser had
    // already heard something.
    std::vector<std::string> expectedLog;
  };
  const Authorization granted = Authorization::authorized;
  // Within one recognition the latest partial text that is not blank is kept: after "first words",
  // "first words here", " " and an empty final result, "first words here" is the answer. The first
  // final result settles the matter, so "three four" and a late failure change nothing. Text is
  // sanitised before it counts, which turns "  hello there \n" into "hello there" and a lone
  // "[noise]" into no speech.
  const std::vector<Case> cases = {
      {"repeats, in any case, are tried once at their first place",
       granted,
       {"en-US", "fr-FR", "en-us", "FR-fr", "de-DE"},
       {{"en-US", {{finalResult("")}}},
        {"fr-FR", {{finalResult("")}}},
        {"de-DE", {{finalResult("")}}}},
       Kind::noSpeech,
       {"en-US", "fr-FR", "de-DE"},
       {}},
      {"no locales", granted, {}, {}, Kind::unavailable, {}, {}},
      {"no locales and no permission",
       Authorization::denied,
       {},
       {},
       Kind::permissionDenied,
       {},
       {}},
      {"restricted permission whatever the recognisers",
       Authorization::restricted,
       {"en-US"},
       {{"en-US", {{finalResult("hello there")}}}},
       Kind::permissionDenied,
       {},
       {}},
      {"undetermined permission",
       Authorization::notDetermined,
       {"en-US"},
       {{"en-US", {{finalResult("hello there")}}}},
       Kind::permissionDenied,
       {},
       {}},
      {"a failure, then sanitised text from the next locale",
       granted,
       {"fr-FR", "en-US"},
       {{"fr-FR", {{failed("engine down")}}}, {"en-US", {{finalResult("  hello there \n")}}}},
       std::string("hello there"),
       {"fr-FR", "en-US"},
       {"Legacy recognition failed for fr-FR: engine down"}},
      {"a failure and no speech",
       granted,
       {"fr-FR", "en-US"},
       {{"fr-FR", {{failed("engine down")}}}, {"en-US", {{finalResult("")}}}},
       Kind::engineFailure,
       {"fr-FR", "en-US"},
       {"Legacy recognition failed for fr-FR: engine down"}},
      {"a partial transcript wins over a later failure",
       granted,
       {"en-US"},
       {{"en-US", {{partialResult("hello wor"), failed("timed out")}}}},
       std::string("hello wor"),
       {"en-US"},
       {}},
      {"the latest non-empty partial outlives an empty final result",
       granted,
       {"en-US"},
       {{"en-US",
         {{partialResult("first words"), partialResult("first words here"), partialResult(" "),
           finalResult("")}}}},
       std::string("first words here"),
       {"en-US"},
       {}},
      {"a lone noise marker is no speech",
       granted,
       {"en-US"},
       {{"en-US", {{finalResult("[noise]")}}}},
       Kind::noSpeech,
       {"en-US"},
       {}},
      {"calls after the answer change nothing",
       granted,
       {"en-US"},
       {{"en-US", {{finalResult("one two"), finalResult("three four"), failed("late")}}}},
       std::string("one two"),
       {"en-US"},
       {}},
      {"a recognition that ends without a final result keeps what it heard",
       granted,
       {"en-US"},
       {{"en-US", {{partialResult("so far so good")}}}},
       std::string("so far so good"),
       {"en-US"},
       {}},
      {"a recognition that reports nothing heard nothing",
       granted,
       {"en-US"},
       {{"en-US", {}}},
       Kind::noSpeech,
       {"en-US"},
       {}},
      {"locales without a usable recogniser are skipped silently",
       granted,
       {"xx-XX", "fr-FR", "de-DE"},
       {{"fr-FR", {{finalResult("bonjour")}, false}},
        {"de-DE", {{finalResult("hallo")}, true, false}}},
       Kind::unavailable,
       {},
       {}},
      {"a recogniser that throws has failed",
       granted,
       {"en-US"},
       {{"en-US", {{}, true, true, true}}},
       Kind::engineFailure,
       {"en-US"},
       {"Legacy recognition failed for en-US: recognizer crashed"}},
  };
  for (const Case &c : cases) {
    // SetUp clears the log once per test, but this test runs many cases.
    lines().clear();
    // A new service for each case, so that its list of recognised locales starts empty.
    FakeService service(c.authorization, c.scripts);
    // No such file is needed, as FakeRecognizer ignores the path.
    EXPECT_EQ(outcome("sample.wav", c.locales, service), c.expected) << c.name;
    EXPECT_EQ(service.recognized, c.expectedRecognized) << c.name;
    EXPECT_EQ(lines(), c.expectedLog) << c.name;
  }
}

TEST(SpeechTranscriberError, CarriesTheMessages) {
  struct Case {
    Kind kind;
    std::string message;
  };
  for (const Case &c : {
           Case{Kind::permissionDenied, "Speech recognition permission was not granted. You can "
                                        "type the transcript instead."},
           Case{Kind::unavailable,
                "On-device transcription is unavailable for the current language."},
           Case{Kind::noSpeech,
                "No clear speech was detected. You can type the transcript instead."},
           Case{Kind::engineFailure, "Local transcription could not start. Choose the recording "
                                     "language or type the words spoken in the sample."},
       }) {
    EXPECT_EQ(SpeechTranscriberError(c.kind).what(), c.message);
  }
}

// Real recognition of synthetic speech read by espeak-ng, decoded as the application does.
class PocketSphinxTranscription : public TranscriberLog {
protected:
  void SetUp() override {
    // This override hides the base version, which must be called for the log to be captured.
    TranscriberLog::SetUp();
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("PocketSphinxTranscription-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    TranscriberLog::TearDown();
  }

  // A WAV file of the passage read in the espeak-ng voice.
  std::filesystem::path spoken(const std::string &voice, std::string_view passage) {
    // The passage reaches espeak-ng through a file, so quotes and line breaks in it need no
    // escaping for the shell.
    const auto text = folder_ / (voice + ".txt");
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // command runs.
    std::ofstream(text) << passage;
    const auto file = folder_ / (voice + ".wav");
    const std::string command =
        "espeak-ng -v " + voice + " -f '" + text.string() + "' -w '" + file.string() + "'";
    // Zero means that the command ran and succeeded. ASSERT_EQ cannot be used in a function that
    // returns a value, so a failure is recorded and the path returned all the same.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file;
  }

  static PocketSphinxRecognitionService::Audio decoded(const std::filesystem::path &file) {
    qwen3tts::AudioFileDecoder decoder(file);
    // Braced initialisers are evaluated from left to right, so the samples are read before the
    // rate is asked for.
    return {decoder.readAll(), decoder.sampleRate()};
  }

  // The service receives the decoding function and not the samples; it is static, so it depends on
  // no state of the fixture.
  PocketSphinxRecognitionService service_{decoded};

private:
  std::filesystem::path folder_;
};

// What the words are is not checked: the English model hears synthetic speech poorly.
TEST_F(PocketSphinxTranscription, EnglishSpeechGivesSanitisedText) {
  const auto file = spoken("en-us", VoiceRecordingPrompt::text(SpeechLanguage::english));
  const std::string text = SpeechTranscriber::transcribe(file, {"fr-FR", "en-US"}, service_);
  EXPECT_FALSE(text.empty());
  // Sanitising text that is already sanitised must change nothing, which proves the step was
  // applied without knowing the words.
  EXPECT_EQ(SpeechTranscript::sanitized(text), text);
  EXPECT_TRUE(lines().empty());
}

// The English model makes English words of French speech, with low confidence: no speech.
TEST_F(PocketSphinxTranscription, FrenchSpeechIsNotTakenForEnglish) {
  const auto file = spoken("fr-fr", VoiceRecordingPrompt::text(SpeechLanguage::french));
  // noSpeech and not unavailable: at least one of the locales had a usable recogniser that ran and
  // whose words were rejected.
  EXPECT_EQ(outcome(file, {"fr-FR", "en-US", "es-ES"}, service_), Outcome(Kind::noSpeech));
  // The rejection must not pass for a failure, which would have been logged.
  EXPECT_TRUE(lines().empty());
}

} // namespace
