#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "config/config_resolution.hpp"
#include "features/resolve.hpp"
#include "image/compose/project.hpp"
#include "options/args.hpp"
#include "options/features_request.hpp"
#include "options/image_request.hpp"

namespace davuriderivo::image {

/// The image `up` runs (before the UID update): the configuration's image (pulled first with
/// --pull-always), its built Dockerfile or the image with the Features layer (each by the id of
/// this build, so a same-named workspace's build cannot take its place), or the compose service's
/// image (`compose_project`, when given, is the configuration's project as already loaded). Fails
/// with the build, pull, compose or unsupported-configuration message, or the Feature, lockfile
/// or Features layer message. `features_request` holds the Feature and lockfile options.
std::expected<std::string, std::string> prepare_up_image(const config::ResolvedConfig& config,
                                                         const options::FeaturesRequest& features_request,
                                                         const options::ImageBuildRequest& request,
                                                         const options::RunOptions& run_options,
                                                         const compose::ComposeProject* compose_project = nullptr);

/// prepare_up_image with the Features already resolved for this configuration (none when none
/// are asked for): the caller's resolution is built and locked, nothing is fetched again.
std::expected<std::string, std::string> prepare_up_image(const config::ResolvedConfig& config,
                                                         const options::FeaturesRequest& features_request,
                                                         const options::ImageBuildRequest& request,
                                                         const options::RunOptions& run_options,
                                                         const std::optional<features::FeatureResolution>& resolution,
                                                         const compose::ComposeProject* compose_project = nullptr);

/// prepare_up_image for an `up` that reuses the container it found and so runs no image, for a
/// configuration without compose: the engine is not asked, and everything else of that road
/// stays. Fails with the unsupported-configuration message and, with Features (`resolution`),
/// with the frozen lockfile check's, their staging's (stage_features_without_build: the build
/// context is made and removed, the warnings written) or the lockfile check or write's message.
std::expected<void, std::string> prepare_up_without_image(const config::ResolvedConfig& config,
                                                          const options::FeaturesRequest& features_request,
                                                          const options::ImageBuildRequest& request,
                                                          const std::optional<features::FeatureResolution>& resolution);

/// prepare_up_without_image with the Features resolved here first, as prepare_up_image without a
/// resolution does.
std::expected<void, std::string> prepare_up_without_image(const config::ResolvedConfig& config,
                                                          const options::FeaturesRequest& features_request,
                                                          const options::ImageBuildRequest& request);

/// The image road of `build`: checks --push/--output, resolves the Features, builds the Dockerfile
/// (or takes the image, or builds the compose service's), lays the Features layer on top when
/// Features are asked for (the Dockerfile's image then named "{name}-base"), pushes on request,
/// and checks the lockfile before the build and checks or writes it after. Returns the image
/// name, or the first error. `features_request` holds the Feature and lockfile options.
std::expected<std::string, std::string> build_dev_container_image(const config::ResolvedConfig& config,
                                                                  const options::FeaturesRequest& features_request,
                                                                  const options::ImageBuildRequest& request,
                                                                  const options::RunOptions& run_options);

/// build_dev_container_image with the Features already resolved for this configuration (none
/// when none are asked for), so a caller that resolved them does not fetch them again (the
/// compose build included).
std::expected<std::string, std::string> build_dev_container_image(
    const config::ResolvedConfig& config, const options::FeaturesRequest& features_request,
    const options::ImageBuildRequest& request, const options::RunOptions& run_options,
    const std::optional<features::FeatureResolution>& resolution);

/// One engine build of the configuration's Dockerfile tagged `image_name`; fails with the
/// runner's message or engine::build_failure_text. With `image_id`, "--iidfile" and a file in a
/// private temporary folder come before the context, and `image_id` receives the id the engine
/// wrote there (empty when it wrote none).
std::expected<void, std::string> build_dockerfile_image(const config::ResolvedConfig& config,
                                                        const options::ImageBuildRequest& request,
                                                        const options::RunOptions& run_options,
                                                        const std::string& image_name, bool final_image,
                                                        std::string* image_id = nullptr);

/// The words of that build (without "--iidfile"): the shared build arguments, "--pull" on
/// request, the configuration's string build args in name order, then the context. The Dockerfile
/// and context are the `build` object's, else the top-level `dockerFile` and `context` of the
/// older form, relative to the configuration file's folder. A build arg is
/// written as its name alone when its value can travel in the client's environment
/// (build_arg_client_env), else NAME=VALUE.
std::vector<std::string> build_dockerfile_args(const config::ResolvedConfig& config,
                                               const options::ImageBuildRequest& request, const std::string& image_name,
                                               bool final_image);

/// The build arg values that the engine client is given in its environment for that build.
base::EnvMap build_arg_client_env(const nlohmann::json& config);

/// Engine `push` of the image when --push is true; nothing otherwise.
std::expected<void, std::string> push_image(const options::ImageBuildRequest& request,
                                            const options::RunOptions& run_options, const std::string& image_name);

/// Engine `pull` of the image when --pull-always is in force; nothing otherwise.
std::expected<void, std::string> pull_image_if_requested(const options::ImageBuildRequest& request,
                                                         const options::RunOptions& run_options,
                                                         const std::string& image);

/// `image_name` (the --image-name value), else "davuriderivo-" and the sanitised last component of
/// the folder ("workspace" when it has none or it is not UTF-8), lower-cased as image references
/// require.
std::string derive_image_name(const std::optional<std::string>& image_name,
                              const std::filesystem::path& workspace_folder);

/// ASCII letters and digits kept; every other character (each non-ASCII one too) becomes "-".
std::string sanitize_name_component(std::string_view text);

}  // namespace davuriderivo::image
