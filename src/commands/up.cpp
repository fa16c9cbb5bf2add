#include "commands/up.hpp"

#include <optional>

#include "base/jsonc.hpp"
#include "commands/handler_support.hpp"
#include "config/mounts.hpp"
#include "config/substitution.hpp"
#include "config/workspace.hpp"
#include "container/inspect.hpp"
#include "container/lifecycle.hpp"
#include "container/lookup.hpp"
#include "container/target.hpp"
#include "engine/engine.hpp"
#include "features/merged_config.hpp"
#include "image/compose/project.hpp"
#include "image/dev_container_image.hpp"
#include "image/uid_update.hpp"
#include "options/config_request.hpp"
#include "options/container_request.hpp"
#include "options/features_request.hpp"
#include "options/image_request.hpp"
#include "options/lookup_request.hpp"

namespace davuriderivo::commands {

namespace {

// Lets the documents go without the second copy that destroying them would make.
void release_documents(features::FeatureMergedConfig& featured) {
  base::release_json(featured.merged.config);
  base::release_json(featured.unmerged_config);
}

// Substitutes the loaded configuration again with a found container's labels, when it gave any,
// and merges the Features again. With `reuse`, nothing that the resolution reads has changed since
// `featured` was made, so its Features are merged again unless the labels changed the configuration;
// without it, this is the last resolution, which takes the loaded document. With no loaded document
// (none is kept for a configuration that names no id-label variable), the configuration substituted
// again is the one `featured` was resolved from.
std::expected<void, std::string> reresolve_with_labels(const options::ConfigRequest& config_request,
                                                       const options::FeaturesRequest& features_request,
                                                       config::LoadedConfig* loaded,
                                                       const std::optional<config::IdLabels>& labels, bool reuse,
                                                       features::FeatureMergedConfig& featured) {
  if (!labels || (!loaded && reuse)) return {};
  config::ResolvedConfig resolved;
  if (loaded) {
    resolved = config::substitute_configuration(config_request,
                                                reuse ? *loaded : config::LoadedConfig(std::move(*loaded)), labels);
  } else {
    resolved = {featured.merged.workspace_folder, featured.merged.config_path, std::move(featured.unmerged_config)};
  }
  // The documents `featured` holds go before their successors are made (the last resolution) or
  // as they replace them, never beside them.
  if (!reuse) release_documents(featured);
  auto remerged = reuse ? features::remerge_features_unless_changed(features_request, std::move(resolved), featured)
                        : features::resolve_and_merge_features(features_request, std::move(resolved));
  if (!remerged) return std::unexpected(remerged.error());
  release_documents(featured);
  featured = std::move(*remerged);
  return {};
}

}  // namespace

CommandOutcome handle_up(const options::Args& args) {
  container::InspectMemoScope one_inspect_per_container;
  // The container step looks the container up again; unless something ran in between (the
  // host's initializeCommand), the early lookup's listings answer it.
  engine::ContainerListingMemoScope one_listing_until_something_runs;
  const options::FeaturesRequest features_request = options::parse_features_request(args);
  if (auto valid = validate_up_and_build_options(args, features_request); !valid) {
    return std::unexpected(valid.error());
  }
  const auto mounts = options::parse_mount_options(args);
  if (!mounts) return std::unexpected(mounts.error());
  if (auto checked = config::validate_mount_options(*mounts); !checked) return std::unexpected(checked.error());
  const options::RunOptions run_options = options::parse_run_options(args);
  const options::ConfigRequest config_request = options::parse_config_request(args);
  const options::WorkspaceMountOptions& mount_options = config_request.workspace_mount;
  const options::LookupRequest lookup_request = options::parse_lookup_request(args);
  const options::LifecycleRequest lifecycle = options::parse_lifecycle_request(args);
  const options::RemoteEnvOptions remote_env = options::parse_remote_env_options(args);
  const options::ImageBuildRequest image_request = options::parse_image_build_request(args);

  // Read once: a found container's labels substitute it again without reading the file. Only a
  // configuration that names an id-label variable can change so; any other is substituted in place.
  auto loaded = config::load_configuration(config_request);
  if (!loaded) return std::unexpected(loaded.error().message);
  config::LoadedConfig* kept = config::names_id_label_variable(loaded->document) ? &*loaded : nullptr;
  auto featured = features::resolve_and_merge_features(
      features_request, config::substitute_configuration(
                            config_request, kept ? *loaded : config::LoadedConfig(std::move(*loaded)), std::nullopt));
  if (!featured) return std::unexpected(featured.error());
  const config::ResolvedConfig& merged = featured->merged;
  const base::JsonReleaseGuard release_at_end{&featured->merged.config, &featured->unmerged_config, &loaded->document};

  // Held from the lookup through the container step, so that a second `up` of this workspace
  // finds the first one's container instead of creating its own.
  auto container_lock = container::lock_dev_container(merged, config_request);
  if (!container_lock) return std::unexpected(container_lock.error());
  auto existing = container::find_existing_container(merged, config_request, lookup_request, run_options);
  if (!existing) return std::unexpected(existing.error());
  // Only listings ran since the Features were resolved.
  if (auto again = reresolve_with_labels(config_request, features_request, kept, *existing, true, *featured); !again) {
    return std::unexpected(again.error());
  }

  if (auto init = container::run_initialize_command(run_options, merged.config, merged.workspace_folder.string());
      !init) {
    return std::unexpected(init.error());
  }
  // What the host command may have changed is read again: the container listings, the
  // configuration file (when it is substituted again below), and the files a Feature resolution
  // reads (the lockfile, Feature folders, a local OCI layout).
  const bool initialize_command_ran = base::find_member(merged.config, "initializeCommand") != nullptr;
  if (initialize_command_ran) engine::forget_container_listings();
  auto project = image::compose::load_compose_project(merged);
  if (!project) return std::unexpected(project.error());
  nlohmann::json compose_project_name = nullptr;
  if (*project) compose_project_name = (*project)->project_name;

  const image::compose::ComposeProject* compose_project = *project ? &**project : nullptr;
  // Building, pulling and tagging images changes no container: the image step's engine calls
  // forget only the listings of a scope of its own, so the early lookup's answer the container step.
  std::optional<engine::ContainerListingMemoScope> image_step_listings(std::in_place);
  auto prepared = initialize_command_ran
                      ? image::prepare_up_image(merged, features_request, image_request, run_options, compose_project)
                      : image::prepare_up_image(merged, features_request, image_request, run_options,
                                                featured->resolution, compose_project);
  if (!prepared) return std::unexpected(prepared.error());
  auto image = image::update_remote_user_uid(merged, run_options, *prepared, compose_project);
  if (!image) return std::unexpected(image.error());
  image_step_listings.reset();

  const std::string container_workspace_folder = config::resolve_container_workspace_folder(merged, mount_options);
  auto ensured = container::ensure_dev_container(
      container::ContainerRunRequest{merged, run_options, *mounts, *image, container_workspace_folder, compose_project},
      config_request, lookup_request);
  if (!ensured) return std::unexpected(ensured.error());
  *container_lock = base::FileLock();
  // The build may have written the lockfile and the container has run since the last resolution.
  if (ensured->labels && initialize_command_ran) {
    // Resolved anew from the file: what was read and merged before is not held beside it.
    release_documents(*featured);
    base::release_json(loaded->document);
    auto reloaded = config::load_configuration(config_request);
    if (!reloaded) return std::unexpected(reloaded.error().message);
    *loaded = std::move(*reloaded);
    kept = &*loaded;
  }
  if (auto again = reresolve_with_labels(config_request, features_request, kept, ensured->labels, false, *featured);
      !again) {
    return std::unexpected(again.error());
  }

  // Only a configuration resolved again can move the workspace folder; else the folder the
  // container step was given stands.
  const std::string remote_workspace_folder =
      ensured->labels ? config::resolve_container_workspace_folder(merged, mount_options) : container_workspace_folder;
  // The container's own environment completes the configuration before anything runs with it.
  auto substituted =
      container::substitute_container_env(run_options, ensured->container_id, std::move(featured->merged.config));
  if (!substituted) return std::unexpected(substituted.error());
  featured->merged.config = std::move(*substituted);
  if (auto ran =
          container::run_container_lifecycle_commands(ensured->container_id, lifecycle, remote_env, run_options,
                                                      merged.config, remote_workspace_folder, ensured->lifecycle_mode);
      !ran) {
    return std::unexpected(ran.error());
  }

  auto remote_user = container::resolve_container_remote_user(run_options, ensured->container_id, merged.config);
  if (!remote_user) return std::unexpected(remote_user.error());
  auto workspace_folder = path_text(merged.workspace_folder);
  if (!workspace_folder) return std::unexpected(workspace_folder.error());
  auto config_file = path_text(merged.config_path);
  if (!config_file) return std::unexpected(config_file.error());
  return nlohmann::json{
      {"outcome", "success"},
      {"command", "up"},
      {"containerId", ensured->container_id},
      {"composeProjectName", compose_project_name},
      {"remoteUser", *remote_user},
      {"remoteWorkspaceFolder", remote_workspace_folder},
      {"configuration", flag_value(args, "--include-configuration", merged.config)},
      {"mergedConfiguration", flag_value(args, "--include-merged-configuration", merged.config)},
      {"workspaceFolder", *workspace_folder},
      {"configFile", *config_file},
  };
}

}  // namespace davuriderivo::commands
