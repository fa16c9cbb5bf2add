#include "commands/up.hpp"

#include <optional>

#include "base/jsonc.hpp"
#include "base/side_task.hpp"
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
#include "options/run_options.hpp"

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
    resolved = {featured.merged.workspace_folder, featured.merged.config_path, std::move(featured.unmerged_config),
                featured.merged.default_id_labels};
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

// What `up` reads of the command line, read and checked once before anything runs.
struct UpRequest {
  options::FeaturesRequest features;
  options::MountOptions mounts;
  options::RunOptions run_options;
  options::ConfigRequest config;
  options::LookupRequest lookup;
  options::LifecycleRequest lifecycle;
  options::RemoteEnvOptions remote_env;
  options::ImageBuildRequest image;
};

std::expected<UpRequest, std::string> parse_up_request(const options::Args& args) {
  options::FeaturesRequest features_request = options::parse_features_request(args);
  auto run_options = validate_up_and_build_options(args, features_request);
  if (!run_options) return std::unexpected(run_options.error());
  auto mounts = options::parse_mount_options(args);
  if (!mounts) return std::unexpected(mounts.error());
  if (auto checked = config::validate_mount_options(*mounts); !checked) return std::unexpected(checked.error());
  auto remote_env = options::parse_remote_env_options(args);
  if (!remote_env) return std::unexpected(remote_env.error());
  return UpRequest{std::move(features_request),
                   std::move(*mounts),
                   std::move(*run_options),
                   options::parse_config_request(args),
                   options::parse_lookup_request(args),
                   options::parse_lifecycle_request(args),
                   std::move(*remote_env),
                   options::parse_image_build_request(args)};
}

// The configuration `up` works on: its Features merged, resolved again with a found container's
// labels on the way.
struct UpConfiguration {
  // Read once: a found container's labels substitute it again without reading the file. Only a
  // configuration that names an id-label variable can change so and is kept; any other is
  // substituted in place.
  config::LoadedConfig loaded;
  bool keep_loaded = false;
  features::FeatureMergedConfig featured;

  config::LoadedConfig* kept() { return keep_loaded ? &loaded : nullptr; }
};

std::expected<UpConfiguration, std::string> resolve_up_configuration(const UpRequest& request) {
  auto loaded = config::load_configuration(request.config);
  if (!loaded) return std::unexpected(loaded.error().message);
  const bool keep = config::names_id_label_variable(loaded->document);
  auto featured = features::resolve_and_merge_features(
      request.features, config::substitute_configuration(
                            request.config, keep ? *loaded : config::LoadedConfig(std::move(*loaded)), std::nullopt));
  if (!featured) return std::unexpected(featured.error());
  return UpConfiguration{std::move(*loaded), keep, std::move(*featured)};
}

// The early lookup, and the configuration resolved again with the labels of what it found; true
// when it found a container.
std::expected<bool, std::string> look_up_existing_container(const UpRequest& request, const engine::Client& client,
                                                            UpConfiguration& configuration) {
  auto existing =
      container::find_existing_container(configuration.featured.merged, request.config, request.lookup, client);
  if (!existing) return std::unexpected(existing.error());
  const std::optional<config::IdLabels> no_labels;
  // Only listings ran since the Features were resolved.
  if (auto again = reresolve_with_labels(request.config, request.features, configuration.kept(),
                                         *existing ? (*existing)->labels : no_labels, true, configuration.featured);
      !again) {
    return std::unexpected(again.error());
  }
  return existing->has_value();
}

// Whether the container step will take the container the early lookup found as it is (running,
// or started), so that no image it could run is needed: not for a compose-based configuration,
// whose `up -d` needs the service's image. A host initializeCommand may have made or removed
// containers, so after one the lookup is asked again, and its listings answer the container step
// in turn; should it fail, the answer is no and the container step meets the failure itself.
bool reuses_found_container(const UpRequest& request, const engine::Client& client,
                            const config::ResolvedConfig& merged, bool found, bool initialize_command_ran) {
  if (!found || image::compose::is_compose_configuration(merged.config)) return false;
  if (!initialize_command_ran) return true;
  const auto again = container::find_existing_container(merged, request.config, request.lookup, client);
  return again && again->has_value();
}

// Whether the container step will create the container with the engine's `run` should the image
// step succeed: not for a compose-based configuration, nor where an existing one is expected; and
// only where the existing one is removed, or none was found and no initializeCommand ran since
// (one may have made a container, which the container step's new listing would find).
bool creates_container(const UpRequest& request, const config::ResolvedConfig& merged, bool found,
                       bool initialize_command_ran) {
  if (image::compose::is_compose_configuration(merged.config) || request.lookup.expect_existing_container) {
    return false;
  }
  return request.lookup.remove_existing_container || (!found && !initialize_command_ran);
}

// Runs the host's initializeCommand; true when the configuration has one. What it may have
// changed is read again: the container listings from here on, the configuration file (when it is
// substituted again after the container step), and the files a Feature resolution reads (the
// lockfile, Feature folders, a local OCI layout) by the image step.
std::expected<bool, std::string> run_initialize_step(const engine::Client& client,
                                                     const config::ResolvedConfig& merged) {
  if (auto init = container::run_initialize_command(client, merged.config, merged.workspace_folder.string()); !init) {
    return std::unexpected(init.error());
  }
  const bool initialize_command_ran = base::find_member(merged.config, "initializeCommand") != nullptr;
  if (initialize_command_ran) engine::forget_container_listings();
  return initialize_command_ran;
}

// The image the container step runs, and its user when the UID step inspected it.
struct PreparedImage {
  std::string name;
  std::optional<std::string> user;
};

// The image the container step runs: prepared (built, pulled or the compose service's), then
// given the host user's UID. None (empty) when the container step reuses the container found:
// then only the checks and files of the image road are kept (the lockfile's above all), and the
// engine builds, pulls and inspects nothing.
std::expected<PreparedImage, std::string> prepare_image_step(const UpRequest& request, const engine::Client& client,
                                                             const UpConfiguration& configuration,
                                                             bool initialize_command_ran, bool reuse_found_container,
                                                             const image::compose::ComposeProject* compose_project) {
  const config::ResolvedConfig& merged = configuration.featured.merged;
  if (reuse_found_container) {
    auto checked = initialize_command_ran ? image::prepare_up_without_image(merged, request.features, request.image)
                                          : image::prepare_up_without_image(merged, request.features, request.image,
                                                                            configuration.featured.resolution);
    if (!checked) return std::unexpected(checked.error());
    return PreparedImage{};
  }
  // Building, pulling and tagging images changes no container: the image step's engine calls
  // forget only the listings of a scope of its own, so the early lookup's listings answer the
  // container step.
  engine::ContainerListingMemoScope image_step_listings;
  auto prepared = initialize_command_ran
                      ? image::prepare_up_image(merged, request.features, request.image, client, compose_project)
                      : image::prepare_up_image(merged, request.features, request.image, client,
                                                configuration.featured.resolution, compose_project);
  if (!prepared) return std::unexpected(prepared.error());
  PreparedImage image;
  auto updated =
      image::update_remote_user_uid(merged, client, request.run_options.container.update_remote_user_uid_default,
                                    *prepared, compose_project, &image.user);
  if (!updated) return std::unexpected(updated.error());
  image.name = std::move(*updated);
  return image;
}

// After the container step: the configuration resolved for the last time, with the labels of the
// container it found, when that gave any.
std::expected<void, std::string> reresolve_after_container_step(const UpRequest& request,
                                                                UpConfiguration& configuration,
                                                                const container::EnsuredContainer& ensured,
                                                                bool initialize_command_ran) {
  // The build may have written the lockfile and the container has run since the last resolution.
  if (ensured.labels && initialize_command_ran) {
    // Resolved anew from the file: what was read and merged before is not held beside it.
    release_documents(configuration.featured);
    base::release_json(configuration.loaded.document);
    auto reloaded = config::load_configuration(request.config);
    if (!reloaded) return std::unexpected(reloaded.error().message);
    configuration.loaded = std::move(*reloaded);
    configuration.keep_loaded = true;
  }
  return reresolve_with_labels(request.config, request.features, configuration.kept(), ensured.labels, false,
                               configuration.featured);
}

// The result record of a successful `up`.
CommandOutcome up_result(const options::Args& args, const config::ResolvedConfig& merged,
                         const std::string& container_id, const nlohmann::json& compose_project_name,
                         const std::string& remote_user, const std::string& remote_workspace_folder) {
  auto workspace_folder = path_text(merged.workspace_folder);
  if (!workspace_folder) return std::unexpected(workspace_folder.error());
  auto config_file = path_text(merged.config_path);
  if (!config_file) return std::unexpected(config_file.error());
  return nlohmann::json{
      {"outcome", "success"},
      {"command", "up"},
      {"containerId", container_id},
      {"composeProjectName", compose_project_name},
      {"remoteUser", remote_user},
      {"remoteWorkspaceFolder", remote_workspace_folder},
      {"configuration", flag_value(args, "--include-configuration", merged.config)},
      {"mergedConfiguration", flag_value(args, "--include-merged-configuration", merged.config)},
      {"workspaceFolder", *workspace_folder},
      {"configFile", *config_file},
  };
}

// The steps in the container: its environment completes the configuration, the lifecycle
// commands run, and its remote user is read for the result.
CommandOutcome finish_in_container(const options::Args& args, const UpRequest& request, const engine::Client& client,
                                   features::FeatureMergedConfig& featured, const container::EnsuredContainer& ensured,
                                   const std::string& remote_workspace_folder,
                                   const nlohmann::json& compose_project_name) {
  const config::ResolvedConfig& merged = featured.merged;
  // The container's own environment completes the configuration before anything runs with it.
  auto substituted =
      container::substitute_container_env(client, ensured.container_id, std::move(featured.merged.config));
  if (!substituted) return std::unexpected(substituted.error());
  featured.merged.config = std::move(*substituted);
  if (auto ran = container::run_container_lifecycle_commands(
          client, ensured.container_id, request.lifecycle, request.remote_env, request.run_options.personalization,
          merged.config, remote_workspace_folder, ensured.lifecycle_mode, ensured.known_user);
      !ran) {
    return std::unexpected(ran.error());
  }
  auto remote_user = container::resolve_container_remote_user(client, ensured.container_id, merged.config);
  if (!remote_user) return std::unexpected(remote_user.error());
  return up_result(args, merged, ensured.container_id, compose_project_name, *remote_user, remote_workspace_folder);
}

}  // namespace

CommandOutcome handle_up(const options::Args& args) {
  container::InspectMemoScope one_inspect_per_container;
  // The container step looks the container up again; unless something ran in between (the
  // host's initializeCommand), the early lookup's listings answer it.
  engine::ContainerListingMemoScope one_listing_until_something_runs;
  const auto request = parse_up_request(args);
  if (!request) return std::unexpected(request.error());
  const engine::ProcessClient client(request->run_options.engine);
  auto configuration = resolve_up_configuration(*request);
  if (!configuration) return std::unexpected(configuration.error());
  features::FeatureMergedConfig& featured = configuration->featured;
  const config::ResolvedConfig& merged = featured.merged;
  const base::JsonReleaseGuard release_at_end{&featured.merged.config, &featured.unmerged_config,
                                              &configuration->loaded.document};

  // Held from the lookup through the container step, so that a second `up` of this workspace
  // finds the first one's container instead of creating its own.
  auto container_lock = container::lock_dev_container(merged, request->config);
  if (!container_lock) return std::unexpected(container_lock.error());
  const auto found = look_up_existing_container(*request, client, *configuration);
  if (!found) return std::unexpected(found.error());
  const auto initialize_command_ran = run_initialize_step(client, merged);
  if (!initialize_command_ran) return std::unexpected(initialize_command_ran.error());
  auto project = image::compose::load_compose_project(merged);
  if (!project) return std::unexpected(project.error());
  const image::compose::ComposeProject* compose_project = *project ? &**project : nullptr;
  const nlohmann::json compose_project_name = compose_project ? nlohmann::json(compose_project->project_name) : nullptr;

  // Empty when the container found is reused: the container step then runs no image.
  const bool reuse = reuses_found_container(*request, client, merged, *found, *initialize_command_ran);
  // The engine `run` asks the engine's `-v` probe; once it is certain to run, the probe goes
  // beside the image step.
  std::optional<base::SideTask<bool>> wslc_probe;
  if (creates_container(*request, merged, *found, *initialize_command_ran)) {
    wslc_probe.emplace([&client] { return client.is_wslc(); });
  }
  auto image = prepare_image_step(*request, client, *configuration, *initialize_command_ran, reuse, compose_project);
  if (!image) return std::unexpected(image.error());
  const std::string container_workspace_folder =
      config::resolve_container_workspace_folder(merged, request->config.workspace_mount);
  container::ContainerRunRequest run_request{merged,          client,      request->run_options.container,
                                             request->mounts, image->name, container_workspace_folder,
                                             compose_project};
  run_request.wslc_probe = wslc_probe ? &*wslc_probe : nullptr;
  run_request.image_user = std::move(image->user);
  auto ensured = container::ensure_dev_container(run_request, request->config, request->lookup);
  if (!ensured) return std::unexpected(ensured.error());
  *container_lock = base::FileLock();
  if (auto again = reresolve_after_container_step(*request, *configuration, *ensured, *initialize_command_ran);
      !again) {
    return std::unexpected(again.error());
  }

  // Only a configuration resolved again can move the workspace folder; else the folder the
  // container step was given stands.
  const std::string remote_workspace_folder =
      ensured->labels ? config::resolve_container_workspace_folder(merged, request->config.workspace_mount)
                      : container_workspace_folder;
  return finish_in_container(args, *request, client, featured, *ensured, remote_workspace_folder, compose_project_name);
}

}  // namespace davuriderivo::commands
