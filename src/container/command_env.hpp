#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "engine/engine.hpp"
#include "options/container_request.hpp"

namespace davuriderivo::container {

/// The environment of every command run inside the development container: name to value.
/// Names are unique; consumers must not rely on any order.
using ContainerCommandEnv = base::EnvMap;

/// The lines of a child's output: split at "\n", a "\r" before each line feed dropped.
std::vector<std::string> split_output_lines(std::string_view output);

/// The next line of `remaining` that, trimmed, is non-empty and holds no white space; returns it
/// trimmed and advances `remaining` past it, or none (with `remaining` emptied) when none is left.
std::optional<std::string> find_first_matching_line(std::span<const std::string>& remaining);

/// `value` as one single-quoted shell word, each "'" inside written as '\''.
std::string quote_shell_word(std::string_view value);

/// The remote user's account line as the container reports it, split at ":".
struct PasswdEntry {
  std::string name;
  std::string uid;
  std::string gid;
  std::string home;
  std::string shell;
};

/// The account entry from the lookup script's output: its first line, trimmed; none when empty.
std::optional<PasswdEntry> parse_passwd_output(std::string_view output);

/// The user whose account is looked up: the configured user (remoteUser, else containerUser,
/// strings only), else the image user, else "root"; cut at ":", and "" or "0" become "root".
std::string select_lookup_user(const nlohmann::json& config, const std::optional<std::string>& image_user);

/// The /bin/sh script that prints the user's passwd line: getent when present, else a grep of
/// /etc/passwd on the name followed by ":" or on the numeric uid; always exits 0.
std::string build_account_lookup_script(std::string_view user);

/// The HOME that the container suggests: `containerEnv` string members overlaid by the container's
/// own `Config.Env`; none when HOME is missing or empty there.
std::optional<std::string> find_candidate_home(const nlohmann::json& config,
                                               const std::vector<std::string>& container_env);

/// The shell test that passes when `path` is absent or writable.
std::string build_writability_test(std::string_view path);

/// Decides HOME: the candidate when the account agrees or is root, else the candidate when
/// `writable(candidate)` passes, else the account's home, else "/root". `writable` is only called
/// for a candidate that needs it; its error is returned.
std::expected<std::string, std::string> decide_home(
    const std::optional<std::string>& candidate, const std::optional<PasswdEntry>& entry,
    const std::function<std::expected<bool, std::string>(const std::string&)>& writable);

/// The remote environment (remoteEnv, secrets file, --remote-env) plus a HOME found in the running
/// container when those do not set one. Fails with the first engine or inspect error.
std::expected<ContainerCommandEnv, std::string> resolve_container_command_env(
    const options::RemoteEnvOptions& remote_env, const engine::Client& client, const nlohmann::json& config,
    const std::string& container_id);

/// The rest of resolve_container_command_env for a remote environment already resolved: `env` as it
/// is when it sets HOME, else with the remote user's HOME found in the running container. A
/// configured user's account is looked up beside the container's inspect, whose Config.User it
/// does not need; so is the account of `known_user`, the Config.User of a container just made from
/// an inspected image, which the inspect then confirms (a user it contradicts is looked up again).
/// Fails with the first engine or inspect error, the inspect's before the lookup's.
std::expected<ContainerCommandEnv, std::string> add_remote_user_home(
    ContainerCommandEnv env, const engine::Client& client, const nlohmann::json& config,
    const std::string& container_id, const std::optional<std::string>& known_user = std::nullopt);

/// Engine `exec` words and child-process variables for an environment: each entry becomes "-e"
/// and its name, with the value in `child_env`, so values never reach the host's process list.
/// Names the engine client reads for itself (HOME, PATH, TMPDIR, DOCKER_*, LD_*, XDG_*,
/// CONTAINER_*, CONTAINERS_*) or that no environment can hold stay inline as "-e" "NAME=VALUE".
struct ContainerEnvArgs {
  std::vector<std::string> args;
  std::map<std::string, std::string> child_env;
};

/// Splits `env` into engine words and child variables (see ContainerEnvArgs), names in order.
ContainerEnvArgs build_container_env_args(const ContainerCommandEnv& env);

/// The words of an engine `exec` after its own flags, up to the container: "--workdir" and the
/// folder, "--user" and the configured user when there is one, the environment's words, the id.
std::vector<std::string> exec_target_words(const nlohmann::json& config, const ContainerEnvArgs& env,
                                           std::string_view workdir, std::string_view container_id);

}  // namespace davuriderivo::container
