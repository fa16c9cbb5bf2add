#pragma once

#include <atomic>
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
/// without "=" ignored), else the default labels (build_default_id_labels). Never fails.
IdLabels collect_id_labels(const std::vector<std::string>& id_label_options,
                           const std::vector<LabelPair>& default_labels);

/// The two default labels in fixed order: local folder, then config file (paths as display text).
/// The resolver computes them once per resolution (ResolvedConfig::default_id_labels).
std::vector<LabelPair> build_default_id_labels(const std::filesystem::path& workspace_folder,
                                               const std::filesystem::path& config_path);

/// While alive, counts the build_default_id_labels calls of every thread, so a test can show how
/// often one command computes them. The innermost count counts.
class DefaultIdLabelsCount {
 public:
  DefaultIdLabelsCount();
  ~DefaultIdLabelsCount();
  DefaultIdLabelsCount(const DefaultIdLabelsCount&) = delete;
  DefaultIdLabelsCount& operator=(const DefaultIdLabelsCount&) = delete;

  /// The calls counted so far.
  int calls() const { return calls_.load(); }

 private:
  friend std::vector<LabelPair> build_default_id_labels(const std::filesystem::path& workspace_folder,
                                                        const std::filesystem::path& config_path);
  std::atomic<int> calls_{0};
  DefaultIdLabelsCount* outer_;
};

/// The text under which a host path is compared with a label value; for "linux" the path unchanged.
std::string normalize_label_path(std::string_view platform, std::string_view path);

/// A path as display text (invalid UTF-8 replaced by U+FFFD).
std::string path_display_text(const std::filesystem::path& path);

}  // namespace davuriderivo::config
