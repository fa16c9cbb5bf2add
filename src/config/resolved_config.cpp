/*
 * Copies out the record's stored labels; without them, builds a new list on every call, caching
 * nothing.
 */
#include "config/resolved_config.hpp"

namespace davuriderivo::config {

std::vector<LabelPair> default_id_labels_of(const ResolvedConfig& resolved) {
  if (resolved.default_id_labels) return *resolved.default_id_labels;
  return build_default_id_labels(resolved.workspace_folder, resolved.config_path);
}

}  // namespace davuriderivo::config
