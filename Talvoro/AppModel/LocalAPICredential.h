#pragma once

#include "Platform/CredentialStore.h"
#include "TalvoroCore/Foundation/Defaults.h"

#include <memory>
#include <string>
#include <string_view>

// The local API's bearer token, kept in the credential store, never in the user's defaults.
namespace LocalAPICredential {

// Key under which earlier versions kept the token in the user's defaults.
inline constexpr std::string_view legacyDefaultsKey = "localAPIToken";

// The token to use from now on: the stored one when it has at least 32 characters; else one of at
// least 32 characters found under legacyDefaultsKey, moved into the store; else a new one, stored.
// The legacy key is removed in every case. When the store refuses the token it still serves for
// this run.
std::string loadOrCreate(Defaults &defaults, CredentialStore &store);

// 64 lower-case hexadecimal characters: two random UUIDs from the system's random source, joined
// without their hyphens.
std::string makeToken();

// The system's credential store, with a file of the user's configuration folder where the
// system has none.
std::unique_ptr<CredentialStore> systemStore();

} // namespace LocalAPICredential
