/*
 * Settles which bearer token the local API uses and builds the store that keeps it. Candidates are
 * tried in order: the store, the legacy default, then a fresh random token. Whichever of the last
 * two is used gets written to the store, so the next launch finds it first.
 */
#include "Talvoro/AppModel/LocalAPICredential.h"

#include "Platform/FallbackCredentialStore.h"
#include "Platform/KeychainCredentialStore.h"
#include "Platform/SecretFile.h"
#include "TalvoroCore/Foundation/UUID.h"

#include <QStandardPaths>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

namespace LocalAPICredential {
namespace {

constexpr std::size_t minimumLength = 32;

// Long enough for a keyring that answers; short enough that a hanging one delays the launch only
// briefly.
constexpr std::chrono::seconds keychainTimeout{3};

// Length is the only test, counted in bytes; a shorter token is treated like a missing one and
// replaced.
bool isUsable(const std::optional<std::string> &token) {
  return token && token->size() >= minimumLength;
}

std::string settledToken(Defaults &defaults, CredentialStore &store) {
  if (auto stored = store.read(); isUsable(stored)) {
    return *stored;
  }
  if (auto legacy = defaults.string(legacyDefaultsKey); isUsable(legacy)) {
    store.write(*legacy);
    return *legacy;
  }
  auto token = makeToken();
  store.write(token);
  return token;
}

} // namespace

std::string loadOrCreate(Defaults &defaults, CredentialStore &store) {
  auto token = settledToken(defaults, store);
  // Must follow settledToken, which still reads this key.
  defaults.remove(legacyDefaultsKey);
  return token;
}

std::string makeToken() {
  // Two UUID texts of 36 characters make 72; dropping their 8 hyphens leaves 64, well over
  // minimumLength, so a token made here is accepted when read back.
  std::string token = UUID::random().uuidString() + UUID::random().uuidString();
  std::erase(token, '-');
  std::transform(token.begin(), token.end(), token.begin(), [](unsigned char character) {
    return static_cast<char>(std::tolower(character));
  });
  return token;
}

std::unique_ptr<CredentialStore> systemStore() {
  const std::filesystem::path configuration =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
  auto keychain = std::make_unique<KeychainCredentialStore>("com.talvoro.app", "localAPIToken",
                                                            keychainTimeout);
  // Without a configuration folder there is nowhere private to keep a file.
  if (configuration.empty()) {
    return keychain;
  }
  // The keychain is given first and the file second, as the store to fall back on.
  return std::make_unique<FallbackCredentialStore>(
      std::move(keychain),
      std::make_unique<SecretFile>(configuration / "Talvoro" / "local-api-token"));
}

} // namespace LocalAPICredential
