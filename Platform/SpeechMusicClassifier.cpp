#include "Platform/SpeechMusicClassifier.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <new>
#include <numbers>

namespace {

// Frames of 60 ms every 10 ms: 95 of them cover a one-second window exactly.
constexpr std::size_t frameLength = 960;
constexpr std::size_t frameHop = 160;
constexpr std::size_t windowLength = 16000;
constexpr std::size_t windowHop = 8000;
constexpr std::size_t framesPerHop = windowHop / frameHop;
constexpr std::size_t framesPerWindow = (windowLength - frameLength) / frameHop + 1;
static_assert((windowLength - frameLength) % frameHop == 0 && windowHop % frameHop == 0);
constexpr std::size_t bins = frameLength / 2 + 1;
constexpr std::size_t correlationLength = 2 * frameLength;
// Pitch periods searched: 400 Hz down to 70 Hz.
constexpr std::size_t shortestPeriod = 40;
constexpr std::size_t longestPeriod = 228;

// Every threshold and curve of the classifier. How they were chosen is in docs/ARCHITECTURE.md.
struct Tuning {
  float silentLevel;       // frame RMS below which a frame is silent (−70 dBFS)
  float voicedPeriodicity; // normalised autocorrelation from which a frame is voiced
  float lowEnergyFraction; // a frame is low-energy below this fraction of the window's mean level
  float peakFloor;         // a spectral peak is at least this fraction of the strongest bin
  std::size_t peakSpan;    // frames between the two ends of a held spectral peak
  // Logistic steps, centre and width, on the window's measures.
  float voicedCentre, voicedWidth;           // voiced fraction of the sounding frames
  float clarityCentre, clarityWidth;         // periodicity of the voiced frames: one voice
  float pausesCentre, pausesWidth;           // low-energy fraction: speech pauses between syllables
  float changeCentre, changeWidth;           // spectral flux: speech keeps changing its spectrum
  float persistenceCentre, persistenceWidth; // peak persistence: music holds its tones
};

constexpr Tuning tuning{
    .silentLevel = 3.16e-4f,
    .voicedPeriodicity = 0.6f,
    .lowEnergyFraction = 0.5f,
    .peakFloor = 0.1f,
    .peakSpan = 10,
    .voicedCentre = 0.5f,
    .voicedWidth = 0.07f,
    .clarityCentre = 0.78f,
    .clarityWidth = 0.02f,
    .pausesCentre = 0.12f,
    .pausesWidth = 0.03f,
    .changeCentre = 0.2f,
    .changeWidth = 0.03f,
    .persistenceCentre = 0.7f,
    .persistenceWidth = 0.05f,
};

// What one frame shows.
struct Frame {
  float level = 0;       // RMS
  float periodicity = 0; // 0 to 1: how strongly the frame repeats at its best pitch period
  float flux = 0;        // change of the spectrum's shape since the frame before, 0 to √2
  float persistence = 0; // share of the tonal peaks' energy that was there `peakSpan` frames ago
};

struct WindowFeatures {
  float level = 0;       // mean frame RMS
  float lowEnergy = 0;   // fraction of frames below half the mean level
  float voiced = 0;      // fraction of the sounding frames that are voiced
  float flux = 0;        // mean spectral flux of the sounding frames
  float persistence = 0; // mean peak persistence of the sounding frames
  float clarity = 0;     // mean periodicity of the voiced frames
};

struct RealTransform {
  RealTransform(std::size_t length, bool inverse)
      : config(kiss_fftr_alloc(static_cast<int>(length), inverse ? 1 : 0, nullptr, nullptr)) {
    if (config == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~RealTransform() { kiss_fftr_free(config); }
  RealTransform(const RealTransform &) = delete;
  RealTransform &operator=(const RealTransform &) = delete;

  kiss_fftr_cfg config;
};

class FrameAnalyser {
public:
  FrameAnalyser()
      : spectrum_(frameLength, false)
      , correlationForward_(correlationLength, false)
      , correlationInverse_(correlationLength, true)
      , taper_(frameLength)
      , taperCorrelation_(longestPeriod + 1)
      , previousShape_(bins, 0.0f)
      , windowed_(correlationLength, 0.0f)
      , transformed_(correlationLength / 2 + 1)
      , correlation_(correlationLength) {
    for (std::size_t i = 0; i < frameLength; ++i) {
      taper_[i] = static_cast<float>(
          0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / frameLength));
    }
    // The taper's own autocorrelation, which divides the frame's (Boersma's correction).
    for (std::size_t lag = 0; lag <= longestPeriod; ++lag) {
      double sum = 0;
      for (std::size_t i = 0; i + lag < frameLength; ++i) {
        sum += static_cast<double>(taper_[i]) * taper_[i + lag];
      }
      taperCorrelation_[lag] = static_cast<float>(sum);
    }
    for (std::size_t lag = longestPeriod + 1; lag-- > 0;) {
      taperCorrelation_[lag] /= taperCorrelation_[0];
    }
  }

  Frame analyse(const float *samples) {
    Frame frame;
    double energy = 0;
    for (std::size_t i = 0; i < frameLength; ++i) {
      energy += static_cast<double>(samples[i]) * samples[i];
      windowed_[i] = samples[i] * taper_[i];
    }
    frame.level = static_cast<float>(std::sqrt(energy / frameLength));
    std::fill(windowed_.begin() + frameLength, windowed_.end(), 0.0f);

    measureSpectrum(frame);
    measurePeriodicity(frame);
    return frame;
  }

private:
  // Flux: distance between this frame's magnitude spectrum and the last one, both scaled to
  // unit length.
  void measureSpectrum(Frame &frame) {
    kiss_fftr(spectrum_.config, windowed_.data(), transformed_.data());
    std::vector<float> shape(bins);
    double norm = 0;
    for (std::size_t k = 0; k < bins; ++k) {
      const double power = static_cast<double>(transformed_[k].r) * transformed_[k].r +
                           static_cast<double>(transformed_[k].i) * transformed_[k].i;
      shape[k] = static_cast<float>(std::sqrt(power));
      norm += power;
    }
    const double scale = norm > 0 ? 1 / std::sqrt(norm) : 0;
    double distance = 0;
    for (std::size_t k = 0; k < bins; ++k) {
      shape[k] = static_cast<float>(shape[k] * scale);
      const double difference = shape[k] - previousShape_[k];
      distance += difference * difference;
    }
    frame.flux = static_cast<float>(std::sqrt(distance));
    frame.persistence = measurePersistence(shape);
    previousShape_ = std::move(shape);
  }

  // Peaks: local maxima over two bins on each side, within `peakFloor` of the strongest bin.
  float measurePersistence(const std::vector<float> &shape) {
    std::vector<bool> peaks(bins, false);
    const float strongest = *std::max_element(shape.begin(), shape.end());
    double total = 0;
    double kept = 0;
    const std::vector<bool> &before = peakHistory_[historyIndex_];
    for (std::size_t k = 2; k + 2 < bins; ++k) {
      const float value = shape[k];
      if (value < tuning.peakFloor * strongest || value < shape[k - 1] || value < shape[k - 2] ||
          value < shape[k + 1] || value < shape[k + 2] || !(value > 0)) {
        continue;
      }
      peaks[k] = true;
      const double energy = static_cast<double>(value) * value;
      total += energy;
      if (before[k] || before[k - 1] || before[k + 1]) {
        kept += energy;
      }
    }
    peakHistory_[historyIndex_] = std::move(peaks);
    historyIndex_ = (historyIndex_ + 1) % peakHistory_.size();
    return total > 0 ? static_cast<float>(kept / total) : 0.0f;
  }

  void measurePeriodicity(Frame &frame) {
    kiss_fftr(correlationForward_.config, windowed_.data(), transformed_.data());
    for (auto &bin : transformed_) {
      bin.r = bin.r * bin.r + bin.i * bin.i;
      bin.i = 0;
    }
    kiss_fftri(correlationInverse_.config, transformed_.data(), correlation_.data());
    const float zeroLag = correlation_[0];
    if (!(zeroLag > 0)) {
      return;
    }
    for (std::size_t lag = shortestPeriod; lag <= longestPeriod; ++lag) {
      const float value = correlation_[lag] / zeroLag / taperCorrelation_[lag];
      frame.periodicity = std::max(frame.periodicity, std::min(value, 1.0f));
    }
  }

  RealTransform spectrum_;
  RealTransform correlationForward_;
  RealTransform correlationInverse_;
  std::vector<float> taper_;
  std::vector<float> taperCorrelation_;
  std::vector<float> previousShape_;
  std::vector<std::vector<bool>> peakHistory_ =
      std::vector<std::vector<bool>>(tuning.peakSpan, std::vector<bool>(bins, false));
  std::size_t historyIndex_ = 0;
  std::vector<float> windowed_;
  std::vector<kiss_fft_cpx> transformed_;
  std::vector<float> correlation_;
};

WindowFeatures measureWindow(std::span<const Frame> frames) {
  WindowFeatures features;
  if (frames.empty()) {
    return features;
  }
  double level = 0;
  for (const Frame &frame : frames) {
    level += frame.level;
  }
  features.level = static_cast<float>(level / static_cast<double>(frames.size()));
  std::size_t lowEnergy = 0;
  std::size_t sounding = 0;
  std::size_t voiced = 0;
  double flux = 0;
  double persistence = 0;
  double clarity = 0;
  for (const Frame &frame : frames) {
    lowEnergy += frame.level < tuning.lowEnergyFraction * features.level ? 1 : 0;
    if (frame.level < tuning.silentLevel) {
      continue;
    }
    ++sounding;
    if (frame.periodicity >= tuning.voicedPeriodicity) {
      ++voiced;
      clarity += frame.periodicity;
    }
    flux += frame.flux;
    persistence += frame.persistence;
  }
  features.lowEnergy = static_cast<float>(lowEnergy) / static_cast<float>(frames.size());
  if (sounding > 0) {
    const auto count = static_cast<double>(sounding);
    features.voiced = static_cast<float>(static_cast<double>(voiced) / count);
    features.flux = static_cast<float>(flux / count);
    features.persistence = static_cast<float>(persistence / count);
    features.clarity = voiced > 0 ? static_cast<float>(clarity / static_cast<double>(voiced)) : 0;
  }
  return features;
}

float logistic(float value, float centre, float width) {
  return 1.0f / (1.0f + std::exp(-(value - centre) / width));
}

// Speech: mostly voiced sound, each voiced frame clearly one pitch (several instruments at once
// repeat less cleanly), that pauses at the syllable rate and keeps changing its spectrum, without
// held tones. Music: sound that sustains and holds its tones. Noise is neither voiced nor held.
SoundWindowClassification classify(const WindowFeatures &features) {
  SoundWindowClassification result;
  if (features.level < tuning.silentLevel) {
    return result;
  }
  const float voiced = logistic(features.voiced, tuning.voicedCentre, tuning.voicedWidth);
  const float clear = logistic(features.clarity, tuning.clarityCentre, tuning.clarityWidth);
  const float pauses = logistic(features.lowEnergy, tuning.pausesCentre, tuning.pausesWidth);
  const float changing = logistic(features.flux, tuning.changeCentre, tuning.changeWidth);
  const float held =
      logistic(features.persistence, tuning.persistenceCentre, tuning.persistenceWidth);
  result.speechConfidence = voiced * clear * pauses * changing * (1 - held);
  result.musicConfidence = (1 - pauses) * held;
  return result;
}

} // namespace

struct SpeechMusicClassifier::State {
  FrameAnalyser analyser;
  std::vector<float> pending;  // samples from the next frame's start on
  std::deque<Frame> frames;    // from the current window's first frame on
  std::size_t windowIndex = 0; // of the current window
  std::size_t sampleCount = 0; // samples appended so far
  std::vector<SoundWindowClassification> windows;

  void emitWindow(std::span<const Frame> windowFrames, std::size_t firstSample,
                  std::size_t length) {
    auto result = classify(measureWindow(windowFrames));
    result.start = static_cast<double>(firstSample) / sampleRate;
    result.duration = static_cast<double>(length) / sampleRate;
    windows.push_back(result);
  }
};

SpeechMusicClassifier::SpeechMusicClassifier()
    : state_(std::make_unique<State>()) {}

SpeechMusicClassifier::~SpeechMusicClassifier() = default;

void SpeechMusicClassifier::append(std::span<const float> samples) {
  State &state = *state_;
  state.sampleCount += samples.size();
  state.pending.insert(state.pending.end(), samples.begin(), samples.end());
  std::size_t offset = 0;
  while (state.pending.size() - offset >= frameLength) {
    state.frames.push_back(state.analyser.analyse(state.pending.data() + offset));
    offset += frameHop;
    if (state.frames.size() == framesPerWindow) {
      const std::vector<Frame> windowFrames(state.frames.begin(), state.frames.end());
      state.emitWindow(windowFrames, state.windowIndex * windowHop, windowLength);
      ++state.windowIndex;
      state.frames.erase(state.frames.begin(), state.frames.begin() + framesPerHop);
    }
  }
  state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<long>(offset));
}

std::vector<SoundWindowClassification> SpeechMusicClassifier::finish() {
  State &state = *state_;
  if (state.windows.empty() && state.sampleCount > 0) {
    // Shorter than one window: one window over what there is, its last frame padded with silence.
    std::vector<Frame> windowFrames(state.frames.begin(), state.frames.end());
    if (!state.pending.empty()) {
      std::vector<float> last(state.pending);
      last.resize(std::max(last.size(), frameLength), 0.0f);
      windowFrames.push_back(state.analyser.analyse(last.data()));
    }
    state.emitWindow(windowFrames, 0, state.sampleCount);
  }
  return std::move(state.windows);
}
