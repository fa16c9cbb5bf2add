#include "commands/build.hpp"

#include "commands/handler_support.hpp"
#include "config/merge.hpp"
#include "features/resolve.hpp"
#include "image/dev_container_image.hpp"
#include "options/config_request.hpp"

namespace davuriderivo::commands {

using config::merge_config_with_metadata;

CommandOutcome handle_build(const options::Args& args) {
  if (auto valid = validate_up_and_build_options(args); !valid) return std::unexpected(valid.error());
  const options::RunOptions run_options = options::parse_run_options(args);
  auto resolved = config::resolve_configuration(options::parse_config_request(args), std::nullopt);
  if (!resolved) return std::unexpected(resolved.error().message);
  auto resolution = features::resolve_features_with_lockfile(
      options::parse_features_request(args), resolved->workspace_folder, resolved->config_path, resolved->config);
  if (!resolution) return std::unexpected(resolution.error());
  const bool skip_customizations = run_options.skip_persisting_customizations_from_features;
  nlohmann::json merged =
      resolution->has_value()
          ? merge_config_with_metadata(resolved->config, (*resolution)->metadata_entries, skip_customizations)
          : resolved->config;
  auto image = image::build_dev_container_image(*resolved, args, run_options, *resolution);
  if (!image) return std::unexpected(image.error());
  auto workspace_folder = path_text(resolved->workspace_folder);
  if (!workspace_folder) return std::unexpected(workspace_folder.error());
  auto config_file = path_text(resolved->config_path);
  if (!config_file) return std::unexpected(config_file.error());
  return nlohmann::json{
      {"outcome", "success"},       {"command", "build"},  {"workspaceFolder", *workspace_folder},
      {"configFile", *config_file}, {"imageName", *image}, {"configuration", std::move(merged)},
  };
}

}  // namespace davuriderivo::commands
