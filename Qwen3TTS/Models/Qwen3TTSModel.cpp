/*
 * Turns a model folder into a ready speech model and serves generation from it. fromPretrained
 * reads the configuration and the weights, checks one against the other, builds the module tree,
 * quantises it if asked, fills it and then attaches the tokenizer and the speech codec. The steps
 * rely on the ones before them, so their order matters. The generation methods build a
 * Qwen3TTSGenerator on the model and hold generationMutex_ until it returns, so two runs on one
 * model never overlap. generateStream does the same on a detached thread and passes tokens,
 * statistics and audio through a stream.
 */
#include "Qwen3TTS/Models/Qwen3TTSModel.h"

#include "Array/Memory.h"
#include "Array/Ops.h"
#include "NN/Embedding.h"
#include "NN/Linear.h"
#include "NN/QuantizableLayer.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"
#include "Qwen3TTS/Models/TokenizerIdScan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

namespace qwen3tts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view textTokenMapKey = "talker.model.text_token_map";

// Returns its argument so that the check can run inside the constructor's initialiser list, where
// a ConfigurationError comes before talkerConfig is dereferenced to build the talker.
const Qwen3TTSModelConfig &validated(const Qwen3TTSModelConfig &config) {
  config.validate();
  return config;
}

// The notice between double quotes, escaped as in a string literal, on its own line.
void writeNotice(const std::string &text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
    case '"':
      quoted += "\\\"";
      break;
    case '\\':
      quoted += "\\\\";
      break;
    case '\n':
      quoted += "\\n";
      break;
    case '\r':
      quoted += "\\r";
      break;
    case '\t':
      quoted += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned char>(c));
        quoted += escaped;
      } else {
        quoted += c;
      }
    }
  }
  std::cout << quoted << "\"\n" << std::flush;
}

// The layers whose embedding tables the checkpoint stores quantised: every key that contains
// "embedding" and ends in ".scales", without that ending. Sorted.
std::vector<std::string> quantizedEmbeddingPaths(const nd::ArrayMap &weights) {
  constexpr std::string_view suffix = ".scales";
  std::vector<std::string> paths;
  for (const auto &[key, value] : weights) {
    if (key.find("embedding") != std::string::npos && key.ends_with(suffix)) {
      // The key talker.model.text_embedding.scales gives talker.model.text_embedding, the form of
      // path that quantizeLayers compares with the module tree.
      paths.push_back(key.substr(0, key.size() - suffix.size()));
    }
  }
  return paths; // the map's order is already ascending
}

// Narrows a 64-bit setting from the file to an int. A plain cast would turn 4294967300 into 4 and
// quantise with a setting nobody asked for; here it is refused under its own key, such as
// quantization.bits.
int settingValue(std::int64_t value, std::string_view key) {
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    throw ConfigurationError(ConfigurationError::Kind::invalidValue,
                             "quantization." + std::string(key),
                             std::to_string(value) + " is not a supported value");
  }
  return static_cast<int>(value);
}

// A mode other than mxfp4 is taken as affine, so a new QuantizationMode needs a case of its own
// here.
nd::QuantizationSettings layerSettings(const QuantizationSetting &setting) {
  return {settingValue(setting.groupSize, "group_size"), settingValue(setting.bits, "bits"),
          setting.mode == QuantizationMode::mxfp4 ? nd::QuantizationMode::mxfp4
                                                  : nd::QuantizationMode::affine};
}

bool isIntegerDType(nd::DType dtype) {
  return dtype == nd::DType::int32 || dtype == nd::DType::int64 || dtype == nd::DType::uint32 ||
         dtype == nd::DType::uint8;
}

std::string joined(const std::vector<std::string> &parts) {
  std::string text;
  for (const std::string &part : parts) {
    text += (text.empty() ? "" : ",") + part;
  }
  return text;
}

} // namespace

// The child names are also the prefixes of the weight keys, so renaming one would break the match
// in the later update. Without a speaker encoder section the encoder stays null and
// hasVoiceCloning answers false.
Qwen3TTSModel::Qwen3TTSModel(const Qwen3TTSModelConfig &config)
    : config(validated(config))
    , talker(child("talker",
                   std::make_shared<Qwen3TTSTalkerForConditionalGeneration>(*config.talkerConfig)))
    , speakerEncoder(config.speakerEncoderConfig
                         ? child("speaker_encoder", std::make_shared<Qwen3TTSSpeakerEncoder>(
                                                        *config.speakerEncoderConfig))
                         : nullptr) {}

std::shared_ptr<Qwen3TTSModel> Qwen3TTSModel::fromPretrained(const fs::path &path) {
  const Qwen3TTSModelConfig config = Qwen3TTSModelConfig::fromFile(path / "config.json");
  nd::ArrayMap weights = nd::loadSafetensorsFolder(path);
  const std::vector<std::string> quantizedEmbeddings = quantizedEmbeddingPaths(weights);
  // Sanitising comes before the size checks because those read kernel sizes from axis 1 of a
  // convolution weight and mel_dim from axis 2.
  weights = sanitize(weights);
  // Only the headers have been read: sizes that the weights contradict are refused before a
  // module tree of their size is built.
  config.validate();
  config.checkSizes(weights);

  // The constructor is private, so std::make_shared can't reach it. A shared_ptr must own the
  // model for shared_from_this in generateStream to work.
  std::shared_ptr<Qwen3TTSModel> model(new Qwen3TTSModel(config));
  // The layers are quantised before the update so that they can take the quantised tensors it
  // brings.
  if (config.quantization) {
    model->quantizeLayers(quantizedEmbeddings);
  }
  std::optional<nd::Array> tokenMap;
  // The map leaves the weights before the strict update and goes to the talker through
  // setTextTokenMap, which checks its entries.
  if (const auto entry = weights.find(std::string(textTokenMapKey)); entry != weights.end()) {
    tokenMap = entry->second;
    weights.erase(entry);
  }
  model->update(weights);
  // This has to precede postLoadHook, because checkTokenizerIds measures the ids against the map
  // if the talker has one.
  if (tokenMap) {
    model->setTextTokenMap(*tokenMap);
  }
  std::vector<nd::Array> parameters;
  for (const auto &[key, value] : model->parameters()) {
    parameters.push_back(value);
  }
  // Only headers were read at loading; evaluating the parameters together brings the data in now
  // rather than during the first generation.
  nd::eval(parameters);
  model->postLoadHook(path);
  return model;
}

void Qwen3TTSModel::quantizeLayers(const std::vector<std::string> &quantizedEmbeddings) {
  const QuantizationSetting &setting = *config.quantization;
  const std::set<std::string> embeddings(quantizedEmbeddings.begin(), quantizedEmbeddings.end());
  // Linear layers are all converted, but an embedding only if the checkpoint holds scales under
  // its path. A table stored unquantised has to keep its plain layer, or its weights would not
  // fit.
  nn::quantize(*this, layerSettings(setting),
               [&embeddings](const std::string &path, const nn::Module &layer) {
                 if (dynamic_cast<const nn::Linear *>(&layer) != nullptr) {
                   return true;
                 }
                 return dynamic_cast<const nn::Embedding *>(&layer) != nullptr &&
                        embeddings.contains(path);
               });
  // With 4 bits, a group size of 64 and one embedding called e, the notice ends in "4-bit,
  // group_size=64+embeddings(e)".
  std::string notice = "🔊 Applied quantization: " + std::to_string(setting.bits) +
                       "-bit, group_size=" + std::to_string(setting.groupSize);
  if (!quantizedEmbeddings.empty()) {
    notice += "+embeddings(" + joined(quantizedEmbeddings) + ")";
  }
  writeNotice(notice);
}

nd::ArrayMap Qwen3TTSModel::sanitize(const nd::ArrayMap &weights) {
  nd::ArrayMap sanitized;
  for (const auto &[key, value] : weights) {
    if (key.find("position_ids") != std::string::npos) {
      continue;
    }
    // Name and number of dimensions must both match, so a one-dimensional bias or a
    // two-dimensional weight passes unchanged even if its key contains "conv".
    const bool convolution = key.find("conv") != std::string::npos ||
                             key.find("speaker_encoder.fc") != std::string::npos;
    if (convolution && key.find("weight") != std::string::npos && value.ndim() == 3 &&
        !checkArrayShapeQwen3(value)) {
      sanitized.emplace(key, nd::transpose(value, {0, 2, 1}).contiguous());
    } else {
      sanitized.emplace(key, value);
    }
  }
  return sanitized;
}

// Judges the layout by the sizes alone, on the basis that a kernel is shorter than the channel
// count: [512, 3, 256] stays, while [512, 256, 3] is transposed by sanitize.
bool Qwen3TTSModel::checkArrayShapeQwen3(const nd::Array &array) {
  if (array.ndim() != 3) {
    return false;
  }
  const std::int64_t a = array.shape(1);
  const std::int64_t b = array.shape(2);
  // A length of 1 may be a kernel of 1 or a single input channel, so 64 decides. [512, 1, 128]
  // counts as kernel 1 with 128 inputs and stays; [512, 1, 5] counts as one input with kernel 5
  // and becomes [512, 5, 1].
  if (a == 1) {
    return b > 64;
  }
  // The mirror case: [512, 5, 1] is kernel 5 with one input and stays, while [512, 128, 1] is 128
  // inputs with kernel 1 and is transposed.
  if (b == 1) {
    return a <= 64;
  }
  return a < b;
}

// A position in the map is a tokenizer id and the value there is a row of the text embedding. The
// checks come before the assignment, so a refused map leaves the talker as it was.
void Qwen3TTSModel::setTextTokenMap(const nd::Array &map) {
  const std::string key(textTokenMapKey);
  if (map.ndim() != 1 || !isIntegerDType(map.dtype())) {
    throw AudioGenerationError::invalidInput(
        "The text token map must be a one-dimensional integer tensor; " + key + " is " +
        std::string(nd::dtypeName(map.dtype())) + " " + nd::formatShape(map.shape()));
  }
  // With 1000 rows, entries from 0 to 999 pass, while -1 and 1000 are refused.
  const std::int64_t rows = config.talkerConfig->textVocabSize;
  const std::vector<std::int64_t> entries = map.toVector<std::int64_t>();
  for (std::size_t id = 0; id < entries.size(); ++id) {
    if (entries[id] < 0 || entries[id] >= rows) {
      throw AudioGenerationError::invalidInput(
          "Text token map entry " + std::to_string(id) + " is " + std::to_string(entries[id]) +
          "; the text embedding has " + std::to_string(rows) + " rows");
    }
  }
  const nd::Array resident = map.contiguous();
  nd::eval(resident);
  talker->model->textTokenMap = resident;
  writeNotice("🔊 Loaded pruned vocabulary token map: " + nd::formatShape(map.shape()));
}

void Qwen3TTSModel::postLoadHook(const fs::path &modelDir) {
  // A tokenizer set beforehand is kept, and then neither the load nor the id check runs.
  if (!tokenizer) {
    auto loaded = std::make_shared<const talvoro::Tokenizer>(talvoro::Tokenizer::load(modelDir));
    // Checked before the member is set, so a folder whose ids reach too far leaves tokenizer null.
    checkTokenizerIds(modelDir);
    tokenizer = std::move(loaded);
  }
  if (const fs::path codec = modelDir / "speech_tokenizer"; fs::exists(codec)) {
    speechTokenizer = Qwen3TTSSpeechTokenizer::load(codec);
  }
}

void Qwen3TTSModel::checkTokenizerIds(const fs::path &modelDir) const {
  const std::int64_t highest = highestTokenizerId(modelDir);
  const std::optional<nd::Array> &map = talker->model->textTokenMap;
  // With a map, ids index the map, whose entries setTextTokenMap has already held to the
  // embedding's rows; without one they index the embedding directly. At a limit of 1000 a highest
  // id of 999 passes and 1000 is refused.
  const std::int64_t limit = map ? map->shape(0) : config.talkerConfig->textVocabSize;
  if (highest >= limit) {
    throw AudioGenerationError::invalidInput(
        "Tokenizer id " + std::to_string(highest) + " is outside the text " +
        (map ? "token map" : "vocabulary") + " of " + std::to_string(limit) + " entries");
  }
}

bool Qwen3TTSModel::hasVoiceCloning() const {
  return speakerEncoder != nullptr;
}

nd::Array Qwen3TTSModel::extractSpeakerEmbedding(const nd::Array &audio,
                                                 std::int64_t sampleRate) const {
  // The qualified name selects the free function, since the bare one would find this method. The
  // pointer may be null, which the free function reports itself.
  return qwen3tts::extractSpeakerEmbedding(speakerEncoder.get(), audio, sampleRate);
}

// Asks for the codec's encoder, not for speakerEncoder, so the answer can differ from that of
// hasVoiceCloning.
bool Qwen3TTSModel::supportsVoiceCloning() const {
  return config.ttsModelType == "base" && speechTokenizer && speechTokenizer->hasEncoder();
}

std::vector<std::string> Qwen3TTSModel::supportedSpeakers() const {
  std::vector<std::string> names;
  if (config.talkerConfig && config.talkerConfig->spkId) {
    for (const auto &[name, id] : *config.talkerConfig->spkId) {
      names.push_back(name);
    }
  }
  return names; // a std::map iterates its keys in ascending order
}

nd::Array Qwen3TTSModel::speakerVector(const nd::Array &embedding) const {
  const std::int64_t hidden = config.talkerConfig->hiddenSize;
  // The size counts values over all axes, so [hidden] and [1, hidden] both pass, while two
  // embeddings in one array are refused before the reshape.
  if (embedding.size() != hidden) {
    throw AudioGenerationError::invalidInput(
        "Speaker embedding has " + std::to_string(embedding.size()) +
        " values; the talker expects " + std::to_string(hidden));
  }
  return nd::reshape(embedding.contiguous(), {1, 1, hidden});
}

nd::Array Qwen3TTSModel::generateVoiceDesign(const std::string &text, const std::string &language,
                                             const std::optional<std::string> &instruct,
                                             const SamplingArguments &sampling,
                                             std::int64_t maxTokens,
                                             const TokenCallback &onToken) const {
  // The lock lasts until the wave is returned and the mutex is not recursive, so a callback must
  // not start another generation on the same model from this thread. The same holds for the
  // methods below.
  const std::lock_guard lock(generationMutex_);
  return Qwen3TTSGenerator(*this).generateVoiceDesign(text, language, instruct, sampling, maxTokens,
                                                      onToken);
}

nd::Array Qwen3TTSModel::generateVoiceCloneXVector(
    const std::string &text, const nd::Array &referenceAudio, const std::string &language,
    const SamplingArguments &sampling, std::int64_t maxTokens, const TokenCallback &onToken,
    const CompletionCallback &onCompletion) const {
  const std::lock_guard lock(generationMutex_);
  return Qwen3TTSGenerator(*this).generateVoiceCloneXVector(
      text, referenceAudio, language, sampling, maxTokens, onToken, onCompletion);
}

nd::Array Qwen3TTSModel::generateVoiceClone(
    const std::string &text, const nd::Array &referenceAudio, const std::string &referenceText,
    const std::string &language, const SamplingArguments &sampling, std::int64_t maxTokens,
    const TokenCallback &onToken, const CompletionCallback &onCompletion) const {
  const std::lock_guard lock(generationMutex_);
  return Qwen3TTSGenerator(*this).generateVoiceClone(text, referenceAudio, referenceText, language,
                                                     sampling, maxTokens, onToken, onCompletion);
}

std::vector<BatchedSpeech> Qwen3TTSModel::generateVoiceCloneXVectorBatch(
    const std::string &text, const nd::Array &referenceAudio, const std::string &language,
    const std::vector<BatchedSequence> &sequences) const {
  const std::lock_guard lock(generationMutex_);
  return Qwen3TTSGenerator(*this).generateVoiceCloneXVectorBatch(text, referenceAudio, language,
                                                                 sequences);
}

std::vector<BatchedSpeech> Qwen3TTSModel::generateVoiceCloneBatch(
    const std::string &text, const nd::Array &referenceAudio, const std::string &referenceText,
    const std::string &language, const std::vector<BatchedSequence> &sequences) const {
  const std::lock_guard lock(generationMutex_);
  return Qwen3TTSGenerator(*this).generateVoiceCloneBatch(text, referenceAudio, referenceText,
                                                          language, sequences);
}

AudioGenerationStream Qwen3TTSModel::generateStream(const std::string &text,
                                                    const std::optional<std::string> &speaker,
                                                    const std::optional<std::string> &instruct,
                                                    const std::string &language,
                                                    const SamplingArguments &sampling,
                                                    std::int64_t maxTokens) const {
  AudioGenerationStream stream;
  // The lambda owns copies of the arguments because it outlives this call. Events sent through its
  // copy of the stream reach the one returned to the caller.
  auto run = [model = shared_from_this(), stream, text, speaker, instruct, language, sampling,
              maxTokens]() mutable {
    try {
      auto [info, wave] =
          model->streamedGeneration(text, speaker, instruct, language, sampling, maxTokens, stream);
      // The model goes before the stream ends, so that nothing of it is left to release once
      // the consumer has seen the end.
      model.reset();
      stream.send({info});
      stream.send({AudioGeneration::Audio{std::move(wave)}});
      stream.finish();
    } catch (...) {
      // Everything has to be caught, since an exception leaving the thread's function would end
      // the process. The model is released before the consumer learns of the failure, as on
      // success.
      model.reset();
      stream.fail(std::current_exception());
    }
  };
  try {
    // Nothing joins the thread, so the caller gets the stream at once. If the thread can't be
    // started, the stream ends with that error instead of this method throwing it.
    std::thread(std::move(run)).detach();
  } catch (...) {
    stream.fail(std::current_exception());
  }
  return stream;
}

std::pair<AudioGenerationInfo, nd::Array>
Qwen3TTSModel::streamedGeneration(const std::string &text,
                                  const std::optional<std::string> &speaker,
                                  const std::optional<std::string> &instruct,
                                  const std::string &language, const SamplingArguments &sampling,
                                  std::int64_t maxTokens, AudioGenerationStream &stream) const {
  const std::lock_guard lock(generationMutex_);
  // The clock starts once the lock is held, so waiting for another generation is not counted.
  const auto start = std::chrono::steady_clock::now();
  std::int64_t frames = 0;
  const Qwen3TTSGenerator generator(*this);
  const nd::Array wave = generator.generate(text, speaker, instruct, language, sampling, maxTokens,
                                            [&](std::int64_t token) {
                                              ++frames;
                                              stream.send({AudioGeneration::Token{token}});
                                            });
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  AudioGenerationInfo info;
  // Counted after the clock has been read, so this work does not lower the reported rate. Without
  // a tokenizer the count is 0.
  info.promptTokenCount = tokenizer ? generator.textTokenCount(text) : 0;
  info.generationTokenCount = frames;
  info.generateTime = elapsed;
  // 120 frames in 10 seconds give 12 per second; no measurable time gives 0 instead of a division
  // by zero.
  info.tokensPerSecond = elapsed > 0 ? static_cast<double>(frames) / elapsed : 0;
  info.peakMemoryUsage = static_cast<double>(nd::peakMemory()) / 1e9;
  return {info, wave};
}

} // namespace qwen3tts
