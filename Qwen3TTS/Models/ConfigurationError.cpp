/*
 * Builds the exception's message from key path and description, and keeps both parts separately
 * for callers.
 */
#include "Qwen3TTS/Models/ConfigurationError.h"

#include <utility>

namespace qwen3tts {

namespace {

std::string composeMessage(const std::string &keyPath, const std::string &description) {
  return keyPath.empty() ? description : keyPath + ": " + description;
}

} // namespace

// The base class is initialised first, so the message is composed before the two strings are moved
// into the members.
ConfigurationError::ConfigurationError(Kind kind, std::string keyPath, std::string description)
    : std::runtime_error(composeMessage(keyPath, description))
    , kind_(kind)
    , keyPath_(std::move(keyPath))
    , description_(std::move(description)) {}

} // namespace qwen3tts
