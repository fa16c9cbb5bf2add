#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lock.hpp"
#include "config/config_resolution.hpp"
#include "config/labels.hpp"
#include "container/engine_run.hpp"
#include "container/found_container.hpp"
#include "options/args.hpp"

namespace davuriderivo::container {

/// The `ps` label filters: every `--id-label` value, else the default labels of the workspace
/// (only the local-folder one without a configuration path). Fails "Unable to determine target
/// container. Provide --container-id or --workspace-folder." when there are none.
std::expected<std::vector<std::string>, std::string> build_container_label_filters(const options::Args& args,
                                                                                   const OptionalPath& workspace_folder,
                                                                                   const OptionalPath& config_path);

/// The engine `ps` words for the filters: "ps", "-q", ["-a",] and "--filter" "label=<f>" each.
std::vector<std::string> build_container_ps_args(const std::vector<std::string>& filters, bool include_stopped);

/// The first container id of a `ps -q` listing (blank lines and lines with blanks skipped).
std::optional<std::string> first_listed_container(std::string_view ps_output);

/// Finds a container by its id labels with `ps` (running only unless `include_stopped`); without
/// `--id-label` its labels come from inspect_found_container. Nothing when none is listed.
std::expected<std::optional<FoundContainer>, std::string> find_container_by_labels(
    const options::Args& args, const options::RunOptions& run_options, const OptionalPath& workspace_folder,
    const OptionalPath& config_path, bool include_stopped);

/// The lock that serialises the container steps of commands on one development container: keyed
/// by a hash of its id label filters (build_container_label_filters, in any order), so commands on
/// other workspaces never wait for it. Waits for another holder; fails with the filters' or the
/// lock folder's message.
std::expected<base::FileLock, std::string> lock_dev_container(const config::ResolvedConfig& resolved,
                                                              const options::Args& args);

/// The early lookup of `up` (skipped with --remove-existing-container): the labels of an existing
/// container of this workspace, running ones first (for a compose-based configuration the
/// service's container by its compose labels). Fails with a project load or lookup error.
std::expected<std::optional<config::IdLabels>, std::string> find_existing_container(
    const config::ResolvedConfig& resolved, const options::Args& args, const options::RunOptions& run_options);

/// The container that set-up, run-user-commands and exec act on: `--container-id` (inspected for
/// labels), else a running container with the id labels. Fails with container_not_found_message.
std::expected<FoundContainer, std::string> find_target_container(const options::Args& args,
                                                                 const options::RunOptions& run_options,
                                                                 const OptionalPath& workspace_folder,
                                                                 const OptionalPath& config_path);

/// The container step of `up`: reuse a running container, start a stopped one, remove and recreate
/// it with --remove-existing-container, or create one (through compose up for a compose-based
/// configuration). Fails with the first lookup, removal, start, run or compose error, or the
/// not-found message under --expect-existing-container.
std::expected<EnsuredContainer, std::string> ensure_dev_container(const ContainerRunRequest& request);

/// "Dev container not found." or, without --id-label and with both paths known, the longer form
/// that names them and how to point at another configuration file.
std::string container_not_found_message(const options::Args& args, const OptionalPath& workspace_folder,
                                        const OptionalPath& config_path);

}  // namespace davuriderivo::container
