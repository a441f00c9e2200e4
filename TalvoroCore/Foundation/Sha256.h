#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// A SHA-256 digest computed over data fed in pieces.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far as 64 lower-case hexadecimal digits. Ends the
  // computation: nothing may be fed afterwards.
  std::string hexDigest();

  // The digest of one piece of data.
  static std::string hexDigest(std::string_view bytes);

private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st *context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};
