/*
 * Asks the preferred store first in each call and lets its result decide whether a read or write
 * goes on to the fallback.
 */
#include "Platform/FallbackCredentialStore.h"

#include <utility>

FallbackCredentialStore::FallbackCredentialStore(std::unique_ptr<CredentialStore> preferred,
                                                 std::unique_ptr<CredentialStore> fallback)
    : preferred_(std::move(preferred))
    , fallback_(std::move(fallback)) {}

std::optional<std::string> FallbackCredentialStore::read() {
  if (auto secret = preferred_->read()) {
    return secret;
  }
  return fallback_->read();
}

bool FallbackCredentialStore::write(std::string_view secret) {
  if (preferred_->write(secret)) {
    fallback_->remove();
    return true;
  }
  return fallback_->write(secret);
}

bool FallbackCredentialStore::remove() {
  // Both stores are asked before the results are combined, so a refusal by the first still empties
  // the second.
  const bool preferredRemoved = preferred_->remove();
  return fallback_->remove() && preferredRemoved;
}
