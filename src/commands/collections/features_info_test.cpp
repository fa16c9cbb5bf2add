/*
 * Checks the folder road of the info command, the early refusal of an unknown mode, and dependency
 * resolution for a workspace without Features. The folder answers are compared as whole JSON
 * values, so an extra or missing key fails as well. Real files are placed in temporary folders,
 * and no case needs a registry.
 */
#include "commands/collections/features_info.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testbed.hpp"

namespace davuriderivo::commands::collections {
namespace {

using nlohmann::json;

TEST(FeaturesInfoLocal, EachModeFromTheFolderMetadata) {
  const json full = json::parse(R"({"id": "hello", "name": "Hello", "version": "1.2.0",
                                    "options": {"o": {"type": "string"}}, "dependsOn": {"a": {}}})");
  struct Case {
    std::string mode;
    json metadata;
    json expected;
  };
  // The odd rows pin the lenient reading: a numeric version stays a number, an array as metadata
  // gives the fallbacks for each manifest key, and a "dependsOn" of the wrong type is passed
  // through unchanged.
  const std::vector<Case> cases = {
      {"tags", full, json::parse(R"({"feature": "./hello", "tags": ["1.2.0"]})")},
      {"tags", json::object(), json::parse(R"({"feature": "./hello", "tags": []})")},
      {"tags", json{{"version", 3}}, json::parse(R"({"feature": "./hello", "tags": [3]})")},
      {"manifest", full,
       json::parse(R"({"id": "hello", "name": "Hello", "version": "1.2.0", "options": {"o": {"type": "string"}}})")},
      {"manifest", json::array(),
       json::parse(R"({"id": "unknown", "name": "unknown", "version": "0.0.0", "options": {}})")},
      {"dependencies", full, json::parse(R"({"dependsOn": {"a": {}}, "feature": "./hello"})")},
      {"dependencies", json{{"dependsOn", "odd"}}, json::parse(R"({"dependsOn": "odd", "feature": "./hello"})")},
      {"verbose", full,
       json{{"dependsOn", {{"a", json::object()}}}, {"feature", "./hello"}, {"manifest", full}, {"tags", {"1.2.0"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.metadata.dump());
    EXPECT_EQ(build_local_feature_info(c.mode, "./hello", c.metadata), c.expected);
  }
}

TEST(FeaturesInfoLocal, ReadsTheFolderOrFails) {
  const testbed::TempDir dir;
  // The block comment inside the JSON shows that the metadata file is read as JSON with comments.
  dir.write("f/davuriderivo-feature.json", R"({"id": "f", /* comment */ "version": "1.0.0"})");
  const std::string folder = (dir.path() / "f").string();
  // The path is absolute, and it must be taken as a folder and come back unchanged as the
  // "feature" value.
  const auto tags = run_features_info("tags", folder, std::nullopt);
  ASSERT_TRUE(tags) << tags.error();
  EXPECT_EQ(*tags, (json{{"feature", folder}, {"tags", {"1.0.0"}}}));

  // The temporary folder itself holds only the subfolder "f", so its metadata file is missing and
  // the message must name the full path that was tried.
  const auto missing = run_features_info("manifest", dir.path().string(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot read the Feature metadata " + dir.path().string() +
                                 "/davuriderivo-feature.json: No such file or directory (os error 2)");

  // The reference names a registry host, yet the mode error must win, which shows that the mode is
  // checked before any lookup.
  const auto mode = run_features_info("foo", "ghcr.io/never/fetched:1", std::nullopt);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error(), "Unsupported features info mode: foo");
}

TEST(FeaturesResolveDependencies, NoFeaturesGiveEmptyLists) {
  const testbed::TempDir dir;
  dir.write(".davuriderivo/davuriderivo.json", R"({"image": "busybox"})");
  const auto result = run_features_resolve_dependencies({"--workspace-folder", dir.path().string()});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, json::parse(R"({"command": "features resolve-dependencies", "installOrder": [],
                                     "outcome": "success", "resolvedFeatures": []})"));
  // A workspace without a configuration file is a failure, unlike the one above, whose
  // configuration merely lists no Features.
  const testbed::TempDir empty;
  EXPECT_FALSE(run_features_resolve_dependencies({"--workspace-folder", empty.path().string()}));
}

}  // namespace
}  // namespace davuriderivo::commands::collections
