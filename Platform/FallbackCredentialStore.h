#pragma once

#include "Platform/CredentialStore.h"

#include <memory>

// A preferred store with a second one for when it fails: reads the preferred store first, and
// writes to the second only when the preferred one refuses. After a write to the preferred store
// the second is emptied, so no older copy of the secret stays behind.
class FallbackCredentialStore final : public CredentialStore {
public:
  FallbackCredentialStore(std::unique_ptr<CredentialStore> preferred,
                          std::unique_ptr<CredentialStore> fallback);

  std::optional<std::string> read() override;
  bool write(std::string_view secret) override;
  bool remove() override;

private:
  std::unique_ptr<CredentialStore> preferred_;
  std::unique_ptr<CredentialStore> fallback_;
};
