/*
 * Shared steps for several command handlers: turning paths and flags into result values, checking
 * options, and running lifecycle commands in a target container. The two larger functions chain
 * fallible steps and pass on the first error text, so later steps can rely on the earlier results.
 */
#include "commands/handler_support.hpp"

#include "base/utf8.hpp"
#include "container/inspect.hpp"
#include "container/lifecycle.hpp"
#include "engine/engine.hpp"
#include "options/config_request.hpp"
#include "options/container_request.hpp"
#include "options/features_request.hpp"

namespace davuriderivo::commands {

namespace {

constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

}  // namespace

std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
  // Checked here because a path may hold arbitrary bytes on POSIX systems, and nlohmann's default
  // `dump` throws on a string that is not valid UTF-8.
  std::string text = path.string();
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string(kInvalidUtf8Path));
  return text;
}

nlohmann::json flag_value(const options::Args& args, std::string_view flag, const nlohmann::json& value) {
  // An absent flag counts as false and so gives null. The explicit `json(nullptr)` gives both
  // branches the same type.
  return options::get_bool_option(args, flag, false) ? value : nlohmann::json(nullptr);
}

std::expected<options::RunOptions, std::string> validate_up_and_build_options(
    const options::Args& args, const options::FeaturesRequest& features) {
  auto run_options = options::parse_run_options(args);
  if (!run_options) return std::unexpected(run_options.error());
  if (auto error = options::validate_lockfile_options(features.lockfile)) return std::unexpected(*error);
  // Reached only when both checks passed, so a rejected command line gets its error without these
  // warnings.
  options::warn_deprecated_lockfile_options(features.lockfile);
  return run_options;
}

std::expected<container::TargetContainer, std::string> run_target_lifecycle(const options::Args& args,
                                                                            container::LifecycleMode mode) {
  container::InspectMemoScope one_inspect_per_container;
  const auto run_options = options::parse_run_options(args);
  if (!run_options) return std::unexpected(run_options.error());
  const engine::ProcessClient client(run_options->engine);
  const options::LifecycleRequest lifecycle = options::parse_lifecycle_request(args);
  // Parsed before the container lookup, so a malformed value is reported without that work being
  // done.
  const auto remote_env = options::parse_remote_env_options(args);
  if (!remote_env) return std::unexpected(remote_env.error());
  auto target = container::resolve_target_container(options::parse_config_request(args),
                                                    options::parse_features_request(args), client);
  if (!target) return std::unexpected(target.error());
  // `ran` is needed only for its error; on success the same target is returned to the caller.
  if (auto ran = container::run_container_lifecycle_commands(client, target->container_id, lifecycle, *remote_env,
                                                             run_options->personalization, target->configuration,
                                                             target->remote_workspace_folder, mode);
      !ran) {
    return std::unexpected(ran.error());
  }
  return target;
}

}  // namespace davuriderivo::commands
