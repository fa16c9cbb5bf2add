/*
 * Turns the engine's inspect answer into the facts other steps need: environment, user, labels and
 * workspace folder. Engine access goes through one function, which asks the thread's memo first
 * and fills it after a successful parse. The readers work on the parsed document and treat missing
 * or mistyped members as absent. The substitution and user helpers first look at the configuration
 * alone, and inspect only when it cannot answer.
 */
#include "container/inspect.hpp"

#include <map>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/process.hpp"
#include "config/config_resolution.hpp"
#include "config/metadata.hpp"
#include "config/remote.hpp"
#include "config/substitution.hpp"
#include "engine/engine.hpp"

namespace davuriderivo::container {

namespace {

// The first present of remoteUser and containerUser, when it is a string.
bool names_a_user(const nlohmann::json& metadata) {
  // A remoteUser that is present but not a string still hides containerUser. With remoteUser 5 the
  // answer is false, and the summary then fills in the image user.
  const auto* user = base::find_member(metadata, "remoteUser");
  if (user == nullptr) user = base::find_member(metadata, "containerUser");
  return user != nullptr && user->is_string();
}

// Makes two passes so that a mount of the local folder wins over an earlier, unrelated one. With
// /cache listed first and /home/u/app mounted at /workspaces/app, the local folder /home/u/app
// gives /workspaces/app, while no local folder gives /cache. If no source matches, the second pass
// still returns the first destination it finds.
std::optional<std::string> mount_destination(const nlohmann::json& mounts,
                                             const std::optional<std::string>& local_folder) {
  if (!mounts.is_array()) return std::nullopt;
  if (local_folder) {
    for (const auto& mount : mounts) {
      const auto source = base::string_member(mount, "Source");
      const auto destination = base::string_member(mount, "Destination");
      // A matching source without a string destination does not end the search; a later mount may
      // still match.
      if (source == local_folder && destination) return destination;
    }
  }
  for (const auto& mount : mounts) {
    if (auto destination = base::string_member(mount, "Destination")) return destination;
  }
  return std::nullopt;
}

}  // namespace

std::expected<nlohmann::json, std::string> inspect_container(const engine::Client& client,
                                                             const std::string& container_id) {
  if (auto known = InspectMemoScope::lookup(container_id)) return std::move(*known);
  const auto output = client.run_checked({"inspect", container_id});
  if (!output) return std::unexpected(output.error());
  auto document = base::parse_json(output->stdout);
  if (!document) return std::unexpected(fmt::format("Invalid inspect JSON: {}", document.error()));
  // Only an answer that parsed is kept, so a failed inspection is asked again next time. The copy
  // is needed because the document itself is moved out to the caller below.
  InspectMemoScope::insert(container_id, *document);
  // A name or a short id and the full id are one container: a later step that asks by the full
  // id takes the same answer.
  if (auto id = read_inspected_runtime(*document).id; id && *id != container_id) {
    // When the caller already asked by the full id, the entry made above is enough and this one is
    // skipped.
    InspectMemoScope::insert(*id, *document);
  }
  return std::move(*document);
}

InspectedRuntime read_inspected_runtime(const nlohmann::json& document) {
  InspectedRuntime runtime;
  if (!document.is_array() || document.empty()) return runtime;
  const auto& element = document.front();
  // Read before Config is checked, so the id survives when Config is missing or is not an object.
  runtime.id = base::string_member(element, "Id");
  const nlohmann::json* config = base::find_member(element, "Config");
  if (config == nullptr || !config->is_object()) return runtime;
  if (const auto* env = base::find_member(*config, "Env"); env && env->is_array()) {
    for (const auto& item : *env) {
      if (item.is_string()) runtime.env.push_back(item.get<std::string>());
    }
  }
  // An empty User is left unset, which lets the user resolution apply its own default instead of
  // an empty name.
  if (auto user = base::string_member(*config, "User"); user && !user->empty()) runtime.user = std::move(user);
  return runtime;
}

std::expected<nlohmann::json, std::string> substitute_container_env(const engine::Client& client,
                                                                    const std::string& container_id,
                                                                    nlohmann::json config) {
  // The configuration goes back unchanged without an engine call, so this case succeeds even if
  // the container is gone.
  if (!config::mentions_container_env(config)) return config;
  const auto document = inspect_container(client, container_id);
  if (!document) return std::unexpected(document.error());
  const auto env = base::parse_env_assignments(read_inspected_runtime(*document).env);
  return config::substitute_container_env_in_value(std::move(config), env);
}

std::expected<std::string, std::string> resolve_container_remote_user(const engine::Client& client,
                                                                      const std::string& container_id,
                                                                      const nlohmann::json& config) {
  // With a configured user the container's own user cannot matter, so none is passed and nothing
  // is inspected.
  if (config::find_configured_user(config)) return config::resolve_remote_user(config, std::nullopt);
  const auto document = inspect_container(client, container_id);
  if (!document) return std::unexpected(document.error());
  return config::resolve_remote_user(config, read_inspected_runtime(*document).user);
}

std::expected<ContainerInspectSummary, std::string> build_container_inspect_summary(const nlohmann::json& document,
                                                                                    const base::EnvMap& host_env) {
  if (!document.is_array() || document.empty()) {
    return std::unexpected(std::string("Container engine did not return inspect details"));
  }
  const auto& element = document.front();
  const nlohmann::json* config = base::find_member(element, "Config");
  // Stands in for a missing Config so the reads below need no branch of their own. It is static
  // because the pointer to it is used until the function ends.
  static const nlohmann::json kNull;
  if (config == nullptr) config = &kNull;

  ContainerInspectSummary summary;
  std::optional<std::string> label_text;
  if (const auto* labels = base::find_member(*config, "Labels"); labels && labels->is_object()) {
    summary.local_folder = base::string_member(*labels, "davuriderivo.local_folder");
    label_text = base::string_member(*labels, config::kMetadataLabel);
  }
  // This also runs without a label, in which case the metadata starts out as an empty object.
  summary.metadata = config::merge_container_metadata_label(label_text);
  // Local variables can only be replaced when the container names its host folder. Without that
  // label, even environment variables in the metadata stay as written.
  if (summary.local_folder) {
    config::SubstitutionContext context;
    context.local_workspace_folder = *summary.local_folder;
    context.local_env = host_env;
    summary.metadata = config::apply_local_substitution(context, summary.metadata);
  }
  // The image user is added after the merge and only when the metadata names none. It is stored
  // whole, so "1000:1000" keeps its group part.
  if (const auto user = base::string_member(*config, "User");
      user && !user->empty() && summary.metadata.is_object() && !names_a_user(summary.metadata)) {
    summary.metadata["containerUser"] = *user;
  }
  // Read after the substitution, so a workspaceFolder that was written with local variables is
  // returned with them replaced.
  summary.container_workspace_folder = base::string_member(summary.metadata, "workspaceFolder");
  if (!summary.container_workspace_folder) {
    static const nlohmann::json kNoMounts;
    const auto* mounts = base::find_member(element, "Mounts");
    summary.container_workspace_folder = mount_destination(mounts ? *mounts : kNoMounts, summary.local_folder);
  }
  return summary;
}

std::expected<ContainerInspectSummary, std::string> read_container_inspect_summary(const engine::Client& client,
                                                                                   const std::string& container_id) {
  const auto document = inspect_container(client, container_id);
  if (!document) return std::unexpected(document.error());
  return build_container_inspect_summary(*document, config::read_host_environment());
}

}  // namespace davuriderivo::container
