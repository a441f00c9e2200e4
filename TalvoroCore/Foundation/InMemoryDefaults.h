#pragma once

#include "TalvoroCore/Foundation/Defaults.h"

#include <map>
#include <mutex>

// Defaults that live as long as the object: for tests and for runs that keep nothing.
class InMemoryDefaults final : public Defaults {
public:
  std::optional<std::string> string(std::string_view key) const override;
  void setString(std::string_view key, std::string value) override;
  void remove(std::string_view key) override;

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};
