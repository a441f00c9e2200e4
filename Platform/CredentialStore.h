#pragma once

#include <optional>
#include <string>
#include <string_view>

// One secret kept for the user across launches. Implementations never log the secret.
class CredentialStore {
public:
  virtual ~CredentialStore() = default;

  // The stored secret; none when nothing is stored or the store cannot be read.
  virtual std::optional<std::string> read() = 0;
  // Stores `secret` in place of any earlier one; false when it could not be stored.
  virtual bool write(std::string_view secret) = 0;
  // Removes the stored secret; true when none is left.
  virtual bool remove() = 0;
};
