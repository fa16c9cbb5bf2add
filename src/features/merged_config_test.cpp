/*
 * Runs the resolve-and-merge functions on a local Feature folder in a temporary directory and
 * tells from the merged document which path was taken. One test changes the Feature on disk
 * between two merges to see whether the old resolution is reused. The other leaves a broken
 * lockfile beside the configuration, so that a result shows whether the lockfile was read.
 */
#include "features/merged_config.hpp"

#include <gtest/gtest.h>

#include "features/lockfile.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::features {
namespace {

using nlohmann::json;

TEST(FeatureMerge, AConfigurationResolvedAgainReusesTheResolutionOnlyWhenItIsUnchanged) {
  testbed::TempDir dir;
  // Rewrites the same Feature with another value, so the value seen after a merge tells when the
  // folder was read.
  const auto write_feature = [&](const std::string& value) {
    dir.write("f/davuriderivo-feature.json",
              json{{"id", "f"}, {"version", "1.0.0"}, {"containerEnv", {{"FROM", value}}}}.dump());
  };
  write_feature("first read");
  const json config = {{"image", "busybox"}, {"features", {{"./f", json::object()}}}};
  // Builds a new ResolvedConfig for each call, since the merging functions consume theirs.
  const auto resolved = [&](const json& with) {
    return config::ResolvedConfig{dir.path(), dir.path() / "davuriderivo.json", with};
  };
  const auto from = [](const FeatureMergedConfig& featured) { return featured.merged.config["containerEnv"]["FROM"]; };

  auto first = resolve_and_merge_features({}, resolved(config));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(from(*first), "first read");
  EXPECT_EQ(first->unmerged_config, config);

  // A changed Feature file shows only which road was taken: the same configuration takes the
  // resolution as it was, a different one resolves (and reads the folder) again.
  write_feature("second read");
  auto same = remerge_features_unless_changed({}, resolved(config), *first);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(from(*same), "first read");
  // Adding a name has nothing to do with Features, yet any difference in the document is enough to
  // resolve again.
  json renamed = config;
  renamed["name"] = "other";
  auto changed = remerge_features_unless_changed({}, resolved(renamed), *first);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(from(*changed), "second read");
  EXPECT_EQ(changed->merged.config["name"], "other");
}

TEST(FeatureMerge, OnlyStoredPinsCheckTheFlagsAndReadTheLockfileAndSkippingDropsTheFeaturesCustomizations) {
  testbed::TempDir dir;
  dir.write("f/davuriderivo-feature.json",
            json{{"id", "f"}, {"version", "1.0.0"}, {"customizations", {{"tool", {{"from", "feature"}}}}}}.dump());
  // Not valid JSON, so each case that reads the lockfile must fail with the reader's own message,
  // which is captured below.
  dir.write("davuriderivo-lock.json", "{");
  const json config = {{"image", "busybox"}, {"features", {{"./f", json::object()}}}};
  const config::ResolvedConfig resolved{dir.path(), dir.path() / "davuriderivo.json", config};
  const std::string unreadable = read_lockfile(dir.path() / "davuriderivo-lock.json").error();
  const options::LockfileOptions off{.no_lockfile = true};
  const options::LockfileOptions clashing{.no_lockfile = true, .frozen_lockfile = true};

  struct Case {
    options::LockfileOptions lockfile;
    FeatureMergeOptions merge;
    std::optional<std::string> error;
  };
  // The clashing flags appear twice: with stored pins they fail, and with no pins they pass
  // because nothing checks them. Likewise the default flags fail on the broken file in the first
  // case and succeed in the fourth, where only the pins differ.
  const std::vector<Case> cases = {
      {{}, {}, unreadable},
      {off, {}, std::nullopt},
      {clashing, {}, "--no-lockfile and --frozen-lockfile are mutually exclusive."},
      {{}, {.pins = LockfilePins::None}, std::nullopt},
      {clashing, {.pins = LockfilePins::None}, std::nullopt},
      {off, {.skip_feature_customizations = true}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const options::FeaturesRequest request{.lockfile = c.lockfile, .user_data_folder = dir.path().string()};
    const std::string label = "case " + std::to_string(i);
    // `resolved` is an lvalue and is copied into the by-value parameter, so every case starts from
    // the same configuration.
    auto featured = resolve_and_merge_features(request, resolved, c.merge);
    auto resolution = resolve_configuration_features(request, resolved, c.merge.pins);
    if (c.error) {
      ASSERT_FALSE(featured) << label;
      EXPECT_EQ(featured.error(), *c.error);
      ASSERT_FALSE(resolution) << label;
      EXPECT_EQ(resolution.error(), *c.error);
      // A failed case has no value to look at, so the checks below are for successes.
      continue;
    }
    ASSERT_TRUE(featured) << featured.error();
    ASSERT_TRUE(resolution) << resolution.error();
    ASSERT_TRUE(featured->resolution.has_value()) << label;
    // Merging must rest on the same resolution that the plain resolve call gives.
    EXPECT_EQ(featured->resolution->install_order, (*resolution)->install_order);
    EXPECT_EQ(featured->unmerged_config, config);
    // The configuration has no customizations of its own, so the member can only come from the
    // Feature and is missing exactly when skipping is on.
    EXPECT_EQ(featured->merged.config.contains("customizations"), !c.merge.skip_feature_customizations) << label;
  }
  // Checks the content as well, with the merge options left at their defaults.
  auto kept = resolve_and_merge_features({.lockfile = off, .user_data_folder = dir.path().string()}, resolved);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->merged.config["customizations"]["tool"]["from"], "feature");
}

}  // namespace
}  // namespace davuriderivo::features
