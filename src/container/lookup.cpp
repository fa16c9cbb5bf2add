#include "container/lookup.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/process.hpp"
#include "container/command_env.hpp"
#include "container/compose_step.hpp"
#include "container/inspect.hpp"
#include "engine/engine.hpp"
#include "image/compose/compose.hpp"

namespace davuriderivo::container {

std::expected<std::vector<std::string>, std::string> build_container_label_filters(
    const options::ConfigRequest& request, const OptionalPath& workspace_folder, const OptionalPath& config_path) {
  auto filters = request.id_labels;
  if (filters.empty() && workspace_folder) {
    const auto defaults =
        config::build_default_id_labels(*workspace_folder, config_path.value_or(std::filesystem::path()));
    const std::size_t count = config_path ? defaults.size() : 1;
    for (std::size_t i = 0; i < count && i < defaults.size(); ++i) {
      filters.push_back(defaults[i].first + "=" + defaults[i].second);
    }
  }
  if (filters.empty()) {
    return std::unexpected(
        std::string("Unable to determine target container. Provide --container-id or --workspace-folder."));
  }
  return filters;
}

std::expected<base::FileLock, std::string> lock_dev_container(const config::ResolvedConfig& resolved,
                                                              const options::ConfigRequest& request) {
  auto filters = build_container_label_filters(request, resolved.workspace_folder, resolved.config_path);
  if (!filters) return std::unexpected(filters.error());
  std::sort(filters->begin(), filters->end());
  std::string key;
  for (const auto& filter : *filters) key += filter + '\n';
  return base::lock_named(fmt::format("container-{}.lock", base::compute_sha256_hex(key)));
}

std::vector<std::string> build_container_ps_args(const std::vector<std::string>& filters, bool include_stopped) {
  std::vector<std::string> words = {"ps", "-q"};
  if (include_stopped) words.emplace_back("-a");
  // Full ids, as `run` prints them: a found container and a created one are named alike.
  words.emplace_back("--no-trunc");
  for (const auto& filter : filters) {
    words.emplace_back("--filter");
    words.push_back("label=" + filter);
  }
  return words;
}

std::optional<std::string> first_listed_container(std::string_view ps_output) {
  const auto lines = split_output_lines(ps_output);
  std::span<const std::string> remaining(lines);
  return find_first_matching_line(remaining);
}

std::expected<std::optional<FoundContainer>, std::string> find_container_by_labels(
    const options::ConfigRequest& request, const options::RunOptions& run_options, const OptionalPath& workspace_folder,
    const OptionalPath& config_path, bool include_stopped) {
  const auto filters = build_container_label_filters(request, workspace_folder, config_path);
  if (!filters) return std::unexpected(filters.error());
  const auto output = engine::run_engine(run_options, build_container_ps_args(*filters, include_stopped));
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) return std::unexpected(base::process_failure_text(*output));
  auto id = first_listed_container(output->stdout);
  if (!id) return std::optional<FoundContainer>();

  FoundContainer found{std::move(*id), std::nullopt};
  if (request.id_labels.empty()) {
    auto labels = inspect_found_container(run_options, found.container_id, workspace_folder, config_path);
    if (!labels) return std::unexpected(labels.error());
    found.labels = std::move(*labels);
  }
  return found;
}

std::expected<std::optional<FoundContainer>, std::string> find_existing_container(
    const config::ResolvedConfig& resolved, const options::ConfigRequest& request, const options::LookupRequest& lookup,
    const options::RunOptions& run_options) {
  if (lookup.remove_existing_container) return std::optional<FoundContainer>();
  const OptionalPath workspace = resolved.workspace_folder;
  const OptionalPath config = resolved.config_path;
  if (image::compose::is_compose_configuration(resolved.config)) {
    auto project = image::compose::require_compose_project(resolved);
    if (!project) return std::unexpected(project.error());
    auto id = image::compose::find_compose_service_container(*project, run_options, false);
    if (id && !*id) id = image::compose::find_compose_service_container(*project, run_options, true);
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::optional<FoundContainer>();
    auto labels = inspect_found_container(run_options, **id, workspace, config);
    if (!labels) return std::unexpected(labels.error());
    return FoundContainer{std::move(**id), std::move(*labels)};
  }
  auto found = find_container_by_labels(request, run_options, workspace, config, false);
  if (found && !*found) found = find_container_by_labels(request, run_options, workspace, config, true);
  return found;
}

std::expected<FoundContainer, std::string> find_target_container(const options::ConfigRequest& request,
                                                                 const options::RunOptions& run_options,
                                                                 const OptionalPath& workspace_folder,
                                                                 const OptionalPath& config_path) {
  if (request.container_id) {
    if (!workspace_folder) return FoundContainer{*request.container_id, std::nullopt};
    const auto document = inspect_container(run_options, *request.container_id);
    if (!document) return std::unexpected(document.error());
    // A name or a short id stands for the container; it is named by its full id from here on.
    auto id = read_inspected_runtime(*document).id.value_or(*request.container_id);
    return FoundContainer{std::move(id), select_found_container_labels(*document, workspace_folder, config_path)};
  }
  auto found = find_container_by_labels(request, run_options, workspace_folder, config_path, false);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    return std::unexpected(container_not_found_message(request, workspace_folder, config_path));
  }
  return std::move(**found);
}

namespace {

// The container step for a compose-based configuration: compose creates or keeps the container.
std::expected<EnsuredContainer, std::string> ensure_compose_container(const ContainerRunRequest& request,
                                                                      const options::ConfigRequest& config_request,
                                                                      const options::LookupRequest& lookup,
                                                                      const image::compose::ComposeProject& project) {
  const auto& run_options = request.run_options;
  const bool remove = lookup.remove_existing_container;
  const auto recreate = [&](const std::string& id) -> std::expected<EnsuredContainer, std::string> {
    if (auto removed = remove_container_with_retry(run_options, id); !removed) return std::unexpected(removed.error());
    return compose_up_and_find_container(project, request, config_request);
  };

  auto running = image::compose::find_compose_service_container(project, run_options, false);
  if (!running) return std::unexpected(running.error());
  if (*running) {
    if (remove) return recreate(**running);
    return reuse_compose_container(project, request, config_request, **running, LifecycleMode::Running);
  }
  auto any = image::compose::find_compose_service_container(project, run_options, true);
  if (!any) return std::unexpected(any.error());
  if (*any) {
    if (remove) return recreate(**any);
    return reuse_compose_container(project, request, config_request, **any, LifecycleMode::Started);
  }
  if (lookup.expect_existing_container) {
    return std::unexpected(container_not_found_message(config_request, request.configuration.workspace_folder,
                                                       request.configuration.config_path));
  }
  return compose_up_and_find_container(project, request, config_request);
}

}  // namespace

std::expected<EnsuredContainer, std::string> ensure_dev_container(const ContainerRunRequest& request,
                                                                  const options::ConfigRequest& config_request,
                                                                  const options::LookupRequest& lookup) {
  const auto& resolved = request.configuration;
  const auto& run_options = request.run_options;
  if (image::compose::is_compose_configuration(resolved.config)) {
    if (request.compose_project) {
      return ensure_compose_container(request, config_request, lookup, *request.compose_project);
    }
    auto project = image::compose::require_compose_project(resolved);
    if (!project) return std::unexpected(project.error());
    return ensure_compose_container(request, config_request, lookup, *project);
  }
  const bool remove = lookup.remove_existing_container;
  const OptionalPath workspace = resolved.workspace_folder;
  const OptionalPath config = resolved.config_path;

  const auto recreate = [&](const std::string& id) -> std::expected<EnsuredContainer, std::string> {
    if (auto removed = remove_container_with_retry(run_options, id); !removed) {
      return std::unexpected(removed.error());
    }
    auto created = run_dev_container(request, config_request);
    if (!created) return std::unexpected(created.error());
    return EnsuredContainer{std::move(*created), std::nullopt, LifecycleMode::Created};
  };

  auto running = find_container_by_labels(config_request, run_options, workspace, config, false);
  if (!running) return std::unexpected(running.error());
  if (*running) {
    if (remove) return recreate((*running)->container_id);
    return EnsuredContainer{std::move((*running)->container_id), std::move((*running)->labels), LifecycleMode::Running};
  }

  auto any = find_container_by_labels(config_request, run_options, workspace, config, true);
  if (!any) return std::unexpected(any.error());
  if (!*any) {
    if (lookup.expect_existing_container) {
      return std::unexpected(container_not_found_message(config_request, workspace, config));
    }
    auto created = run_dev_container(request, config_request);
    if (!created) return std::unexpected(created.error());
    return EnsuredContainer{std::move(*created), std::nullopt, LifecycleMode::Created};
  }
  if (remove) return recreate((*any)->container_id);
  if (auto started = start_container(run_options, (*any)->container_id); !started) {
    return std::unexpected(started.error());
  }
  return EnsuredContainer{std::move((*any)->container_id), std::move((*any)->labels), LifecycleMode::Started};
}

std::string container_not_found_message(const options::ConfigRequest& request, const OptionalPath& workspace_folder,
                                        const OptionalPath& config_path) {
  if (request.id_labels.empty() && workspace_folder && config_path) {
    return fmt::format(
        "Dev container not found for workspace folder '{}' and config file '{}'. If the container "
        "was created with a different config file, pass --config <path> or set "
        "DAVURIDERIVO_CONFIG.",
        config::path_display_text(*workspace_folder), config::path_display_text(*config_path));
  }
  return "Dev container not found.";
}

}  // namespace davuriderivo::container
