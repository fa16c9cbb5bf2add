/*
 * Builds the labels that identify a container and the text form of the paths in them. A command's
 * own "name=value" options replace the default pair as a whole. Living counts form a stack through
 * one shared pointer, so they must be destroyed in the reverse order of their creation.
 */
#include "config/labels.hpp"

#include "base/env.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::config {

namespace {

// Null while nothing counts. Atomic because any thread building labels reads it.
std::atomic<DefaultIdLabelsCount*> innermost_count = nullptr;

}  // namespace

std::string path_display_text(const std::filesystem::path& path) { return base::to_utf8_lossy(path.native()); }

std::vector<LabelPair> build_default_id_labels(const std::filesystem::path& workspace_folder,
                                               const std::filesystem::path& config_path) {
  if (auto* count = innermost_count.load()) ++count->calls_;
  return {
      {std::string(kLocalFolderLabel), path_display_text(workspace_folder)},
      {std::string(kConfigFileLabel), path_display_text(config_path)},
  };
}

DefaultIdLabelsCount::DefaultIdLabelsCount() : outer_(innermost_count.load()) { innermost_count = this; }

DefaultIdLabelsCount::~DefaultIdLabelsCount() { innermost_count = outer_; }

IdLabels collect_id_labels(const std::vector<std::string>& id_label_options,
                           const std::vector<LabelPair>& default_labels) {
  IdLabels labels = base::parse_env_assignments(id_label_options);
  // Options without "=" are already dropped here, so {"novalue"} alone still gets the defaults.
  if (!labels.empty()) return labels;
  for (const auto& [name, value] : default_labels) labels.emplace(name, value);
  return labels;
}

std::string normalize_label_path(std::string_view platform, std::string_view path) {
  (void)platform;  // Only Linux hosts are supported; paths compare byte for byte there.
  return std::string(path);
}

}  // namespace davuriderivo::config
