#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "options/container_request.hpp"

namespace davuriderivo::config {

/// The user commands in the container run as, for a result to name: the configured user
/// (find_configured_user), else the container's own user (`Config.User`, when known and not
/// empty), else "root"; only the part before a ":" (the user, not its group). Never fails.
std::string resolve_remote_user(const nlohmann::json& config, const std::optional<std::string>& container_user);

/// The user the configuration names (`remoteUser`, else `containerUser`); none when the deciding
/// member is missing or not a string.
std::optional<std::string> find_configured_user(const nlohmann::json& config);

/// The remote environment: `remoteEnv` string members, then the secrets file's entries (read with
/// the words), then the `--remote-env` assignments (later wins). `config` may be null. Never fails.
base::EnvMap resolve_remote_env(const options::RemoteEnvOptions& request, const nlohmann::json* config);

}  // namespace davuriderivo::config
