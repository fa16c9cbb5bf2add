/*
 * Runs the build command as a chain of steps, each fed by the results before it: options are
 * parsed and checked, the configuration is resolved, Features are merged into it, and the image is
 * built. The first step that fails ends the chain and its error becomes the outcome, so a bad
 * option or configuration is reported before the image build starts.
 */
#include "commands/build.hpp"

#include "commands/handler_support.hpp"
#include "engine/engine.hpp"
#include "features/merged_config.hpp"
#include "image/dev_container_image.hpp"
#include "options/config_request.hpp"
#include "options/features_request.hpp"
#include "options/image_request.hpp"

namespace davuriderivo::commands {

CommandOutcome handle_build(const options::Args& args) {
  const options::FeaturesRequest features_request = options::parse_features_request(args);
  const auto run_options = validate_up_and_build_options(args, features_request);
  if (!run_options) return std::unexpected(run_options.error());
  const engine::ProcessClient client(run_options->engine);
  const options::ImageBuildRequest image_request = options::parse_image_build_request(args);
  auto resolved = config::resolve_configuration(options::parse_config_request(args), std::nullopt);
  if (!resolved) return std::unexpected(resolved.error().message);
  // This has to precede the build, which takes the Feature resolution found here; the merged
  // configuration goes only into the report.
  auto featured = features::resolve_and_merge_features(
      features_request, *resolved,
      {.skip_feature_customizations = run_options->skip_persisting_customizations_from_features});
  if (!featured) return std::unexpected(featured.error());
  auto image =
      image::build_dev_container_image(*resolved, features_request, image_request, client, featured->resolution);
  if (!image) return std::unexpected(image.error());
  auto workspace_folder = path_text(resolved->workspace_folder);
  if (!workspace_folder) return std::unexpected(workspace_folder.error());
  auto config_file = path_text(resolved->config_path);
  if (!config_file) return std::unexpected(config_file.error());
  // The merged configuration is moved out, not copied, which is fine only because nothing reads
  // `featured` after this.
  return nlohmann::json{
      {"outcome", "success"},       {"command", "build"},  {"workspaceFolder", *workspace_folder},
      {"configFile", *config_file}, {"imageName", *image}, {"configuration", std::move(featured->merged.config)},
  };
}

}  // namespace davuriderivo::commands
