#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davuriderivo::base {
namespace {

TEST(LowercaseText, MapsEachCharacterOnItsOwn) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const std::vector<Case> cases = {
      {"My App", "my app"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"ΣΑΣ", "σασ"},                  // no final-sigma rule: each character alone
      {"İstanbul", "i\u0307stanbul"},  // one character becomes two
      {"ЖУК 123", "жук 123"},
      {"a\xff", "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_text(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace davuriderivo::base
