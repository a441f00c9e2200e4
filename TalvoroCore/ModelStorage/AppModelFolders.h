#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// What model delivery reads and writes of the application model: its two model folders. The
// application model implements it on the main thread, where every call is made; setting a
// folder has no further effect within delivery. A running download holds it only weakly and
// ends without any change when the application model is gone.
class AppModelFolders {
public:
  virtual ~AppModelFolders() = default;

  // The base model folder in use. Preset at construction with ModelLocator::installedModelURL(),
  // else the folder stored under modelPathKey; a folder chosen by hand replaces it and is stored.
  virtual std::optional<std::filesystem::path> modelURL() const = 0;
  virtual void setModelURL(std::optional<std::filesystem::path> folder) = 0;

  // The voice-design model folder. Whoever sets it also stores its path under
  // voiceDesignModelPathKey in the user's defaults.
  virtual std::optional<std::filesystem::path> voiceDesignModelURL() const = 0;
  virtual void setVoiceDesignModelURL(std::optional<std::filesystem::path> folder) = 0;
};

// Key of the user's defaults holding the path text of the base model folder chosen by hand.
inline constexpr std::string_view modelPathKey = "modelPath";

// Key of the user's defaults holding the path text of the voice-design model folder.
inline constexpr std::string_view voiceDesignModelPathKey = "voiceDesignModelPath";
