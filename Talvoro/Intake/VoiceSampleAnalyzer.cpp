#include "Talvoro/Intake/VoiceSampleAnalyzer.h"

#include "Platform/SpeechMusicClassifier.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"

namespace VoiceSampleAnalyzer {

VoiceSampleAnalysis analyze(const std::filesystem::path &url) {
  qwen3tts::AudioFileDecoder::Options options;
  options.sampleRate = SpeechMusicClassifier::sampleRate;
  qwen3tts::AudioFileDecoder decoder(url, options);
  SpeechMusicClassifier classifier;
  for (auto samples = decoder.next(); !samples.empty(); samples = decoder.next()) {
    classifier.append(samples);
  }
  VoiceSampleAnalysis analysis;
  for (const auto &window : classifier.finish()) {
    analysis.windows.push_back(
        {window.start, window.duration, window.speechConfidence, window.musicConfidence});
  }
  return analysis;
}

} // namespace VoiceSampleAnalyzer
