/*
 * Picks the container a command works on and, for `up`, brings it to a running state. Id labels
 * drive the lookup: the request's own, or the defaults of the workspace, become `ps` filters, the
 * listing yields one id, and an inspect supplies labels when the request names none. Compose
 * configurations pick the service's container by its project instead. Errors travel as text in
 * std::unexpected, while an empty optional means that no container was listed;
 * ensure_dev_container and find_target_container turn that into a creation or into
 * container_not_found_message.
 */
#include "container/lookup.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/process.hpp"
#include "container/command_env.hpp"
#include "container/compose_step.hpp"
#include "container/inspect.hpp"
#include "engine/container_listing.hpp"
#include "engine/engine.hpp"
#include "image/compose/compose.hpp"
#include "image/uid_update.hpp"

namespace davuriderivo::container {

// The request's id labels replace the defaults as a whole; the two are not merged. With the id
// label "a=1" and a default folder label, the result is just "a=1". A label is passed on as
// written, so a bare name such as "foo" stays without a value.
std::expected<std::vector<std::string>, std::string> build_container_label_filters(
    const options::ConfigRequest& request, std::span<const config::LabelPair> default_labels) {
  auto filters = request.id_labels;
  if (filters.empty()) {
    for (const auto& [name, value] : default_labels) filters.push_back(name + "=" + value);
  }
  // An empty list must fail here: `ps` without a label filter would list containers of other
  // workspaces too, and the first of them would be taken.
  if (filters.empty()) {
    return std::unexpected(
        std::string("Unable to determine target container. Provide --container-id or --workspace-folder."));
  }
  return filters;
}

std::expected<std::vector<std::string>, std::string> build_container_label_filters(
    const options::ConfigRequest& request, const OptionalPath& workspace_folder, const OptionalPath& config_path) {
  std::vector<config::LabelPair> defaults;
  // With id labels in the request the defaults would be ignored, so they are not built. Without a
  // workspace folder they stay empty, and the overload above reports the failure.
  if (request.id_labels.empty() && workspace_folder) {
    defaults = config::build_default_id_labels(*workspace_folder, config_path.value_or(std::filesystem::path()));
    // Without a configuration path the labels were built from an empty one, so the configuration
    // label is cut off. This relies on the folder label being first in the list; for /w/app the
    // one filter left is "davuriderivo.local_folder=/w/app".
    if (!config_path) defaults.resize(1);
  }
  return build_container_label_filters(request, defaults);
}

// Uses the same filters as choose_container_by_labels, so commands that look for a container by
// the same labels meet at the same lock file. The lock lasts as long as the returned FileLock, so
// the caller must keep that for the whole container step.
std::expected<base::FileLock, std::string> lock_dev_container(const config::ResolvedConfig& resolved,
                                                              const options::ConfigRequest& request) {
  auto filters = build_container_label_filters(request, config::default_id_labels_of(resolved));
  if (!filters) return std::unexpected(filters.error());
  // {"b=2", "a=1"} and {"a=1", "b=2"} must give the same key, so the order is removed before
  // hashing.
  std::sort(filters->begin(), filters->end());
  std::string key;
  // The line end after a filter keeps neighbours apart: without it {"a", "bc"} and {"ab", "c"}
  // would both hash "abc".
  for (const auto& filter : *filters) key += filter + '\n';
  return base::lock_named(fmt::format("container-{}.lock", base::compute_sha256_hex(key)));
}

std::vector<std::string> build_container_ps_args(const std::vector<std::string>& filters, bool include_stopped) {
  std::vector<std::string> words = {"ps", "-q"};
  if (include_stopped) words.emplace_back("-a");
  // Full ids, as `run` prints them: a found container and a created one are named alike.
  words.emplace_back("--no-trunc");
  // Each label gets a `--filter` of its own, and the engine lists a container only if it carries
  // them all. The filter "a=b" becomes "label=a=b"; a bare "foo" matches that label with whatever
  // value.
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

namespace {

// A listed container with the id labels of its inspect, when the request names none of its own.
std::expected<FoundContainer, std::string> with_found_labels(FoundContainer found,
                                                             const options::ConfigRequest& request,
                                                             const engine::Client& client,
                                                             const OptionalPath& workspace_folder,
                                                             const OptionalPath& config_path) {
  // Id labels in the request save the inspect call, and `labels` stays empty. Otherwise a failed
  // inspect fails the lookup, even though the container was listed.
  if (request.id_labels.empty()) {
    auto labels = inspect_found_container(client, found.container_id, workspace_folder, config_path);
    if (!labels) return std::unexpected(labels.error());
    found.labels = std::move(*labels);
  }
  return found;
}

}  // namespace

// An empty listing is a success that holds an empty optional, so a caller must test the result
// twice: first for an error, then for a container.
std::expected<std::optional<FoundContainer>, std::string> find_container_by_labels(
    const options::ConfigRequest& request, const engine::Client& client, const OptionalPath& workspace_folder,
    const OptionalPath& config_path, bool include_stopped) {
  const auto filters = build_container_label_filters(request, workspace_folder, config_path);
  if (!filters) return std::unexpected(filters.error());
  const auto output = client.run(build_container_ps_args(*filters, include_stopped));
  if (!output) return std::unexpected(output.error());
  // The engine can run and still exit with a non-zero code, so this failure is checked apart from
  // the error of the run itself.
  if (output->exit_code != 0) return std::unexpected(base::process_failure_text(*output));
  auto id = first_listed_container(output->stdout);
  if (!id) return std::optional<FoundContainer>();
  return with_found_labels(FoundContainer{std::move(*id), std::nullopt}, request, client, workspace_folder,
                           config_path);
}

namespace {

// A container the lookup that prefers running ones chose, and whether it runs.
struct ChosenContainer {
  FoundContainer found;
  // A paused or restarting container counts as running, so it is reused and not started.
  bool running = false;
};

// The container by its id labels from one listing of every state: the first listed that runs,
// else the first listed (what a running-only listing followed by one of all would find), its
// labels from inspect_found_container when the request names no id labels.
std::expected<std::optional<ChosenContainer>, std::string> choose_container_by_labels(
    const options::ConfigRequest& request, const engine::Client& client, const config::ResolvedConfig& resolved) {
  const auto filters = build_container_label_filters(request, config::default_id_labels_of(resolved));
  if (!filters) return std::unexpected(filters.error());
  const auto output = client.run(engine::build_state_listing_args(*filters));
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) return std::unexpected(base::process_failure_text(*output));
  // One listing gives both id and state. From "stop1 exited" followed by "run1 running" it takes
  // run1 with `running` true; from two stopped containers it takes the first, with `running`
  // false.
  auto listed = engine::choose_listed_container(output->stdout);
  if (!listed) return std::optional<ChosenContainer>();

  auto found = with_found_labels(FoundContainer{std::move(listed->id), std::nullopt}, request, client,
                                 resolved.workspace_folder, resolved.config_path);
  if (!found) return std::unexpected(found.error());
  return ChosenContainer{std::move(*found), listed->running};
}

}  // namespace

std::expected<std::optional<FoundContainer>, std::string> find_existing_container(
    const config::ResolvedConfig& resolved, const options::ConfigRequest& request, const options::LookupRequest& lookup,
    const engine::Client& client) {
  // The container is about to be replaced, so this answers nothing before the project is loaded or
  // the engine is asked. The container step does its own lookup to find what to remove.
  if (lookup.remove_existing_container) return std::optional<FoundContainer>();
  const OptionalPath workspace = resolved.workspace_folder;
  const OptionalPath config = resolved.config_path;
  // A compose container is picked by its project, whatever id labels the request names, so a
  // container found here has its labels read by inspect in either case.
  if (image::compose::is_compose_configuration(resolved.config)) {
    auto project = image::compose::require_compose_project(resolved);
    if (!project) return std::unexpected(project.error());
    auto listed = image::compose::choose_compose_service_container(*project, client);
    if (!listed) return std::unexpected(listed.error());
    if (!*listed) return std::optional<FoundContainer>();
    auto labels = inspect_found_container(client, (*listed)->id, workspace, config);
    if (!labels) return std::unexpected(labels.error());
    return FoundContainer{std::move((*listed)->id), std::move(*labels)};
  }
  auto chosen = choose_container_by_labels(request, client, resolved);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return std::optional<FoundContainer>();
  return std::move((*chosen)->found);
}

std::expected<FoundContainer, std::string> find_target_container(const options::ConfigRequest& request,
                                                                 const engine::Client& client,
                                                                 const OptionalPath& workspace_folder,
                                                                 const OptionalPath& config_path) {
  if (request.container_id) {
    // Without a workspace folder the id is passed on as given and no engine call is made, so this
    // step does not notice an id that does not exist.
    if (!workspace_folder) return FoundContainer{*request.container_id, std::nullopt};
    const auto document = inspect_container(client, *request.container_id);
    if (!document) return std::unexpected(document.error());
    // A name or a short id stands for the container; it is named by its full id from here on.
    auto id = read_inspected_runtime(*document).id.value_or(*request.container_id);
    return FoundContainer{std::move(id), select_found_container_labels(*document, workspace_folder, config_path)};
  }
  // `false` limits the search to running containers. Nothing here starts a stopped one, so a
  // stopped container ends in the not-found message.
  auto found = find_container_by_labels(request, client, workspace_folder, config_path, false);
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
  const auto& client = request.client;
  const bool remove = lookup.remove_existing_container;
  // The old container must be gone before compose runs; if the removal fails, nothing is created.
  const auto recreate = [&](const std::string& id) -> std::expected<EnsuredContainer, std::string> {
    if (auto removed = remove_container_with_retry(client, id); !removed) return std::unexpected(removed.error());
    return compose_up_and_find_container(project, request, config_request);
  };

  auto listed = image::compose::choose_compose_service_container(project, client);
  if (!listed) return std::unexpected(listed.error());
  if (*listed) {
    if (remove) return recreate((*listed)->id);
    // Compose `up` starts a stopped one.
    const LifecycleMode mode = (*listed)->running ? LifecycleMode::Running : LifecycleMode::Started;
    return reuse_compose_container(project, request, config_request, (*listed)->id, mode);
  }
  // Reached only when no container was listed, so an expected container that exists can still be
  // removed and recreated above.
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
  const auto& client = request.client;
  if (image::compose::is_compose_configuration(resolved.config)) {
    // A project already loaded by the caller is used as it is; otherwise it is loaded here, before
    // the engine is asked for containers.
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

  const auto create = [&]() -> std::expected<EnsuredContainer, std::string> {
    auto created = run_dev_container(request, config_request);
    if (!created) return std::unexpected(created.error());
    // The engine gives a container it makes the user of its image unless the run names one.
    auto user = image::find_run_args_user(resolved.config) ? std::nullopt : request.image_user;
    // `user` is empty when runArgs name a user or when the image's user is not known, so an empty
    // value means "unknown" and not a particular user.
    return EnsuredContainer{std::move(*created), std::nullopt, LifecycleMode::Created, std::move(user)};
  };
  const auto recreate = [&](const std::string& id) -> std::expected<EnsuredContainer, std::string> {
    if (auto removed = remove_container_with_retry(client, id); !removed) {
      return std::unexpected(removed.error());
    }
    return create();
  };

  auto chosen = choose_container_by_labels(config_request, client, resolved);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) {
    if (lookup.expect_existing_container) {
      return std::unexpected(container_not_found_message(config_request, workspace, config));
    }
    return create();
  }
  auto& found = (*chosen)->found;
  // Comes before the reuse and start paths, because removal applies to running and stopped
  // containers alike.
  if (remove) return recreate(found.container_id);
  if ((*chosen)->running) {
    // No user is given for a container that was found: it may have been created with other
    // settings than the current image and runArgs.
    return EnsuredContainer{std::move(found.container_id), std::move(found.labels), LifecycleMode::Running};
  }
  if (auto started = start_container(client, found.container_id); !started) {
    return std::unexpected(started.error());
  }
  return EnsuredContainer{std::move(found.container_id), std::move(found.labels), LifecycleMode::Started};
}

std::string container_not_found_message(const options::ConfigRequest& request, const OptionalPath& workspace_folder,
                                        const OptionalPath& config_path) {
  // The paths are named only when they took part in the search. Id labels in the request replace
  // the path labels, and advice about `--config` would then point the wrong way.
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
