#include "commands/collections/feature_tests/test_run.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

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

// One case from its workspace to its result.
std::expected<FeatureTestResult, std::string> run_one_case(const engine::Client& client,
                                                           const FeatureTestOptions& options,
                                                           const FeatureTestCase& test_case, bool wslc) {
  auto prepared = materialize_feature_test(options, test_case);
  if (!prepared) return std::unexpected(prepared.error());

  std::string base_image;
  if (const auto* image = std::get_if<TestBaseImage>(&prepared->base)) {
    base_image = image->reference;
  } else {
    const auto& dockerfile = std::get<TestBaseDockerfile>(prepared->base);
    base_image = make_unique_name(kScenarioBaseImagePrefix);
    if (auto built = build_test_image(client, base_image, dockerfile.dockerfile, dockerfile.context); !built) {
      return std::unexpected(built.error());
    }
  }
  std::string base_user;
  if (!prepared->features.empty()) {
    auto user = image::read_features_base_user(client, base_image, false);
    if (!user) return std::unexpected(user.error());
    base_user = std::move(*user);
  }
  // The test's user is the remote user its Features install for, as in a configuration.
  nlohmann::json users_config = nlohmann::json::object();
  if (prepared->remote_user) users_config["remoteUser"] = *prepared->remote_user;
  auto dockerfile = write_test_features_layer(prepared->build_dir, base_image, base_user, prepared->features,
                                              image::resolve_feature_install_users(users_config, base_user));
  if (!dockerfile) return std::unexpected(dockerfile.error());
  const std::string test_image = make_unique_name(kTestImagePrefix);
  if (auto built = build_test_image(client, test_image, *dockerfile, prepared->build_dir); !built) {
    return std::unexpected(built.error());
  }
  auto container = start_test_container(client, test_image, prepared->workspace, wslc);
  if (!container) return std::unexpected(container.error());
  auto status = exec_test_script(client, *container, prepared->remote_user, prepared->env, prepared->script_name);
  if (!status) return std::unexpected(status.error());
  if (!options.preserve_test_containers) {
    if (auto removed = remove_test_container(client, *container); !removed) {
      return std::unexpected(removed.error());
    }
    // A workspace left behind costs some disk and nothing else; the result stands.
    std::error_code ignored;
    std::filesystem::remove_all(prepared->temp_root, ignored);
  }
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
                                                                                      bool wslc) {
  // A temporary folder with a comma in its path must stay one source field.
  const std::string spec =
      fmt::format("type=bind,{},target={}", config::format_mount_field("source", workspace), kContainerWorkspace);
  auto mount = config::convert_mount_to_engine_args(spec, wslc);
  if (!mount) return std::unexpected(mount.error());
  std::vector<std::string> args{"run", "-d", "--label", std::string(kTestRunLabel)};
  args.insert(args.end(), mount->begin(), mount->end());
  args.insert(args.end(),
              {"--workdir", std::string(kContainerWorkspace), image, "/bin/sh", "-lc", "while sleep 1000; do :; done"});
  return args;
}

std::expected<std::string, std::string> start_test_container(const engine::Client& client, const std::string& image,
                                                             const std::string& workspace, bool wslc) {
  auto args = format_start_test_container_args(image, workspace, wslc);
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
  auto output = client.run_checked({"rm", "-f", container_id});
  if (!output) return std::unexpected(output.error());
  return {};
}

std::expected<std::vector<FeatureTestResult>, std::string> run_feature_tests(
    const engine::Client& client, const FeatureTestOptions& options, const std::vector<FeatureTestCase>& cases) {
  std::vector<FeatureTestResult> results;
  if (cases.empty()) return results;
  // Whether the engine wants the "-v" mount form is the same for every case: asked once.
  const bool wslc = client.is_wslc();
  for (const auto& test_case : cases) {
    auto result = run_one_case(client, options, test_case, wslc);
    if (!result) return std::unexpected(result.error());
    results.push_back(std::move(*result));
  }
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
