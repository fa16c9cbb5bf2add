/*
 * Computes SHA-256 with OpenSSL, either in one call over bytes in memory or piece by piece through
 * Sha256. The object owns its context: the constructor starts it, update feeds it, and finish_hex
 * returns the digest and starts it afresh for another message.
 */
#include "base/digest.hpp"

#include <cstdlib>
#include <utility>

#include <openssl/evp.h>

namespace davuriderivo::base {
namespace {

std::string to_hex(const std::array<unsigned char, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned char byte : digest) {
    // High half first: 0x3A becomes "3a", and 32 bytes give 64 digits.
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

// Only an allocation failure stops these, and then nothing else can go on either.
void start(EVP_MD_CTX* context) {
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) std::abort();
}

}  // namespace

std::array<unsigned char, 32> compute_sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string compute_sha256_hex(std::string_view bytes) { return to_hex(compute_sha256(bytes)); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) { start(context_); }

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

// Leaves null behind, which EVP_MD_CTX_free ignores, so the context is freed once.
Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &length);
  // A finalized context takes no more data until it is initialized again.
  start(context_);
  return to_hex(digest);
}

}  // namespace davuriderivo::base
