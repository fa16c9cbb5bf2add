/*
 * Tests the inspect readers and the helpers built on them against scripted engine answers. The
 * pure readers get JSON documents directly, while the other tests use a fake engine that counts or
 * records its calls. Those counts matter as much as the results: they show when the memo answers
 * and when a configuration makes inspection needless.
 */
#include "container/inspect.hpp"

#include <gtest/gtest.h>

#include "container/standin_scope_test.hpp"
#include "engine/engine.hpp"
#include "support/fake_engine.hpp"

namespace davuriderivo::container {
namespace {

using nlohmann::json;

// One inspect element with the given labels, image user and mounts.
json element(const json& labels, const json& user, const json& mounts) {
  // A null argument leaves its member out altogether, which differs from an empty value: user ""
  // still writes a User member.
  json config = json::object();
  if (!labels.is_null()) config["Labels"] = labels;
  if (!user.is_null()) config["User"] = user;
  json item = {{"Config", config}};
  if (!mounts.is_null()) item["Mounts"] = mounts;
  return json::array({item});
}

// The unrelated volume comes first on purpose. A reader that simply took the first mount would
// return /cache even when the local folder names the second one.
const json kMounts = json::array({
    {{"Type", "volume"}, {"Source", "/var/lib/vol"}, {"Destination", "/cache"}},
    {{"Type", "bind"}, {"Source", "/home/u/app"}, {"Destination", "/workspaces/app"}},
});

TEST(InspectSummary, FromFixtures) {
  struct Case {
    std::string name;
    json document;
    std::optional<std::string> local_folder;
    std::optional<std::string> workspace;
    json metadata;
  };
  // Labels hold text, so the cases store this array through dump() and the summary has to parse it
  // back.
  const json label_user = json::array({{{"remoteUser", "dev"}, {"workspaceFolder", "/src"}}});
  // Two entries check the merge: the result must hold remoteEnv from the first and remoteUser from
  // the second. The number 5 is not a usable user name, so the case also expects containerUser
  // from the image.
  const json label_env = json::array(
      {{{"remoteEnv", {{"W", "${localWorkspaceFolder}/x"}, {"G", "${localEnv:GREETING}"}}}}, {{"remoteUser", 5}}});
  // Among the rows, the label's workspaceFolder /src beats both mounts, and a label that cannot be
  // parsed yields an empty object instead of an error. The row with both labels is the one where
  // local variables are replaced, since the local folder is known there.
  const std::vector<Case> cases = {
      {"no labels: metadata holds only the image user, folder from mounts",
       element(nullptr, "node", kMounts),
       std::nullopt,
       "/cache",
       {{"containerUser", "node"}}},
      {"no labels, no user", element(nullptr, "", nullptr), std::nullopt, std::nullopt, json::object()},
      {"local folder picks its own mount", element({{"davuriderivo.local_folder", "/home/u/app"}}, nullptr, kMounts),
       "/home/u/app", "/workspaces/app", json::object()},
      {"remoteUser string keeps containerUser out, workspaceFolder wins",
       element({{"davuriderivo.metadata", label_user.dump()}}, "root", kMounts),
       std::nullopt,
       "/src",
       {{"remoteUser", "dev"}, {"workspaceFolder", "/src"}}},
      {"numeric remoteUser gets the image user; local substitution applies",
       element({{"davuriderivo.local_folder", "/home/u/app"}, {"davuriderivo.metadata", label_env.dump()}}, "1000:1000",
               kMounts),
       "/home/u/app",
       "/workspaces/app",
       {{"remoteEnv", {{"W", "/home/u/app/x"}, {"G", "hello"}}}, {"remoteUser", 5}, {"containerUser", "1000:1000"}}},
      {"mistyped members are ignored",
       json::array(
           {{{"Config", {{"Labels", "x"}, {"User", 3}}}, {"Mounts", {{{"Source", "/a"}, {"Destination", 4}}, 7}}}}),
       std::nullopt, std::nullopt, json::object()},
      {"unreadable label gives empty metadata",
       element({{"davuriderivo.metadata", "[{"}, {"davuriderivo.local_folder", 3}}, nullptr, nullptr), std::nullopt,
       std::nullopt, json::object()},
  };
  // Passed in by hand so that the result does not depend on the environment the tests run in.
  const base::EnvMap host_env = {{"GREETING", "hello"}};
  for (const auto& c : cases) {
    const auto summary = build_container_inspect_summary(c.document, host_env);
    // Asserted, not expected, because the lines below dereference the summary.
    ASSERT_TRUE(summary) << c.name << ": " << summary.error();
    EXPECT_EQ(summary->local_folder, c.local_folder) << c.name;
    EXPECT_EQ(summary->container_workspace_folder, c.workspace) << c.name;
    EXPECT_EQ(summary->metadata, c.metadata) << c.name;
  }
}

TEST(InspectSummary, NeedsANonEmptyArray) {
  // Covers the three ways to miss the requirement: an array without elements, an object and a
  // plain string.
  for (const auto& document : {json::array(), json::object(), json("x")}) {
    const auto summary = build_container_inspect_summary(document, {});
    ASSERT_FALSE(summary) << document.dump();
    EXPECT_EQ(summary.error(), "Container engine did not return inspect details");
  }
}

}  // namespace
}  // namespace davuriderivo::container

namespace davuriderivo::container {
namespace {

TEST(InspectMemo, OneEngineCallPerContainerWhileAScopeLives) {
  StandinScope standin;
  // This answer has no Id, so within a scope it is kept only under the id that was asked for.
  standin.engine.add_rule({{"inspect"}, R"([{"Config":{"Labels":{"a":"1"}}}])"});
  const auto client = standin.client();
  const auto inspect_count = [&] {
    std::size_t count = 0;
    // The comparison adds 1 or 0, so calls other than inspect are not counted.
    for (const auto& call : standin.engine.call_args()) count += call.front() == "inspect";
    return count;
  };

  ASSERT_TRUE(inspect_container(client, "c1"));
  ASSERT_TRUE(inspect_container(client, "c1"));
  EXPECT_EQ(inspect_count(), 2u) << "without a scope every call asks the engine";
  {
    InspectMemoScope scope;
    auto first = inspect_container(client, "c1");
    auto again = inspect_container(client, "c1");
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    ASSERT_TRUE(inspect_container(client, "c2"));
    // Two calls were made before the scope. Inside it, c1 costs one for its two requests and c2
    // costs one of its own, which makes four.
    EXPECT_EQ(inspect_count(), 4u);
  }
  // The container was already known inside the scope, so a fifth call proves that its entry did
  // not outlive it.
  ASSERT_TRUE(inspect_container(client, "c1"));
  EXPECT_EQ(inspect_count(), 5u) << "the memo ends with its scope";
}

// Asking by name first is what the test needs: the full id is learned from that answer, and the
// second request must then find it in the memo.
TEST(InspectMemo, ANameAndItsFullIdShareOneAnswer) {
  std::size_t calls = 0;
  const testbed::FakeEngine answer([&](const base::ProcessCommand&) {
    ++calls;
    return base::ProcessOutput{R"([{"Id":"0123456789abcdef","Config":{}}])", "", 0};
  });
  InspectMemoScope scope;
  ASSERT_TRUE(inspect_container(answer, "app-1"));
  ASSERT_TRUE(inspect_container(answer, "0123456789abcdef"));
  EXPECT_EQ(calls, 1u);
}

TEST(InspectedRuntime, IdEnvironmentAndUser) {
  // The 7 is dropped because it is not a string, while "A=b=c" is kept whole, as the reader does
  // not split assignments.
  const auto runtime = read_inspected_runtime(
      json::parse(R"([{"Id":"full","Config":{"Env":["PATH=/bin",7,"A=b=c"],"User":"dvuser:staff"}}])"));
  EXPECT_EQ(runtime.id, "full");
  EXPECT_EQ(runtime.env, (std::vector<std::string>{"PATH=/bin", "A=b=c"}));
  EXPECT_EQ(runtime.user, "dvuser:staff");
  // Each document stops the reader at a different point: no element, not an array, empty or
  // mistyped members, and a Config that is not an object.
  for (const char* document : {R"([])", R"({})", R"([{"Config":{"User":"","Env":{}}}])", R"([{"Config":3}])"}) {
    const auto empty = read_inspected_runtime(json::parse(document));
    EXPECT_EQ(empty.id, std::nullopt) << document;
    EXPECT_TRUE(empty.env.empty()) << document;
    EXPECT_EQ(empty.user, std::nullopt) << document;
  }
}

// The configuration a command runs with takes `${containerEnv:...}` from the container itself; the
// container is asked only when some value holds such a variable.
TEST(ContainerEnvSubstitution, FromTheContainersOwnEnvironment) {
  struct Case {
    std::string name;
    json config;
    json expected;
    std::size_t inspects;
  };
  // The missing name appears twice in one text, once with a default and once without, so "dflt-"
  // checks both outcomes together. In the last row "${containerEnv}" names no variable, so it
  // neither changes nor causes an inspection.
  const std::vector<Case> cases = {
      {"PATH extended",
       {{"remoteEnv", {{"PATH", "${containerEnv:PATH}:/opt/tools"}}}},
       {{"remoteEnv", {{"PATH", "/usr/local/bin:/usr/bin:/opt/tools"}}}},
       1},
      {"missing name takes its default, else nothing",
       {{"postCreateCommand", "echo ${containerEnv:NOPE:dflt}-${containerEnv:NOPE}"}},
       {{"postCreateCommand", "echo dflt-"}},
       1},
      {"other variables stay as written",
       {{"remoteEnv", {{"A", "${localEnv:HOME} ${containerEnv:HOME}"}}}},
       {{"remoteEnv", {{"A", "${localEnv:HOME} /home/dvuser"}}}},
       1},
      {"nothing to substitute, nothing asked",
       {{"remoteEnv", {{"A", "${containerEnv}"}}}, {"image", "x"}},
       {{"remoteEnv", {{"A", "${containerEnv}"}}}, {"image", "x"}},
       0},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each row starts counting from zero.
    std::vector<std::vector<std::string>> calls;
    const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
      calls.push_back(command.args);
      return base::ProcessOutput{R"([{"Config":{"Env":["PATH=/usr/local/bin:/usr/bin","HOME=/home/dvuser"]}}])", "", 0};
    });
    const auto substituted = substitute_container_env(answer, "c1", c.config);
    ASSERT_TRUE(substituted) << c.name << ": " << substituted.error();
    EXPECT_EQ(*substituted, c.expected) << c.name;
    EXPECT_EQ(calls.size(), c.inspects) << c.name;
  }

  // The failing answer has exit code 1 and an error text. The configuration must hold a container
  // variable here, or the engine would never be asked and no error could appear.
  const testbed::FakeEngine gone([](const base::ProcessCommand&) {
    return base::ProcessOutput{"", "Error: No such object: c1", 1};
  });
  EXPECT_EQ(substitute_container_env(gone, "c1", {{"a", "${containerEnv:X}"}}).error(), "Error: No such object: c1");
}

// A result names the user the container's commands run as: with none configured, the container's.
TEST(ContainerRemoteUser, ConfiguredElseTheContainersOwn) {
  struct Case {
    json config;
    std::string inspected_user;
    std::string user;
    std::size_t inspects;
  };
  // "app:app" gives "app" and "1000:1000" gives "1000", since the group is cut off. A null
  // remoteUser hides the containerUser beside it, so that row inspects the container and takes its
  // user. An empty inspected user ends as root.
  const std::vector<Case> cases = {
      {{{"remoteUser", "dev"}}, "dvuser", "dev", 0},
      {{{"containerUser", "app:app"}}, "dvuser", "app", 0},
      {json::object(), "dvuser", "dvuser", 1},
      {{{"remoteUser", nullptr}, {"containerUser", "app"}}, "1000:1000", "1000", 1},
      {json::object(), "", "root", 1},
  };
  for (const auto& c : cases) {
    std::size_t calls = 0;
    const testbed::FakeEngine answer([&](const base::ProcessCommand&) {
      ++calls;
      return base::ProcessOutput{json::array({{{"Config", {{"User", c.inspected_user}}}}}).dump(), "", 0};
    });
    const auto user = resolve_container_remote_user(answer, "c1", c.config);
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(*user, c.user) << c.config.dump();
    EXPECT_EQ(calls, c.inspects) << c.config.dump();
  }
}

// Follows the whole path from engine call to summary. The document has no metadata label, so
// containerUser must come from the image user and the workspace folder from the mount whose source
// equals the label.
TEST(InspectSummary, EngineAnsweredInProcess) {
  std::vector<std::vector<std::string>> calls;
  const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
    calls.push_back(command.args);
    const std::string document = R"([{"Config":{"User":"dev","Labels":{"davuriderivo.local_folder":"/host/app"}},)"
                                 R"("Mounts":[{"Source":"/host/app","Destination":"/workspaces/app"}]}])";
    return base::ProcessOutput{document, "", 0};
  });
  const auto summary = read_container_inspect_summary(answer, "c1");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->local_folder, "/host/app");
  EXPECT_EQ(summary->container_workspace_folder, "/workspaces/app");
  EXPECT_EQ(summary->metadata.value("containerUser", ""), "dev");
  // Comparing the full argument lists checks both that there was one call and that nothing was
  // added to it.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"inspect", "c1"}}));
}

}  // namespace
}  // namespace davuriderivo::container
