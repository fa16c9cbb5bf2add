#pragma once
// The records of a loaded configuration, apart from how it is located and loaded
// (config_resolution.hpp), so that the modules that read one (workspace.hpp, ...) sit below the
// loader that uses them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/labels.hpp"

namespace davuriderivo::config {

/// A located, parsed and locally substituted configuration.
struct ResolvedConfig {
  std::filesystem::path workspace_folder;
  /// The configuration file's path, never the override file's.
  std::filesystem::path config_path;
  /// Normally an object; key lookups in any other value find nothing.
  nlohmann::json config;
  /// The default id labels (build_default_id_labels of the two paths), computed once by the
  /// resolver for the lookup, the container's creation and the compose override; absent in a
  /// record built by hand. Read through default_id_labels_of.
  std::optional<std::vector<LabelPair>> default_id_labels = std::nullopt;
};

/// The default labels of a resolved configuration: those its resolution computed, else (a record
/// built by hand) build_default_id_labels of its two paths.
std::vector<LabelPair> default_id_labels_of(const ResolvedConfig& resolved);

/// A `ResolvedConfig` together with the exact text that was read (before comments and substitution).
struct ResolvedConfigFile {
  std::filesystem::path workspace_folder;
  std::filesystem::path config_path;
  std::string config_text;
  nlohmann::json config;
};

}  // namespace davuriderivo::config
