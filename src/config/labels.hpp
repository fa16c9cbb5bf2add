#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace davuriderivo::config {

/// Labels that identify a development container: label name to label value.
/// Ordered by name, so consumers that need a stable order get it for free.
using IdLabels = std::map<std::string, std::string>;

/// One (name, value) label pair, as written onto a container.
using LabelPair = std::pair<std::string, std::string>;

/// Name of the label that records the host workspace folder.
inline constexpr std::string_view kLocalFolderLabel = "davuriderivo.local_folder";
/// Name of the label that records the configuration file path.
inline constexpr std::string_view kConfigFileLabel = "davuriderivo.config_file";

/// The id labels of a command: its id label options' "name=value" texts (later names win, texts
/// without "=" ignored), else the two default labels. Never fails.
IdLabels collect_id_labels(const std::vector<std::string>& id_label_options,
                           const std::filesystem::path& workspace_folder, const std::filesystem::path& config_path);

/// The two default labels in fixed order: local folder, then config file (paths as display text).
std::vector<LabelPair> build_default_id_labels(const std::filesystem::path& workspace_folder,
                                               const std::filesystem::path& config_path);

/// The text under which a host path is compared with a label value; for "linux" the path unchanged.
std::string normalize_label_path(std::string_view platform, std::string_view path);

/// A path as display text (invalid UTF-8 replaced by U+FFFD).
std::string path_display_text(const std::filesystem::path& path);

}  // namespace davuriderivo::config
