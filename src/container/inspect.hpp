#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/memo.hpp"
#include "engine/engine.hpp"

namespace davuriderivo::container {

/// What an existing container says about itself when no configuration file is at hand.
struct ContainerInspectSummary {
  /// The "davuriderivo.local_folder" label, when it is a string.
  std::optional<std::string> local_folder;
  /// The metadata's `workspaceFolder`, else a mount destination (the local folder's mount first).
  std::optional<std::string> container_workspace_folder;
  /// The merged "davuriderivo.metadata" label, locally substituted, with `containerUser` added
  /// from the image user when the metadata names no user.
  nlohmann::json metadata;
};

/// Builds the summary from a parsed `inspect` document; `host_env` feeds local substitution.
/// Fails "Container engine did not return inspect details" unless it is a non-empty array.
std::expected<ContainerInspectSummary, std::string> build_container_inspect_summary(const nlohmann::json& document,
                                                                                    const base::EnvMap& host_env);

/// Runs the engine's `inspect` of the container and summarises it. Fails with the engine's
/// message, "Invalid inspect JSON: {}" or the summary's error.
std::expected<ContainerInspectSummary, std::string> read_container_inspect_summary(const engine::Client& client,
                                                                                   const std::string& container_id);

/// While alive, repeated inspections of one container on this thread are answered from the first:
/// the labels, environment, user and mounts they are read for never change for a container id.
/// One command holds one scope, so its steps share a single engine call per container.
class InspectMemoScope
    : public base::MemoScope<InspectMemoScope, std::string, nlohmann::json, base::MemoSharing::PerThread> {};

/// Runs the engine's `inspect` of one container and parses its output; inside an InspectMemoScope
/// the answer is kept under the given id and under the container's full `Id`. Fails with the
/// engine's message or "Invalid inspect JSON: {}".
std::expected<nlohmann::json, std::string> inspect_container(const engine::Client& client,
                                                             const std::string& container_id);

/// What an `inspect` document says about how the container runs commands: the engine's full id
/// (`Id`), the `Config.Env` texts (string elements only) and `Config.User` when it is not empty.
struct InspectedRuntime {
  std::optional<std::string> id;
  std::vector<std::string> env;
  std::optional<std::string> user;
};

/// Reads InspectedRuntime from the document's first element; a document that is not a non-empty
/// array, or a missing or mistyped member, leaves that field empty. Never fails.
InspectedRuntime read_inspected_runtime(const nlohmann::json& document);

/// The configuration with `${containerEnv:NAME}` replaced from the container's own `Config.Env`
/// (a name it lacks takes the default, else the empty text); other variables stay as written. The
/// container is inspected only when the configuration holds such a variable. Fails with the
/// inspect's error.
std::expected<nlohmann::json, std::string> substitute_container_env(const engine::Client& client,
                                                                    const std::string& container_id,
                                                                    nlohmann::json config);

/// The user the container's commands run as (config::resolve_remote_user), its `Config.User`
/// inspected only when the configuration names no user. Fails with the inspect's error.
std::expected<std::string, std::string> resolve_container_remote_user(const engine::Client& client,
                                                                      const std::string& container_id,
                                                                      const nlohmann::json& config);

}  // namespace davuriderivo::container
