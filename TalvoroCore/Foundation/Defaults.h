#pragma once

#include <optional>
#include <string>
#include <string_view>

// The user's defaults: text values under keys, kept across launches. The application stores
// them with its settings; tests use InMemoryDefaults. Each read and write of one key is atomic,
// so callers on different threads need no lock of their own.
class Defaults {
public:
  virtual ~Defaults() = default;

  // The text stored under `key`, none when nothing is.
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  // Stores `value` under `key`, replacing any earlier value.
  virtual void setString(std::string_view key, std::string value) = 0;
  // Removes any value stored under `key`.
  virtual void remove(std::string_view key) = 0;
};
