/*
 * Checks which labels a command ends up with and the exact text of the default pair.
 */
#include "config/labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davuriderivo::config {
namespace {

TEST(IdLabelsTest, GivenLabelsReplaceTheDefaults) {
  const IdLabels defaults = {{"davuriderivo.local_folder", "/w"}, {"davuriderivo.config_file", "/w/c.json"}};
  struct Case {
    std::vector<std::string> id_labels;
    IdLabels expected;
  };
  // A text splits at its first "=", so "x=y=z" names x with the value "y=z", and "a=" gives an
  // empty value. One usable text is enough to drop both defaults.
  const std::vector<Case> cases = {
      {{}, defaults},
      {{"a=1", "b=2"}, {{"a", "1"}, {"b", "2"}}},
      {{"a=1", "a=2"}, {{"a", "2"}}},
      {{"x=y=z"}, {{"x", "y=z"}}},
      {{"a="}, {{"a", ""}}},
      {{"novalue"}, defaults},
      {{"novalue", "k=v"}, {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_id_labels(c.id_labels, build_default_id_labels("/w", "/w/c.json")), c.expected)
        << ::testing::PrintToString(c.id_labels);
  }
}

TEST(IdLabelsTest, DefaultLabelsComeInFixedOrderAsDisplayText) {
  // The byte ff is invalid UTF-8 and turns into U+FFFD, whose bytes are EF BF BD.
  const auto labels = build_default_id_labels("/w/\xff", "/w/\xff/.davuriderivo.json");
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0], (LabelPair{"davuriderivo.local_folder", "/w/\xEF\xBF\xBD"}));
  EXPECT_EQ(labels[1], (LabelPair{"davuriderivo.config_file", "/w/\xEF\xBF\xBD/.davuriderivo.json"}));
  EXPECT_EQ(normalize_label_path("linux", "/w/A b"), "/w/A b");
}

}  // namespace
}  // namespace davuriderivo::config
