#pragma once
// The compose project of a compose-based configuration: which compose files, the service that
// becomes the development container, the project name, and what the files say of the service.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_resolution.hpp"
#include "image/compose/yaml.hpp"

namespace davuriderivo::image::compose {

/// A service's `build` section.
struct ComposeBuildInfo {
  /// `context` as written; for a mapping without a string one, the first compose file's folder.
  std::string context;
  std::string dockerfile = "Dockerfile";
  std::optional<std::string> target;
  std::map<std::string, std::string> args;

  bool operator==(const ComposeBuildInfo&) const = default;
};

/// The development container's service as the compose files describe it, merged across the files
/// (per key, later files win; `build` replaced whole).
struct ComposeServiceInfo {
  std::optional<ComposeBuildInfo> build;
  std::optional<std::string> image;
  /// The service's `user`; absent when it has none (a YAML number is not taken).
  std::optional<std::string> user;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::vector<std::string>> command;
  /// Some file's entry for the service has a `build` key, whatever its value.
  bool declares_build = false;
};

/// A compose-based project, loaded afresh from the configuration by each road that needs one.
struct ComposeProject {
  /// In the order they are given to compose with "-f".
  std::vector<std::string> compose_files;
  /// The configuration's `service`, unchanged.
  std::string service;
  /// Already sanitised; may be empty when nothing of its source survives.
  std::string project_name;
  ComposeServiceInfo service_info;
  /// The service has a `build` section in some file.
  bool builds = false;
  /// The first compose file's "version:" line and an empty line, or "" (the override files' head).
  std::string version_line;
  /// The parsed compose files, in file order (read once, shared by the override writers).
  std::vector<YamlValue> documents;
};

/// True when the configuration names `dockerComposeFile` (any value) and a string `service`.
bool is_compose_configuration(const nlohmann::json& config);

/// The compose project of a compose-based configuration; none for any other configuration.
/// Reads the compose files and `.env` once each and starts no process. Fails with the compose
/// file list, project name or service messages, or a file's read or YAML error text.
std::expected<std::optional<ComposeProject>, std::string> load_compose_project(const config::ResolvedConfig& config);

/// The compose files of the configuration (see the fallbacks of an empty `dockerComposeFile`).
/// Fails "Compose configuration must define dockerComposeFile", "dockerComposeFile must be a
/// string or array of strings" or "dockerComposeFile entries must be strings".
std::expected<std::vector<std::string>, std::string> collect_compose_files(
    const nlohmann::json& config, const std::filesystem::path& config_folder,
    const std::filesystem::path& workspace_folder);

/// Splits a COMPOSE_FILE list at every ":" and resolves each piece against `base_folder` (an empty
/// piece gives the folder itself); none for no text.
std::optional<std::vector<std::string>> split_compose_file_list(const std::optional<std::string>& list,
                                                                const std::filesystem::path& base_folder);

/// Reads compose files at most once each, text and parsed document, for the readers below.
class ComposeFileSet {
 public:
  explicit ComposeFileSet(std::vector<std::string> files);
  /// A set whose texts are already in hand (one per file, in order): nothing is read from disk.
  ComposeFileSet(std::vector<std::string> files, std::vector<std::string> texts);
  const std::vector<std::string>& files() const { return files_; }
  /// The file's text; fails with the system's read error text.
  const std::expected<std::string, std::string>& text(std::size_t index);
  /// The file's parsed document; fails with the read error or the YAML reader's text.
  const std::expected<YamlValue, std::string>& document(std::size_t index);

 private:
  std::vector<std::string> files_;
  std::vector<std::optional<std::expected<std::string, std::string>>> texts_;
  std::vector<std::optional<std::expected<YamlValue, std::string>>> documents_;
};

/// The sanitised project name: COMPOSE_PROJECT_NAME, the first compose file's `.env`, the latest
/// top-level `name:` line, else the first compose file's folder. Fails "Compose configuration must
/// define at least one compose file" or with a read error text.
std::expected<std::string, std::string> resolve_compose_project_name(ComposeFileSet& files);

/// The service's entry merged across the files; fails "Unable to locate compose service `{}` in
/// compose configuration" when no file defines it, or with a read or YAML error text.
std::expected<ComposeServiceInfo, std::string> read_compose_service_info(ComposeFileSet& files,
                                                                         const std::string& service);

/// The first compose file's first "version:" line (indented ones too), trimmed, and "\n\n"; ""
/// when there is none or no file. Fails with the read error text.
std::expected<std::string, std::string> read_compose_version_line(ComposeFileSet& files);

/// The value of a top-level `name:` line: outer quotes removed, "$$", "${...}" and "$NAME" expanded
/// from the environment. Never fails.
std::string interpolate_compose_value(std::string_view text);

/// One "${...}" expression: NAME, NAME:-default or NAME-default. Never fails.
std::string lookup_compose_variable(std::string_view expression);

/// Lower-cased (Unicode), keeping only a-z, 0-9, "_" and "-".
std::string sanitize_compose_project_name(std::string_view text);

/// `entrypoint`/`command` as words: null gives none, a sequence its scalar items, a string its
/// shell-like words; none for any other value.
std::optional<std::vector<std::string>> split_compose_command(const YamlNode& value);

/// A build `args` mapping as pairs of scalar texts (entries whose key or value is no scalar skipped).
std::map<std::string, std::string> read_build_args_map(const YamlNode& mapping);

}  // namespace davuriderivo::image::compose
