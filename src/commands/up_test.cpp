#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/up.hpp"
#include "config/labels.hpp"
#include "config/workspace.hpp"
#include "container/command_env.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::commands {
namespace {

using Strings = std::vector<std::string>;

// What kind of engine call each recorded call was: its first word, "image <word>" for image
// calls, and "ps -a" for a listing of stopped containers too (the lookups' one listing).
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

// The calls as they would start one after another: the engine's `-v` probe, which runs beside the
// image step when the container step is certain to create the container, put back just before the
// `run` that takes its answer (once, and never before the first listing); and the account lookup
// of a container just made, which runs beside its inspect, put back just after that inspect.
Strings in_sequential_order(Strings kinds) {
  const auto lookup = std::find(kinds.begin(), kinds.end(), "exec");
  if (lookup != kinds.end() && lookup + 1 != kinds.end() && *(lookup + 1) == "inspect")
    std::iter_swap(lookup, lookup + 1);
  const auto probe = std::find(kinds.begin(), kinds.end(), "-v");
  if (probe == kinds.end() || std::count(kinds.begin(), kinds.end(), "-v") != 1 || probe == kinds.begin()) return kinds;
  kinds.erase(probe);
  const auto run = std::find(kinds.begin(), kinds.end(), "run");
  if (run == kinds.end()) return kinds;
  kinds.insert(run, "-v");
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
       {"ps -a", "image inspect", "build", "image inspect", "-v", "run", "inspect", "exec", "exec"}},
      {"initializeCommand between the lookups",
       R"(, "initializeCommand": "true")",
       {"ps -a", "image inspect", "build", "image inspect", "ps -a", "-v", "run", "inspect", "exec", "exec"}},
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
    EXPECT_EQ(in_sequential_order(call_kinds(engine)), c.kinds);
  }
}

// An engine (a shell script) in `dir` that appends the words `logged` ("$1" or "$*") of each call
// to the file `calls` and answers by the shell `cases` on `subject`. There `await NAME` waits up to
// five seconds for the mark "$marks/NAME", which `touch "$marks/NAME"` sets: two calls that each
// set a mark and await the other's answer only when they run side by side.
std::string write_meeting_engine(const testbed::TempDir& dir, std::string_view logged, std::string_view subject,
                                 std::string_view cases) {
  const auto path = dir.write("engine", fmt::format(R"(#!/bin/sh
marks="{}"
await() {{ for i in $(seq 100); do [ -e "$marks/$1" ] && return 0; sleep 0.05; done; return 1; }}
echo {} >> "$marks/calls"
case {} in
{}esac
)",
                                                    dir.path().string(), logged, subject, cases));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// An engine for `up` of an image with no container yet, whose image inspect answers only once the
// `-v` probe has started (else, after a few seconds, it fails), and whose probe waits for the
// inspect: what passes only when the probe runs beside the image step.
std::string meeting_engine(const testbed::TempDir& dir) {
  return write_meeting_engine(dir, R"("$1")", R"("$1")",
                              R"(-v) touch "$marks/probe"; await inspect; echo "Docker version 20.10" ;;
image) touch "$marks/inspect"; await probe || { echo "not side by side" >&2; exit 1; }; printf 'root\nlinux/amd64\n' ;;
run) echo c0ffee ;;
inspect) echo '[{"Id":"c0ffee","Config":{"Labels":{},"Env":[]}}]' ;;
)");
}

// Creating the container is certain once the early lookup found none: the `-v` probe runs beside
// the image step, each call made once, and the traced lines come in the order of the calls made
// one after another (the probe's just before the run that takes its answer).
TEST(UpEngineCalls, ProbesTheEngineBesideTheImageStep) {
  testbed::TempDir dir;
  dir.write(".davuriderivo/davuriderivo.json", R"({"image": "img:1"})");
  const std::string engine = meeting_engine(dir);
  const auto result = testbed::run_cli({"up", "--docker-path", engine, "--workspace-folder", dir.path().string(),
                                        "--mount-workspace-git-root", "false", "--log-level", "debug"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(testbed::json_result(result)->at("containerId"), "c0ffee");

  EXPECT_EQ(in_sequential_order(testbed::lines_of(dir.read("calls").value_or(""))),
            (Strings{"ps", "image", "-v", "run", "inspect"}));
  Strings traced;
  for (const auto& line : testbed::lines_of(result.err)) {
    if (line.starts_with("+ " + engine + " ")) traced.push_back(line.substr(engine.size() + 3, 2));
  }
  EXPECT_EQ(traced, (Strings{"ps", "im", "-v", "ru", "in"}));
}

// An engine for `up` of an image whose user is `dev`, with no container yet: the new container's
// inspect answers only once the account lookup has started, and the lookup only once the inspect
// has (else, after a few seconds, they fail). Every call's words go to the file `calls`.
std::string meeting_lookup_engine(const testbed::TempDir& dir) {
  return write_meeting_engine(dir, R"("$*")", R"("$1 $2")", R"(-v*) echo "Docker version 20.10" ;;
image\ inspect) printf 'dev\nlinux/amd64\n' ;;
run*) echo c0ffee ;;
inspect*) touch "$marks/inspect"; await lookup || { echo "not side by side" >&2; exit 1; }
  echo '[{"Id":"c0ffee","Config":{"User":"dev","Labels":{},"Env":[]}}]' ;;
"exec -i") touch "$marks/lookup"; await inspect || { echo "not side by side" >&2; exit 1; }
  echo 'dev:x:1000:1000::/home/dev:/bin/sh' ;;
)");
}

// A container made from an inspected image runs as the image's user, so its account lookup goes
// beside its inspect; each is made once, and HOME is the account's as before.
TEST(UpEngineCalls, LooksUpTheNewContainersAccountBesideItsInspect) {
  testbed::TempDir dir;
  dir.write(".davuriderivo/davuriderivo.json",
            R"({"image": "img:1", "updateRemoteUserUID": true, "postCreateCommand": "true"})");
  const std::string engine = meeting_lookup_engine(dir);
  const auto result = testbed::run_cli({"up", "--docker-path", engine, "--workspace-folder", dir.path().string(),
                                        "--mount-workspace-git-root", "false"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(testbed::json_result(result)->at("remoteUser"), "dev");

  const Strings calls = testbed::lines_of(dir.read("calls").value_or(""));
  Strings lookups;
  Strings hooks;
  for (const auto& call : calls) {
    if (call.starts_with("exec -i c0ffee ")) lookups.push_back(call);
    if (call.starts_with("exec --workdir")) hooks.push_back(call);
  }
  EXPECT_EQ(lookups, (Strings{"exec -i c0ffee /bin/sh -lc " + container::build_account_lookup_script("dev")}));
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call == "inspect c0ffee"; }),
            1);
  ASSERT_EQ(hooks.size(), 1u) << testing::PrintToString(calls);
  EXPECT_NE(hooks[0].find("-e HOME=/home/dev "), std::string::npos) << hooks[0];
}

// `up` of a new container computes the default id labels once, as it resolves the configuration:
// the lock, both lookups and the container's creation read them from the resolved configuration.
TEST(UpIdLabels, ComputedOnceForTheLookupsTheLockAndTheRun) {
  testbed::StandinEngine engine;
  engine.add_rule({{"run"}, "c0ffee\n"});
  engine.add_rule({{"image", "inspect"}, "root\nlinux/amd64\n"});
  engine.add_rule({{"inspect"}, R"([{"Id":"c0ffee","State":{"Running":true},"Config":{"Labels":{},"Env":[]}}])"});
  testbed::TempDir dir;
  dir.write(".davuriderivo/davuriderivo.json", R"({"image": "img:1"})");
  std::vector<std::unique_ptr<testbed::ScopedEnv>> env;
  for (const auto& [name, value] : engine.env()) env.push_back(std::make_unique<testbed::ScopedEnv>(name, value));

  const config::GitRootMemoScope git_probes;
  const config::DefaultIdLabelsCount count;
  auto outcome = handle_up({"--docker-path", engine.path(), "--workspace-folder", dir.path().string(),
                            "--mount-workspace-git-root", "false"});
  ASSERT_NE(outcome.result_to_print(), nullptr);
  ASSERT_TRUE(outcome.result_to_print()->has_value()) << outcome.result_to_print()->error();
  EXPECT_EQ(count.calls(), 1);
  // The run still writes them.
  const auto calls = engine.call_args();
  const auto run = std::find_if(calls.begin(), calls.end(), [](const Strings& call) { return call[0] == "run"; });
  ASSERT_NE(run, calls.end());
  EXPECT_TRUE(std::any_of(run->begin(), run->end(),
                          [](const std::string& word) { return word.starts_with("davuriderivo.config_file="); }));
}

// What the stand-in engine holds of a workspace's container (the id `c0ffee`): it runs, it is
// stopped (then listed with its state "exited"), or there is none yet (then `run` makes it).
enum class Held { Running, Stopped, None };

// Two local Features beside a configuration, and an engine holding the workspace's container.
class StandinWorkspace {
 public:
  explicit StandinWorkspace(Held held) {
    const char* listed = held == Held::Running ? "c0ffee running\n" : held == Held::Stopped ? "c0ffee exited\n" : "";
    engine_.add_rule({{"ps", "-a"}, listed});
    engine_.add_rule({{"run"}, "c0ffee\n"});
    engine_.add_rule({{"image", "inspect"}, "root\nlinux/amd64\n"});
    engine_.add_rule({{"inspect"}, R"([{"Id":"c0ffee","State":{"Running":true},"Config":{"Labels":{},"Env":[]}}])"});
    write_feature("a");
    write_feature("b");
  }

  void configure(const std::string& members) { dir_.write(".davuriderivo/davuriderivo.json", "{" + members + "}"); }

  testbed::CliResult up(const Strings& extra = {}) {
    Strings args = {"up",
                    "--docker-path",
                    engine_.path(),
                    "--workspace-folder",
                    dir_.path().string(),
                    "--mount-workspace-git-root",
                    "false"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = engine_.env();
    env["TMPDIR"] = tmp_.path().string();
    return testbed::run_cli(args, "", env);
  }

  // What the run left in its private TMPDIR.
  Strings temp_left() const {
    Strings left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      left.push_back(entry.path().filename().string());
    }
    return left;
  }

  std::string lockfile_path() const { return (dir_.path() / ".davuriderivo/davuriderivo-lock.json").string(); }
  std::optional<std::string> lockfile() const { return dir_.read(".davuriderivo/davuriderivo-lock.json"); }
  void write_lockfile(const std::string& text) const { dir_.write(".davuriderivo/davuriderivo-lock.json", text); }

  const testbed::StandinEngine& engine() const { return engine_; }

 private:
  void write_feature(const std::string& name) {
    dir_.write(".davuriderivo/" + name + "/davuriderivo-feature.json",
               R"({"id": ")" + name + R"(", "version": "1.0.0"})");
    dir_.write(".davuriderivo/" + name + "/install.sh", "#!/bin/sh\n");
  }

  testbed::StandinEngine engine_;
  testbed::TempDir dir_;
  testbed::TempDir tmp_;
};

constexpr const char* kImage = R"("image": "img:1", "postAttachCommand": "true")";

// `up` of a workspace whose container exists takes it as it is, so nothing is made of an image
// it would run if it created one: no Features layer is built, no image inspected, no UID-update
// image built. Features, a non-root remote user or a Dockerfile then cost no engine call: each
// `up` makes the plain image's calls (the lookups, the start of a stopped container, the remote
// user's home lookup and the attach command). Before, two local Features added three (the base
// image's inspect, the layer's build, its inspect for the UID update), a non-root remote user two
// (the image's inspect, the UID-update build). After a host initializeCommand the containers are
// listed again first, as the container step would list them.
TEST(UpEngineCalls, AReusedContainerGetsNoImageBuiltOrInspected) {
  struct Variant {
    std::string name;
    std::string members;
  };
  const std::vector<Variant> variants = {
      {"the image alone", kImage},
      {"two local Features", std::string(kImage) + R"(, "features": {"./a": {}, "./b": {}})"},
      {"a non-root remote user", std::string(kImage) + R"(, "remoteUser": "dev")"},
      {"a Dockerfile with a Feature",
       R"("build": {"dockerfile": "Dockerfile"}, "features": {"./a": {}}, "postAttachCommand": "true")"},
  };
  struct State {
    std::string name;
    Held held;
    std::string more_members;
    Strings kinds;
  };
  const std::vector<State> states = {
      {"running", Held::Running, "", {"ps -a", "inspect", "exec", "exec"}},
      {"stopped", Held::Stopped, "", {"ps -a", "inspect", "start", "exec", "exec"}},
      {"running, after an initializeCommand",
       Held::Running,
       R"(, "initializeCommand": "true")",
       {"ps -a", "inspect", "ps -a", "exec", "exec"}},
  };
  for (const auto& state : states) {
    for (const auto& variant : variants) {
      SCOPED_TRACE(state.name + ", " + variant.name);
      StandinWorkspace workspace(state.held);
      workspace.configure(variant.members + state.more_members);
      const auto result = workspace.up();
      ASSERT_EQ(result.status, 0) << result.err;
      const auto parsed = testbed::json_result(result);
      ASSERT_TRUE(parsed) << result.out;
      EXPECT_EQ((*parsed)["containerId"], "c0ffee");
      EXPECT_EQ(call_kinds(workspace.engine()), state.kinds);
    }
  }
}

// What goes with a Features build besides the engine's work stays for a reused container, as
// the `up` that creates one shows: the frozen lockfile check fails before anything is built, the
// lockfile is written as after a build, and staging a Feature warns and fails as before a build,
// its build context removed again.
TEST(UpEngineCalls, AReusedContainerKeepsTheLockfileAndStagingOfItsFeatures) {
  const std::string stale =
      R"({"features": {"ghcr.io/x/y/z:1": {"version": "1.0.0", "resolved": "r", "integrity": "i"}}})";
  const std::string local = std::string(kImage) + R"(, "features": {"./a": {}, "./b": {}})";
  struct Case {
    std::string name;
    std::string members;
    std::optional<std::string> lockfile_before;
    Strings args;
    int status;
    std::string err;  // "{lockfile}" stands for the lockfile's path
  };
  const std::vector<Case> cases = {
      {"frozen, out of date",
       local,
       stale,
       {"--frozen-lockfile"},
       1,
       "Lockfile at {lockfile} is out of date for the current feature configuration\n"},
      {"frozen, missing", local, std::nullopt, {"--frozen-lockfile"}, 1, "Lockfile does not exist.\n"},
      {"written where there was none", local, std::nullopt, {}, 0, ""},
      {"written over an old one", local, stale, {}, 0, ""},
      {"a catalogue Feature's warning",
       std::string(kImage) + R"(, "features": {"node": {}})",
       std::nullopt,
       {},
       0,
       "Warning: Feature node is staged from the built-in catalogue's metadata alone: nothing of its own is "
       "installed.\n"},
      {"a Feature that cannot be staged",
       std::string(kImage) + R"(, "features": {"owner/repo/feature": {}})",
       std::nullopt,
       {},
       1,
       "Feature owner/repo/feature cannot be installed: a reference of the repository form (owner/repo/feature) "
       "names no source to fetch it from. Use an OCI reference (registry/namespace/feature:version), a tarball "
       "URL (https://.../feature.tgz) or a local folder (./feature).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> lockfile_after_creation;
    for (const bool exists : {false, true}) {
      SCOPED_TRACE(exists ? "reused" : "created");
      StandinWorkspace workspace(exists ? Held::Running : Held::None);
      workspace.configure(c.members);
      if (c.lockfile_before) workspace.write_lockfile(*c.lockfile_before);
      const auto result = workspace.up(c.args);
      EXPECT_EQ(result.status, c.status) << result.err;
      std::string err = c.err;
      if (const auto at = err.find("{lockfile}"); at != std::string::npos) {
        err.replace(at, 10, workspace.lockfile_path());
      }
      EXPECT_EQ(result.err, err);
      EXPECT_EQ(workspace.temp_left(), Strings{});
      if (c.status != 0) {
        EXPECT_EQ(workspace.lockfile(), c.lockfile_before);
        EXPECT_FALSE(workspace.engine().find_call({"build"}));
      }
      if (!exists) {
        lockfile_after_creation = workspace.lockfile();
        continue;
      }
      EXPECT_EQ(workspace.lockfile(), lockfile_after_creation);
      if (c.status == 0) {
        EXPECT_NE(workspace.lockfile(), c.lockfile_before);
      }
      for (const auto& kind : call_kinds(workspace.engine())) {
        EXPECT_TRUE(kind != "build" && kind != "image inspect") << kind;
      }
    }
  }
}

}  // namespace
}  // namespace davuriderivo::commands
