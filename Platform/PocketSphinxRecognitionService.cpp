/*
 * Turns an audio file into an English transcript, or an empty one when the clip holds no credible
 * speech. Both the recogniser and hear() go through hearFile(): the reader supplies samples, which
 * are brought to 16 kHz, classified in windows and decoded only when enough windows are speech.
 * The recogniser then applies the confidence floor through transcript(), while hear() returns the
 * measurements unfiltered. Failures travel as exceptions; recognize() hands them to its handler,
 * and hear() lets them reach the caller.
 */
#include "Platform/PocketSphinxRecognitionService.h"

#include <pocketsphinx.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// The acoustic model's rate.
constexpr int modelSampleRate = 16000;
// Posteriors are floored here before averaging, so one hopeless word cannot outweigh a sentence.
constexpr double smallestPosterior = 1e-6;

struct ModelFiles {
  std::filesystem::path acousticModel;
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;
};

// Only assembles the paths; isAvailable() checks that the files exist.
ModelFiles modelFiles(const std::filesystem::path &folder) {
  return {folder / "en-us", folder / "en-us.lm.bin", folder / "cmudict-en-us.dict"};
}

struct ConfigDeleter {
  void operator()(cmd_ln_t *config) const { cmd_ln_free_r(config); }
};
struct DecoderDeleter {
  void operator()(ps_decoder_t *decoder) const { ps_free(decoder); }
};
using Config = std::unique_ptr<cmd_ln_t, ConfigDeleter>;
using Decoder = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// The audio at the model's rate. The resampler matters: the aliasing of a cheap one shifts the
// model's posteriors a long way on the upper filter bands.
std::vector<float> atModelRate(const PocketSphinxRecognitionService::Audio &audio) {
  if (audio.sampleRate <= 0) {
    throw std::runtime_error("the audio has no sample rate");
  }
  // An empty clip needs no resampling and goes on as it is.
  if (audio.sampleRate == modelSampleRate || audio.samples.empty()) {
    return audio.samples;
  }
  const double ratio = static_cast<double>(modelSampleRate) / audio.sampleRate;
  // Rounded up with one sample to spare: 1000 samples at 44.1 kHz come to 362.8, so there is room
  // for 364.
  std::vector<float> resampled(
      static_cast<std::size_t>(std::ceil(static_cast<double>(audio.samples.size()) * ratio)) + 1);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t produced = 0;
  const soxr_error_t error =
      soxr_oneshot(audio.sampleRate, modelSampleRate, 1, audio.samples.data(), audio.samples.size(),
                   nullptr, resampled.data(), resampled.size(), &produced, &io, &quality, nullptr);
  if (error != nullptr) {
    throw std::runtime_error(std::string("resampling failed: ") + error);
  }
  // Drops the unused end of the buffer, which would otherwise be heard as silence.
  resampled.resize(produced);
  return resampled;
}

std::vector<std::int16_t> pcm16(const std::vector<float> &samples) {
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), [](float sample) {
    // NaN and infinities become silence, since rounding them to an integer has no defined value.
    // Clamping keeps louder samples from wrapping around: 1.5 becomes 32767, not a negative
    // number.
    if (!std::isfinite(sample)) {
      return std::int16_t{0};
    }
    return static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
  });
  return pcm;
}

// Catches the dictionary's non-words, such as <sil> and [NOISE], by their first character.
bool isFiller(const char *word) {
  return word[0] == '<' || word[0] == '[';
}

// The duration-weighted geometric mean of the posteriors of the hypothesis's words (silences and
// noises left out); 0 when it has no words.
double confidence(ps_decoder_t *decoder) {
  logmath_t *logmath = ps_get_logmath(decoder);
  double weightedLog = 0;
  double frames = 0;
  // ps_seg_next() frees the iterator when it reaches the end, so leaving this loop early would
  // leak it.
  for (ps_seg_t *segment = ps_seg_iter(decoder); segment != nullptr;
       segment = ps_seg_next(segment)) {
    if (isFiller(ps_seg_word(segment))) {
      continue;
    }
    int first = 0;
    int last = 0;
    ps_seg_frames(segment, &first, &last);
    int32 acoustic = 0;
    int32 language = 0;
    int32 backoff = 0;
    const double posterior =
        logmath_log_to_ln(logmath, ps_seg_prob(segment, &acoustic, &language, &backoff));
    // Both frame numbers are inclusive: a word from 10 to 19 lasts 10 frames.
    const double length = std::max(last - first + 1, 1);
    weightedLog += length * std::max(posterior, std::log(smallestPosterior));
    frames += length;
  }
  // With 30 frames at a posterior of 0.9 and 10 at 0.1, the mean log is about -0.65 and the result
  // about 0.52. Without words the division would be by zero.
  return frames > 0 ? std::exp(weightedLog / frames) : 0.0;
}

std::vector<SoundWindowClassification> classify(const std::vector<float> &samples) {
  // The classifier gets the same samples as the decoder, with no resampling between, so the two
  // rates must agree.
  static_assert(SpeechMusicClassifier::sampleRate == modelSampleRate);
  SpeechMusicClassifier classifier;
  classifier.append(samples);
  return classifier.finish();
}

// Decodes the samples into the hearing's hypothesis and confidence; false when the decoder fails.
// Dither (seeded, so the same audio gives the same words) keeps stretches of digital silence,
// such as a noise gate leaves, from throwing the features off.
bool decode(const ModelFiles &files, const std::vector<float> &samples,
            PocketSphinxRecognitionService::Hearing &hearing) {
  const std::string acousticModel = files.acousticModel.string();
  const std::string languageModel = files.languageModel.string();
  const std::string dictionary = files.dictionary.string();
  // The options are name and value pairs ended by nullptr; TRUE makes an unknown option an error.
  // The log goes to /dev/null.
  const Config config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acousticModel.c_str(), "-lm",
                                  languageModel.c_str(), "-dict", dictionary.c_str(), "-dither",
                                  "yes", "-seed", "1", "-logfn", "/dev/null", nullptr));
  if (!config) {
    return false;
  }
  const std::vector<std::int16_t> pcm = pcm16(samples);
  // Declared after the configuration, so the decoder is freed first.
  const Decoder decoder(ps_init(config.get()));
  // The steps must run in this order, and the first failure skips the rest. The whole clip goes in
  // as one block, which the final TRUE tells the decoder.
  if (!decoder || ps_start_utt(decoder.get()) < 0 ||
      ps_process_raw(decoder.get(), pcm.data(), pcm.size(), FALSE, TRUE) < 0 ||
      ps_end_utt(decoder.get()) < 0) {
    return false;
  }
  int32 score = 0;
  const char *hypothesis = ps_get_hyp(decoder.get(), &score);
  // The text belongs to the decoder, so it is copied before the decoder is freed. No hypothesis is
  // not a failure: it gives "" and a confidence of 0.
  hearing.hypothesis = hypothesis != nullptr ? hypothesis : "";
  hearing.confidence = hypothesis != nullptr ? confidence(decoder.get()) : 0.0;
  return true;
}

// Reads and classifies the file and, when it holds speech, decodes it.
PocketSphinxRecognitionService::Hearing
hearFile(const PocketSphinxRecognitionService::AudioReader &reader, const ModelFiles &files,
         const std::filesystem::path &file) {
  const std::vector<float> samples = atModelRate(reader(file));
  PocketSphinxRecognitionService::Hearing hearing;
  hearing.windows = classify(samples);
  // A clip without speech skips the decoder and keeps the empty hypothesis and zero confidence.
  if (PocketSphinxRecognitionService::holdsSpeech(hearing.windows) &&
      !decode(files, samples, hearing)) {
    throw std::runtime_error("PocketSphinx could not decode the audio");
  }
  return hearing;
}

class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
  // Keeps its own copies of the reader and paths, so it does not depend on the service staying
  // alive.
  PocketSphinxRecognizer(const PocketSphinxRecognitionService::AudioReader &reader,
                         ModelFiles files)
      : reader_(reader)
      , files_(std::move(files)) {}

  bool isAvailable() const override {
    // With an error code, a path that cannot be examined counts as missing instead of throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(files_.acousticModel / "mdef", error) &&
           std::filesystem::is_regular_file(files_.languageModel, error) &&
           std::filesystem::is_regular_file(files_.dictionary, error);
  }

  bool supportsOnDeviceRecognition() const override { return true; }

  // One final result once the whole file is heard; partial hypotheses are not reported, since
  // their confidence is known only at the end.
  void recognize(const std::filesystem::path &file, const ResultHandler &handler) override {
    std::string transcript;
    try {
      transcript = PocketSphinxRecognitionService::transcript(hearFile(reader_, files_, file));
    } catch (const std::exception &error) {
      handler(std::nullopt, SpeechRecognitionFailure{error.what()});
      return;
    }
    // Outside the try block, so an exception from the handler does not lead to a second call
    // reporting a failure.
    handler(SpeechRecognitionResult{std::move(transcript), true}, std::nullopt);
  }

private:
  PocketSphinxRecognitionService::AudioReader reader_;
  ModelFiles files_;
};

} // namespace

std::filesystem::path PocketSphinxRecognitionService::defaultModelFolder() {
  return "/usr/share/pocketsphinx/model/en-us";
}

PocketSphinxRecognitionService::PocketSphinxRecognitionService(AudioReader reader,
                                                               std::filesystem::path modelFolder)
    : reader_(std::move(reader))
    , modelFolder_(std::move(modelFolder)) {}

SpeechRecognitionAuthorization PocketSphinxRecognitionService::requestAuthorization() {
  return SpeechRecognitionAuthorization::authorized;
}

std::unique_ptr<SpeechRecognizer>
PocketSphinxRecognitionService::makeRecognizer(const std::string &locale) {
  if (!isEnglishLocale(locale)) {
    return nullptr;
  }
  return std::make_unique<PocketSphinxRecognizer>(reader_, modelFiles(modelFolder_));
}

PocketSphinxRecognitionService::Hearing
PocketSphinxRecognitionService::hear(const std::filesystem::path &file) const {
  return hearFile(reader_, modelFiles(modelFolder_), file);
}

bool PocketSphinxRecognitionService::isSpeechWindow(const SoundWindowClassification &window) {
  // A tie goes against speech: 0.5 for both is not a speech window.
  return window.speechConfidence >= 0.5 && window.speechConfidence > window.musicConfidence;
}

bool PocketSphinxRecognitionService::holdsSpeech(
    const std::vector<SoundWindowClassification> &windows) {
  const auto speech = std::count_if(windows.begin(), windows.end(), isSpeechWindow);
  // Three windows of six suffice, two of five do not. The check for no windows is needed because 0
  // >= 0 would pass.
  return !windows.empty() &&
         static_cast<double>(speech) >= speechShareFloor * static_cast<double>(windows.size());
}

std::string PocketSphinxRecognitionService::transcript(const Hearing &hearing) {
  // Checks the windows again, so a hearing without speech gives "" whatever its other fields say;
  // a confidence of exactly 0.4 passes.
  if (!holdsSpeech(hearing.windows) || hearing.confidence < confidenceFloor) {
    return "";
  }
  return hearing.hypothesis;
}

bool PocketSphinxRecognitionService::isEnglishLocale(const std::string &locale) {
  // The language is the identifier up to its region, script, encoding or modifier.
  std::string language = locale.substr(0, locale.find_first_of("-_.@"));
  // Lowers ASCII letters only, whatever the process's locale: "EN_gb" is cut to "EN" and matches,
  // while "eng" stays whole and does not.
  std::transform(language.begin(), language.end(), language.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return language == "en";
}
