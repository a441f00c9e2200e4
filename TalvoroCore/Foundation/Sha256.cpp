/*
 * Wraps an OpenSSL digest context: the constructor allocates and starts it, `update` feeds it, and
 * `hexDigest` finishes it and writes the bytes as text. A failed step throws.
 */
#include "TalvoroCore/Foundation/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace {

// The OpenSSL digest calls used here return 1 for success.
void check(int result, const char *step) {
  if (result != 1) {
    throw std::runtime_error(std::string("SHA-256: ") + step + " failed");
  }
}

} // namespace

void Sha256::ContextDeleter::operator()(evp_md_ctx_st *context) const {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256()
    : context_(EVP_MD_CTX_new()) {
  if (!context_) {
    throw std::bad_alloc();
  }
  // If this throws, the destructor does not run, but the already built `context_` member still
  // frees the context.
  check(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr), "initialisation");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  check(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()), "update");
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_.get(), digest, &length), "finalisation");
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half comes first: 0xA7 is written as "a7". The 32 bytes of the digest give 64
    // digits.
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0xf];
  }
  return text;
}

std::string Sha256::hexDigest(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hexDigest();
}
