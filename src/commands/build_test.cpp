// build through the binary with the stand-in engine: what its boolean options pass to the engine.
#include "commands/build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::commands {
namespace {

using testbed::StandinEngine;
using testbed::TempDir;
using Words = std::vector<std::string>;

// Compares whole words, so "--no-cache=false" among the engine's arguments would not count as
// "--no-cache".
bool contains(const Words& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(BuildFlags, AFalseWordTurnsEachBooleanOptionOff) {
  struct Case {
    Words words;
    bool no_cache;
    bool push;
  };
  // Covers a bare option, a value as the next word and a value after "=", with "false", "off", "0"
  // and "no" as off words. Both spellings of the cache option are expected to reach the engine as
  // "--no-cache".
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"--no-cache"}, true, false},
      {{"--no-cache", "false"}, false, false},
      {{"--build-no-cache=false"}, false, false},
      {{"--build-no-cache", "true"}, true, false},
      {{"--no-cache", "off", "--build-no-cache", "0"}, false, false},
      {{"--push"}, false, true},
      {{"--push", "false"}, false, false},
      {{"--push=no"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    TempDir workspace;
    workspace.write(".davuriderivo/Dockerfile", "FROM base:1\n");
    workspace.write(".davuriderivo/davuriderivo.json", R"({"build":{"dockerfile":"Dockerfile"}})");
    // Created per case, because the checks below count the engine calls of a single run.
    StandinEngine engine;
    Words args = {
        "build", "--docker-path", engine.path(), "--workspace-folder", workspace.path().string(), "--image-name",
        "img"};
    // The case's words go last, so a bare "--push" has no following word that could be read as its
    // value.
    args.insert(args.end(), c.words.begin(), c.words.end());
    const auto result = testbed::run_cli(args, workspace.path().string(), engine.env());
    ASSERT_EQ(result.status, 0) << result.err;
    const auto calls = engine.call_args();
    // Must stop the test when it fails, since calls[0] is read next.
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls[0].front(), "build");
    EXPECT_EQ(contains(calls[0], "--no-cache"), c.no_cache);
    // The size is compared first so that calls[1] is read only when it exists.
    const bool pushed = calls.size() == 2 && calls[1] == Words{"push", "img"};
    EXPECT_EQ(pushed, c.push);
    // A third call would make `pushed` false and slip past a case that expects no push; this bound
    // catches it.
    EXPECT_LE(calls.size(), 2u);
  }
}

}  // namespace
}  // namespace davuriderivo::commands
