/*
 * Feeds small YAML texts to parse_yaml and inspects the resulting trees with the lookup functions.
 * The cases cover scalar kinds, tags, merge keys, shared aliases and failures, and most go through
 * one helper that turns a parse error into a test failure.
 */
#include "image/compose/yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davuriderivo::image::compose {
namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result; callers get a null
// pointer on failure. The streamed error() is evaluated only when the check fails, which is when
// an error exists.
YamlValue parsed(const std::string& text) {
  auto value = parse_yaml(text);
  EXPECT_TRUE(value.has_value()) << value.error();
  return value ? *value : nullptr;
}

TEST(ComposeYaml, ScalarsResolveByTheCoreSchemaAndQuotesMakeStrings) {
  struct Case {
    std::string text;
    YamlKind kind;
    std::string scalar;
  };
  const std::vector<Case> cases = {
      {"v: 1000", YamlKind::Number, "1000"},
      {"v: '1000'", YamlKind::String, "1000"},
      {"v: -1.5e3", YamlKind::Number, "-1.5e3"},
      {"v: 0x1F", YamlKind::Number, "0x1F"},
      {"v: .inf", YamlKind::Number, ".inf"},
      {"v: True", YamlKind::Bool, "true"},
      {"v: \"false\"", YamlKind::String, "false"},
      {"v: ~", YamlKind::Null, ""},
      {"v:", YamlKind::Null, ""},
      {"v: yes", YamlKind::String, "yes"},
      {"v: !!str 12", YamlKind::String, "12"},
      {"v: !!int '7'", YamlKind::Number, "7"},
      {"v: 1.2.3", YamlKind::String, "1.2.3"},
      {"v: ! 12", YamlKind::String, "12"},
  };
  // Each text is a mapping with the one key v, and the text itself is attached to each check to
  // name the failing case.
  for (const auto& c : cases) {
    const auto root = parsed(c.text);
    ASSERT_TRUE(root) << c.text;
    const YamlNode* value = yaml_mapping_get(*root, "v");
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(value->kind, c.kind) << c.text;
    EXPECT_EQ(yaml_scalar_to_string(*value), c.scalar) << c.text;
  }
}

TEST(ComposeYaml, UnknownTagsWrapTheirValueAndCanBeLookedThrough) {
  const auto root = parsed("profiles: !reset []\nname: !custom {a: 1}\n");
  const YamlNode* profiles = yaml_mapping_get(*root, "profiles");
  ASSERT_NE(profiles, nullptr);
  EXPECT_EQ(profiles->kind, YamlKind::Tagged);
  EXPECT_EQ(profiles->tag, "!reset");
  EXPECT_EQ(look_through_tags(*profiles).kind, YamlKind::Sequence);
  // The scalar reader does not look through tags, so even a tagged value must give none here.
  EXPECT_EQ(yaml_scalar_to_string(*profiles), std::nullopt);
  const YamlNode* name = yaml_mapping_get(*root, "name");
  ASSERT_NE(name, nullptr);
  // The mapping lookup does look through the tag on its mapping, so "a" is found under !custom.
  EXPECT_NE(yaml_mapping_get(*name, "a"), nullptr);
}

TEST(ComposeYaml, MappingsKeepDocumentOrderAndApplyMergeKeys) {
  // In zed the merge stands at position 0: image comes from the base, while user is skipped
  // because zed sets it, leaving image: base and user: root.
  const auto root = parsed(
      "x-base: &base\n  image: base\n  user: dev\n"
      "services:\n  zed:\n    <<: *base\n    user: root\n  alpha:\n    image: a\n");
  const YamlNode* services = yaml_mapping_get(*root, "services");
  ASSERT_NE(services, nullptr);
  ASSERT_EQ(services->entries.size(), 2u);
  EXPECT_EQ(services->entries[0].first->text, "zed");
  EXPECT_EQ(services->entries[1].first->text, "alpha");
  const YamlNode* zed = yaml_mapping_get(*services, "zed");
  EXPECT_EQ(yaml_string(*yaml_mapping_get(*zed, "image")), "base");
  EXPECT_EQ(yaml_string(*yaml_mapping_get(*zed, "user")), "root");
  // The merge key itself must not stay behind as an entry.
  EXPECT_EQ(yaml_mapping_get(*zed, "<<"), nullptr);
}

TEST(ComposeYaml, AliasesShareTheirNodeSoNestedAliasesStayCheap) {
  // Nine levels of ten aliases each would be a billion nodes if aliases were copied.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string previous = "a";
  // Each round adds a line such as "b: &b [*a, *a, ...]" that refers ten times to the list before
  // it, ending with j over i.
  for (char level = 'b'; level <= 'j'; ++level) {
    std::string list = "[";
    for (int i = 0; i < 10; ++i) list += (i ? ", *" : "*") + previous;
    text += std::string(1, level) + ": &" + level + " " + list + "]\n";
    previous = std::string(1, level);
  }
  const auto root = parsed(text);
  ASSERT_TRUE(root);
  const YamlNode* last = yaml_mapping_get(*root, "j");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->items.size(), 10u);
  // Equal addresses prove that the aliases hold one node; equal contents would not show it.
  EXPECT_EQ(last->items[0].get(), last->items[9].get());
}

TEST(ComposeYaml, EmptyTextIsNullAndBadTextGivesTheReadersMessage) {
  EXPECT_EQ(parsed("")->kind, YamlKind::Null);
  EXPECT_EQ(parsed("# only a comment\n")->kind, YamlKind::Null);
  const auto bad = parse_yaml("services:\n  app: [unclosed\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("at line"), std::string::npos) << bad.error();
  // An undefined alias is reported by the tree builder and not by libyaml, and its message must
  // name the anchor.
  const auto alias = parse_yaml("a: *missing\n");
  ASSERT_FALSE(alias);
  EXPECT_NE(alias.error().find("missing"), std::string::npos) << alias.error();
  // A lookup on a root that is a sequence gives null and does not fail.
  EXPECT_EQ(yaml_mapping_get(*parsed("- a\n"), "a"), nullptr);
  // What follows the root node must belong to it.
  EXPECT_FALSE(parse_yaml("  version: '3'\nservices: {}\n"));
}

}  // namespace
}  // namespace davuriderivo::image::compose
