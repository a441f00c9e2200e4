#include "tests/Support/TemporaryFolder.h"

#include "Array/Safetensors.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"
#include "Talvoro/LocalAPI/LocalHTTPRequestParser.h"
#include "TalvoroCore/Library/ProjectLibrary.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "TalvoroCore/ModelStorage/DeliveryManifest.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"
#include "TalvoroCore/Text/PronunciationLibrary.h"
#include "Tokenizer/Tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path corpus = TALVORO_FUZZ_CORPUS;

std::string contents(const fs::path &file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// Reads a seed as its reader does; true when the reader decoded it whole (a library file every
// record), where an input it cannot decode gives nothing or throws.
using Decoder = std::function<bool(const fs::path &seed, const fs::path &scratch)>;

// The number of records of a library file.
std::size_t records(const fs::path &seed) {
  return nlohmann::json::parse(contents(seed)).size();
}

bool decodesAudio(const fs::path &seed, const fs::path &) {
  qwen3tts::AudioFileDecoder::Options options;
  options.sampleRate = 24000;
  return qwen3tts::loadAudioArray(seed).second.size() > 0 &&
         !qwen3tts::AudioFileDecoder(seed, options).readAll().empty();
}

bool decodesRequest(const fs::path &seed, const fs::path &) {
  return LocalHTTPRequestParser::parse(contents(seed)).isComplete();
}

// The seed of the refusal of chunked bodies, which the parser reads up to its head's end.
bool isRefusedAsChunked(const fs::path &seed, const fs::path &) {
  try {
    LocalHTTPRequestParser::parse(contents(seed));
  } catch (const LocalHTTPRequestParserError &error) {
    return error.kind() == LocalHTTPRequestParserError::Kind::unsupportedTransferEncoding;
  }
  return false;
}

bool decodesVoices(const fs::path &seed, const fs::path &scratch) {
  fs::create_directories(scratch / "Talvoro" / "Voices");
  fs::copy_file(seed, scratch / "Talvoro" / "Voices" / "voices.json");
  ::setenv("XDG_DATA_HOME", scratch.c_str(), 1);
  const std::vector<VoiceProfile> voices = VoiceLibrary::load();
  return std::count_if(voices.begin(), voices.end(), [](const VoiceProfile &voice) {
           return !voice.isBuiltIn();
         }) == static_cast<std::ptrdiff_t>(records(seed));
}

bool decodesModelConfig(const fs::path &seed, const fs::path &) {
  qwen3tts::Qwen3TTSModelConfig::fromJsonText(contents(seed)).validate();
  return true;
}

bool decodesCodecConfig(const fs::path &seed, const fs::path &) {
  qwen3tts::Qwen3TTSTokenizerConfig::fromJsonText(contents(seed)).validate();
  return true;
}

bool decodesTokenizer(const fs::path &seed, const fs::path &scratch) {
  fs::copy_file(seed, scratch / "tokenizer.json");
  std::ofstream(scratch / "tokenizer_config.json") << "{}";
  return !talvoro::Tokenizer::load(scratch).encode("Hello, world!").empty();
}

// Every seed of every target, with the reader it is for.
const std::map<std::string, Decoder> decoders = {
    {"AudioFileFuzzer/float-stereo.wav", decodesAudio},
    {"AudioFileFuzzer/pcm16-mono.wav", decodesAudio},
    {"HTTPRequestFuzzer/chunked", isRefusedAsChunked},
    {"HTTPRequestFuzzer/get", decodesRequest},
    {"HTTPRequestFuzzer/post", decodesRequest},
    {"LibraryFilesFuzzer/projects.json",
     [](const fs::path &seed, const fs::path &) {
       return ProjectLibrary::load(seed).size() == records(seed);
     }},
    {"LibraryFilesFuzzer/pronunciations.json",
     [](const fs::path &seed, const fs::path &) {
       return PronunciationLibrary::load(seed).size() == records(seed);
     }},
    {"LibraryFilesFuzzer/voices.json", decodesVoices},
    {"ModelConfigFuzzer/config.json", decodesModelConfig},
    {"ModelConfigFuzzer/speech_tokenizer_config.json", decodesCodecConfig},
    {"ModelResourcesFuzzer/lock.json",
     [](const fs::path &seed, const fs::path &) {
       return !QwenModelIntegrity::decodeLock(contents(seed)).files.empty();
     }},
    {"ModelResourcesFuzzer/manifest.json",
     [](const fs::path &seed, const fs::path &) {
       return !DeliveryManifest::decode(contents(seed)).models.empty();
     }},
    {"SafetensorsFuzzer/small.safetensors",
     [](const fs::path &seed, const fs::path &) { return !nd::loadSafetensors(seed).empty(); }},
    {"TokenizerFuzzer/tokenizer.json", decodesTokenizer},
};

TEST(FuzzSeeds, EachDecodesWithTheReaderItIsFor) {
  std::set<std::string> seen;
  for (const auto &target : fs::directory_iterator(corpus)) {
    for (const auto &seed : fs::directory_iterator(target.path())) {
      const std::string name = fs::relative(seed.path(), corpus).string();
      seen.insert(name);
      const auto decoder = decoders.find(name);
      if (decoder == decoders.end()) {
        ADD_FAILURE() << name << " is read by no reader listed here";
        continue;
      }
      // The readers refuse files in a folder another user could write to, such as a clone in
      // the temporary folder: each reads a copy in a folder of its own.
      const TemporaryFolder copies;
      const fs::path copy = copies.path() / seed.path().filename();
      fs::copy_file(seed.path(), copy);
      const TemporaryFolder scratch;
      bool decoded = false;
      try {
        decoded = decoder->second(copy, scratch.path());
      } catch (const std::exception &error) {
        ADD_FAILURE() << name << ": " << error.what();
        continue;
      }
      EXPECT_TRUE(decoded) << name << " decodes to nothing";
    }
  }
  EXPECT_EQ(seen.size(), decoders.size()) << "a listed seed is missing";
}

} // namespace
