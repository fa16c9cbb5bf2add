/*
 * Works out which user commands run as and which variables they get, by layering configuration,
 * container and command-line values. Both user functions share one lookup that picks a single
 * deciding member, so a null `remoteUser` hides a valid `containerUser` instead of falling through
 * to it.
 */
#include "config/remote.hpp"

#include "base/env.hpp"

namespace davuriderivo::config {

namespace {

// The member that names the user: `remoteUser` when present at all, else `containerUser`.
const nlohmann::json* deciding_user_member(const nlohmann::json& config) {
  if (!config.is_object()) return nullptr;
  if (auto it = config.find("remoteUser"); it != config.end()) return &*it;
  if (auto it = config.find("containerUser"); it != config.end()) return &*it;
  return nullptr;
}

}  // namespace

std::string resolve_remote_user(const nlohmann::json& config, const std::optional<std::string>& container_user) {
  std::string user;
  if (auto configured = find_configured_user(config)) {
    user = std::move(*configured);
  } else if (container_user && !container_user->empty()) {
    user = *container_user;
  } else {
    return "root";
  }
  // Without a colon, find gives npos and substr keeps the whole text; "1000:1000" becomes "1000".
  return user.substr(0, user.find(':'));
}

std::optional<std::string> find_configured_user(const nlohmann::json& config) {
  const auto* member = deciding_user_member(config);
  if (member && member->is_string()) return member->get<std::string>();
  return std::nullopt;
}

base::EnvMap resolve_remote_env(const options::RemoteEnvOptions& request, const nlohmann::json* config) {
  base::EnvMap env;
  if (config && config->is_object()) {
    if (auto it = config->find("remoteEnv"); it != config->end() && it->is_object()) {
      env = base::env_map_from_string_members(*it);
    }
  }
  // Insertion order is the precedence: insert_or_assign overwrites what an earlier source set
  // under the same name.
  for (const auto& [name, value] : request.secrets) env.insert_or_assign(name, value);
  for (auto& [name, value] : base::parse_env_assignments(request.remote_env)) {
    env.insert_or_assign(name, std::move(value));
  }
  return env;
}

}  // namespace davuriderivo::config
