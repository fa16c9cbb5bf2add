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

TEST(Utf8Prefix, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\u20acb", 1, "a"},  // the euro sign takes bytes 2 to 4
      {"a\u20acb", 3, "a"},
      {"a\u20acb", 4, "a\u20ac"},
      {"\U0001F600!", 3, ""},  // a four-byte character cut short leaves nothing of it
      {"\U0001F600!", 4, "\U0001F600"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.limit), c.prefix) << c.text << " " << c.limit;
}

}  // namespace
}  // namespace davuriderivo::base
