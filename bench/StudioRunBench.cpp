// A Studio run at full size with random weights: one take, and three takes rendered one after
// another and together in one batch, in one process. Each run is split into its phases: the
// prompt (the reference's speaker embedding or codes, and the prefill), the frame loop, the codec
// and the judging of every take as the cloning engine judges it (polish, quality report, windowed
// speaker consistency, dynamics). Prints the ratios against one take, the codec's share, peak
// memory, and checks that every take of the batch is byte for byte the take rendered alone.
//
// Usage: StudioRunBench [speaker|transcript] [frames] [repetitions] [threads] [reference seconds].
// Decoding is greedy, so that every take runs to exactly `frames` frames (see FullSizeModels.h);
// the takes differ by their repetition penalties, 1.0, 1.05 and 1.1. Every figure is the best of
// the repetitions, printed with the load average: the machine may be shared.
// TALVORO_KERNEL_PATH chooses the kernel path (bench/KernelPathChoice.h).

#include "Array/Memory.h"
#include "Array/Ops.h"
#include "Array/Random.h"
#include "Array/ThreadPool.h"
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "Talvoro/Engines/CloneCandidateAssessment.h"
#include "Talvoro/Engines/QwenSpeechModel.h"
#include "TalvoroCore/Audio/AudioSampleProcessor.h"
#include "bench/FullSizeModels.h"
#include "bench/KernelPathChoice.h"
#include "bench/RunMeasures.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using qwen3tts::BatchedSequence;
using qwen3tts::BatchedSpeech;
using qwen3tts::Qwen3TTSGenerator;
using Clock = std::chrono::steady_clock;

constexpr const char *transcript = "I recorded this on a quiet afternoon.";
constexpr int sampleRate = 24000;

// A steady synthetic voice: two partials with a slow vibrato.
std::vector<float> referenceVoice(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * sampleRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    const double pitch = 140.0 + 8.0 * std::sin(2.0 * M_PI * 5.0 * t);
    samples[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * pitch * t) +
                                    0.2 * std::sin(2.0 * M_PI * 3.0 * pitch * t));
  }
  return samples;
}

// The phases of one run, in seconds.
struct Phases {
  double prompt = 0;
  double frameLoop = 0;
  double codec = 0;
  double judging = 0;
  std::int64_t frames = 0; // the takes' frames together

  double total() const { return prompt + frameLoop + codec + judging; }
};

// The moments a generation call passes: its first frame (the prompt is done) and the last
// sequence's end (the frames are done).
struct Moments {
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> firstToken;
  Clock::time_point lastCompletion;
  std::int64_t frames = 0;

  void token() {
    ++frames;
    if (!firstToken) {
      firstToken = Clock::now();
    }
  }
  void completion() { lastCompletion = Clock::now(); }

  void addTo(Phases &phases, Clock::time_point returned) const {
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const Clock::time_point prompted = firstToken.value_or(lastCompletion);
    phases.prompt += seconds(prompted - start);
    phases.frameLoop += seconds(lastCompletion - prompted);
    phases.codec += seconds(returned - lastCompletion);
    phases.frames += frames;
  }
};

class StudioRun {
public:
  StudioRun(std::shared_ptr<qwen3tts::Qwen3TTSModel> model, bool transcriptMode,
            std::int64_t frames, double referenceSeconds)
      : model_(std::move(model))
      , speech_(qwenSpeechModel(model_))
      , transcriptMode_(transcriptMode)
      , frames_(frames)
      , reference_(referenceVoice(referenceSeconds))
      , referenceAudio_(nd::array(reference_, {static_cast<std::int64_t>(reference_.size())}))
      , generator_(*model_, decoderOf(*model_), referenceCodes(referenceSeconds)) {}

  // Take t of a run: its own seed and repetition penalty.
  BatchedSequence sequence(int take, Moments &moments) const {
    return {0x5eed0000ULL + static_cast<std::uint64_t>(take),
            {0.0f, 0, 0.0f, 1.0f + 0.05f * static_cast<float>(take - 1)},
            frames_,
            [&moments](std::int64_t) { moments.token(); },
            [&moments](bool) { moments.completion(); },
            {}};
  }

  // Takes 1 to `takes`, one call each, as the engine renders them today.
  std::vector<std::vector<float>> sequential(int takes, Phases &phases) const {
    std::vector<std::vector<float>> waves;
    for (int take = 1; take <= takes; ++take) {
      Moments moments;
      const BatchedSequence s = sequence(take, moments);
      nd::random::seed(s.seed);
      const nd::Array wave =
          transcriptMode_
              ? generator_.generateVoiceClone(bench::storyScript, referenceAudio_, transcript,
                                              "english", s.sampling, s.maxTokens, s.onToken,
                                              s.onCompletion)
              : generator_.generateVoiceCloneXVector(bench::storyScript, referenceAudio_, "english",
                                                     s.sampling, s.maxTokens, s.onToken,
                                                     s.onCompletion);
      moments.addTo(phases, Clock::now());
      waves.push_back(wave.toVector<float>());
      judge({waves.back()}, phases);
    }
    return waves;
  }

  // Takes 1 to `takes` in one batch.
  std::vector<std::vector<float>> batched(int takes, Phases &phases) const {
    Moments moments;
    std::vector<BatchedSequence> sequences;
    for (int take = 1; take <= takes; ++take) {
      sequences.push_back(sequence(take, moments));
    }
    const std::vector<BatchedSpeech> speech =
        transcriptMode_ ? generator_.generateVoiceCloneBatch(bench::storyScript, referenceAudio_,
                                                             transcript, "english", sequences)
                        : generator_.generateVoiceCloneXVectorBatch(
                              bench::storyScript, referenceAudio_, "english", sequences);
    moments.addTo(phases, Clock::now());
    std::vector<std::vector<float>> waves;
    for (const BatchedSpeech &take : speech) {
      if (take.error) {
        std::rethrow_exception(take.error);
      }
      waves.push_back(take.audio.toVector<float>());
    }
    judge(waves, phases);
    return waves;
  }

  std::int64_t promptPositions() const {
    if (!transcriptMode_) {
      const nd::Array embedding = model_->extractSpeakerEmbedding(referenceAudio_, sampleRate);
      return qwen3tts::prepareGenerationInputs(*model_, bench::storyScript, "english", "",
                                               std::nullopt, embedding)
          .inputEmbeds.shape(1);
    }
    return qwen3tts::prepareICLGenerationInputs(*model_, bench::storyScript, referenceAudio_,
                                                transcript, "english", referenceCodesOf_)
        .inputEmbeds.shape(1);
  }

private:
  static qwen3tts::SpeechDecoder decoderOf(const qwen3tts::Qwen3TTSModel &model) {
    return [codec = model.speechTokenizer](const nd::Array &codes,
                                           const qwen3tts::DecodeProgress &progress) {
      const auto decoded = codec->decode(codes, progress);
      return qwen3tts::DecodedSpeech{decoded.audio, decoded.audioLengths};
    };
  }

  // The full-size codec has no encoder: the reference's codes stand in, 12.5 frames a second.
  qwen3tts::SpeechEncoder referenceCodes(double seconds) {
    const auto frames = static_cast<std::int64_t>(std::lround(seconds * 12.5));
    referenceCodesOf_ = [frames](const nd::Array &) {
      std::vector<std::uint32_t> codes;
      for (std::int64_t i = 0; i < 16 * frames; ++i) {
        codes.push_back(static_cast<std::uint32_t>(1 + (i * 7919) % 2047));
      }
      return nd::array(codes, {1, 16, frames});
    };
    return referenceCodesOf_;
  }

  // What the engine measures of each call's reference and of every take.
  void judge(const std::vector<std::vector<float>> &waves, Phases &phases) const {
    const auto start = Clock::now();
    const std::vector<float> referenceEmbedding =
        CloneCandidateRules::speakerEmbedding(referenceAudio_, *speech_);
    AudioSampleProcessor::generatedAudioQuality(reference_, sampleRate);
    AudioSampleProcessor::crestFactor(reference_);
    AudioSampleProcessor::maximumSampleJumpRatio(reference_);
    for (const std::vector<float> &wave : waves) {
      const std::vector<float> polished =
          AudioSampleProcessor::polishGeneratedAudio(wave, sampleRate);
      AudioSampleProcessor::generatedAudioQuality(polished, sampleRate);
      AudioSampleProcessor::crestFactor(polished);
      AudioSampleProcessor::maximumSampleJumpRatio(polished);
      CloneCandidateRules::windowedSpeakerConsistency(referenceEmbedding, polished, sampleRate,
                                                      *speech_);
    }
    phases.judging += bench::secondsSince(start);
  }

  std::shared_ptr<qwen3tts::Qwen3TTSModel> model_;
  std::shared_ptr<SpeechModel> speech_;
  bool transcriptMode_;
  std::int64_t frames_;
  std::vector<float> reference_;
  nd::Array referenceAudio_;
  qwen3tts::SpeechEncoder referenceCodesOf_;
  Qwen3TTSGenerator generator_;
};

void keepBest(Phases &best, const Phases &run) {
  if (run.total() < best.total()) {
    best = run;
  }
}

void printPhases(const char *name, const Phases &p, double load) {
  std::printf("%-22s prompt %6.2f s  frame loop %6.2f s (%lld frames)  codec %5.2f s  judging "
              "%5.2f s  total %6.2f s  [load %.1f]\n",
              name, p.prompt, p.frameLoop, static_cast<long long>(p.frames), p.codec, p.judging,
              p.total(), load);
}

} // namespace

int main(int argc, char **argv) {
  // First, so that the threads argument holds over TALVORO_THREADS, as in FullModelBench.
  bench::chooseKernelPathFromEnvironment();
  const bool transcriptMode = argc > 1 && std::strcmp(argv[1], "transcript") == 0;
  const std::int64_t frames = argc > 2 ? std::stoll(argv[2]) : 100;
  const int repetitions = argc > 3 ? std::stoi(argv[3]) : 2;
  if (argc > 4) {
    nd::setThreadCount(std::stoi(argv[4]));
  }
  const double referenceSeconds = argc > 5 ? std::stod(argv[5]) : 4.0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bench::FullSizeWeights weights = bench::FullSizeWeights::affine8;
  if (!bench::hasFullSizeModel(weights)) {
    bench::writeFullSizeModel(weights);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  const auto model = qwen3tts::Qwen3TTSModel::fromPretrained(bench::fullSizeModelFolder(weights));
  const StudioRun run(model, transcriptMode, frames, referenceSeconds);
  std::printf("model %s, %d threads, %s mode, prompt of %lld positions, at most %lld frames per "
              "take\n",
              bench::weightsName(weights), nd::threadCount(),
              transcriptMode ? "transcript" : "speaker",
              static_cast<long long>(run.promptPositions()), static_cast<long long>(frames));

  const double infinity = std::numeric_limits<double>::infinity();
  Phases one{infinity};
  Phases sequentialThree{infinity};
  Phases batchedThree{infinity};
  bool identical = true;
  for (int r = 0; r < repetitions; ++r) {
    Phases p;
    run.sequential(1, p);
    keepBest(one, p);
    Phases b;
    const auto together = run.batched(3, b);
    keepBest(batchedThree, b);
    Phases s;
    const auto alone = run.sequential(3, s);
    keepBest(sequentialThree, s);
    identical = identical && together == alone;
    // The ratios within one repetition, whose parts ran next to each other.
    std::printf("repetition %d: one take %.2f s, three in turn %.2f s, three together %.2f s; "
                "three together / one: frame loop %.2fx, whole run %.2fx  [load %.1f]\n",
                r + 1, p.total(), s.total(), b.total(), b.frameLoop / p.frameLoop,
                b.total() / p.total(), bench::loadAverage());
  }
  const double load = bench::loadAverage();
  printPhases("one take", one, load);
  printPhases("three takes in turn", sequentialThree, load);
  printPhases("three takes together", batchedThree, load);
  std::printf("frame loop, three together / one: %.2fx (%lld frames of one take; %lld of the "
              "three together)\n",
              batchedThree.frameLoop / one.frameLoop, static_cast<long long>(one.frames),
              static_cast<long long>(batchedThree.frames));
  std::printf("whole run, three together / one: %.2fx; three in turn / one: %.2fx; codec share "
              "of three together: %.0f%%\n",
              batchedThree.total() / one.total(), sequentialThree.total() / one.total(),
              100.0 * batchedThree.codec / batchedThree.total());
  std::printf("every take of the batch byte-identical to the take alone: %s\n",
              identical ? "yes" : "NO");
  bench::printPeakMemory();
  return identical ? 0 : 1;
}
