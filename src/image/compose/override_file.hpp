#pragma once
// The generated compose override files: the runtime one that compose `up` gets (labels, image,
// keep-alive entrypoint, volumes, environment, user and security settings, GPUs) and the build
// one that compose `build` gets (extra cache sources). Texts are built by pure functions; the
// writers put them in private temporary files that the compose commands remove after use.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_resolution.hpp"
#include "engine/engine.hpp"
#include "image/compose/project.hpp"
#include "options/container_request.hpp"
#include "options/run_options.hpp"

namespace davuriderivo::image::compose {

/// The keep-alive script of the service's entrypoint around the configuration's own entrypoints
/// (`entrypoints` joined by blank lines, else `entrypoint`, else nothing).
std::string build_keep_alive_script(const nlohmann::json& config);

/// The text of the runtime override file for the configuration (merged with the Features'
/// metadata) and its project; `id_labels` (the --id-label values) follow the default id labels
/// and the metadata label, and `mounts` (the --mount values) follow the configuration's. Reads the image environment
/// only for a `containerEnv` value that refers to a variable, and asks the engine about GPUs only when the
/// configuration wants them. Fails "Compose configuration must define service", or with the
/// --mount, image environment or GPU probe error.
std::expected<std::string, std::string> build_runtime_override_text(
    const config::ResolvedConfig& config, const std::vector<std::string>& id_labels,
    const options::MountOptions& mounts, const engine::Client& client,
    const options::ContainerOptions& container_options, const ComposeProject& project,
    const std::string& container_workspace_folder, const std::optional<std::string>& image_name);

/// Writes build_runtime_override_text to a new private temporary file
/// ("davuriderivo-compose-override-....yml"); returns its path, or the first error.
std::expected<std::string, std::string> write_runtime_override_file(
    const config::ResolvedConfig& config, const std::vector<std::string>& id_labels,
    const options::MountOptions& mounts, const engine::Client& client,
    const options::ContainerOptions& container_options, const ComposeProject& project,
    const std::string& container_workspace_folder, const std::optional<std::string>& image_name);

/// The build override text listing every cache source (the `--cache-from` values); none without one.
std::optional<std::string> build_build_override_text(const ComposeProject& project,
                                                     const std::vector<std::string>& cache_from);

/// Writes build_build_override_text to a new private temporary file
/// ("davuriderivo-compose-build-override-....yml"); none without a cache source. Fails with the
/// system's error text.
std::expected<std::optional<std::string>, std::string> write_build_override_file(
    const ComposeProject& project, const std::vector<std::string>& cache_from);

/// Removes a temporary file when it goes out of scope, ignoring errors; holds none when empty.
class TempFileRemover {
 public:
  explicit TempFileRemover(std::optional<std::string> path = std::nullopt) : path_(std::move(path)) {}
  ~TempFileRemover();
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;
  const std::optional<std::string>& path() const { return path_; }

 private:
  std::optional<std::string> path_;
};

}  // namespace davuriderivo::image::compose
