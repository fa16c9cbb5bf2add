/*
 * Checks the exact `exec` words built from a ready environment, without an engine: the options'
 * order, the choice of user and the terminal flag.
 */
#include "container/exec_words.hpp"

#include <gtest/gtest.h>

namespace davuriderivo::container {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

TEST(ExecCommandArgs, Assemble) {
  // SECRET is passed by name, its value held in the second member; the expected words therefore
  // never contain "s3cr3t".
  const ContainerEnvArgs env{{"-e", "SECRET", "-e", "HOME=/home/dev"}, {{"SECRET", "s3cr3t"}}};
  struct Case {
    const char* name;
    json config;
    bool terminal;
    Words args;
  };
  // containerUser stands in only when remoteUser is absent. A remoteUser of null is present, so
  // the last row gets no --user word, although containerUser is "app".
  const std::vector<Case> cases = {
      {"remote user, terminal",
       json{{"remoteUser", "dev"}, {"containerUser", "root"}},
       true,
       {"exec", "-i", "-t", "--workdir", "/workspaces/p", "--user", "dev", "-e", "SECRET", "-e", "HOME=/home/dev", "c1",
        "ls", "-la"}},
      {"container user when remoteUser is absent, no terminal",
       json{{"containerUser", "app"}},
       false,
       {"exec", "-i", "--workdir", "/workspaces/p", "--user", "app", "-e", "SECRET", "-e", "HOME=/home/dev", "c1", "ls",
        "-la"}},
      {"remoteUser that is not a string gives no user",
       json{{"remoteUser", nullptr}, {"containerUser", "app"}},
       false,
       {"exec", "-i", "--workdir", "/workspaces/p", "-e", "SECRET", "-e", "HOME=/home/dev", "c1", "ls", "-la"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assemble_exec_command_args(c.config, env, "c1", "/workspaces/p", {"ls", "-la"}, c.terminal), c.args)
        << c.name;
  }
}

}  // namespace
}  // namespace davuriderivo::container
