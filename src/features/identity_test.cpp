/*
 * Checks the ordering of JSON values and Features and the matching of references, mostly through
 * tables whose rows carry the expected result. The ordering tests run each row in both directions,
 * so a comparison that favours one side shows up. Two builders, oci_feature and other_feature,
 * fill in just the fields that ordering and matching read. The last checks look at the list of
 * accepted texts itself, since its order and content matter to a caller that looks Features up by
 * text.
 */
#include "features/identity.hpp"

#include <gtest/gtest.h>

namespace davuriderivo::features {
namespace {

using nlohmann::json;

// Turns an order into a word, so that the tables can state it as text and a failed check prints
// something readable.
std::string order_text(std::strong_ordering order) { return order < 0 ? "less" : order > 0 ? "greater" : "equal"; }

TEST(FeatureIdentity, CompareJsonValues) {
  struct Case {
    json a;
    json b;
    const char* expected;
  };
  // Several rows pin the order of type names: false, nullptr and 0 rank as "boolean", "null" and
  // "number", and an empty object comes before a string. In the row with two raw bytes, 0xc3 read
  // as a signed char would be negative and sort before "z".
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
    // Comparing 0 with an order flips it: less becomes greater and equal stays equal. The swapped
    // call must give exactly that.
    EXPECT_EQ(order_text(compare_json_values(c.b, c.a)), order_text(0 <=> compare_json_values(c.a, c.b)))
        << "antisymmetric: " << c.a.dump();
  }
}

ResolvedFeature oci_feature(std::string resource, std::string digest, std::optional<std::string> tag,
                            json options = json::object(), std::vector<std::string> known_ids = {}) {
  ResolvedFeature feature;
  // This has to come before the moves below, which take resource, digest and tag away. With tag
  // "1.0.0" the result is "r.io/ns/f:1.0.0", and without a tag "r.io/ns/f@sha256:1".
  feature.user_reference = resource + (tag ? ":" + *tag : "@" + digest);
  feature.identity = {FeatureSourceKind::Oci, std::move(resource), std::move(digest), std::move(tag)};
  feature.options = std::move(options);
  feature.known_ids = std::move(known_ids);
  return feature;
}

// Builds a Feature without digest and tag. Text and reference are separate arguments, so that
// "./f" and "../w/f" can both stand for the folder "/w/f".
ResolvedFeature other_feature(FeatureSourceKind kind, std::string text, std::string reference,
                              json options = json::object()) {
  ResolvedFeature feature;
  feature.user_reference = std::move(reference);
  feature.identity = {kind, std::move(text), {}, std::nullopt};
  feature.options = std::move(options);
  return feature;
}

TEST(FeatureIdentity, CompareFeatures) {
  struct Case {
    const char* name;
    ResolvedFeature a;
    ResolvedFeature b;
    const char* expected;
  };
  // Some rows set a later field against an earlier one. With equal resources and no tags, the
  // digests alone would say less, but one option against none says greater. In the resource row,
  // tag and digest both point to less while "r.io/ns/b" against "r.io/ns/a" decides for greater.
  const std::vector<Case> cases = {
      {"by digest and by a tag that chose the same manifest", oci_feature("r.io/ns/f", "sha256:1", std::nullopt),
       oci_feature("r.io/ns/f", "sha256:1", "1.0.0"), "equal"},
      {"two tags decide before the options", oci_feature("r.io/ns/f", "sha256:2", "2.0.0", {{"a", 1}}),
       oci_feature("r.io/ns/f", "sha256:1", "1.0.0"), "greater"},
      {"options decide before the digest", oci_feature("r.io/ns/f", "sha256:1", std::nullopt, {{"v", "18"}}),
       oci_feature("r.io/ns/f", "sha256:2", std::nullopt), "greater"},
      {"digest last", oci_feature("r.io/ns/f", "sha256:1", std::nullopt), oci_feature("r.io/ns/f", "sha256:2", "x"),
       "less"},
      {"resource first", oci_feature("r.io/ns/b", "sha256:1", "1"), oci_feature("r.io/ns/a", "sha256:2", "2"),
       "greater"},
      {"same folder, equal options", other_feature(FeatureSourceKind::FilePath, "/w/f", "./f"),
       other_feature(FeatureSourceKind::FilePath, "/w/f", "../w/f"), "equal"},
      {"same folder, other options", other_feature(FeatureSourceKind::FilePath, "/w/f", "./f", {{"version", "18"}}),
       other_feature(FeatureSourceKind::FilePath, "/w/f", "./f"), "greater"},
      {"different kinds by reference", other_feature(FeatureSourceKind::GithubRepo, "o/r/f", "o/r/f"),
       other_feature(FeatureSourceKind::FilePath, "/w/f", "./f"), "greater"},
      {"different kinds, same reference, by kind name", other_feature(FeatureSourceKind::DirectTarball, "x", "x"),
       other_feature(FeatureSourceKind::FilePath, "y", "x"), "less"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order_text(compare_features(c.a, c.b)), c.expected) << c.name;
    // Swapping also covers the rows where one side lacks a tag: the tag step must be skipped
    // whichever side that is.
    EXPECT_EQ(order_text(compare_features(c.b, c.a)), order_text(0 <=> compare_features(c.a, c.b))) << c.name;
  }
}

TEST(FeatureIdentity, MatchFeatureReference) {
  // The present Feature is given no known ids, because matching reads them from the target. The
  // roles are therefore not interchangeable.
  const ResolvedFeature present = oci_feature("r.io/ns/new-name", "sha256:1", "1");
  struct Case {
    const char* name;
    ResolvedFeature target;
    bool expected;
  };
  // In the legacy id row the first known id, "x", fails and the second matches, so the search must
  // not stop at the first. The row with "old-name" as its known id yields "r.io/ns/old-name" twice
  // and still no match.
  const std::vector<Case> cases = {
      {"equal resource, other tag and options", oci_feature("r.io/ns/new-name", "sha256:9", "2", {{"a", 1}}), true},
      {"renamed: the target's current id", oci_feature("r.io/ns/old-name", "sha256:2", "1", {}, {"new-name"}), true},
      {"renamed: a legacy id, lower-cased", oci_feature("r.io/ns/old", "sha256:2", "1", {}, {"x", "New-Name"}), true},
      {"another namespace", oci_feature("r.io/other/old-name", "sha256:2", "1", {}, {"new-name"}), false},
      {"no known id matches", oci_feature("r.io/ns/old-name", "sha256:2", "1", {}, {"old-name"}), false},
      {"a resource without a slash", oci_feature("new-name", "sha256:2", "1", {}, {"new-name"}), false},
      {"another kind", other_feature(FeatureSourceKind::GithubRepo, "r.io/ns/new-name", "r.io/ns/new-name"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(match_feature_reference(present, c.target), c.expected) << c.name;

  // The candidate's resource is taken as it is.
  EXPECT_FALSE(match_feature_reference(oci_feature("r.io/ns/New", "sha256:1", "1"),
                                       oci_feature("r.io/ns/old", "sha256:2", "1", {}, {"new"})));
  // Other kinds match on the identity text alone.
  EXPECT_TRUE(match_feature_reference(other_feature(FeatureSourceKind::FilePath, "/w/f", "./f", {{"a", 1}}),
                                      other_feature(FeatureSourceKind::FilePath, "/w/f", "../w/f")));

  // What an index of present Features looks up for a target.
  EXPECT_EQ(matched_identity_texts(oci_feature("r.io/ns/old", "sha256:2", "1", {}, {"x", "New-Name"})),
            (std::vector<std::string>{"r.io/ns/old", "r.io/ns/x", "r.io/ns/new-name"}));
  // There is no namespace to join "x" to, so the target's own text is the whole list.
  EXPECT_EQ(matched_identity_texts(oci_feature("old", "sha256:2", "1", {}, {"x"})), (std::vector<std::string>{"old"}));
  // A folder path contains slashes too, but it must not be split like an OCI resource.
  EXPECT_EQ(matched_identity_texts(other_feature(FeatureSourceKind::FilePath, "/w/f", "./f")),
            (std::vector<std::string>{"/w/f"}));
}

}  // namespace
}  // namespace davuriderivo::features
