#include "base/digest.hpp"

#include <gtest/gtest.h>

namespace davuriderivo::base {
namespace {

TEST(Digest, KnownSha256Values) {
  EXPECT_EQ(compute_sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(compute_sha256("abc").front(), 0xba);
}

}  // namespace
}  // namespace davuriderivo::base
