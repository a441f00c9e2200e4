/*
 * Keeps the values in a map behind one mutex, which each method holds until it returns; a read
 * hands out a copy, so later writes cannot change it.
 */
#include "TalvoroCore/Foundation/InMemoryDefaults.h"

std::optional<std::string> InMemoryDefaults::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // The map's transparent comparison looks up the view without building a string.
  const auto found = values_.find(key);
  return found == values_.end() ? std::nullopt : std::optional(found->second);
}

void InMemoryDefaults::setString(std::string_view key, std::string value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(key), std::move(value));
}

void InMemoryDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found != values_.end()) {
    values_.erase(found);
  }
}
