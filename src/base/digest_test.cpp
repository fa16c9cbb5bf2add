#include "base/digest.hpp"

#include <gtest/gtest.h>

namespace davuriderivo::base {
namespace {

TEST(Digest, KnownSha256Values) {
  EXPECT_EQ(compute_sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(compute_sha256("abc").front(), 0xba);
}

// Pieces of any size give the digest of the whole, across OpenSSL's 64-byte blocks, and a finished
// hash starts over.
TEST(Digest, PiecesHashAsTheWhole) {
  std::string whole;
  for (int i = 0; i < 1000; ++i) whole += static_cast<char>(i * 7);
  Sha256 hash;
  for (std::size_t at = 0, piece = 1; at < whole.size(); at += piece, piece = piece * 3 % 97 + 1) {
    hash.update(std::string_view(whole).substr(at, piece));
  }
  EXPECT_EQ(hash.finish_hex(), compute_sha256_hex(whole));
  EXPECT_EQ(hash.finish_hex(), compute_sha256_hex(""));
  hash.update("abc");
  EXPECT_EQ(hash.finish_hex(), compute_sha256_hex("abc"));
}

}  // namespace
}  // namespace davuriderivo::base
