#include "container/lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/paths.hpp"
#include "container/standin_scope_test.hpp"

namespace davuriderivo::container {
namespace {

using Strings = std::vector<std::string>;
using config::IdLabels;
using nlohmann::json;

const std::filesystem::path kFolder = "/w/app";
const std::filesystem::path kConfig = "/w/app/davuriderivo.json";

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
  EXPECT_EQ(build_container_ps_args({"foo", "a=b"}, true),
            (Strings{"ps", "-q", "-a", "--no-trunc", "--filter", "label=foo", "--filter", "label=a=b"}));
  EXPECT_EQ(build_container_ps_args({"x"}, false), (Strings{"ps", "-q", "--no-trunc", "--filter", "label=x"}));
}

TEST(ContainerLookup, FirstListedContainer) {
  EXPECT_EQ(first_listed_container("\n  \nabc\r\ndef\n"), "abc");
  EXPECT_EQ(first_listed_container("a b\n"), std::nullopt);
  EXPECT_EQ(first_listed_container(""), std::nullopt);
}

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
  EXPECT_TRUE(lock_dev_container(app, {}));
  EXPECT_TRUE(lock_dev_container(app, {.id_labels = {"a=1"}}));

  // The same labels in another order wait for the holder.
  std::atomic<bool> taken = false;
  std::thread waiter([&] { taken = lock_dev_container(other, {.id_labels = {"b=2", "a=1"}}).has_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken);
  *held = base::FileLock();
  waiter.join();
  EXPECT_TRUE(taken);
}

const Strings kRunningPs = {"ps", "-q", "--no-trunc", "--filter"};
const Strings kAllPs = {"ps", "-q", "-a", "--no-trunc", "--filter"};

class ContainerStep : public ::testing::Test {
 protected:
  std::expected<EnsuredContainer, std::string> ensure(const options::LookupRequest& lookup,
                                                      const options::ConfigRequest& config_request = {
                                                          .workspace_mount = {.mount_git_root = false}}) {
    args_ = standin_.args({"--mount-workspace-git-root", "false"});
    const options::RunOptions run_options = options::parse_run_options(args_);
    const ContainerRunRequest request{resolved_, run_options, {}, "img", "/workspaces/app"};
    return ensure_dev_container(request, config_request, lookup);
  }
  std::vector<Strings> verbs() const {
    std::vector<Strings> out;
    for (auto call : standin_.engine.call_args()) {
      if (call.size() > 2 && call[0] == "ps") call.resize(call[2] == "-a" ? 3 : 2);
      if (call.size() > 2 && call[0] != "ps") call.resize(2);
      out.push_back(call);
    }
    return out;
  }
  StandinScope standin_;
  testbed::TempDir dir_;
  config::ResolvedConfig resolved_{dir_.path(), dir_.path() / "davuriderivo.json", json::object()};
  Strings args_;
};

TEST_F(ContainerStep, ReusesARunningContainer) {
  standin_.engine.add_rule({kRunningPs, "\nrun1\n"});
  standin_.engine.add_rule({{"inspect"}, "[{\"Config\":{\"Labels\":{}}}]"});
  const auto ensured = ensure({});
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->container_id, "run1");
  EXPECT_EQ(ensured->lifecycle_mode, LifecycleMode::Running);
  EXPECT_EQ(ensured->labels, std::nullopt);
  EXPECT_EQ(verbs(), (std::vector<Strings>{{"ps", "-q"}, {"inspect", "run1"}}));
  const auto ps = standin_.engine.call_args().front();
  const std::string folder = dir_.path().string();
  EXPECT_EQ(ps, (Strings{"ps", "-q", "--no-trunc", "--filter", "label=davuriderivo.local_folder=" + folder, "--filter",
                         "label=davuriderivo.config_file=" + folder + "/davuriderivo.json"}));
}

TEST_F(ContainerStep, StartsAStoppedContainerAndKeepsItsLabels) {
  standin_.engine.add_rule({kAllPs, "stop1\n"});
  const std::string labels = "{\"davuriderivo.local_folder\":\"" + dir_.path().string() + "\"}";
  standin_.engine.add_rule({{"inspect"}, "[{\"Config\":{\"Labels\":" + labels + "}}]"});
  const auto ensured = ensure({});
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->lifecycle_mode, LifecycleMode::Started);
  EXPECT_EQ(ensured->labels, (IdLabels{{"davuriderivo.local_folder", dir_.path().string()}}));
  EXPECT_EQ(verbs(),
            (std::vector<Strings>{{"ps", "-q"}, {"ps", "-q", "-a"}, {"inspect", "stop1"}, {"start", "stop1"}}));
}

TEST_F(ContainerStep, RemovesAndRecreates) {
  standin_.engine.add_rule({kAllPs, "stop1\n"});
  standin_.engine.add_rule({{"run"}, "new1\n"});
  const auto ensured = ensure({.remove_existing_container = true}, {.id_labels = {"k=v"}});
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->container_id, "new1");
  EXPECT_EQ(ensured->lifecycle_mode, LifecycleMode::Created);
  EXPECT_EQ(verbs(), (std::vector<Strings>{{"ps", "-q"}, {"ps", "-q", "-a"}, {"rm", "-f"}, {"-v"}, {"run", "-d"}}));
}

TEST_F(ContainerStep, RemovalErrorStopsBeforeCreating) {
  standin_.engine.add_rule({kRunningPs, "run1\n"});
  standin_.engine.add_rule({{"inspect"}, "[]"});
  standin_.engine.add_rule({{"rm"}, "", "permission denied", 1});
  const auto ensured = ensure({.remove_existing_container = true});
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), "permission denied");
  EXPECT_EQ(verbs().back(), (Strings{"rm", "-f"}));
}

TEST_F(ContainerStep, ExpectExistingFailsWithoutCreating) {
  const auto ensured = ensure({.expect_existing_container = true});
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), container_not_found_message({}, resolved_.workspace_folder, resolved_.config_path));
  EXPECT_EQ(verbs(), (std::vector<Strings>{{"ps", "-q"}, {"ps", "-q", "-a"}}));
}

TEST_F(ContainerStep, CreatesWhenNoneExists) {
  standin_.engine.add_rule({{"run"}, "new1\n"});
  const auto ensured = ensure({});
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->container_id, "new1");
  EXPECT_EQ(ensured->lifecycle_mode, LifecycleMode::Created);
}

TEST_F(ContainerStep, ComposeConfigurationsReadTheirProjectBeforeAnyEngineCall) {
  // The compose file does not exist, so loading the project fails before compose or the engine runs.
  resolved_.config = {{"dockerComposeFile", "c.yml"}, {"service", "app"}};
  const auto ensured = ensure({});
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), base::file_read_error_text("compose file", (dir_.path() / "c.yml").string(), ENOENT));
  EXPECT_TRUE(standin_.engine.call_args().empty());
  EXPECT_FALSE(find_existing_container(resolved_, {}, {}, options::parse_run_options(args_)).has_value());
  EXPECT_TRUE(
      find_existing_container(resolved_, {}, {.remove_existing_container = true}, options::parse_run_options({}))
          .has_value());
}

TEST_F(ContainerStep, EarlyLookupAndTargetLookup) {
  standin_.engine.add_rule({{"inspect", "given"}, "", "Error: No such object: given", 1});
  standin_.engine.add_rule({{"inspect", "short"}, R"([{"Id":"0123456789abcdef0123","Config":{"Labels":{}}}])"});
  standin_.engine.add_rule({kAllPs, "stop1\n"});
  const std::string labels = "{\"davuriderivo.local_folder\":\"" + dir_.path().string() + "\"}";
  standin_.engine.add_rule({{"inspect"}, "[{\"Config\":{\"Labels\":" + labels + "}}]"});
  const auto args = standin_.args({"--mount-workspace-git-root", "false"});

  // The early lookup falls back to stopped containers; the target lookup does not.
  const auto existing = find_existing_container(resolved_, {}, {}, options::parse_run_options(args));
  ASSERT_TRUE(existing) << existing.error();
  ASSERT_TRUE(*existing);
  EXPECT_EQ((*existing)->container_id, "stop1");
  EXPECT_EQ((*existing)->labels, (IdLabels{{"davuriderivo.local_folder", dir_.path().string()}}));
  const OptionalPath folder = resolved_.workspace_folder;
  const OptionalPath config = resolved_.config_path;
  const options::RunOptions run_options = options::parse_run_options(args);
  EXPECT_EQ(find_target_container({}, run_options, folder, config).error(),
            container_not_found_message({}, folder, config));

  const options::ConfigRequest with_id{.container_id = "given"};
  EXPECT_EQ(find_target_container(with_id, run_options, folder, config).error(), "Error: No such object: given");
  // A name or a short id given is named by the container's full id, as a listing names it.
  const auto named = find_target_container({.container_id = "short"}, run_options, folder, config);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->container_id, "0123456789abcdef0123");
  // Without a workspace folder the id is taken as given, without inspecting it.
  const auto bare = find_target_container(with_id, run_options, std::nullopt, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->container_id, "given");
}

}  // namespace
}  // namespace davuriderivo::container
