/*
 * Checks the label filters, the messages, the lock, the lookups and the container step, the engine
 * being a fake one. A test adds rules that answer a call by its leading words with set output,
 * error text and exit code, runs the code and compares the result. Many tests also compare the
 * recorded calls, so the order and number of engine calls are part of what is checked. The
 * ContainerStep fixture holds the fake engine, a temporary workspace and its configuration;
 * ensure() runs the step and verbs() shortens the recorded calls for comparison.
 */
#include "container/lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/paths.hpp"
#include "container/standin_scope_test.hpp"
#include "engine/engine.hpp"
#include "support/fake_engine.hpp"

namespace davuriderivo::container {
namespace {

using Strings = std::vector<std::string>;
using config::IdLabels;
using nlohmann::json;

const std::filesystem::path kFolder = "/w/app";
const std::filesystem::path kConfig = "/w/app/davuriderivo.json";

// Covers the defaults with and without a configuration path, id labels that take the place of the
// defaults, and the failure when neither gives a filter. The last case has a configuration path
// but no folder: that path alone yields no label.
TEST(ContainerLookup, LabelFilters) {
  struct Case {
    Strings id_labels;
    OptionalPath folder;
    OptionalPath config;
    std::expected<Strings, std::string> filters;
  };
  const std::vector<Case> cases = {
      {{},
       kFolder,
       kConfig,
       Strings{"davuriderivo.local_folder=/w/app", "davuriderivo.config_file=/w/app/davuriderivo.json"}},
      {{}, kFolder, std::nullopt, Strings{"davuriderivo.local_folder=/w/app"}},
      {{"foo", "a=b"}, kFolder, kConfig, Strings{"foo", "a=b"}},
      {{"a=1"}, std::nullopt, std::nullopt, Strings{"a=1"}},
      {{},
       std::nullopt,
       kConfig,
       std::unexpected(std::string("Unable to determine target container. Provide --container-id "
                                   "or --workspace-folder."))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_container_label_filters({.id_labels = c.id_labels}, c.folder, c.config), c.filters)
        << testing::PrintToString(c.id_labels);
  }
  // The filter "a=b" becomes "label=a=b" with its own equals sign kept. `-a` appears for `true`
  // here and is missing for `false` below.
  EXPECT_EQ(build_container_ps_args({"foo", "a=b"}, true),
            (Strings{"ps", "-q", "-a", "--no-trunc", "--filter", "label=foo", "--filter", "label=a=b"}));
  EXPECT_EQ(build_container_ps_args({"x"}, false), (Strings{"ps", "-q", "--no-trunc", "--filter", "label=x"}));
}

TEST(ContainerLookup, FirstListedContainer) {
  // The empty line and the line of blanks are skipped, the carriage return is stripped from "abc",
  // and the search ends before "def".
  EXPECT_EQ(first_listed_container("\n  \nabc\r\ndef\n"), "abc");
  // A line with a blank inside is not an id, so the result is nothing rather than "a".
  EXPECT_EQ(first_listed_container("a b\n"), std::nullopt);
  EXPECT_EQ(first_listed_container(""), std::nullopt);
}

// The long message needs both paths and no id labels. The second call breaks this with an id
// label, the third with a missing configuration path, and both fall back to the short message.
TEST(ContainerLookup, NotFoundMessages) {
  const std::string longer =
      "Dev container not found for workspace folder '/w/app' and config file "
      "'/w/app/davuriderivo.json'. If the container was created with a different config file, "
      "pass --config <path> or set DAVURIDERIVO_CONFIG.";
  EXPECT_EQ(container_not_found_message({}, kFolder, kConfig), longer);
  EXPECT_EQ(container_not_found_message({.id_labels = {"a=1"}}, kFolder, kConfig), "Dev container not found.");
  EXPECT_EQ(container_not_found_message({}, kFolder, std::nullopt), "Dev container not found.");
}

TEST(ContainerLookup, OneLockPerSetOfIdLabels) {
  testbed::TempDir runtime;
  const testbed::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  const config::ResolvedConfig app{kFolder, kConfig, json::object()};
  const config::ResolvedConfig other{"/w/other", "/w/other/davuriderivo.json", json::object()};
  auto held = lock_dev_container(app, {.id_labels = {"a=1", "b=2"}});
  ASSERT_TRUE(held) << held.error();
  // Other workspaces and other labels take their own lock at once.
  EXPECT_TRUE(lock_dev_container(other, {}));
  // Without id labels the key comes from the two default labels of the workspace, and the single
  // label "a=1" below hashes one line where the held set hashes two, so neither call waits. A
  // shared key would block this thread, which holds the lock itself.
  EXPECT_TRUE(lock_dev_container(app, {}));
  EXPECT_TRUE(lock_dev_container(app, {.id_labels = {"a=1"}}));

  // The same labels in another order wait for the holder.
  std::atomic<bool> taken = false;
  // Runs on its own thread because the call blocks while the lock is held. The configuration is
  // `other`, yet the id labels replace its defaults, so after sorting both requests hash "a=1" and
  // "b=2" in that order and share the lock.
  std::thread waiter([&] { taken = lock_dev_container(other, {.id_labels = {"b=2", "a=1"}}).has_value(); });
  // Gives the waiter time to reach the lock before `taken` is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken);
  *held = base::FileLock();
  // The holder has let go, so the waiter can finish; joining makes the value of `taken` final
  // before it is read.
  waiter.join();
  EXPECT_TRUE(taken);
}

// The one listing of the workspace's containers, every state with its state.
const Strings kListing = {"ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.State}}", "--filter"};

// Runs ensure_dev_container for an empty configuration in a temporary workspace. GoogleTest builds
// a new object for each test, so a rule added in one test does not answer calls in another.
class ContainerStep : public ::testing::Test {
 protected:
  // The default config request names no id labels, so a found container is inspected for them. A
  // test that passes id labels of its own skips that call.
  std::expected<EnsuredContainer, std::string> ensure(const options::LookupRequest& lookup,
                                                      const options::ConfigRequest& config_request = {
                                                          .workspace_mount = {.mount_git_root = false}}) {
    args_ = standin_.args({"--mount-workspace-git-root", "false"});
    const options::RunOptions run_options = options::parse_run_options(args_).value();
    const engine::ProcessClient client = testbed::client_of(args_);
    const ContainerRunRequest request{resolved_, client, run_options.container, {}, "img", "/workspaces/app"};
    return ensure_dev_container(request, config_request, lookup);
  }
  // Each call's first two words.
  std::vector<Strings> verbs() const {
    std::vector<Strings> out;
    // Takes a copy, so cutting it to two words leaves the engine's record whole. A one-word call
    // such as `-v` stays as it is.
    for (auto call : standin_.engine.call_args()) {
      if (call.size() > 2) call.resize(2);
      out.push_back(call);
    }
    return out;
  }
  StandinScope standin_;
  testbed::TempDir dir_;
  // Members are initialised in the order they are declared, so `dir_` has to stand above this one,
  // which reads its path.
  config::ResolvedConfig resolved_{dir_.path(), dir_.path() / "davuriderivo.json", json::object()};
  Strings args_;
};

TEST_F(ContainerStep, ReusesARunningContainer) {
  standin_.engine.add_rule({kListing, "\nrun1 running\n"});
  standin_.engine.add_rule({{"inspect"}, "[{\"Config\":{\"Labels\":{}}}]"});
  const auto ensured = ensure({});
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->container_id, "run1");
  EXPECT_EQ(ensured->lifecycle_mode, LifecycleMode::Running);
  // The container carries none of the id labels, so the inspect succeeds yet yields no value
  // instead of an empty set.
  EXPECT_EQ(ensured->labels, std::nullopt);
  EXPECT_EQ(verbs(), (std::vector<Strings>{{"ps", "-a"}, {"inspect", "run1"}}));
  const auto ps = standin_.engine.call_args().front();
  const std::string folder = dir_.path().string();
  EXPECT_EQ(ps, (Strings{"ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.State}}", "--filter",
                         "label=davuriderivo.local_folder=" + folder, "--filter",
                         "label=davuriderivo.config_file=" + folder + "/davuriderivo.json"}));
}

// The container carries the folder label but no configuration label, and that one label comes back
// alone. The labels are read before the start, so a failed inspect would leave the container
// stopped.
TEST_F(ContainerStep, StartsAStoppedContainerAndKeepsItsLabels) {
  standin_.engine.add_rule({kListing, "stop1 exited\n"});
  const std::string labels = "{\"davuriderivo.local_folder\":\"" + dir_.path().string() + "\"}";
  standin_.engine.add_rule({{"inspect"}, "[{\"Config\":{\"Labels\":" + labels + "}}]"});
  const auto ensured = ensure({});
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->lifecycle_mode, LifecycleMode::Started);
  EXPECT_EQ(ensured->labels, (IdLabels{{"davuriderivo.local_folder", dir_.path().string()}}));
  EXPECT_EQ(verbs(), (std::vector<Strings>{{"ps", "-a"}, {"inspect", "stop1"}, {"start", "stop1"}}));
}

// The request names an id label, so no inspect stands between the listing and the removal. `rm`
// has no rule and still succeeds. The one-word `-v` call belongs to creating a container; it also
// appears where nothing was removed.
TEST_F(ContainerStep, RemovesAndRecreates) {
  standin_.engine.add_rule({kListing, "stop1 exited\n"});
  standin_.engine.add_rule({{"run"}, "new1\n"});
  const auto ensured = ensure({.remove_existing_container = true}, {.id_labels = {"k=v"}});
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->container_id, "new1");
  EXPECT_EQ(ensured->lifecycle_mode, LifecycleMode::Created);
  EXPECT_EQ(verbs(), (std::vector<Strings>{{"ps", "-a"}, {"rm", "-f"}, {"-v"}, {"run", "-d"}}));
}

// The request names no id labels, so an inspect runs before the removal, and its empty array is
// not an error. The `rm` rule then exits with 1: its error text becomes the result, and the last
// recorded call shows that no `run` followed.
TEST_F(ContainerStep, RemovalErrorStopsBeforeCreating) {
  standin_.engine.add_rule({kListing, "run1 running\n"});
  standin_.engine.add_rule({{"inspect"}, "[]"});
  standin_.engine.add_rule({{"rm"}, "", "permission denied", 1});
  const auto ensured = ensure({.remove_existing_container = true});
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), "permission denied");
  EXPECT_EQ(verbs().back(), (Strings{"rm", "-f"}));
}

// No rule is added, so the listing comes back empty. It must stay the single engine call: a `run`
// would hide from the caller that the expected container is missing.
TEST_F(ContainerStep, ExpectExistingFailsWithoutCreating) {
  const auto ensured = ensure({.expect_existing_container = true});
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), container_not_found_message({}, resolved_.workspace_folder, resolved_.config_path));
  EXPECT_EQ(verbs(), (std::vector<Strings>{{"ps", "-a"}}));
}

TEST_F(ContainerStep, CreatesWhenNoneExists) {
  standin_.engine.add_rule({{"run"}, "new1\n"});
  const auto ensured = ensure({});
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->container_id, "new1");
  EXPECT_EQ(ensured->lifecycle_mode, LifecycleMode::Created);
}

// One listing of every state tells the container step what a running-only listing followed, when
// it found nothing, by a listing of all told it: the first container that runs (a paused or
// restarting one too, as the engine's plain `ps` lists them), else the first of any state. The
// early lookup of `up` lists with the same words, so with the listing memo its answer is the
// container step's too: one listing for both, where a stopped container or none took two each.
TEST(ContainerLookup, OneListingChoosesWhatTheRunningAndAllListingsChose) {
  const testbed::TempDir dir;
  const config::ResolvedConfig resolved{dir.path(), dir.path() / "davuriderivo.json", json::object()};
  // `outcome` pins the choice and `verbs` the work done for it. The listing "stop1 exited" must
  // give "stop1 started" through three calls: listing, inspect and start.
  struct Case {
    std::string name;
    std::string listed;
    std::string outcome;  // the container id and how the step took it
    std::vector<Strings> verbs;
  };
  const std::vector<Case> cases = {
      {"none", "", "new1 created", {{"ps", "-a"}, {"-v"}, {"run", "-d"}}},
      {"running only", "run1 running\n", "run1 running", {{"ps", "-a"}, {"inspect", "run1"}}},
      {"stopped only", "stop1 exited\n", "stop1 started", {{"ps", "-a"}, {"inspect", "stop1"}, {"start", "stop1"}}},
      {"running listed after stopped ones",
       "stop1 exited\nmade1 created\nrun1 running\n",
       "run1 running",
       {{"ps", "-a"}, {"inspect", "run1"}}},
      {"paused", "stop1 exited\npause1 paused\n", "pause1 running", {{"ps", "-a"}, {"inspect", "pause1"}}},
      {"restarting", "stop1 exited\nback1 restarting\n", "back1 running", {{"ps", "-a"}, {"inspect", "back1"}}},
      {"several running: the first",
       "run1 running\nrun2 running\n",
       "run1 running",
       {{"ps", "-a"}, {"inspect", "run1"}}},
      {"several stopped: the first",
       "made1 created\nstop1 exited\n",
       "made1 started",
       {{"ps", "-a"}, {"inspect", "made1"}, {"start", "made1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake engine for each case keeps the recorded calls of the cases apart.
    StandinScope standin;
    standin.engine.add_rule({kListing, c.listed});
    standin.engine.add_rule({{"inspect"}, "[{\"Config\":{\"Labels\":{}}}]"});
    standin.engine.add_rule({{"run"}, "new1\n"});
    const auto args = standin.args({"--mount-workspace-git-root", "false"});
    const options::RunOptions run_options = options::parse_run_options(args).value();
    const engine::ProcessClient client = testbed::client_of(args);
    const ContainerRunRequest request{resolved, client, run_options.container, {}, "img", "/workspaces/app"};
    const options::ConfigRequest config_request{.workspace_mount = {.mount_git_root = false}};

    const auto ensured = ensure_dev_container(request, config_request, {});
    ASSERT_TRUE(ensured) << ensured.error();
    const char* mode = ensured->lifecycle_mode == LifecycleMode::Running   ? "running"
                       : ensured->lifecycle_mode == LifecycleMode::Started ? "started"
                                                                           : "created";
    EXPECT_EQ(ensured->container_id + " " + mode, c.outcome);
    std::vector<Strings> verbs;
    for (auto call : standin.engine.call_args()) {
      if (call.size() > 2) call.resize(2);
      verbs.push_back(call);
    }
    EXPECT_EQ(verbs, c.verbs);

    // The early lookup then the container step, inside the memo: still one listing.
    const engine::ContainerListingMemoScope memo;
    // The step above ran before the memo existed and did a listing of its own, so its calls are
    // left out of the count.
    const std::size_t before = standin.engine.call_args().size();
    const auto existing = find_existing_container(resolved, config_request, {}, client);
    ASSERT_TRUE(existing) << existing.error();
    // The early lookup creates nothing, so the case with an empty listing expects no id although
    // its outcome names new1. Otherwise the id is the part before the blank: "stop1 started" gives
    // "stop1".
    const std::string listed_id = c.listed.empty() ? "" : c.outcome.substr(0, c.outcome.find(' '));
    EXPECT_EQ(*existing ? (*existing)->container_id : "", listed_id);
    ASSERT_TRUE(ensure_dev_container(request, config_request, {}));
    std::size_t listings = 0;
    const auto calls = standin.engine.call_args();
    // Counts the `ps` calls made since `before`. The inspect, start and run calls of the second
    // step are left out, as the memo is about listings.
    for (std::size_t i = before; i < calls.size(); ++i) listings += calls[i][0] == "ps" ? 1 : 0;
    EXPECT_EQ(listings, 1u);
  }
}

// A container the step makes runs as the user of its image, unless runArgs name one; a container
// found is reported with no user, whatever the image.
TEST(ContainerLookup, AContainerMadeFromAnInspectedImageRunsAsItsUser) {
  struct Case {
    std::string name;
    json config;
    std::optional<std::string> image_user;
    std::string listed;
    std::optional<std::string> known_user;
  };
  const std::vector<Case> cases = {
      {"made", json::object(), "dev", "", "dev"},
      {"made, runArgs without a user", {{"runArgs", {"--label", "a=b"}}}, "dev", "", "dev"},
      {"made, runArgs name a user", {{"runArgs", {"-u", "app"}}}, "dev", "", std::nullopt},
      {"made, image not inspected", json::object(), std::nullopt, "", std::nullopt},
      {"found running", json::object(), "dev", "run1 running\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinScope standin;
    standin.engine.add_rule({kListing, c.listed});
    standin.engine.add_rule({{"inspect"}, "[{\"Config\":{\"Labels\":{}}}]"});
    standin.engine.add_rule({{"run"}, "new1\n"});
    testbed::TempDir dir;
    const config::ResolvedConfig resolved{dir.path(), dir.path() / "davuriderivo.json", c.config};
    const auto args = standin.args({"--mount-workspace-git-root", "false"});
    const options::RunOptions run_options = options::parse_run_options(args).value();
    const engine::ProcessClient client = testbed::client_of(args);
    ContainerRunRequest request{resolved, client, run_options.container, {}, "img", "/workspaces/app"};
    request.image_user = c.image_user;
    const auto ensured = ensure_dev_container(request, {.workspace_mount = {.mount_git_root = false}}, {});
    ASSERT_TRUE(ensured) << ensured.error();
    // With the image user "dev", runArgs of `--label a=b` still report "dev", while `-u app`
    // reports nothing: the step does not pass on the name from runArgs. The running container
    // reports nothing either, though the image user is set.
    EXPECT_EQ(ensured->known_user, c.known_user);
  }
}

TEST_F(ContainerStep, ComposeConfigurationsReadTheirProjectBeforeAnyEngineCall) {
  // The compose file does not exist, so loading the project fails before compose or the engine runs.
  resolved_.config = {{"dockerComposeFile", "c.yml"}, {"service", "app"}};
  const auto ensured = ensure({});
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), base::file_read_error_text("compose file", (dir_.path() / "c.yml").string(), ENOENT));
  EXPECT_TRUE(standin_.engine.call_args().empty());
  EXPECT_FALSE(find_existing_container(resolved_, {}, {}, testbed::client_of(args_)).has_value());
  // With removal asked for, the early lookup returns before it reads the project, so the missing
  // compose file does not matter and a client without arguments is enough.
  EXPECT_TRUE(
      find_existing_container(resolved_, {}, {.remove_existing_container = true}, testbed::client_of({})).has_value());
}

TEST_F(ContainerStep, EarlyLookupAndTargetLookup) {
  // The rules for "given" and "short" are narrower than the plain inspect rule and stand before
  // it, so these two ids get their own answers and stop1 gets the labels.
  standin_.engine.add_rule({{"inspect", "given"}, "", "Error: No such object: given", 1});
  standin_.engine.add_rule({{"inspect", "short"}, R"([{"Id":"0123456789abcdef0123","Config":{"Labels":{}}}])"});
  standin_.engine.add_rule({kListing, "stop1 exited\n"});
  const std::string labels = "{\"davuriderivo.local_folder\":\"" + dir_.path().string() + "\"}";
  standin_.engine.add_rule({{"inspect"}, "[{\"Config\":{\"Labels\":" + labels + "}}]"});
  const auto args = standin_.args({"--mount-workspace-git-root", "false"});

  // The early lookup falls back to stopped containers; the target lookup does not.
  const auto existing = find_existing_container(resolved_, {}, {}, testbed::client_of(args));
  ASSERT_TRUE(existing) << existing.error();
  ASSERT_TRUE(*existing);
  EXPECT_EQ((*existing)->container_id, "stop1");
  EXPECT_EQ((*existing)->labels, (IdLabels{{"davuriderivo.local_folder", dir_.path().string()}}));
  const OptionalPath folder = resolved_.workspace_folder;
  const OptionalPath config = resolved_.config_path;
  const engine::ProcessClient client = testbed::client_of(args);
  // The target lookup lists with `ps -q` and without `-a`. Those words do not match the kListing
  // rule, so the listing is empty and stop1 stays unseen.
  EXPECT_EQ(find_target_container({}, client, folder, config).error(), container_not_found_message({}, folder, config));

  const options::ConfigRequest with_id{.container_id = "given"};
  EXPECT_EQ(find_target_container(with_id, client, folder, config).error(), "Error: No such object: given");
  // A name or a short id given is named by the container's full id, as a listing names it.
  const auto named = find_target_container({.container_id = "short"}, client, folder, config);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->container_id, "0123456789abcdef0123");
  // Without a workspace folder the id is taken as given, without inspecting it.
  const auto bare = find_target_container(with_id, client, std::nullopt, std::nullopt);
  // An inspect of "given" would fail by the rule above, so success here shows that none was made.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->container_id, "given");
}

}  // namespace
}  // namespace davuriderivo::container
