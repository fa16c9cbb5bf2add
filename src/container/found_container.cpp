/*
 * Decides whether a container that was found should hand its own labels to the configuration. The
 * inspecting function fetches the engine's document and passes it to the selecting function, which
 * calls no engine and tells every mismatch as an empty optional. Only a failed inspection becomes
 * an error, so callers can tell "no labels" from "could not look".
 */
#include "container/found_container.hpp"

#include "container/inspect.hpp"

namespace davuriderivo::container {

namespace {

constexpr std::string_view kLinux = "linux";

// Only the workspace path goes through this normalization; the container's label is compared
// exactly as it is stored.
std::string label_text(const std::filesystem::path& path) {
  return config::normalize_label_path(kLinux, config::path_display_text(path));
}

}  // namespace

std::optional<config::IdLabels> select_found_container_labels(const nlohmann::json& document,
                                                              const OptionalPath& workspace_folder,
                                                              const OptionalPath& config_path) {
  if (!workspace_folder || !config_path) return std::nullopt;
  if (!document.is_array() || document.empty() || !document.front().is_object()) {
    return std::nullopt;
  }
  const auto config = document.front().find("Config");
  if (config == document.front().end() || !config->is_object()) return std::nullopt;
  const auto labels = config->find("Labels");
  if (labels == config->end() || !labels->is_object()) return std::nullopt;

  const auto local = labels->find(config::kLocalFolderLabel);
  const auto config_file = labels->find(config::kConfigFileLabel);
  if (local == labels->end() || !local->is_string()) return std::nullopt;
  // Only a string counts as a configuration-file label here. A number under that key does not stop
  // the local-folder label from being returned.
  if (config_file != labels->end() && config_file->is_string()) return std::nullopt;
  const auto& value = local->get_ref<const std::string&>();
  if (value != label_text(*workspace_folder)) return std::nullopt;
  return config::IdLabels{{std::string(config::kLocalFolderLabel), value}};
}

std::expected<std::optional<config::IdLabels>, std::string> inspect_found_container(
    const engine::Client& client, const std::string& container_id, const OptionalPath& workspace_folder,
    const OptionalPath& config_path) {
  // Returning here spares the engine call. A missing configuration path is not checked at this
  // point, so the container is still inspected and the selection then returns none.
  if (!workspace_folder) return std::optional<config::IdLabels>();
  const auto document = inspect_container(client, container_id);
  if (!document) return std::unexpected(document.error());
  return select_found_container_labels(*document, workspace_folder, config_path);
}

}  // namespace davuriderivo::container
