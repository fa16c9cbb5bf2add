#pragma once

#include <array>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace davuriderivo::base {

/// SHA-256 of a byte string. Never fails.
std::array<unsigned char, 32> compute_sha256(std::string_view bytes);

/// SHA-256 of a byte string as 64 lower-case hexadecimal digits. Never fails.
std::string compute_sha256_hex(std::string_view bytes);

/// SHA-256 of bytes that arrive piece by piece (a blob streamed through a file), so they are never
/// held whole. Never fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  /// Adds the bytes to what is hashed.
  void update(std::string_view bytes);
  /// The digest of everything added, as 64 lower-case hexadecimal digits; the hash then starts over.
  std::string finish_hex();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace davuriderivo::base
