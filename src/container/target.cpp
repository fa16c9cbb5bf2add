/*
 * Finds the container a command acts on and pairs it with a workspace folder inside it and a
 * configuration. find_target takes one of three roads: the service container of a Compose
 * configuration, a general lookup with a configuration, or the same lookup without one, where the
 * container's inspect summary supplies folder and metadata. resolve_target_container then replaces
 * the container environment variables, which has to come last because it needs the container id.
 * The first step that fails ends the search and its message is returned.
 */
#include "container/target.hpp"

#include <filesystem>

#include "base/utf8.hpp"
#include "config/workspace.hpp"
#include "container/inspect.hpp"
#include "container/lookup.hpp"
#include "features/merged_config.hpp"
#include "image/compose/compose.hpp"

namespace davuriderivo::container {

namespace {

// The last component of a folder as a name; "workspace" when it has none or it is not UTF-8.
std::string folder_name(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Trailing slashes have to be gone by now, since filename() of a path that ends in one is empty:
  // "/home/me/app//" gives "app".
  std::string name = std::filesystem::path(folder).filename().string();
  if (name.empty() || name == "/" || !base::is_valid_utf8(name)) return "workspace";
  return name;
}

// The target with its configuration as the file or the container's metadata gives it.
std::expected<TargetContainer, std::string> find_target(const options::ConfigRequest& request,
                                                        const options::FeaturesRequest& features_request,
                                                        const options::RunOptions& run_options) {
  const options::WorkspaceMountOptions& mount_options = request.workspace_mount;
  const features::FeatureMergeOptions unpinned{.pins = features::LockfilePins::None};
  // Read once: a found container's labels substitute it again without reading the file.
  auto loaded = config::load_configuration(request);
  // Only a NotFound error without a named file passes, leaving `configuration` empty for the
  // lookup below. Other kinds of error end here even when no file was named.
  if (!loaded && (request.config || loaded.error().kind != config::ConfigErrorKind::NotFound)) {
    return std::unexpected(std::move(loaded.error().message));
  }
  std::optional<config::ResolvedConfig> configuration;
  // No container is known yet, so this first substitution has no labels to draw on.
  if (loaded) configuration = config::substitute_configuration(request, *loaded, std::nullopt);

  // A container id in the request skips the Compose lookup even for a Compose configuration, and
  // the general lookup below takes over.
  if (configuration && !request.container_id && image::compose::is_compose_configuration(configuration->config)) {
    auto id = image::compose::find_compose_service_container(*configuration, run_options, false);
    if (!id) return std::unexpected(id.error());
    // Two layers: the outer one tells whether the lookup itself failed, the inner one whether it
    // found a container.
    if (!*id) {
      return std::unexpected(
          container_not_found_message(request, configuration->workspace_folder, configuration->config_path));
    }
    auto merged = features::resolve_and_merge_features(features_request, *configuration, unpinned);
    if (!merged) return std::unexpected(merged.error());
    auto remote_workspace_folder = config::resolve_container_workspace_folder(*configuration, mount_options);
    return TargetContainer{std::move(**id), std::move(remote_workspace_folder), std::move(merged->merged.config)};
  }

  std::filesystem::path workspace_folder;
  std::optional<std::filesystem::path> config_path;
  if (configuration) {
    workspace_folder = configuration->workspace_folder;
    config_path = configuration->config_path;
  } else {
    auto folder = config::resolve_workspace_folder_arg(request);
    if (!folder) return std::unexpected(folder.error());
    workspace_folder = std::move(*folder);
  }
  auto found = find_target_container(request, run_options, workspace_folder, config_path);
  if (!found) return std::unexpected(found.error());

  if (configuration) {
    // Substitution starts again from `*loaded`, because `configuration` already had its variables
    // replaced without the labels. It has to precede the Features merge, which reads the result.
    if (found->labels) configuration = config::substitute_configuration(request, *loaded, found->labels);
    auto merged = features::resolve_and_merge_features(features_request, *configuration, unpinned);
    if (!merged) return std::unexpected(merged.error());
    auto remote_workspace_folder = config::resolve_container_workspace_folder(*configuration, mount_options);
    return TargetContainer{found->container_id, std::move(remote_workspace_folder), std::move(merged->merged.config)};
  }

  auto summary = read_container_inspect_summary(run_options, found->container_id);
  if (!summary) return std::unexpected(summary.error());
  std::string remote_workspace_folder;
  // A folder given by the summary wins. Otherwise one is built from the local folder's last
  // component, so "/home/me/app" gives "/workspaces/app".
  if (summary->container_workspace_folder) {
    remote_workspace_folder = *summary->container_workspace_folder;
  } else {
    remote_workspace_folder =
        "/workspaces/" + folder_name(summary->local_folder ? *summary->local_folder : workspace_folder.string());
  }
  return TargetContainer{found->container_id, std::move(remote_workspace_folder), std::move(summary->metadata)};
}

}  // namespace

std::expected<TargetContainer, std::string> resolve_target_container(const options::ConfigRequest& request,
                                                                     const options::FeaturesRequest& features_request,
                                                                     const options::RunOptions& run_options) {
  auto target = find_target(request, features_request, run_options);
  if (!target) return target;
  // The container's own environment completes the configuration before anything runs with it.
  auto configuration = substitute_container_env(run_options, target->container_id, std::move(target->configuration));
  // The configuration was moved out of `target` for the substitution, so `target` may be returned
  // only after the result is put back.
  if (!configuration) return std::unexpected(configuration.error());
  target->configuration = std::move(*configuration);
  return target;
}

}  // namespace davuriderivo::container
