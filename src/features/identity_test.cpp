#include "features/identity.hpp"

#include <gtest/gtest.h>

namespace davuriderivo::features {
namespace {

using nlohmann::json;

std::string order_text(std::strong_ordering order) {
  return order < 0 ? "less" : order > 0 ? "greater" : "equal";
}

TEST(FeatureIdentity, CompareJsonValues) {
  struct Case {
    json a;
    json b;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {2, 10, "greater"},  // by written text: "2" > "10"
      {1.5, 2, "less"},
      {1, 1.0, "less"},  // "1" < "1.0": same value, different texts
      {3, 3, "equal"},
      {json::array({1}), json::array({0, 0}), "less"},  // fewer elements first
      {json::array({1, "b"}), json::array({1, "a"}), "greater"},
      {json{{"b", 1}}, json{{"a", 1}, {"c", 1}}, "less"},  // fewer members first
      {json{{"a", 2}}, json{{"b", 1}}, "less"},            // keys before values
      {json{{"a", 2}}, json{{"a", 1}}, "greater"},
      {"x", 1, "greater"},  // "string" > "number"
      {json::array(), false, "less"},
      {false, nullptr, "less"},
      {nullptr, 0, "less"},
      {json::object(), "", "less"},
      {false, true, "less"},
      {nullptr, nullptr, "equal"},
      {"ab", "a", "greater"},
      {"\xc3\xa9", "z", "greater"},  // bytes compare unsigned
      {json::parse(R"({"v":{"x":[1,2]}})"), json::parse(R"({"v":{"x":[1,2]}})"), "equal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order_text(compare_json_values(c.a, c.b)), c.expected) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(order_text(compare_json_values(c.b, c.a)), order_text(0 <=> compare_json_values(c.a, c.b)))
        << "antisymmetric: " << c.a.dump();
  }
}

}  // namespace
}  // namespace davuriderivo::features
