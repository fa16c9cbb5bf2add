#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::commands {
namespace {

using Strings = std::vector<std::string>;

// What kind of engine call each recorded call was: its first word, "image <word>" for image
// calls, and "ps -a" for a listing of stopped containers too.
Strings call_kinds(const testbed::StandinEngine& engine) {
  Strings kinds;
  for (const auto& call : engine.call_args()) {
    if (call.empty()) {
      kinds.emplace_back();
    } else if (call[0] == "image" && call.size() > 1) {
      kinds.push_back("image " + call[1]);
    } else if (call[0] == "ps" && std::find(call.begin(), call.end(), "-a") != call.end()) {
      kinds.emplace_back("ps -a");
    } else {
      kinds.push_back(call[0]);
    }
  }
  return kinds;
}

// `up` of a workspace with a Features image and no container yet: the image build changes no
// container, so the container step takes the early lookup's listings; a host initializeCommand
// may have made or removed containers, so after it they are asked again. Every other step stays:
// the base and built images' inspects, the engine's `-v` probe, the run, the user lookup and the
// lifecycle command.
TEST(UpEngineCalls, ListsContainersAgainOnlyAfterWhatMayChangeThem) {
  struct Case {
    std::string name;
    std::string extra_config;
    Strings kinds;
  };
  const std::vector<Case> cases = {
      {"image build between the lookups",
       "",
       {"ps", "ps -a", "image inspect", "build", "image inspect", "-v", "run", "inspect", "exec", "exec"}},
      {"initializeCommand between the lookups",
       R"(, "initializeCommand": "true")",
       {"ps", "ps -a", "image inspect", "build", "image inspect", "ps", "ps -a", "-v", "run", "inspect", "exec",
        "exec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::StandinEngine engine;
    engine.add_rule({{"run"}, "c0ffee\n"});
    engine.add_rule({{"image", "inspect"}, "root\nlinux/amd64\n"});
    engine.add_rule({{"inspect"}, R"([{"Id":"c0ffee","State":{"Running":true},"Config":{"Labels":{},"Env":[]}}])"});
    testbed::TempDir dir;
    dir.write(".davuriderivo/davuriderivo.json",
              R"({"image": "img:1", "features": {"./a": {}}, "postCreateCommand": "true")" + c.extra_config + "}");
    dir.write(".davuriderivo/a/davuriderivo-feature.json", R"({"id": "a", "version": "1.0.0"})");
    dir.write(".davuriderivo/a/install.sh", "#!/bin/sh\n");

    const auto result = testbed::run_cli({"up", "--docker-path", engine.path(), "--workspace-folder",
                                          dir.path().string(), "--mount-workspace-git-root", "false"},
                                         "", engine.env());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(call_kinds(engine), c.kinds);
  }
}

}  // namespace
}  // namespace davuriderivo::commands
