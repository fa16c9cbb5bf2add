#include <gtest/gtest.h>

#include "oci/version.hpp"

namespace davuriderivo::oci {
namespace {

using nlohmann::json;

TEST(Versions, FullVersionsNeedThreeNumericParts) {
  const std::vector<std::pair<std::string, std::optional<VersionTriple>>> cases = {
      {"1.2.3", VersionTriple{1, 2, 3}},
      {"01.2.3", VersionTriple{1, 2, 3}},
      {"+1.2.3", VersionTriple{1, 2, 3}},
      {"18446744073709551615.0.0", VersionTriple{18446744073709551615ULL, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {"release-1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"+.2.3", std::nullopt},
      {"latest", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_full_version(text), expected) << text;
}

TEST(Versions, SelectorsHaveOneOrTwoParts) {
  EXPECT_EQ(parse_version_selector("1"), (VersionSelector{1, std::nullopt}));
  EXPECT_EQ(parse_version_selector("1.2"), (VersionSelector{1, 2}));
  for (const char* text : {"1.2.3", "", "1.", "x", "1.x"}) EXPECT_FALSE(parse_version_selector(text)) << text;
  EXPECT_TRUE(version_matches_selector({1, 9, 0}, {1, std::nullopt}));
  EXPECT_TRUE(version_matches_selector({1, 9, 0}, {1, 9}));
  EXPECT_FALSE(version_matches_selector({1, 9, 0}, {1, 8}));
  EXPECT_FALSE(version_matches_selector({2, 9, 0}, {1, std::nullopt}));
}

TEST(Versions, RegistryTagsChooseTheHighestMatchAndTheLaterOfEqualOnes) {
  const std::vector<std::string> tags = {"latest", "1.2.3", "1.10.0", "1.9.9", "2.0.0"};
  EXPECT_EQ(choose_tag_for_selector(tags, {1, std::nullopt}), "1.10.0");
  EXPECT_EQ(choose_tag_for_selector(tags, {1, 9}), "1.9.9");
  EXPECT_EQ(choose_tag_for_selector(tags, {3, std::nullopt}), std::nullopt);
  EXPECT_EQ(find_first_matching_version(tags, {1, std::nullopt}), 1u);

  const std::vector<std::string> equal = {"1.2.3", "+1.2.3"};
  EXPECT_EQ(choose_tag_for_selector(equal, {1, std::nullopt}), "+1.2.3");
}

json layout_entry(std::optional<std::string> name, std::optional<std::string> digest) {
  json entry = json::object();
  if (name) entry["annotations"] = {{"org.opencontainers.image.ref.name", *name}};
  if (digest) entry["digest"] = *digest;
  return entry;
}

TEST(Versions, LayoutManifestsAreChosenByExactNameThenBySelector) {
  const std::vector<json> entries = {layout_entry("1.2.3", "d1"), layout_entry("+1.2.3", "d2"),
                                     layout_entry("1.5.0", std::nullopt), json("not an object"),
                                     layout_entry("latest", "dl")};
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(select_layout_manifest(entries, "latest"), (Pair{"dl", "latest"}));
  EXPECT_EQ(select_layout_manifest(entries, "1.2.3"), (Pair{"d1", "1.2.3"}));
  // Equal versions leave the earliest entry; an entry without digest is no candidate.
  EXPECT_EQ(select_layout_manifest(entries, "1"), (Pair{"d1", "1.2.3"}));
  EXPECT_EQ(select_layout_manifest(entries, "1.5.0"), std::nullopt);
  EXPECT_EQ(select_layout_manifest(entries, "9"), std::nullopt);
  EXPECT_EQ(select_layout_manifest(entries, "beta"), std::nullopt);

  // An exact name wins over selection, and ends the search even without a digest.
  const std::vector<json> named = {layout_entry("1.5.0", "a"), layout_entry("1", "exact"), layout_entry("1.9.0", "b")};
  EXPECT_EQ(select_layout_manifest(named, "1"), (Pair{"exact", "1"}));
  const std::vector<json> named_without_digest = {layout_entry("1", std::nullopt), layout_entry("1.9.0", "b")};
  EXPECT_EQ(select_layout_manifest(named_without_digest, "1"), std::nullopt);
  const std::vector<json> latest_without_digest = {layout_entry("latest", std::nullopt), layout_entry("latest", "x")};
  EXPECT_EQ(select_layout_manifest(latest_without_digest, "latest"), std::nullopt);
}

TEST(Versions, CatalogueVersionsFollowTheReference) {
  using Pair = std::pair<std::string, std::string>;
  const std::vector<Pair> entries = {{"1.0.0", "d100"}, {"2.11.1", "d2111"}, {"2.9.0", "d290"}, {"0.3.1", "d031"}};
  const auto select = [&](const std::string& text) {
    return select_catalogue_version(entries, parse_oci_reference(text));
  };
  EXPECT_EQ(select("a.b/x"), (Pair{"2.11.1", "d2111"}));
  EXPECT_EQ(select("a.b/x:latest"), (Pair{"2.11.1", "d2111"}));
  EXPECT_EQ(select("a.b/x:2.9.0"), (Pair{"2.9.0", "d290"}));
  EXPECT_EQ(select("a.b/x:2.9.1"), std::nullopt);
  EXPECT_EQ(select("a.b/x:2"), (Pair{"2.11.1", "d2111"}));
  EXPECT_EQ(select("a.b/x:2.9"), (Pair{"2.9.0", "d290"}));
  EXPECT_EQ(select("a.b/x:3"), std::nullopt);
  EXPECT_EQ(select("a.b/x:beta"), std::nullopt);
  EXPECT_EQ(select("a.b/x@d031"), (Pair{"0.3.1", "d031"}));
  EXPECT_EQ(select("a.b/x@D031"), std::nullopt);
  EXPECT_EQ(select_catalogue_version({}, parse_oci_reference("a.b/x")), std::nullopt);

  // Text order for versions that are not full ones; the later of equal entries wins.
  const std::vector<Pair> mixed = {{"1.0.0", "a"}, {"beta", "b"}, {"0.9.0", "c"}};
  EXPECT_EQ(pick_highest_catalogue_version(mixed), (Pair{"beta", "b"}));
  const std::vector<Pair> ties = {{"1.10.0", "a"}, {"1.9.0", "b"}, {"1.10.0", "c"}};
  EXPECT_EQ(pick_highest_catalogue_version(ties), (Pair{"1.10.0", "c"}));
  const std::vector<Pair> prefix = {{"1.0", "a"}, {"1.0.x", "b"}, {"1.0", "c"}};
  EXPECT_EQ(pick_highest_catalogue_version(prefix), (Pair{"1.0.x", "b"}));
  const std::vector<Pair> selector_ties = {{"1.2.3", "a"}, {"+1.2.3", "b"}};
  EXPECT_EQ(select_catalogue_version(selector_ties, parse_oci_reference("a.b/x:1")), (Pair{"+1.2.3", "b"}));
}

}  // namespace
}  // namespace davuriderivo::oci
