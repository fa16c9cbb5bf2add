/*
 * Gathers a command's sources in a fixed order and assembles them into one JSON object: run
 * options, then the configuration, then the inspected container or, without one, the Features. Any
 * failure on the way returns its message before a result exists. The configuration value is moved
 * from the resolved file into the result's "configuration" member, and the workspace and merge
 * steps then read it there. Features must therefore be resolved while the file record still holds
 * the value, and the later members can be built only once "configuration" is in place.
 */
#include "commands/read_configuration.hpp"

#include <utility>

#include "base/jsonc.hpp"
#include "config/labels.hpp"
#include "config/metadata.hpp"
#include "config/substitution.hpp"
#include "config/workspace.hpp"
#include "container/inspect.hpp"
#include "engine/engine.hpp"
#include "features/merged_config.hpp"
#include "options/config_request.hpp"
#include "options/run_options.hpp"

namespace davuriderivo::commands {

using nlohmann::json;

// The environment is read before the label entries because their second substitution pass needs
// it. A container without a usable Config still yields a snapshot, just with no labels and no
// variables.
std::expected<ContainerMetadataSnapshot, std::string> read_container_metadata_snapshot(
    const json& inspected, const std::optional<config::ResolvedConfigFile>& config_file) {
  // The array check comes first, so front() is reached only when there is a first element; later
  // elements are ignored.
  if (!inspected.is_array() || inspected.empty()) {
    return std::unexpected(std::string("Container engine did not return inspect details"));
  }
  const json& details = inspected.front();
  // These defaults stand in when Config, Labels or Env is absent or has another type, such as a
  // null Labels.
  json labels = json::object();
  json env_list = json::array();
  if (details.is_object() && details.contains("Config") && details["Config"].is_object()) {
    const json& container_config = details["Config"];
    if (container_config.contains("Labels") && container_config["Labels"].is_object()) {
      labels = container_config["Labels"];
    }
    if (container_config.contains("Env") && container_config["Env"].is_array()) {
      env_list = container_config["Env"];
    }
  }

  ContainerMetadataSnapshot snapshot;
  snapshot.container_env = base::env_map_from_assignments(env_list);

  std::optional<std::filesystem::path> host_workspace_folder;
  // The configuration's folder wins over the one recorded in the container's label. With neither,
  // no local context is built and local variables in the entries keep their text.
  if (config_file) {
    host_workspace_folder = config_file->workspace_folder;
  } else if (auto folder = labels.find(config::kLocalFolderLabel); folder != labels.end() && folder->is_string()) {
    host_workspace_folder = folder->get<std::string>();
  }

  std::optional<std::string> label_text;
  if (auto label = labels.find(config::kMetadataLabel); label != labels.end() && label->is_string()) {
    label_text = label->get<std::string>();
  }
  std::vector<config::MetadataEntry> entries = config::parse_metadata_label(label_text);

  // The container workspace folder is left unset, so `${containerWorkspaceFolder}` stays in the
  // entries as written.
  std::optional<config::SubstitutionContext> context;
  if (host_workspace_folder) {
    context = config::SubstitutionContext{
        .local_workspace_folder = *host_workspace_folder,
        .container_workspace_folder = std::nullopt,
        .local_env = config::read_host_environment(),
        .id_labels = {},
    };
  }
  // With the folder /host/from-label and HOME=/root,
  // "${localWorkspaceFolder}|${containerEnv:HOME}" becomes "/host/from-label|${containerEnv:HOME}"
  // in the first pass and "/host/from-label|/root" in the second.
  for (config::MetadataEntry& entry : entries) {
    if (context) entry = config::apply_local_substitution(*context, entry);
    entry = config::substitute_container_env_in_value(entry, snapshot.container_env);
  }
  snapshot.entries = std::move(entries);
  return snapshot;
}

std::expected<ContainerMetadataSnapshot, std::string> inspect_container_metadata(
    const engine::Client& client, std::string_view container_id,
    const std::optional<config::ResolvedConfigFile>& config_file) {
  const auto document = container::inspect_container(client, std::string(container_id));
  if (!document) return std::unexpected(document.error());
  return read_container_metadata_snapshot(*document, config_file);
}

json build_configuration_output(std::optional<config::ResolvedConfigFile>& config_file,
                                const std::optional<ContainerMetadataSnapshot>& snapshot) {
  if (!config_file) return nullptr;
  // A second call with the same record would return null, since the value has already left it;
  // only `config` is taken, so the path stays readable for the next line.
  json output = std::exchange(config_file->config, nullptr);
  // Set here rather than by the handler so that the merged configuration, built from this output,
  // carries the path too.
  if (output.is_object()) output["configFilePath"] = config::path_display_text(config_file->config_path);
  if (snapshot) output = config::substitute_container_env_in_value(std::move(output), snapshot->container_env);
  return output;
}

json build_workspace_output(const config::ResolvedConfigFile& config_file, json& lent_output,
                            const options::WorkspaceMountOptions& mount_options) {
  // The lookups take a whole record; it borrows the output and hands it back, uncopied.
  config::ResolvedConfig record{
      .workspace_folder = config_file.workspace_folder,
      .config_path = config_file.config_path,
      .config = std::move(lent_output),
  };
  // Hands the value back on every way out, an exception from a lookup included. It is declared
  // after `record`, so it is destroyed first, while record.config is still alive.
  struct GiveBack {
    json& to;
    json& from;
    ~GiveBack() { to = std::move(from); }
  } give_back{lent_output, record.config};
  const json& configuration_output = record.config;
  const bool is_object = configuration_output.is_object();
  // Both members are needed: a dockerComposeFile without a string service is treated like an image
  // configuration and gets a mount.
  const bool compose_based = is_object && configuration_output.contains("dockerComposeFile") &&
                             configuration_output.contains("service") && configuration_output["service"].is_string();
  const bool own_mount = is_object && configuration_output.contains("workspaceMount") &&
                         configuration_output["workspaceMount"].is_string();
  // The derived mount asks git for the repository root; derive it once for both members.
  std::optional<config::DerivedWorkspaceMount> derived;
  // Neither a compose configuration nor one with its own mount uses the derived value, so the git
  // query is skipped and `shared` stays null.
  if (!compose_based && !own_mount) {
    derived = config::derive_workspace_mount(config_file.workspace_folder, mount_options);
  }
  const auto* shared = derived ? &*derived : nullptr;
  const std::string folder = config::resolve_container_workspace_folder(record, mount_options, shared);
  json workspace = json::object();
  workspace["workspaceFolder"] = folder;
  if (!compose_based) {
    workspace["workspaceMount"] = config::resolve_workspace_mount(record, folder, mount_options, shared);
  }
  return workspace;
}

// The order of the entries matters to the merge: the configuration's own entry goes last, so a
// remoteUser "cfg" there beats "label" from the container, and its lifecycle commands follow those
// of the others.
config::MergedConfiguration merge_configuration_for_output(const json& configuration_output,
                                                           const std::optional<ContainerMetadataSnapshot>& snapshot,
                                                           const std::vector<config::MetadataEntry>& feature_entries) {
  std::vector<config::MetadataEntry> entries;
  if (snapshot) entries = snapshot->entries;
  entries.insert(entries.end(), feature_entries.begin(), feature_entries.end());
  if (configuration_output.is_object()) {
    config::MetadataEntry own = config::extract_config_metadata_entry(configuration_output);
    if (!own.empty()) entries.push_back(std::move(own));
  }
  return config::build_merged_configuration(configuration_output, std::move(entries));
}

CommandOutcome handle_read_configuration(const options::Args& args) {
  const auto run_options = options::parse_run_options(args);
  if (!run_options) return std::unexpected(run_options.error());
  const engine::ProcessClient client(run_options->engine);
  const bool include_merged = options::get_bool_option(args, "--include-merged-configuration", false);
  const bool include_features = options::get_bool_option(args, "--include-features-configuration", false);

  const options::ConfigRequest config_request = options::parse_config_request(args);

  // Success may still hold no configuration, as when only a container id is given; hence the
  // second check through `*config_file` below.
  auto config_file = config::resolve_optional_configuration(config_request);
  if (!config_file) return std::unexpected(config_file.error().message);

  std::optional<ContainerMetadataSnapshot> snapshot;
  if (config_request.container_id) {
    auto inspected = inspect_container_metadata(client, *config_request.container_id, *config_file);
    if (!inspected) return std::unexpected(inspected.error());
    snapshot = std::move(*inspected);
  }

  std::optional<features::FeatureResolution> resolution;
  // A container's entries come from its label, so Features are resolved only without a snapshot.
  // This runs even when neither include flag is set, so an unreadable Feature fails a plain call
  // too.
  if (!snapshot && *config_file) {
    auto resolved = features::resolve_configuration_features(options::parse_features_request(args), **config_file,
                                                             features::LockfilePins::None);
    if (!resolved) return std::unexpected(resolved.error());
    resolution = std::move(*resolved);
  }

  json result = json::object();
  // From here on, config_file serves only for its folder and path; its `config` is null.
  result["configuration"] = build_configuration_output(*config_file, snapshot);

  if (*config_file) {
    result["workspace"] =
        build_workspace_output(**config_file, result["configuration"], config_request.workspace_mount);
  }

  if (include_merged || include_features) {
    // Asking only for the merge leaves this member out for a container but adds it otherwise. With
    // no resolution to report, an explicit request gets an empty "featureSets" list.
    if (include_features || !snapshot) {
      result["featuresConfiguration"] =
          resolution ? resolution->features_configuration : json{{"featureSets", json::array()}};
    }
    if (resolution && !resolution->feature_advisories.empty()) {
      result["featureAdvisories"] = resolution->feature_advisories;
    }
    if (include_merged) {
      result["mergedConfiguration"] = merge_configuration_for_output(
          result["configuration"], snapshot,
          resolution ? resolution->metadata_entries : std::vector<config::MetadataEntry>{});
    }
  }
  return result;
}

}  // namespace davuriderivo::commands
