/*
 * Streams an audio file through a speech and music classifier and copies the resulting windows
 * into a VoiceSampleAnalysis. The file is decoded at the classifier's own rate, and finish is
 * called once, after the last chunk or a stop request.
 */
#include "Talvoro/Intake/VoiceSampleAnalyzer.h"

#include "Platform/SpeechMusicClassifier.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Talvoro/Intake/AudioPreprocessor.h"

#include <cstdint>

namespace VoiceSampleAnalyzer {

VoiceSampleAnalysis analyze(const std::filesystem::path &url, std::stop_token stop) {
  constexpr auto rate = SpeechMusicClassifier::sampleRate;
  qwen3tts::AudioFileDecoder::Options options;
  options.sampleRate = rate;
  options.endFrame = static_cast<std::uint64_t>(AudioPreprocessor::longestSourceSeconds * rate);
  qwen3tts::AudioFileDecoder decoder(url, options);
  SpeechMusicClassifier classifier;
  std::uint64_t frames = 0;
  for (auto samples = decoder.next(); !samples.empty() && !stop.stop_requested();
       samples = decoder.next()) {
    classifier.append(samples);
    frames += samples.size();
  }
  VoiceSampleAnalysis analysis;
  for (const auto &window : classifier.finish()) {
    analysis.windows.push_back(
        {window.start, window.duration, window.speechConfidence, window.musicConfidence});
  }
  // Frames were counted at the classifier's rate, so the same rate turns them into seconds; after
  // a stop they cover only the chunks appended.
  analysis.duration = static_cast<double>(frames) / rate;
  return analysis;
}

} // namespace VoiceSampleAnalyzer
