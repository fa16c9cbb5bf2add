#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lock.hpp"
#include "config/config_resolution.hpp"
#include "config/labels.hpp"
#include "container/engine_run.hpp"
#include "container/found_container.hpp"
#include "engine/engine.hpp"
#include "options/config_request.hpp"
#include "options/lookup_request.hpp"

namespace davuriderivo::container {

/// The `ps` label filters: the request's id labels as given, else `default_labels` as
/// "name=value". Fails "Unable to determine target container. Provide --container-id or
/// --workspace-folder." when there are none.
std::expected<std::vector<std::string>, std::string> build_container_label_filters(
    const options::ConfigRequest& request, std::span<const config::LabelPair> default_labels);

/// As above for a command that may lack a configuration: the default labels of the workspace
/// (only the local-folder one without a configuration path, none without a workspace folder).
std::expected<std::vector<std::string>, std::string> build_container_label_filters(
    const options::ConfigRequest& request, const OptionalPath& workspace_folder, const OptionalPath& config_path);

/// The engine `ps` words for the filters: "ps", "-q", ["-a",] "--no-trunc" and "--filter"
/// "label=<f>" each.
std::vector<std::string> build_container_ps_args(const std::vector<std::string>& filters, bool include_stopped);

/// The first container id of a `ps -q` listing (blank lines and lines with blanks skipped).
std::optional<std::string> first_listed_container(std::string_view ps_output);

/// Finds a container by its id labels with `ps` (running only unless `include_stopped`); when the
/// request names no id labels, its labels come from inspect_found_container. Nothing when none is
/// listed.
std::expected<std::optional<FoundContainer>, std::string> find_container_by_labels(
    const options::ConfigRequest& request, const engine::Client& client, const OptionalPath& workspace_folder,
    const OptionalPath& config_path, bool include_stopped);

/// The lock that serialises the container steps of commands on one development container: keyed
/// by a hash of its id label filters (build_container_label_filters, in any order), so commands on
/// other workspaces never wait for it. Waits for another holder; fails with the filters' or the
/// lock folder's message.
std::expected<base::FileLock, std::string> lock_dev_container(const config::ResolvedConfig& resolved,
                                                              const options::ConfigRequest& request);

/// The early lookup of `up` (skipped when the lookup request removes the existing container): an
/// existing container of this workspace and the labels it gives, running ones first, from one
/// listing of every state (engine::build_state_listing_args; for a compose-based configuration the
/// service's container by its compose labels). The container step lists with the same words, so a
/// live engine::ContainerListingMemoScope answers it. Fails with a project load or lookup error.
std::expected<std::optional<FoundContainer>, std::string> find_existing_container(
    const config::ResolvedConfig& resolved, const options::ConfigRequest& request, const options::LookupRequest& lookup,
    const engine::Client& client);

/// The container that set-up, run-user-commands and exec act on: the request's container id
/// (inspected, with a workspace folder, for its labels and its full id), else a running container
/// with the id labels. Fails with the inspect's error or container_not_found_message.
std::expected<FoundContainer, std::string> find_target_container(const options::ConfigRequest& request,
                                                                 const engine::Client& client,
                                                                 const OptionalPath& workspace_folder,
                                                                 const OptionalPath& config_path);

/// The container step of `up`, from the same one listing as find_existing_container: reuse a
/// running (or paused or restarting) container, start a stopped one, remove and recreate
/// it when the lookup request says so, or create one (through compose up for a compose-based
/// configuration). `config_request` says which container is meant (its id labels). Fails with the
/// first lookup, removal, start, run or compose error, or the not-found message when the lookup
/// request expects an existing container.
std::expected<EnsuredContainer, std::string> ensure_dev_container(const ContainerRunRequest& request,
                                                                  const options::ConfigRequest& config_request,
                                                                  const options::LookupRequest& lookup);

/// "Dev container not found." or, when the request names no id labels and both paths are known,
/// the longer form that names them and how to point at another configuration file.
std::string container_not_found_message(const options::ConfigRequest& request, const OptionalPath& workspace_folder,
                                        const OptionalPath& config_path);

}  // namespace davuriderivo::container
