#pragma once

#include "Platform/CredentialStore.h"

#include <filesystem>

// A secret kept in a file that only the user can read: mode 0600, in a folder of mode 0700 that
// is the user's own and not a symbolic link. Stands in for the credential store where the system
// has none. The file is replaced atomically; one that is not a plain file of the user's is not
// read, and one that others may read is made 0600 before it is. One trailing line break (LF or
// CRLF) is not part of the secret.
class SecretFile final : public CredentialStore {
public:
  explicit SecretFile(std::filesystem::path file);

  std::optional<std::string> read() override;
  bool write(std::string_view secret) override;
  bool remove() override;

private:
  std::filesystem::path file_;
};
