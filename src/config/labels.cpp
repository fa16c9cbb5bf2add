#include "config/labels.hpp"

#include "base/env.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::config {

std::string path_display_text(const std::filesystem::path& path) { return base::to_utf8_lossy(path.native()); }

std::vector<LabelPair> build_default_id_labels(const std::filesystem::path& workspace_folder,
                                               const std::filesystem::path& config_path) {
  return {
      {std::string(kLocalFolderLabel), path_display_text(workspace_folder)},
      {std::string(kConfigFileLabel), path_display_text(config_path)},
  };
}

IdLabels collect_id_labels(const std::vector<std::string>& id_label_options,
                           const std::filesystem::path& workspace_folder, const std::filesystem::path& config_path) {
  IdLabels labels = base::parse_env_assignments(id_label_options);
  if (!labels.empty()) return labels;
  for (auto& [name, value] : build_default_id_labels(workspace_folder, config_path)) {
    labels.emplace(std::move(name), std::move(value));
  }
  return labels;
}

std::string normalize_label_path(std::string_view platform, std::string_view path) {
  (void)platform;  // Only Linux hosts are supported; paths compare byte for byte there.
  return std::string(path);
}

}  // namespace davuriderivo::config
