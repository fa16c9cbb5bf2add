/*
 * Checks how the lockfile flags and the Features request are read from words and environment, and
 * how the added Features are parsed. The table tests build the expected struct with designated
 * initializers, so a field left out is expected to keep its default. The comparisons use the
 * structs' defaulted operator==, which makes a wrongly set field fail the case even if the case
 * does not mention it.
 */
#include "options/features_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::options {
namespace {

using nlohmann::json;
using testbed::ScopedEnv;

TEST(LockfileOptions, EachFlagByItsRuleAndTheExclusionsInOrder) {
  struct Case {
    Args args;
    LockfileOptions parsed;
    bool frozen;
    std::optional<std::string> invalid;
  };
  // Each case follows one word list through all three functions: the parsed flags, whether a
  // frozen lockfile is requested, and the conflict message, if there is one.
  const std::vector<Case> cases = {
      {{}, {}, false, std::nullopt},
      {{"--no-lockfile"}, {.no_lockfile = true}, false, std::nullopt},
      // A false word turns a boolean flag off; the deprecated flags count by presence alone.
      {{"--frozen-lockfile", "false"}, {}, false, std::nullopt},
      {{"--frozen-lockfile", "on"}, {.frozen_lockfile = true}, true, std::nullopt},
      {{"--no-lockfile", "off", "--frozen-lockfile"}, {.frozen_lockfile = true}, true, std::nullopt},
      {{"--experimental-lockfile", "false"}, {.experimental_lockfile = true}, false, std::nullopt},
      {{"--experimental-frozen-lockfile"}, {.experimental_frozen_lockfile = true}, true, std::nullopt},
      {{"--experimental-lockfile"}, {.experimental_lockfile = true}, false, std::nullopt},
      // The first excluded flag in a fixed order, not in the order of the words.
      {{"--no-lockfile", "--experimental-lockfile", "--frozen-lockfile"},
       {.no_lockfile = true, .frozen_lockfile = true, .experimental_lockfile = true},
       true,
       "--no-lockfile and --frozen-lockfile are mutually exclusive."},
      {{"--experimental-frozen-lockfile", "--no-lockfile"},
       {.no_lockfile = true, .experimental_frozen_lockfile = true},
       true,
       "--no-lockfile and --experimental-frozen-lockfile are mutually exclusive."},
      {{"--no-lockfile", "true", "--experimental-lockfile"},
       {.no_lockfile = true, .experimental_lockfile = true},
       false,
       "--no-lockfile and --experimental-lockfile are mutually exclusive."},
      // Words after "--" belong to someone else.
      {{"--no-lockfile", "--", "--frozen-lockfile"}, {.no_lockfile = true}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    // The later checks use the parsed result and not c.parsed, so they cover the functions in the
    // order a caller would chain them.
    const LockfileOptions parsed = parse_lockfile_options(c.args);
    EXPECT_EQ(parsed, c.parsed) << label;
    EXPECT_EQ(frozen_lockfile_requested(parsed), c.frozen) << label;
    EXPECT_EQ(validate_lockfile_options(parsed), c.invalid) << label;
  }
}

TEST(LockfileOptions, DeprecationWarningsGoToStandardError) {
  testing::internal::CaptureStderr();
  warn_deprecated_lockfile_options(
      parse_lockfile_options({"--experimental-frozen-lockfile", "--experimental-lockfile"}));
  // The flags were given in the opposite order, so the expected text also shows that the warnings
  // follow the order of the checks and not of the words.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: --experimental-lockfile is deprecated. Lockfiles are now enabled by default.\n"
            "Warning: --experimental-frozen-lockfile is deprecated. Use --frozen-lockfile instead.\n");
  // Capturing starts afresh, since fetching the captured text ended the first capture. The flags
  // that are not deprecated must print nothing.
  testing::internal::CaptureStderr();
  warn_deprecated_lockfile_options(parse_lockfile_options({"--frozen-lockfile", "--no-lockfile"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FeaturesRequest, ReadsTheAddedFeaturesTheLockfileFlagsAndTheUserDataFolder) {
  struct Case {
    Args args;
    std::optional<std::string> env;
    FeaturesRequest parsed;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, {}},
      {{"--additional-features", "{}", "--additional-features", "[]"}, std::nullopt, {.additional_features = "{}"}},
      // After "--", or standing last before it, the option is someone else's word.
      {{"--", "--additional-features", "{}"}, std::nullopt, {}},
      {{"--additional-features", "--", "{}"}, std::nullopt, {}},
      {{"--no-lockfile", "--additional-features", " { } "},
       std::nullopt,
       {.additional_features = " { } ", .lockfile = {.no_lockfile = true}}},
      // The folder given wins over the variable, which is read trimmed and only when not blank.
      {{"--user-data-folder", " /given "}, "/from-env", {.user_data_folder = " /given "}},
      {{}, "\t/from-env ", {.user_data_folder = "/from-env"}},
      {{}, "   ", {}},
      {{"--", "--user-data-folder", "/x"}, "/from-env", {.user_data_folder = "/from-env"}},
  };
  for (const auto& c : cases) {
    // The guard lives until the end of the iteration, so the variable is in place while
    // parse_features_request reads the environment.
    const ScopedEnv env(std::string(kEnvUserDataFolder), c.env);
    EXPECT_EQ(parse_features_request(c.args), c.parsed) << ::testing::PrintToString(c.args);
  }
}

TEST(FeaturesRequest, AddedFeaturesAreAJsonObjectWithComments) {
  auto absent = read_additional_features({});
  // With no option the call succeeds, and the optional inside the result is what is empty.
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(absent->has_value());

  // The text holds a comment and a trailing comma, which strict JSON would refuse.
  auto object = read_additional_features({.additional_features = R"({"./x": {"a": 1}, /* c */ "./y": {},})"});
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, json({{"./x", {{"a", 1}}}, {"./y", json::object()}}));

  // All three are valid JSON, so they pass the parser and fail the object check. The second is a
  // string whose content merely looks like an object.
  for (const char* text : {"[1]", "\"{}\"", "null"}) {
    auto refused = read_additional_features({.additional_features = text});
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), "--additional-features must be a JSON object");
  }
  auto broken = read_additional_features({.additional_features = "{"});
  ASSERT_FALSE(broken);
  // This message comes from the parser, so the test looks only for the position in it and not for
  // the full wording.
  EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
}

}  // namespace
}  // namespace davuriderivo::options
