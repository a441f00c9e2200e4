#pragma once

#include <stdexcept>
#include <string>

namespace qwen3tts {

// A model or codec configuration that cannot be used: a value of the wrong type, a value the
// reader refuses, or decoded sizes that no network can be built from. The message starts with
// the key path of the offending value ("talker_config.rms_norm_eps: ...").
class ConfigurationError : public std::runtime_error {
public:
  enum class Kind {
    typeMismatch,  // a present value of another type than its key takes
    dataCorrupted, // a value of an accepted type that the reader still refuses
    invalidValue,  // a readable configuration whose values cannot be built
  };

  // keyPath is empty for the whole file; the message is then the description alone.
  ConfigurationError(Kind kind, std::string keyPath, std::string description);

  Kind kind() const noexcept { return kind_; }
  const std::string &keyPath() const noexcept { return keyPath_; }
  const std::string &description() const noexcept { return description_; }

private:
  Kind kind_;
  std::string keyPath_;
  std::string description_;
};

} // namespace qwen3tts
