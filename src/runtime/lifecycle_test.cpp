/*
 * Checks how a configuration, the command-line arguments and a lifecycle mode become an ordered
 * plan of steps, and how one hook's JSON value becomes commands. describe flattens a plan to text
 * labels, so expected results can be written as plain strings. The two larger tests are tables
 * walked by a loop that prints the row's name on a mismatch. The plan tests share a fixture that
 * clears environment variables first; the parser test needs none. No hook is run here, the plans
 * are only built and compared.
 */
#include "runtime/lifecycle.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace davuriderivo::runtime {
namespace {

using commands::common::Args;
using commands::common::ProcessCommand;
using commands::common::ProcessOutput;
using nlohmann::json;

// One label per step: a Commands step shows its commands joined by "|" (an Exec command as
// "exec:" and its words), the dotfiles step shows "dotfiles".
std::vector<std::string> describe(const LifecyclePlan& plan) {
  std::vector<std::string> out;
  for (const auto& step : plan) {
    if (step.kind == LifecycleStep::Kind::Dotfiles) {
      out.push_back("dotfiles");
      continue;
    }
    std::string label;
    for (const auto& command : step.commands) {
      if (!label.empty()) label += "|";
      if (command.kind == LifecycleCommand::Kind::Shell) {
        label += command.text;
      } else {
        label += "exec:";
        for (std::size_t i = 0; i < command.words.size(); ++i) {
          label += (i ? " " : "") + command.words[i];
        }
      }
    }
    out.push_back(label);
  }
  return out;
}

// Clears the variables before a test of this fixture, so a value exported in the shell that runs
// the tests can't add a dotfiles step to an expected list.
class LifecyclePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plan reads dotfiles settings and a flag through their environment defaults too.
    for (const char* name : {"DAVURIDERIVO_DOTFILES_REPOSITORY", "DAVURIDERIVO_DOTFILES_TARGET_PATH",
                             "DAVURIDERIVO_DOTFILES_INSTALL_COMMAND",
                             "DAVURIDERIVO_CONTAINER_DATA_FOLDER"}) {
      ::unsetenv(name);
    }
  }
};

// The values are short labels, not real commands, and describe prints them back unchanged. The
// initializeCommand entry shows that this hook stays out of the plans: no expected list holds
// init.
const json kAllHooks = {
    {"onCreateCommand", "onCreate"},     {"updateContentCommand", "update"},
    {"postCreateCommand", "postCreate"}, {"postStartCommand", "postStart"},
    {"postAttachCommand", "postAttach"}, {"initializeCommand", "init"}};

// Takes the configuration by value, so the update changes a copy and kAllHooks stays as it is for
// the other rows; a key present in both takes the value from extra.
json with(json config, const json& extra) {
  config.update(extra);
  return config;
}

// The mode picks where the hook list begins: onCreate for Created, SetUp and RunUserCommands,
// postStart for Started, postAttach for Running. Dotfiles sit right after the postCreate place, so
// modes that begin later have none.
TEST_F(LifecyclePlanTest, ModesAndFlags) {
  using M = LifecycleMode;
  const Args dots = {"--dotfiles-repository", "owner/dots"};
  const Args skip = {"--skip-non-blocking-commands"};
  struct Case {
    const char* name;
    json config;
    Args args;
    LifecycleMode mode;
    std::vector<std::string> steps;
  };
  // The stop rows cut the list after a hook. With the skip flag and no waitFor the cut is after
  // updateContent, so Created keeps two steps and Started, which begins later, keeps none. The
  // unknown name foo cuts nothing, while a waitFor that is not a string falls back to the default
  // cut. The value false turns off --stop-for-personalization but not --skip-post-create, which
  // counts by presence.
  const std::vector<Case> cases = {
      {"created, no flags", kAllHooks, {}, M::Created,
       {"onCreate", "update", "postCreate", "postStart", "postAttach"}},
      {"set-up with dotfiles", kAllHooks, dots, M::SetUp,
       {"onCreate", "update", "postCreate", "dotfiles", "postStart", "postAttach"}},
      {"run-user-commands with dotfiles", kAllHooks, dots, M::RunUserCommands,
       {"onCreate", "update", "postCreate", "dotfiles", "postStart", "postAttach"}},
      {"started never gets dotfiles", kAllHooks, dots, M::Started, {"postStart", "postAttach"}},
      {"running", kAllHooks, dots, M::Running, {"postAttach"}},
      {"dotfiles where postCreate would be",
       json{{"onCreateCommand", "onCreate"},
            {"updateContentCommand", "update"},
            {"postStartCommand", "postStart"}},
       dots, M::Created, {"onCreate", "update", "dotfiles", "postStart"}},
      {"skip-post-create empties created", kAllHooks, {"--skip-post-create"}, M::Created, {}},
      {"skip-post-create empties running", kAllHooks, {"--skip-post-create"}, M::Running, {}},
      {"skip-post-create counts by presence", kAllHooks, {"--skip-post-create", "false"},
       M::Created, {}},
      {"skip-post-create after -- is not a flag", kAllHooks, {"--", "--skip-post-create"},
       M::Running, {"postAttach"}},
      {"skip-post-attach", kAllHooks, {"--skip-post-attach"}, M::Created,
       {"onCreate", "update", "postCreate", "postStart"}},
      {"skip-post-attach when running", kAllHooks, {"--skip-post-attach"}, M::Running, {}},
      {"non-blocking stops after updateContent", kAllHooks, skip, M::Created,
       {"onCreate", "update"}},
      {"non-blocking default stop comes before started hooks", kAllHooks, skip, M::Started, {}},
      {"waitFor postCreate drops dotfiles", with(kAllHooks, {{"waitFor", "postCreateCommand"}}),
       {"--skip-non-blocking-commands", "--dotfiles-repository", "o/d"}, M::Created,
       {"onCreate", "update", "postCreate"}},
      {"waitFor onCreate when started", with(kAllHooks, {{"waitFor", "onCreateCommand"}}), skip,
       M::Started, {}},
      {"waitFor postStart when started", with(kAllHooks, {{"waitFor", "postStartCommand"}}), skip,
       M::Started, {"postStart"}},
      {"waitFor naming no hook", with(kAllHooks, {{"waitFor", "foo"}}), skip, M::Created,
       {"onCreate", "update", "postCreate", "postStart", "postAttach"}},
      {"waitFor not a string", with(kAllHooks, {{"waitFor", 5}}), skip, M::Created,
       {"onCreate", "update"}},
      {"waitFor initializeCommand empties", with(kAllHooks, {{"waitFor", "initializeCommand"}}),
       skip, M::Created, {}},
      {"waitFor initializeCommand without the flag",
       with(kAllHooks, {{"waitFor", "initializeCommand"}}), {}, M::Created,
       {"onCreate", "update", "postCreate", "postStart", "postAttach"}},
      {"stop-for-personalization without dotfiles", kAllHooks, {"--stop-for-personalization"},
       M::RunUserCommands, {"onCreate", "update", "postCreate"}},
      {"stop-for-personalization after dotfiles", kAllHooks,
       {"--stop-for-personalization", "--dotfiles-repository", "o/d"}, M::Created,
       {"onCreate", "update", "postCreate", "dotfiles"}},
      {"stop-for-personalization false", kAllHooks, {"--stop-for-personalization", "false"},
       M::Created, {"onCreate", "update", "postCreate", "postStart", "postAttach"}},
      {"stop-for-personalization ignored when started", kAllHooks,
       {"--stop-for-personalization"}, M::Started, {"postStart", "postAttach"}},
      {"no hooks, no dotfiles", json::object(), {}, M::Created, {}},
      {"configuration that is not an object", json::array({1}), dots, M::Created, {"dotfiles"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(plan_lifecycle_steps(c.config, c.args, c.mode)), c.steps) << c.name;
  }
}

// The argument list is empty here, so the dotfiles step can come only from the variable. EXPECT_EQ
// lets the test go on after a mismatch and reach the unsetenv below, which keeps the value from
// later tests.
TEST_F(LifecyclePlanTest, DotfilesRepositoryFromEnvironment) {
  ::setenv("DAVURIDERIVO_DOTFILES_REPOSITORY", "owner/dots", 1);
  EXPECT_EQ(describe(plan_lifecycle_steps(kAllHooks, {}, LifecycleMode::Created)),
            (std::vector<std::string>{"onCreate", "update", "postCreate", "dotfiles", "postStart",
                                      "postAttach"}));
  ::unsetenv("DAVURIDERIVO_DOTFILES_REPOSITORY");
}

TEST(LifecycleCommandParse, ValueForms) {
  struct Case {
    const char* name;
    json value;
    std::optional<std::string> commands;  // described as in the plan labels
  };
  using V = std::string;
  // nullopt means that no usable command was found, which differs from the one empty command an
  // empty string gives. An object drops members it can't use and is rejected only when nothing is
  // left. Its keys are compared as text, so 10 comes before 2 and b is listed ahead of a.
  const std::vector<Case> cases = {
      {"empty string is one empty shell command", "", V{}},
      {"string", "echo hi", V{"echo hi"}},
      {"array", json::array({"make", "setup"}), V{"exec:make setup"}},
      {"empty array", json::array(), std::nullopt},
      {"array holding a number", json::array({"echo", 1}), std::nullopt},
      {"true", true, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"number", 3, std::nullopt},
      {"object in byte-wise key order, unusable members skipped",
       json{{"2", "two"}, {"1", json::array({"one"})}, {"3", 3}}, V{"exec:one|two"}},
      {"object key 10 sorts before 2", json{{"2", "a"}, {"10", "b"}}, V{"b|a"}},
      {"object whose only member is an object", json{{"x", json{{"y", "z"}}}}, std::nullopt},
      {"object with a rejected array", json{{"a", json::array()}, {"b", "B"}}, V{"B"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lifecycle_command(json{{"postCreateCommand", c.value}}, "postCreateCommand");
    // ASSERT ends the test on a mismatch, so the dereference of c.commands below is reached only
    // when it holds a value.
    ASSERT_EQ(parsed.has_value(), c.commands.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(describe({LifecycleStep::of_commands(*parsed)}).front(), *c.commands) << c.name;
    }
  }
  // A missing key and a configuration that is an array both give no command instead of an
  // exception.
  EXPECT_FALSE(parse_lifecycle_command(json{{"a", "x"}}, "b"));
  EXPECT_FALSE(parse_lifecycle_command(json::array({"x"}), "a"));
}


}  // namespace
}  // namespace davuriderivo::runtime
