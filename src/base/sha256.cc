/*
 * Wraps an OpenSSL EVP digest context for SHA-256. The constructor allocates and initialises it,
 * update feeds bytes, finish writes the 32-byte digest, and the destructor frees it. sha256 and
 * hexDigest are one-shot and formatting helpers over that sequence.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tun {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::abort();  // allocation failure in libcrypto: nothing sensible to do
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, size_t len) {
  // Zero-length updates are skipped, so the data pointer is not handed to OpenSSL when len is 0.
  if (len > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
  return d;
}

Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.finish();
}

std::string hexDigest(const Digest& d) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (uint8_t b : d) {
    // The high nibble comes first, giving two lower-case hex characters per byte, so a digest is
    // always 64 characters.
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

}  // namespace tun
