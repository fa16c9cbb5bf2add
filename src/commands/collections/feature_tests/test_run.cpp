#include "commands/collections/feature_tests/test_run.hpp"

#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "base/output.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "config/mounts.hpp"
#include "engine/engine.hpp"
#include "image/features_dockerfile.hpp"
#include "image/features_layer.hpp"
#include "options/run_options.hpp"

namespace davuriderivo::commands::collections::feature_tests {

namespace {

constexpr std::string_view kContainerWorkspace = "/workspace";

// A workspace left behind costs some disk and nothing else: its removal is not checked.
void remove_workspace(const std::string& temp_root) {
  std::error_code ignored;
  std::filesystem::remove_all(temp_root, ignored);
}

// The removal of a finished case's container, then of its workspace, on a thread of its own while
// the next case builds and starts its container. It is waited for before that case's script runs,
// so a failed removal still ends the run before any later script writes a line, and at most one
// is under way. An interrupt that cuts it short leaves it to the command's end, which runs it
// again (remove_test_container).
class PendingRemoval {
 public:
  PendingRemoval() = default;
  PendingRemoval(const PendingRemoval&) = delete;
  PendingRemoval& operator=(const PendingRemoval&) = delete;
  ~PendingRemoval() { (void)wait(); }

  void start(const engine::Client& client, const std::string& container_id, const std::string& temp_root) {
    (void)wait();
    thread_ = std::thread([this, &client, container_id, temp_root] {
      outcome_ = remove_test_container(client, container_id);
      if (outcome_) remove_workspace(temp_root);
    });
  }

  // Waits for the removal under way, if any; its failure text.
  std::expected<void, std::string> wait() {
    if (thread_.joinable()) thread_.join();
    return std::exchange(outcome_, std::expected<void, std::string>{});
  }

 private:
  std::thread thread_;
  std::expected<void, std::string> outcome_;
};

// What the run keeps from case to case: the user of each base image (asked once per image) and
// the removal of the case before.
struct RunState {
  std::map<std::string, std::string> base_users;
  PendingRemoval removal;
};

// The base image's user: asked of the engine the first time the run meets that image.
std::expected<std::string, std::string> base_image_user(const engine::Client& client, RunState& state,
                                                        const std::string& base_image) {
  if (const auto known = state.base_users.find(base_image); known != state.base_users.end()) return known->second;
  auto user = image::read_features_base_user(client, base_image, false);
  if (!user) return std::unexpected(user.error());
  state.base_users.emplace(base_image, *user);
  return user;
}

// One case from its workspace to its result; its container's removal is left under way.
std::expected<FeatureTestResult, std::string> run_one_case(const engine::Client& client,
                                                           const FeatureTestOptions& options,
                                                           const FeatureTestCase& test_case, RunState& state) {
  std::optional<std::string> temp_root;
  std::optional<std::string> container;
  // A failed removal of the case before ends the run as it did before this case began: what this
  // case made meanwhile goes, and its own failure, if any, is not the one reported.
  const auto removal_of_case_before = [&]() -> std::expected<void, std::string> {
    auto removed = state.removal.wait();
    if (!removed) {
      if (container) (void)remove_test_container(client, *container);
      if (temp_root) remove_workspace(*temp_root);
    }
    return removed;
  };
  const auto fail = [&](std::string error) -> std::unexpected<std::string> {
    if (auto removed = removal_of_case_before(); !removed) return std::unexpected(removed.error());
    return std::unexpected(std::move(error));
  };

  auto prepared = materialize_feature_test(options, test_case);
  if (!prepared) return fail(prepared.error());
  temp_root = prepared->temp_root;

  std::string base_image;
  if (const auto* image = std::get_if<TestBaseImage>(&prepared->base)) {
    base_image = image->reference;
  } else {
    const auto& dockerfile = std::get<TestBaseDockerfile>(prepared->base);
    base_image = make_unique_name(kScenarioBaseImagePrefix);
    if (auto built = build_test_image(client, base_image, dockerfile.dockerfile, dockerfile.context); !built) {
      return fail(built.error());
    }
  }
  std::string base_user;
  if (!prepared->features.empty()) {
    auto user = base_image_user(client, state, base_image);
    if (!user) return fail(user.error());
    base_user = std::move(*user);
  }
  // The test's user is the remote user its Features install for, as in a configuration.
  nlohmann::json users_config = nlohmann::json::object();
  if (prepared->remote_user) users_config["remoteUser"] = *prepared->remote_user;
  auto dockerfile = write_test_features_layer(prepared->build_dir, base_image, base_user, prepared->features,
                                              image::resolve_feature_install_users(users_config, base_user));
  if (!dockerfile) return fail(dockerfile.error());
  const std::string test_image = make_unique_name(kTestImagePrefix);
  if (auto built = build_test_image(client, test_image, *dockerfile, prepared->build_dir); !built) {
    return fail(built.error());
  }
  auto started = start_test_container(client, test_image, prepared->workspace);
  if (!started) return fail(started.error());
  container = *started;
  if (auto removed = removal_of_case_before(); !removed) return std::unexpected(removed.error());
  auto status = exec_test_script(client, *container, prepared->remote_user, prepared->env, prepared->script_name);
  if (!status) return fail(status.error());
  if (!options.preserve_test_containers) state.removal.start(client, *container, prepared->temp_root);
  return FeatureTestResult{.name = test_case.name, .passed = *status == 0};
}

}  // namespace

std::expected<void, std::string> build_test_image(const engine::Client& client, const std::string& tag,
                                                  const std::string& dockerfile, const std::string& context) {
  auto output = client.run({"build", "--tag", tag, "--file", dockerfile, context});
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) return std::unexpected(engine::build_failure_text(*output));
  return {};
}

std::expected<std::vector<std::string>, std::string> format_start_test_container_args(const std::string& image,
                                                                                      const std::string& workspace,
                                                                                      const engine::Client& client) {
  // A temporary folder with a comma in its path must stay one source field.
  const std::string spec =
      fmt::format("type=bind,{},target={}", config::format_mount_field("source", workspace), kContainerWorkspace);
  auto mount = client.mount_args(spec);
  if (!mount) return std::unexpected(mount.error());
  std::vector<std::string> args{"run", "-d", "--label", std::string(kTestRunLabel)};
  args.insert(args.end(), mount->begin(), mount->end());
  args.insert(args.end(),
              {"--workdir", std::string(kContainerWorkspace), image, "/bin/sh", "-lc", "while sleep 1000; do :; done"});
  return args;
}

std::expected<std::string, std::string> start_test_container(const engine::Client& client, const std::string& image,
                                                             const std::string& workspace) {
  auto args = format_start_test_container_args(image, workspace, client);
  if (!args) return std::unexpected(args.error());
  auto output = client.run_checked(*args);
  if (!output) return std::unexpected(output.error());
  return std::string(base::trim_ascii_white_space(output->stdout));
}

std::vector<std::string> format_exec_test_script_args(const std::string& container_id,
                                                      const std::optional<std::string>& user, const EnvPairs& env,
                                                      const std::string& script_name) {
  std::vector<std::string> args{"exec", "--workdir", std::string(kContainerWorkspace)};
  if (user) args.insert(args.end(), {"--user", *user});
  for (const auto& [name, value] : env) args.insert(args.end(), {"-e", fmt::format("{}={}", name, value)});
  // Containers may run the script as any user, so the workspace is opened to all of them first.
  const std::string command =
      fmt::format("chmod -R 777 {} && {}", kContainerWorkspace, image::quote_shell_word("./" + script_name));
  args.insert(args.end(), {container_id, "/bin/bash", "-lc", command});
  return args;
}

std::expected<std::int32_t, std::string> exec_test_script(const engine::Client& client, const std::string& container_id,
                                                          const std::optional<std::string>& user, const EnvPairs& env,
                                                          const std::string& script_name) {
  return client.run_status(format_exec_test_script_args(container_id, user, env, script_name));
}

std::expected<void, std::string> remove_test_container(const engine::Client& client, const std::string& container_id) {
  const std::vector<std::string> words{"rm", "-f", container_id};
  // A signal that cuts the removal short (or comes before it starts) leaves it to the command's end.
  const std::uint64_t kept = base::keep_interrupt_cleanup(client.command(words));
  auto output = client.run_checked(words);
  if (output || !base::interrupted()) base::forget_interrupt_cleanup(kept);
  if (!output) return std::unexpected(output.error());
  return {};
}

std::expected<std::vector<FeatureTestResult>, std::string> run_feature_tests(
    const engine::Client& client, const FeatureTestOptions& options, const std::vector<FeatureTestCase>& cases) {
  std::vector<FeatureTestResult> results;
  if (cases.empty()) return results;
  RunState state;
  // Whether the engine wants the "-v" mount form is the same for every case: asked once, first.
  client.is_wslc();
  for (const auto& test_case : cases) {
    auto result = run_one_case(client, options, test_case, state);
    if (!result) return std::unexpected(result.error());
    results.push_back(std::move(*result));
  }
  // Every container is gone before the report says so.
  if (auto removed = state.removal.wait(); !removed) return std::unexpected(removed.error());
  return results;
}

std::string format_test_report(const std::vector<FeatureTestResult>& results, const FeatureTestOptions& options) {
  if (options.quiet) return "";
  std::string text = "  ================== TEST REPORT ==================\n";
  for (const auto& result : results) {
    text += fmt::format("{}:      '{}'\n", result.passed ? "✅ Passed" : "❌ Failed", result.name);
  }
  if (!options.preserve_test_containers) text += fmt::format("Cleaning up {} test containers\n", results.size());
  return text;
}

int run_features_test(const options::Args& words) {
  const FeatureTestOptions options = read_feature_test_options(words);
  auto cases = plan_feature_tests(words);
  if (!cases) {
    base::write_stderr_line(cases.error());
    return 1;
  }
  const engine::ProcessClient client(options::parse_engine_options(words));
  auto results = run_feature_tests(client, options, *cases);
  if (!results) {
    base::write_stderr_line(results.error());
    return 1;
  }
  const std::string report = format_test_report(*results, options);
  if (!report.empty()) base::write_stdout_line(std::string_view(report).substr(0, report.size() - 1));
  for (const auto& result : *results) {
    if (!result.passed) return 1;
  }
  return 0;
}

}  // namespace davuriderivo::commands::collections::feature_tests
