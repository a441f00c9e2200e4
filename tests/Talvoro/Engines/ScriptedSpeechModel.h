#pragma once

#include "Array/Ops.h"
#include "Array/Random.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Talvoro/Engines/SpeechModel.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A speech model that plays back scripted takes. Before its first generation its speaker
// embedding is (1, 0); after a take it is the take's, so the take's speaker consistency is the
// cosine `consistency` the script gives. Audio shorter than `shortestEmbeddedAudio` samples is
// refused as the speaker encoder refuses it.
class ScriptedSpeechModel : public SpeechModel {
public:
  struct Take {
    std::vector<float> samples;
    bool reachedEnd = true;
    int tokens = 0;
    double consistency = 1;
    std::optional<std::string> error;
  };

  struct Call {
    std::string mode; // "transcript", "speaker" or "design"
    std::string text;
    std::string referenceText;
    std::string language;
    std::string instruct;
    qwen3tts::SamplingArguments sampling;
    std::int64_t maxTokens = 0;
    // Draws of the array library's generator at the call: equal exactly when it was seeded alike.
    std::vector<std::int32_t> randomDraws;
  };

  explicit ScriptedSpeechModel(std::string type = "base", bool cloning = true)
      : type_(std::move(type))
      , cloning_(cloning) {}

  bool supportsVoiceCloning() const override { return cloning_; }
  std::string ttsModelType() const override { return type_; }
  std::int64_t sampleRate() const override { return 24000; }
  std::int64_t frameBudget(const std::string &, std::int64_t maxTokens) const override {
    return std::min(budget, maxTokens);
  }

  nd::Array extractSpeakerEmbedding(const nd::Array &audio, std::int64_t) override {
    embeddedLengths.push_back(audio.size());
    if (audio.size() < shortestEmbeddedAudio) {
      throw qwen3tts::AudioGenerationError::invalidInput(
          "Audio too short for speaker embedding extraction");
    }
    const auto c = static_cast<float>(embeddingCosine_);
    return nd::array(std::vector<float>{c, std::sqrt(1 - c * c)}, {1, 2});
  }

  nd::Array generateVoiceClone(const std::string &text, const nd::Array &,
                               const std::string &referenceText, const std::string &language,
                               const qwen3tts::SamplingArguments &sampling, std::int64_t maxTokens,
                               const qwen3tts::TokenCallback &onToken,
                               const qwen3tts::CompletionCallback &onCompletion) override {
    return play({"transcript", text, referenceText, language, "", sampling, maxTokens, {}}, onToken,
                onCompletion);
  }

  nd::Array generateVoiceCloneXVector(const std::string &text, const nd::Array &,
                                      const std::string &language,
                                      const qwen3tts::SamplingArguments &sampling,
                                      std::int64_t maxTokens,
                                      const qwen3tts::TokenCallback &onToken,
                                      const qwen3tts::CompletionCallback &onCompletion) override {
    return play({"speaker", text, "", language, "", sampling, maxTokens, {}}, onToken,
                onCompletion);
  }

  // The takes one after another, each seeded as a single call is; a scripted error is that
  // take's own, as "No tokens generated" is.
  std::vector<qwen3tts::BatchedSpeech>
  generateVoiceCloneBatch(const std::string &text, const nd::Array &,
                          const std::string &referenceText, const std::string &language,
                          const std::vector<qwen3tts::BatchedSequence> &sequences) override {
    return playBatch({"transcript", text, referenceText, language, "", {}, 0, {}}, sequences);
  }

  std::vector<qwen3tts::BatchedSpeech>
  generateVoiceCloneXVectorBatch(const std::string &text, const nd::Array &,
                                 const std::string &language,
                                 const std::vector<qwen3tts::BatchedSequence> &sequences) override {
    return playBatch({"speaker", text, "", language, "", {}, 0, {}}, sequences);
  }

  nd::Array generateVoiceDesign(const std::string &text, const std::string &language,
                                const std::string &instruct,
                                const qwen3tts::SamplingArguments &sampling, std::int64_t maxTokens,
                                const qwen3tts::TokenCallback &onToken) override {
    return play({"design", text, "", language, instruct, sampling, maxTokens, {}}, onToken, {});
  }

  std::deque<Take> takes;
  std::vector<Call> calls;
  std::vector<std::int64_t> embeddedLengths;
  // The number of takes of each batched call, in order.
  std::vector<std::size_t> batches;
  std::int64_t shortestEmbeddedAudio = 0;
  // The frames a generation may make at most, as the model's own rule would give.
  std::int64_t budget = 75;

private:
  std::vector<qwen3tts::BatchedSpeech>
  playBatch(const Call &call, const std::vector<qwen3tts::BatchedSequence> &sequences) {
    batches.push_back(sequences.size());
    std::vector<qwen3tts::BatchedSpeech> speech;
    for (const qwen3tts::BatchedSequence &sequence : sequences) {
      Call one = call;
      one.sampling = sequence.sampling;
      one.maxTokens = sequence.maxTokens;
      nd::random::seed(sequence.seed);
      try {
        speech.push_back({play(one, sequence.onToken, sequence.onCompletion), nullptr});
        if (sequence.onDecoded) {
          sequence.onDecoded(0.5);
          sequence.onDecoded(1.0);
        }
      } catch (...) {
        speech.push_back({{}, std::current_exception()});
      }
    }
    return speech;
  }

  nd::Array play(Call call, const qwen3tts::TokenCallback &onToken,
                 const qwen3tts::CompletionCallback &onCompletion) {
    call.randomDraws =
        nd::random::categorical(nd::zeros({4, 1000}, nd::DType::float32)).toVector<std::int32_t>();
    calls.push_back(call);
    if (takes.empty()) {
      throw std::runtime_error("no take scripted");
    }
    Take take = takes.front();
    takes.pop_front();
    if (take.error) {
      throw std::runtime_error(*take.error);
    }
    for (int i = 0; i < take.tokens; ++i) {
      if (onToken) {
        onToken(i);
      }
    }
    if (onCompletion) {
      onCompletion(take.reachedEnd);
    }
    embeddingCosine_ = take.consistency;
    return nd::array(take.samples, {static_cast<std::int64_t>(take.samples.size())});
  }

  std::string type_;
  bool cloning_;
  double embeddingCosine_ = 1;
};

// A scripted take; with an error, the model throws it instead.
inline ScriptedSpeechModel::Take take(std::vector<float> samples, bool reachedEnd = true,
                                      int tokens = 0, double consistency = 1,
                                      std::optional<std::string> error = std::nullopt) {
  return {std::move(samples), reachedEnd, tokens, consistency, std::move(error)};
}

// Hands out the models registered per folder and counts the loads; an unregistered folder
// fails as a loader would.
struct ScriptedModelLoader {
  std::map<std::filesystem::path, std::shared_ptr<ScriptedSpeechModel>> models;
  std::vector<std::filesystem::path> loads;

  SpeechModelLoader loader() {
    return [this](const std::filesystem::path &folder) -> std::shared_ptr<SpeechModel> {
      loads.push_back(folder);
      const auto found = models.find(folder);
      if (found == models.end()) {
        throw std::runtime_error("cannot read " + folder.string());
      }
      return found->second;
    };
  }
};
