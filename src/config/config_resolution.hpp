#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "config/labels.hpp"
#include "config/resolved_config.hpp"
#include "options/config_request.hpp"

namespace davuriderivo::config {

/// Where a configuration lives: workspace folder and configuration file (canonical when they exist).
struct ConfigLocation {
  std::filesystem::path workspace_folder;
  /// With `--override-config`, the path the configuration would have; it need not exist.
  std::filesystem::path config_path;
};

/// What kind of failure locating or loading a configuration met, for a caller that treats some
/// differently (a command aimed at a container may have no configuration).
enum class ConfigErrorKind {
  /// No configuration file where one was looked for: "Unable to locate a dev container config at {}".
  NotFound,
  /// Anything else: a missing option value, a missing override file, the current directory, a read
  /// or parse failure.
  Other,
};

/// A failure to locate or load a configuration: its kind and the message the user sees.
struct ConfigError {
  ConfigErrorKind kind = ConfigErrorKind::Other;
  std::string message;

  bool operator==(const ConfigError&) const = default;
};

/// Finds the workspace folder and configuration file from the request's workspace folder,
/// configuration and override file; fails with the request's missing-value message or the locate
/// message.
std::expected<ConfigLocation, ConfigError> locate_configuration(const options::ConfigRequest& request);

/// The absolute, existing override file of the request; none when absent; fails
/// "Unable to locate an override dev container config at {}".
std::expected<std::optional<std::filesystem::path>, std::string> resolve_override_config_path(
    const options::ConfigRequest& request);

/// The workspace folder a configuration file implies: the parent of the nearest ".davuriderivo"
/// component, else the file's folder. Never fails.
std::filesystem::path derive_workspace_folder_from_config_path(const std::filesystem::path& path);

/// The first of the default configuration files of a workspace folder that is a regular file
/// (".davuriderivo/davuriderivo.json", then ".davuriderivo.json"), joined to the folder as given
/// (not made canonical); none when neither is.
std::optional<std::filesystem::path> find_default_config_file(const std::filesystem::path& workspace_folder);

/// The explicit config (joined to the folder when relative), else the first existing default file;
/// fails "Unable to locate a dev container config at {}" (NotFound).
std::expected<std::filesystem::path, ConfigError> find_config_file(
    const std::filesystem::path& workspace_folder, const std::optional<std::filesystem::path>& explicit_config);

/// The path the configuration would have, without looking at the disk.
std::filesystem::path build_config_file_path(const std::filesystem::path& workspace_folder,
                                             const std::optional<std::filesystem::path>& explicit_config);

/// A located and parsed configuration before substitution: what substituting it again (with a
/// found container's labels) needs without reading the file again.
struct LoadedConfig {
  ConfigLocation location;
  /// The document as parsed: the override file's when one is given.
  nlohmann::json document;
};

/// Locates, reads and parses the configuration. Fails with the locate, read or parse message.
std::expected<LoadedConfig, ConfigError> load_configuration(const options::ConfigRequest& request);

/// Substitutes a loaded configuration locally as resolve_configuration does, `id_labels` replacing
/// the request's own (an existing container's); reads no file. Never fails. A configuration moved
/// in is substituted in place; pass a copy to keep the loaded one.
ResolvedConfig substitute_configuration(const options::ConfigRequest& request, LoadedConfig loaded,
                                        const std::optional<IdLabels>& id_labels);

/// Locates, reads, parses and locally substitutes the configuration; `id_labels` replaces the
/// command's own labels (an existing container's). Fails with the locate, read or parse message.
std::expected<ResolvedConfig, ConfigError> resolve_configuration(const options::ConfigRequest& request,
                                                                 const std::optional<IdLabels>& id_labels);

/// As `resolve_configuration` without given labels, keeping the text that was read.
std::expected<ResolvedConfigFile, ConfigError> resolve_configuration_with_text(const options::ConfigRequest& request);

/// As `resolve_configuration_with_text` without the text (`config_text` stays empty: the file is
/// read in pieces, so a large one costs its parsed document only), but none when a request with a
/// container id has no configuration to find (NotFound, and it named neither a configuration nor a
/// workspace folder); other failures are returned.
std::expected<std::optional<ResolvedConfigFile>, ConfigError> resolve_optional_configuration(
    const options::ConfigRequest& request);

/// The request's workspace folder (canonical when possible), else the current directory;
/// fails with the system's message when the current directory cannot be read.
std::expected<std::filesystem::path, std::string> resolve_workspace_folder_arg(const options::ConfigRequest& request);

/// The host environment as a map, read afresh (entries that are not valid UTF-8 are left out).
base::EnvMap read_host_environment();

}  // namespace davuriderivo::config
