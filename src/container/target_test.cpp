/*
 * Checks when a Features merge is reused and when it is done again. The Feature's file is
 * rewritten between the calls, so the FROM value in a result tells which reading it came from.
 */
#include "container/target.hpp"

#include <gtest/gtest.h>

#include "support/testbed.hpp"

namespace davuriderivo::container {
namespace {

using nlohmann::json;

TEST(FeatureMerge, AConfigurationResolvedAgainReusesTheResolutionOnlyWhenItIsUnchanged) {
  testbed::TempDir dir;
  const auto write_feature = [&](const std::string& value) {
    dir.write("f/davuriderivo-feature.json",
              json{{"id", "f"}, {"version", "1.0.0"}, {"containerEnv", {{"FROM", value}}}}.dump());
  };
  write_feature("first read");
  const json config = {{"image", "busybox"}, {"features", {{"./f", json::object()}}}};
  const auto resolved = [&](const json& with) {
    // The temporary folder is the workspace folder and also holds the configuration path, so the
    // relative "./f" can lead to the Feature written above.
    return config::ResolvedConfig{dir.path(), dir.path() / "davuriderivo.json", with};
  };
  const auto from = [](const FeatureMergedConfig& featured) { return featured.merged.config["containerEnv"]["FROM"]; };

  auto first = resolve_features_and_merge_configuration({}, resolved(config));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(from(*first), "first read");
  EXPECT_EQ(first->unmerged_config, config);

  // A changed Feature file shows only which road was taken: the same configuration takes the
  // resolution as it was, a different one resolves (and reads the folder) again.
  write_feature("second read");
  auto same = remerge_features_unless_changed({}, resolved(config), *first);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(from(*same), "first read");
  // Only the name differs and the Features entry stays equal, so a change outside the Features is
  // enough to resolve again.
  json renamed = config;
  renamed["name"] = "other";
  auto changed = remerge_features_unless_changed({}, resolved(renamed), *first);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(from(*changed), "second read");
  // The new name shows that the merge used the configuration passed in, not the one kept in
  // `first`.
  EXPECT_EQ(changed->merged.config["name"], "other");
}

}  // namespace
}  // namespace davuriderivo::container
