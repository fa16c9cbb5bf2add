#include "features/lockfile.hpp"

#include <gtest/gtest.h>

#include "features/resolve.hpp"

namespace davuriderivo::features {
namespace {

TEST(LockfileFlags, NoLockfileExcludesTheOtherFlagsInOrder) {
  struct Case {
    options::Args args;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"--no-lockfile"}, std::nullopt},
      {{"--frozen-lockfile"}, std::nullopt},
      {{"--no-lockfile", "--experimental-lockfile", "--frozen-lockfile"},
       "--no-lockfile and --frozen-lockfile are mutually exclusive."},
      {{"--experimental-frozen-lockfile", "--no-lockfile"},
       "--no-lockfile and --experimental-frozen-lockfile are mutually exclusive."},
      {{"--no-lockfile", "false", "--experimental-lockfile"},
       "--no-lockfile and --experimental-lockfile are mutually exclusive."},
      // Words after "--" belong to someone else.
      {{"--no-lockfile", "--", "--frozen-lockfile"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_lockfile_flags(c.args), c.expected) << c.args.size();
}

TEST(LockfileFlags, DeprecationWarningsGoToStandardError) {
  testing::internal::CaptureStderr();
  warn_deprecated_lockfile_flags({"--experimental-frozen-lockfile", "--experimental-lockfile"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: --experimental-lockfile is deprecated. Lockfiles are now enabled by default.\n"
            "Warning: --experimental-frozen-lockfile is deprecated. Use --frozen-lockfile instead.\n");
}

TEST(FeatureRequests, EmptyOrMissingFeaturesAskForNothing) {
  EXPECT_FALSE(features_requested({}, nlohmann::json::parse(R"({"image":"x"})")));
  EXPECT_FALSE(features_requested({}, nlohmann::json::parse(R"({"features":{}})")));
  EXPECT_TRUE(features_requested({}, nlohmann::json::parse(R"({"features":{"a":{}}})")));
  EXPECT_TRUE(features_requested({"--additional-features", "{}"}, nlohmann::json::object()));
  auto none = resolve_features({}, "/w", "/w/davuriderivo.json", nlohmann::json::object());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = resolve_features({}, "/w", "/w/davuriderivo.json", nlohmann::json::parse(R"({"features":{"a":{}}})"));
  ASSERT_FALSE(some.has_value());
  EXPECT_EQ(some.error(), kFeatureResolutionUnavailable);
}

}  // namespace
}  // namespace davuriderivo::features
