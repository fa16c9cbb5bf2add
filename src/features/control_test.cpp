/*
 * Exercises the control manifest from three sides. The first tests feed tables of inputs to the
 * prefix and version helpers; the fixture tests write a manifest into a temporary folder and run
 * the public checks against it; the last ones pass no folder, so the location comes from TMPDIR
 * and USER. A refusal or a failed read arrives as the error of the returned value, while a
 * manifest that is absent or passed over gives success. Those last tests therefore see a check
 * succeed when the manifest was not honoured.
 */
#include "features/control.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testbed.hpp"

namespace davuriderivo::features {
namespace {

using nlohmann::json;
using testbed::ScopedEnv;
using testbed::TempDir;

// What follows the prefix decides: the end of the reference, a slash, a colon or an at sign match
// here, so "team/linter" passes although it begins with "team/lint". Case counts, and the match
// starts at the beginning, which lets "other/team/lint" through.
TEST(ControlManifest, DisallowedPrefixMatchesWholeSegmentsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"team/lint", true},    {"team/lint/x", true}, {"team/lint:1", true}, {"team/lint@sha256:0", true},
      {"team/linter", false}, {"TEAM/lint", false},  {"team/lin", false},   {"other/team/lint", false},
  };
  for (const auto& [reference, refused] : cases) {
    EXPECT_EQ(matches_disallowed_prefix(reference, "team/lint"), refused) << reference;
  }
}

TEST(ControlManifest, AdvisoryVersionsAndRanges) {
  // Missing parts count as 0, so "1.2" is 1.2.0, and a part may carry a leading plus sign.
  // 18446744073709551615 is the largest 64-bit unsigned value; one more must give nullopt instead
  // of wrapping to 0.
  const std::vector<std::pair<std::string, std::optional<AdvisoryVersion>>> versions = {
      {"1", AdvisoryVersion{1, 0, 0}},
      {"1.2", AdvisoryVersion{1, 2, 0}},
      {"+1.+2.3", AdvisoryVersion{1, 2, 3}},
      {"18446744073709551615", AdvisoryVersion{18446744073709551615ULL, 0, 0}},
      {"18446744073709551616", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.", std::nullopt},
      {"1.2.3-rc", std::nullopt},
      {"v1", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : versions) EXPECT_EQ(parse_advisory_version(text), expected) << text;

  // The range is half open, from 1.0.0 up to but without 1.2.0. "1" is filled up to 1.0.0 and is
  // hit, "1.2" becomes 1.2.0 and counts as fixed. "latest" does not parse and so cannot be in the
  // range, and the id has to match in full.
  const FeatureAdvisory advisory{"reg.io/team/tool", "1.0", "1.2.0", "bad", std::nullopt};
  const std::vector<std::pair<AdvisoryCandidate, bool>> candidates = {
      {{"reg.io/team/tool", "1.1.9"}, true},
      {{"reg.io/team/tool", "1"}, true},
      {{"reg.io/team/tool", "1.2"}, false},
      {{"reg.io/team/tool", "1.2.0"}, false},
      {{"reg.io/team/tool", "0.9"}, false},
      {{"reg.io/team/tool", "latest"}, false},
      {{"tool", "1.1.0"}, false},
  };
  for (const auto& [candidate, applies] : candidates) {
    EXPECT_EQ(check_advisory_applies(candidate, advisory), applies) << candidate.first << " " << candidate.second;
  }
}

class ControlManifestFile : public ::testing::Test {
 protected:
  TempDir dir;
  // The checks read nullopt as a request for the shared temp location, so a value here keeps the
  // fixture tests independent of the environment.
  std::optional<std::string> folder() const { return dir.path().string(); }
  void write(const std::string& text) const { dir.write("control-manifest.json", text); }
};

TEST_F(ControlManifestFile, NoFileAllowsEverythingAndReportsNothing) {
  EXPECT_TRUE(check_disallowed_features(folder(), json{{"team/lint", json::object()}}).has_value());
  auto advisories = collect_feature_advisories(folder(), {{"reg.io/a", "1.0.0"}});
  ASSERT_TRUE(advisories.has_value());
  EXPECT_TRUE(advisories->empty());
}

TEST_F(ControlManifestFile, RefusesTheFirstDisallowedReferenceInKeyOrder) {
  // The entry without a featureIdPrefix and the number 7 must be passed over without failing the
  // load or hiding the two usable entries.
  write(R"({
    // comments and trailing commas are allowed
    "disallowedFeatures": [
      {"featureIdPrefix": "team/lint"},
      {"featureIdPrefix": "aaa/tool", "documentationURL": "https://docs.example/why"},
      {"documentationURL": "skipped"}, 7,
    ],
  })");
  const std::string first =
      "Cannot use the 'aaa/tool:2' Feature since it was reported to be problematic. Please "
      "remove this Feature from your configuration and rebuild any dev container using it "
      "before continuing. See https://docs.example/why to learn more.";
  // JSON objects iterate in key order, so "aaa/tool:2" is met before "team/lint", although both
  // the request and the manifest list it second.
  auto refused = check_disallowed_features(folder(), json{{"team/lint", 1}, {"aaa/tool:2", 2}, {"ok", 3}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), first);

  // Without a documentationURL the closing "See ..." sentence is left off, so the message ends at
  // "continuing."
  auto plain = check_disallowed_features(folder(), json{{"team/lint/x", json::object()}});
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().ends_with("before continuing.")) << plain.error();

  EXPECT_TRUE(check_disallowed_features(folder(), json{{"team/linter", json::object()}}).has_value());
}

TEST_F(ControlManifestFile, AdvisoriesPerCandidateInOrder) {
  // Version 1.1.0 lies in both 1.0.0 to 1.2.0 and 1.0.0 to 2.0.0. The third entry has a lower
  // bound that does not parse and the fourth has none, so neither may appear in the report.
  write(R"({"featureAdvisories": [
    {"featureId": "reg.io/a", "introducedInVersion": "1.0", "fixedInVersion": "1.2.0", "description": "one",
     "documentationURL": "https://docs.example/one"},
    {"featureId": "reg.io/a", "introducedInVersion": "1", "fixedInVersion": "2", "description": "two"},
    {"featureId": "reg.io/a", "introducedInVersion": "x", "fixedInVersion": "2", "description": "unparsable"},
    {"featureId": "reg.io/a", "fixedInVersion": "2", "description": "incomplete"}
  ]})");
  auto report =
      collect_feature_advisories(folder(), {{"reg.io/a", "1.1.0"}, {"reg.io/b", "1.1.0"}, {"reg.io/a", "1.1.0"}});
  ASSERT_TRUE(report.has_value()) << report.error();
  const json expected = json::parse(R"({"feature": {"id": "reg.io/a", "version": "1.1.0"}, "advisories": [
    {"featureId": "reg.io/a", "introducedInVersion": "1.0", "fixedInVersion": "1.2.0", "description": "one",
     "documentationURL": "https://docs.example/one"},
    {"featureId": "reg.io/a", "introducedInVersion": "1", "fixedInVersion": "2", "description": "two",
     "documentationURL": null}]})");
  // The repeated candidate is reported twice, and reg.io/b, which has no advisory, adds no report
  // at all instead of one with an empty list.
  EXPECT_EQ(*report, (std::vector<json>{expected, expected}));
}

TEST_F(ControlManifestFile, UnreadableOrInvalidManifestFails) {
  write("{\"disallowedFeatures\": [");
  auto invalid = check_disallowed_features(folder(), json{{"x", 1}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_NE(invalid.error().find("line"), std::string::npos) << invalid.error();

  // Valid JSON with an array at the root loads as a manifest without refusals, unlike the syntax
  // error above.
  write("[1, 2]");
  auto manifest = load_control_manifest(folder());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest->disallowed_features.empty());

  // Nothing is read when nothing is asked for.
  write("not json");
  EXPECT_TRUE(check_disallowed_features(folder(), json::object()).has_value());
  EXPECT_TRUE(collect_feature_advisories(folder(), {}).has_value());
}

TEST(ControlManifestSharedTemp, ReadOnlyWhenOwnedByUsAndNotWritableByOthers) {
  TempDir temp;
  const ScopedEnv tmpdir("TMPDIR", temp.path().string());
  const ScopedEnv user("USER", "tester");
  const auto location = locate_control_manifest(std::nullopt);
  EXPECT_TRUE(location.in_shared_temp);
  EXPECT_EQ(location.path, (temp.path() / "davuriderivocli-tester" / "control-manifest.json").string());

  temp.write("davuriderivocli-tester/control-manifest.json", R"({"disallowedFeatures": [{"featureIdPrefix": "x"}]})");
  const std::string folder = (temp.path() / "davuriderivocli-tester").string();
  const json asked = {{"x", json::object()}};
  // The mode is set explicitly because the mode a new folder gets depends on the umask.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_FALSE(check_disallowed_features(std::nullopt, asked).has_value()) << "a trusted manifest refuses x";

  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_TRUE(check_disallowed_features(std::nullopt, asked).has_value()) << "a folder others can write is not trusted";
  // Others lose write access again, so that the file's owner is the one thing that changes in the
  // next check.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

  // Giving a file to another user needs root, so an ordinary run skips this part.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(location.path.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(check_disallowed_features(std::nullopt, asked).has_value()) << "a file of another user is not trusted";
  }

  // A user data folder is the user's own choice and read as it is.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  // The folder is open to all and, under root, the file has another owner, yet the refusal must
  // still come because the folder was passed in.
  EXPECT_FALSE(check_disallowed_features(folder, asked).has_value());
}

TEST(ControlManifestSharedTemp, UnknownUserWhenUserIsUnset) {
  const ScopedEnv user("USER", std::nullopt);
  EXPECT_TRUE(locate_control_manifest(std::nullopt).path.ends_with("/davuriderivocli-unknown/control-manifest.json"));
}

}  // namespace
}  // namespace davuriderivo::features
