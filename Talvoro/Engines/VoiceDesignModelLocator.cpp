/*
 * Searches a fixed list of places for a voice-design model and returns the first folder that
 * passes isUsableModel. The short overload works out the user's folders and passes them to the
 * long one, which builds the candidate list and then tests it in order. A folder that fails the
 * test is simply skipped, so a stale stored path does not hide a good copy further down.
 */
#include "Talvoro/Engines/VoiceDesignModelLocator.h"

#include "Array/JSONText.h"
#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/ModelStorage/ModelLocator.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view folderName = "Qwen3-TTS-12Hz-1.7B-VoiceDesign-bf16";

bool pathExists(const fs::path &path) {
  std::error_code error;
  // The error_code overload reports failure instead of throwing, so a path that cannot be examined
  // counts as absent.
  return fs::exists(path, error);
}

bool declaresVoiceDesign(const fs::path &config) {
  std::ifstream stream(config, std::ios::binary);
  if (!stream) {
    return false;
  }
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  const nlohmann::json json = nd::parseJSONOrDiscarded(text);
  // Covers text that did not parse as well as valid JSON of another shape, such as an array; find
  // below needs an object.
  if (!json.is_object()) {
    return false;
  }
  const auto type = json.find("tts_model_type");
  return type != json.end() && type->is_string() && type->get<std::string>() == "voice_design";
}

fs::path sharedCacheSnapshot(const fs::path &homeDirectory) {
  return homeDirectory / ".cache" / "huggingface" / "hub" /
         ("models--mlx-community--" + std::string(folderName)) / "snapshots" /
         std::string(VoiceDesignModelLocator::modelRevision);
}

fs::path systemCachesDirectory(const fs::path &homeDirectory) {
  const char *cacheHome = std::getenv("XDG_CACHE_HOME");
  // A relative value is ignored, as the XDG base directory specification asks, and the default is
  // used.
  if (cacheHome && fs::path(cacheHome).is_absolute()) {
    return cacheHome;
  }
  return homeDirectory / ".cache";
}

} // namespace

namespace VoiceDesignModelLocator {

std::optional<fs::path> installedModelURL(const Defaults &defaults) {
  const auto homeDirectory = ApplicationFolders::home();
  // Without a home folder the other places cannot be worked out, so only the stored path is tried.
  if (!homeDirectory) {
    const auto stored = defaults.string("voiceDesignModelPath");
    return stored && isUsableModel(*stored) ? std::optional<fs::path>(*stored) : std::nullopt;
  }
  return installedModelURL(defaults, *homeDirectory, ApplicationFolders::applicationSupport(),
                           systemCachesDirectory(*homeDirectory));
}

std::optional<fs::path>
installedModelURL(const Defaults &defaults, const fs::path &homeDirectory,
                  const std::optional<fs::path> &applicationSupportDirectory,
                  const fs::path &cachesDirectory) {
  // Order is priority: the first usable entry wins, so moving a push_back changes which copy is
  // chosen.
  std::vector<fs::path> candidates;
  if (const auto stored = defaults.string("voiceDesignModelPath")) {
    candidates.emplace_back(*stored);
  }
  if (applicationSupportDirectory) {
    const fs::path delivered = *applicationSupportDirectory / "Talvoro" / "Models" /
                               "voice-design" / std::string(modelRevision);
    if (pathExists(delivered / ModelLocator::installReceiptName)) {
      candidates.push_back(delivered);
    }
  }
  candidates.push_back(cachesDirectory / "TalvoroVoiceDesign" / std::string(folderName));
  if (applicationSupportDirectory) {
    candidates.push_back(*applicationSupportDirectory / "Talvoro" / "Models" /
                         std::string(folderName));
  }
  candidates.push_back(sharedCacheSnapshot(homeDirectory));
  for (const fs::path &candidate : candidates) {
    if (isUsableModel(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool isUsableModel(const fs::path &folder) {
  // The file check runs first, so config.json is opened only in a folder that has passed it.
  return ModelLocator::isUsableModel(folder) && declaresVoiceDesign(folder / "config.json");
}

} // namespace VoiceDesignModelLocator
