// Lifecycle hooks and the dotfiles step, run through the real engine in throw-away containers.

#include <gtest/gtest.h>

#include "container/lifecycle.hpp"
#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::container {
namespace {

using nlohmann::json;
using testbed::bed;

// How long one half of a rendezvous waits for the other. An engine busy with other work can take
// half a minute to start an exec, so the wait is long; it stays well inside the test's own
// time limit (900 s under scripts/test), so a run that is really sequential still fails.
constexpr int kRendezvousSeconds = 300;

// Shell text that marks `mine` as started and then waits up to kRendezvousSeconds for `other`.
std::string rendezvous(const std::string& mine, const std::string& other) {
  return "touch " + mine + "; i=0; while [ ! -e " + other + " ] && [ $i -lt " + std::to_string(kRendezvousSeconds) +
         " ]; do sleep 1; i=$((i+1)); done; [ -e " + other + " ]";
}

class LifecycleEngineTest : public testbed::EngineTest {
 protected:
  // Starts a container that stays up; extra engine words go before the image.
  std::string start_container(const std::string& image, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "-d"};
    for (const auto& word : label_args()) args.push_back(word);
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {image, "sleep", "3600"});
    const auto run = docker(args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string id = run.out.substr(0, run.out.find('\n'));
    track_container(id);
    return id;
  }
  // Output of a shell command in the container (as root).
  std::string in_container(const std::string& id, const std::string& script) {
    return docker({"exec", id, "/bin/sh", "-c", script}).out;
  }
  std::vector<std::string> engine_args(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--docker-path", bed().docker_path};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(LifecycleEngineTest, HookFormsRunInOrderAsTheRemoteUser) {
  const std::string id = start_container(bed().busybox_image);
  const json config = {
      {"remoteUser", "nobody"},
      {"remoteEnv", {{"GREETING", "hello there"}}},
      {"onCreateCommand", "echo \"$GREETING $(id -u) $(pwd)\" > /tmp/1-string"},
      {"updateContentCommand", json::array({"touch", "/tmp/2-array"})},
      // Each half waits for the other to have started: only commands that run side by side
      // both succeed.
      {"postCreateCommand", {{"a", rendezvous("/tmp/3-a", "/tmp/3-b")}, {"b", rendezvous("/tmp/3-b", "/tmp/3-a")}}},
      // Started after the object step: only exists when that step waited for both commands.
      {"postStartCommand", "ls /tmp/3-a /tmp/3-b > /tmp/4-after-object"},
      {"postAttachCommand", json::array({"/bin/sh", "-c", "echo attached > /tmp/5-attach"})},
  };
  auto result = run_container_lifecycle_commands(testbed::client_of(engine_args()), id, {}, {},
                                                 options::parse_run_options(engine_args()).value().personalization,
                                                 config, "/tmp", LifecycleMode::Created);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(in_container(id, "cat /tmp/1-string"), "hello there 65534 /tmp\n");
  EXPECT_EQ(in_container(id, "ls /tmp/2-array /tmp/4-after-object; cat /tmp/5-attach"),
            "/tmp/2-array\n/tmp/4-after-object\nattached\n");

  // A reused running container runs only postAttachCommand.
  in_container(id, "rm /tmp/1-string /tmp/5-attach");
  result = run_container_lifecycle_commands(testbed::client_of(engine_args()), id, {}, {},
                                            options::parse_run_options(engine_args()).value().personalization, config,
                                            "/tmp", LifecycleMode::Running);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(in_container(id, "ls /tmp/1-string 2>/dev/null; cat /tmp/5-attach"), "attached\n");
}

TEST_F(LifecycleEngineTest, FailingHooksStopTheRun) {
  const std::string id = start_container(bed().busybox_image);
  struct Case {
    const char* name;
    json hook;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"string hook", "echo partial; echo '  boom  ' >&2; exit 7", "boom"},
      {"object hook, first error in key order",
       {{"a", "sleep 1; echo late >&2; exit 1"}, {"b", "echo early >&2; exit 2"}},
       "late"},
      {"missing program", json::array({"/no/such/program"}), ""},
  };
  for (const auto& c : cases) {
    const json config = {{"onCreateCommand", c.hook}, {"postCreateCommand", "touch /tmp/later"}};
    auto result = run_container_lifecycle_commands(testbed::client_of(engine_args()), id, {}, {},
                                                   options::parse_run_options(engine_args()).value().personalization,
                                                   config, "/", LifecycleMode::SetUp);
    ASSERT_FALSE(result) << c.name;
    if (c.error.empty()) {
      // The engine's own complaint about the program that cannot start.
      EXPECT_NE(result.error().find("/no/such/program"), std::string::npos) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    EXPECT_EQ(in_container(id, "test -e /tmp/later && echo ran || echo not-run"), "not-run\n") << c.name;
  }
}

TEST_F(LifecycleEngineTest, DotfilesFromBindMountedRepository) {
  testbed::TempDir repo;
  repo.write(".bashrc", "export FROM_DOTFILES=1\n");
  repo.write("README", "not linked\n");
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"git", "init", "-q"},
           {"git", "add", "-A"},
           {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "dots"}}) {
    const auto git = testbed::run_program(words, repo.path().string());
    ASSERT_EQ(git.status, 0) << git.err;
  }
  const std::string id = start_container(bed().debian_image, {"-v", repo.path().string() + ":/srv/dots:ro"});
  // The bind-mounted repository belongs to a host user; let git read it whoever that is.
  const json config = {
      {"remoteEnv", {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "safe.directory"}, {"GIT_CONFIG_VALUE_0", "*"}}},
      {"postCreateCommand", "echo before > /tmp/order"},
      {"postStartCommand", "ls -l ~/.bashrc >> /tmp/order"}};
  const auto args = engine_args({"--dotfiles-repository", "/srv/dots"});
  auto result = run_container_lifecycle_commands(testbed::client_of(args), id, {}, {},
                                                 options::parse_run_options(args).value().personalization, config, "/",
                                                 LifecycleMode::Created);
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(in_container(id, "test -f /root/.davuriderivo/.dotfilesMarker && echo marker"), "marker\n");
  EXPECT_EQ(in_container(id,
                         "readlink /root/.bashrc; ls /root/README 2>/dev/null; "
                         "test -L /root/.git || echo no-git-link"),
            "/root/dotfiles/.bashrc\nno-git-link\n");
  // postCreate ran before the dotfiles step and postStart after it.
  const std::string order = in_container(id, "cat /tmp/order");
  EXPECT_TRUE(order.starts_with("before\n")) << order;
  EXPECT_NE(order.find("/root/.bashrc -> /root/dotfiles/.bashrc"), std::string::npos) << order;

  // The marker makes a second run a no-op, even with the clone gone.
  in_container(id, "rm -rf /root/dotfiles");
  result = run_container_lifecycle_commands(testbed::client_of(args), id, {}, {},
                                            options::parse_run_options(args).value().personalization, json::object(),
                                            "/", LifecycleMode::SetUp);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(in_container(id, "test -e /root/dotfiles || echo not-cloned-again"), "not-cloned-again\n");
}

}  // namespace
}  // namespace davuriderivo::container
