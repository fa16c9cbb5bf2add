/*
 * Turns the lifecycle hooks of a configuration into an ordered plan of steps, without running
 * them. A hook's string, array or object is parsed into shell or exec commands; the planner walks
 * the hooks in a fixed order, keeps those that fit the mode, and stops early when an option asks
 * for it. Values of an unusable shape are dropped without an error, so a plan can be empty.
 */
#include "runtime/lifecycle.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "runtime/dotfiles.hpp"

namespace davuriderivo::runtime {

namespace common = commands::common;

// Fills only the text and leaves the words empty; the kind tells which of the two counts.
LifecycleCommand LifecycleCommand::shell(std::string text) {
  return LifecycleCommand{Kind::Shell, std::move(text), {}};
}

LifecycleCommand LifecycleCommand::exec(std::vector<std::string> words) {
  return LifecycleCommand{Kind::Exec, {}, std::move(words)};
}

LifecycleStep LifecycleStep::of_commands(std::vector<LifecycleCommand> commands) {
  return LifecycleStep{Kind::Commands, std::move(commands)};
}

LifecycleStep LifecycleStep::dotfiles() { return LifecycleStep{Kind::Dotfiles, {}}; }

// All or nothing: an empty array or a single element that is not a string gives nullopt, so no
// command is built from part of its words.
std::optional<std::vector<std::string>> collect_string_array(const nlohmann::json& array) {
  if (!array.is_array() || array.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  texts.reserve(array.size());
  for (const auto& element : array) {
    if (!element.is_string()) {
      return std::nullopt;
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

// Unusable members are skipped and the rest kept: `{"b": "make", "a": ["ls", "-l"], "c": 3}` gives
// exec `ls -l`, then shell `make`.
std::vector<LifecycleCommand> collect_object_lifecycle_commands(const nlohmann::json& object) {
  std::vector<LifecycleCommand> commands;
  if (!object.is_object()) {
    return commands;
  }
  // nlohmann objects iterate in sorted key order, which is the order the commands are joined in.
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) {
      commands.push_back(LifecycleCommand::shell(value.get<std::string>()));
    } else if (auto words = collect_string_array(value)) {
      commands.push_back(LifecycleCommand::exec(std::move(*words)));
    }
  }
  return commands;
}

// nullopt covers both an absent key and an unusable value; a returned list has at least one
// command.
std::optional<std::vector<LifecycleCommand>> parse_lifecycle_command(const nlohmann::json& config,
                                                                    std::string_view key) {
  if (!config.is_object()) {
    return std::nullopt;
  }
  const auto member = config.find(key);
  if (member == config.end()) {
    return std::nullopt;
  }
  if (member->is_string()) {
    return std::vector<LifecycleCommand>{LifecycleCommand::shell(member->get<std::string>())};
  }
  if (member->is_array()) {
    if (auto words = collect_string_array(*member)) {
      return std::vector<LifecycleCommand>{LifecycleCommand::exec(std::move(*words))};
    }
    return std::nullopt;
  }
  if (member->is_object()) {
    auto commands = collect_object_lifecycle_commands(*member);
    if (commands.empty()) {
      return std::nullopt;
    }
    return commands;
  }
  return std::nullopt;
}

LifecyclePlan plan_lifecycle_steps(const nlohmann::json& config, const common::Args& args,
                                   LifecycleMode mode) {
  LifecyclePlan plan;
  // Drops the whole plan, not just postCreateCommand.
  if (common::has_flag(args, "--skip-post-create")) {
    return plan;
  }
  const bool skip_post_attach = common::has_flag(args, "--skip-post-attach");
  const bool skip_non_blocking = common::has_flag(args, "--skip-non-blocking-commands");

  std::string wait_for = "updateContentCommand";
  if (config.is_object()) {
    if (auto it = config.find("waitFor"); it != config.end() && it->is_string()) {
      wait_for = it->get<std::string>();
    }
  }
  // The loop below could not stop at this name, as it is not among its hooks.
  if (skip_non_blocking && wait_for == "initializeCommand") {
    return plan;
  }

  const common::RunOptions options = common::parse_run_options(args);
  const bool full_mode = mode == LifecycleMode::Created || mode == LifecycleMode::SetUp ||
                         mode == LifecycleMode::RunUserCommands;

  static constexpr std::array<std::string_view, 5> hooks = {
      "onCreateCommand", "updateContentCommand", "postCreateCommand", "postStartCommand",
      "postAttachCommand"};
  for (std::string_view hook : hooks) {
    const bool is_post_attach = hook == "postAttachCommand";
    const bool included = full_mode ||
                          (mode == LifecycleMode::Started &&
                           (hook == "postStartCommand" || is_post_attach)) ||
                          (mode == LifecycleMode::Running && is_post_attach);
    if (included && !(is_post_attach && skip_post_attach)) {
      if (auto commands = parse_lifecycle_command(config, hook)) {
        plan.push_back(LifecycleStep::of_commands(std::move(*commands)));
      }
    }
    // Tested even for a hook the mode leaves out: in Started mode, waiting for
    // updateContentCommand gives an empty plan. The hook waited for is itself kept, but a stop at
    // postCreateCommand comes before the dotfiles step.
    if (skip_non_blocking && hook == wait_for) {
      return plan;
    }
    if (hook == "postCreateCommand" && full_mode) {
      // The script is only tested for presence; the step carries no commands.
      if (render_dotfiles_install_script(options)) {
        plan.push_back(LifecycleStep::dotfiles());
      }
      // Applies with or without a dotfiles step and leaves out postStartCommand and
      // postAttachCommand. Started and Running modes do not reach this test.
      if (options.stop_for_personalization) {
        return plan;
      }
    }
  }
  return plan;
}

}  // namespace davuriderivo::runtime
