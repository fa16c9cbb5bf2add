/*
 * Feeds word lists to parse_image_build_request and compares the resulting requests, then passes
 * such requests on to the two checks. The checks are thus tested together with the parsing,
 * including options that stand without a value.
 */
#include "options/image_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davuriderivo::options {
namespace {

using Words = std::vector<std::string>;

// Covers first value against all values, boolean words, missing values and the end of options at
// "--".
TEST(ImageBuildRequest, ReadsEachOptionByItsOwnRule) {
  struct Case {
    const char* name;
    Words args;
    ImageBuildRequest expected;
  };
  // Expected requests name only the fields that differ from the defaults.
  const std::vector<Case> cases = {
      {"nothing given", {}, {}},
      {"every option, first values of single ones and every value of repeated ones",
       {"--image-name",
        "a",
        "--label",
        "l=1",
        "--push",
        "--cache-from",
        "c1",
        "--output",
        "o1",
        "--platform",
        "p1",
        "--cache-to",
        "t1",
        "--cache-from",
        "c2",
        "--image-name",
        "b",
        "--label",
        "l=2",
        "--output",
        "o2",
        "--build-no-cache",
        "--platform",
        "p2",
        "--cache-to",
        "t2"},
       {.image_name = "a",
        .push = true,
        .output = "o1",
        .platform = "p1",
        .labels = {"l=1", "l=2"},
        .cache_from = {"c1", "c2"},
        .cache_to = {"t1", "t2"},
        .no_cache = true,
        .occurs = {.cache_to = true, .platform = true, .output = true, .label = true}}},
      {"push read as a boolean", {"--push", "false"}, {}},
      {"push with a word that is not false", {"--push", "maybe"}, {.push = true}},
      {"no-cache read as a boolean", {"--no-cache", "false"}, {}},
      {"both no-cache spellings off", {"--build-no-cache", "off", "--no-cache", "no"}, {}},
      {"build-no-cache on", {"--build-no-cache", "1"}, {.no_cache = true}},
      {"a value option standing last occurs without a value",
       {"--label", "x", "--output"},
       {.labels = {"x"}, .occurs = {.output = true, .label = true}}},
      {"value options before -- without their value", {"--cache-to", "--", "t"}, {.occurs = {.cache_to = true}}},
      {"a platform standing last", {"--platform"}, {.occurs = {.platform = true}}},
      {"an image name whose value would be --", {"--image-name", "--", "x"}, {}},
      {"words after -- are not options",
       {"--", "--no-cache", "--label", "x", "--image-name", "n", "--push", "--cache-from", "c"},
       {}},
  };
  // Compares whole requests, so an option that wrongly sets another field fails too.
  for (const auto& c : cases) EXPECT_EQ(parse_image_build_request(c.args), c.expected) << c.name;
}

// This option has its own scan, so it gets its own table, including the words after "--" that the
// other options ignore.
TEST(ImageBuildRequest, PullAlwaysLastSettingWinsAcrossEveryWord) {
  // "--pull-always=maybe" keeps the earlier false, whereas a bare flag followed by "x" turns it
  // on. "False" with a capital is not taken as a boolean word, so the flag before it stays true.
  const std::vector<std::pair<Words, bool>> pulls = {
      {{}, false},
      {{"--pull-always"}, true},
      {{"--pull-always", "false"}, false},
      {{"--pull-always", "x"}, true},
      {{"--pull-always=false", "--pull-always=maybe"}, false},
      {{"--pull-always=no", "--pull-always"}, true},
      {{"--pull-always=yes", "--pull-always="}, true},
      {{"--", "--pull-always"}, true},
      {{"--pull-always", "--pull-always", "off"}, false},
      {{"--pull-always", "False"}, true},
  };
  for (const auto& [words, expected] : pulls) {
    EXPECT_EQ(parse_image_build_request(words).pull_always, expected) << ::testing::PrintToString(words);
  }
}

// The refusal needs an --output with a value and a push that is true; either one alone passes.
TEST(ImageBuildChecks, PushWithOutputNeedsBothInForce) {
  const std::vector<std::pair<Words, bool>> cases = {
      {{"--output", "x", "--push"}, true},
      {{"--push", "true", "--output", "x"}, true},
      {{"--output", "x", "--push", "false"}, false},
      {{"--push", "--output"}, false},  // an --output without a value is no output
      {{"--output", "x"}, false},
  };
  // Uses the parser's result rather than a request built by hand, so "--push false" reaches the
  // check as false.
  for (const auto& [words, refused] : cases) {
    const auto refusal = check_push_with_output(parse_image_build_request(words));
    EXPECT_EQ(refusal, refused ? std::optional<std::string>("--push true cannot be used with --output.") : std::nullopt)
        << ::testing::PrintToString(words);
  }
}

// Where several refused options are given, the order of the tests decides the message: --cache-to
// together with --label reports --cache-to.
TEST(ImageBuildChecks, ComposeRefusedOptionsInOrder) {
  struct Case {
    Words args;
    std::optional<std::string> refusal;
  };
  // The accepted case shows two things at once: --cache-from is allowed for compose, and a --label
  // after "--" does not count as occurring.
  const std::vector<Case> cases = {
      {{"--cache-to", "x", "--label", "y"}, "--cache-to not supported for compose builds."},
      {{"--platform", "linux/amd64"}, "--platform or --push not supported."},
      {{"--push", "true"}, "--platform or --push not supported."},
      {{"--push", "false", "--output", "x"}, "--output not supported."},
      {{"--label", "a=b"}, "--label not supported for compose builds."},
      {{"--cache-from", "x", "--", "--label"}, std::nullopt},
      {{"--label"}, "--label not supported for compose builds."},  // refused even without a value
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_compose_build_options(parse_image_build_request(c.args)), c.refusal)
        << testing::PrintToString(c.args);
}

}  // namespace
}  // namespace davuriderivo::options
