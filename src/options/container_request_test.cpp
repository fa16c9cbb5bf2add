/*
 * Checks the three container requests and the secrets file reader. The flag and mount tables need
 * only words, while the remote environment tests write real files into a temporary directory,
 * because parsing opens the file that is named. Failures are compared by their text, and several
 * cases make sure that this text does not give away what the file holds.
 */
#include "options/container_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::options {
namespace {

using Words = std::vector<std::string>;

// Values are not judged here: "bogus" and "-" pass as they are. One --mount without a value fails
// the whole call, even when an earlier one was complete.
TEST(MountOptionsParse, ValuesUnchangedOrAMissingValue) {
  struct Case {
    Words args;
    std::expected<Words, std::string> mounts;
  };
  const auto missing = std::unexpected(std::string("Missing value for option: --mount"));
  const std::vector<Case> cases = {
      {{}, Words{}},
      {{"--mount", "type=volume,target=/a", "--mount", "bogus"}, Words{"type=volume,target=/a", "bogus"}},
      {{"--", "--mount", "bogus"}, Words{}},
      {{"--mount", "-"}, Words{"-"}},
      {{"--mount"}, missing},
      {{"--mount", "type=volume,target=/a", "--mount", "--remove-existing-container"}, missing},
      {{"--mount", "--", "--mount", "x"}, missing},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_mount_options(c.args);
    // The row's own result picks the branch. The success branch asserts before using the list, as
    // reading the value of a failed result is undefined.
    if (c.mounts) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->mounts, *c.mounts) << ::testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(parsed.error(), c.mounts.error()) << ::testing::PrintToString(c.args);
    }
  }
}

// A flag looks only at the word right after it: "--skip-post-attach no" is false, but
// "--skip-post-attach --skip-non-blocking-commands" sets both, since another option is no boolean
// word. Flags after "--" are not read and keep their default, false.
TEST(LifecycleRequestParse, EachFlagByTheBooleanWordRuleBeforeTheEndOfOptions) {
  struct Case {
    Words args;
    bool skip_post_create;
    bool skip_post_attach;
    bool skip_non_blocking_commands;
  };
  const std::vector<Case> cases = {
      {{}, false, false, false},
      {{"--skip-post-create"}, true, false, false},
      {{"--skip-post-create", "false"}, false, false, false},
      {{"--skip-post-create", "true", "--skip-post-attach", "0", "--skip-non-blocking-commands", "off"},
       true,
       false,
       false},
      {{"--skip-post-attach", "no", "--skip-non-blocking-commands", "yes"}, false, false, true},
      {{"--skip-post-attach", "--skip-non-blocking-commands"}, false, true, true},
      {{"--skip-non-blocking-commands", "--", "--skip-post-create", "--skip-post-attach"}, false, false, true},
  };
  for (const auto& c : cases) {
    const LifecycleRequest parsed = parse_lifecycle_request(c.args);
    EXPECT_EQ(parsed.skip_post_create, c.skip_post_create) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.skip_post_attach, c.skip_post_attach) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.skip_non_blocking_commands, c.skip_non_blocking_commands) << ::testing::PrintToString(c.args);
  }
}

// The secrets file is read with the words: its variables, from the first --secrets-file only.
TEST(RemoteEnvOptionsParse, ValuesAsGivenBeforeTheEndOfOptions) {
  const testbed::TempDir dir;
  const std::string s = dir.write("s.json", R"({"S": "1"})").string();
  const std::string a = dir.write("a.json", R"({"A": "a"})").string();
  // This file is not written. Rows that name it and still succeed prove that it was not opened,
  // either because an earlier --secrets-file won or because it stands after "--".
  const std::string missing = (dir.path() / "missing.json").string();
  struct Case {
    Words args;
    base::EnvMap secrets;
    Words remote_env;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"--remote-env", "A=1", "--secrets-file", s, "--remote-env", "B", "--remote-env", "A=2"},
       {{"S", "1"}},
       {"A=1", "B", "A=2"}},
      {{"--secrets-file", a, "--secrets-file", missing}, {{"A", "a"}}, {}},
      {{"--secrets-file"}, {}, {}},
      {{"--remote-env", "A=1", "--", "--remote-env", "B=2", "--secrets-file", missing}, {}, {"A=1"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_remote_env_options(c.args);
    ASSERT_TRUE(parsed) << ::testing::PrintToString(c.args) << ": " << parsed.error();
    EXPECT_EQ(parsed->secrets, c.secrets) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed->remote_env, c.remote_env) << ::testing::PrintToString(c.args);
  }
  // With the missing file as the first --secrets-file the whole parse fails, although the
  // --remote-env value beside it is fine.
  EXPECT_EQ(parse_remote_env_options({"--secrets-file", missing, "--remote-env", "A=1"}),
            std::unexpected("Cannot read the --secrets-file " + missing + ": No such file or directory (os error 2)"));
}

TEST(RemoteEnvOptionsParse, SecretsFileObjectMembersAsVariables) {
  const testbed::TempDir dir;
  const auto secrets = [&](const std::string& name) { return (dir.path() / name).string(); };
  // Seven members give six variables, since the null one is left out. The nested object becomes
  // compact JSON text, {"k": [1]} turning into {"k":[1]}, and "v=1" keeps its "=". The trailing
  // comma and the comment must be accepted by the parser.
  dir.write("ok.json", R"({"n": null, "t": true, "f": false, "i": 42, "x": 1.5, "s": "v=1", "o": {"k": [1]}, // c
    })");
  dir.write("array.json", R"(["secret-value"])");
  // The string is never closed, so the parser fails inside the secret's own text, where quoting
  // the input would reveal it.
  dir.write("broken.json", R"({"token": "hunter2)");
  // The byte e9 would open a three-byte sequence in UTF-8, but a quote follows it, so the file
  // fails as text before any JSON is parsed.
  dir.write("latin1.json", "{\"token\": \"caf\xe9\"}");

  const auto read = read_secrets_file(secrets("ok.json"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (base::EnvMap{
                       {"f", "false"}, {"i", "42"}, {"o", R"({"k":[1]})"}, {"s", "v=1"}, {"t", "true"}, {"x", "1.5"}}));

  EXPECT_EQ(read_secrets_file(secrets("array.json")),
            std::unexpected(std::string("--secrets-file must point to a JSON object")));
  // A file that cannot be read is named, and so is what it was for.
  const std::string cannot_read = "Cannot read the --secrets-file " + dir.path().string();
  EXPECT_EQ(read_secrets_file(secrets("missing.json")),
            std::unexpected(cannot_read + "/missing.json: No such file or directory (os error 2)"));
  EXPECT_EQ(read_secrets_file(secrets("latin1.json")),
            std::unexpected(cannot_read + "/latin1.json: stream did not contain valid UTF-8"));

  // A broken file must not echo the secret back in the error.
  const auto broken = read_secrets_file(secrets("broken.json"));
  ASSERT_FALSE(broken.has_value());
  // The message may say where the parser stopped, but not what it found there.
  EXPECT_EQ(broken.error().find("hunter2"), std::string::npos) << broken.error();
  EXPECT_NE(broken.error().find("at line 1 column"), std::string::npos) << broken.error();

  // Nor a number too large for the reader, however long it is.
  dir.write("huge.json", "{\"PIN\": 1e99999123456}");
  // Column 9 is the number's first digit, after the eight characters of the brace, the quoted
  // name, the colon and the space. The message gives this position and none of the digits.
  EXPECT_EQ(read_secrets_file(secrets("huge.json")),
            std::unexpected(std::string("number overflow at line 1 column 9")));
}

}  // namespace
}  // namespace davuriderivo::options
