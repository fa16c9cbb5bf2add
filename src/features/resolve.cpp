#include "features/resolve.hpp"

#include "features/lockfile.hpp"

namespace davuriderivo::features {

bool features_requested(const options::Args& args, const nlohmann::json& config) {
  if (options::get_option_value(args, "--additional-features")) return true;
  if (!config.is_object()) return false;
  auto it = config.find("features");
  return it != config.end() && it->is_object() && !it->empty();
}

std::expected<std::optional<FeatureResolution>, std::string> resolve_features(const options::Args& args,
                                                                              const std::filesystem::path&,
                                                                              const std::filesystem::path&,
                                                                              const nlohmann::json& config) {
  if (!features_requested(args, config)) return std::optional<FeatureResolution>{};
  return std::unexpected(std::string(kFeatureResolutionUnavailable));
}

std::expected<std::optional<FeatureResolution>, std::string> resolve_features_with_lockfile(
    const options::Args& args, const std::filesystem::path& workspace_folder, const std::filesystem::path& config_path,
    const nlohmann::json& config) {
  if (auto error = validate_lockfile_flags(args)) return std::unexpected(*error);
  return resolve_features(args, workspace_folder, config_path, config);
}

}  // namespace davuriderivo::features
