#pragma once
// The compose commands of a compose-based configuration: `up` for the container step, `logs` for
// failure reports, the service image build (with its option refusals, optional pre-pull and the
// Features layer), the profile override file, and the engine lookup of the service's container
// by its compose labels. Every compose process goes through the engine client's compose.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "config/config_resolution.hpp"
#include "engine/container_listing.hpp"
#include "engine/engine.hpp"
#include "features/resolve.hpp"
#include "image/compose/project.hpp"
#include "options/container_request.hpp"
#include "options/features_request.hpp"
#include "options/image_request.hpp"

namespace davuriderivo::image::compose {

/// What a successful compose `up` printed, for the report when the container is not running.
struct ComposeUpOutput {
  std::string project_name;
  std::string service;
  std::string stdout;
  std::string stderr;
};

/// The message of a compose road handed a configuration that is not compose-based.
inline constexpr const char* kComposeConfigurationExpected = "Compose configuration was expected but not found";

/// The compose project of the configuration; fails with kComposeConfigurationExpected when it is
/// not compose-based, or with the load error.
std::expected<ComposeProject, std::string> require_compose_project(const config::ResolvedConfig& config);

/// "--project-name", the name, "-f" and each compose file, "-f" and the override file when given,
/// the subcommand, then `extra`. Never fails.
std::vector<std::string> compose_base_args(const ComposeProject& project, const std::string& subcommand,
                                           const std::optional<std::string>& override_file,
                                           const std::vector<std::string>& extra);

/// The configuration's `runServices` strings with the project's service appended when missing;
/// none when it is absent, not an array or empty.
std::optional<std::vector<std::string>> read_run_services(const nlohmann::json& config, const ComposeProject& project);

/// The profile override text ("profiles: !reset []" for every service that has profiles after
/// all files); none without a run-services list or when no service has profiles.
std::optional<std::string> build_profile_override_text(const ComposeProject& project,
                                                       const std::optional<std::vector<std::string>>& run_services);

/// Writes build_profile_override_text to a new private temporary file; none when there is no text.
std::expected<std::optional<std::string>, std::string> write_profile_override_file(
    const ComposeProject& project, const std::optional<std::vector<std::string>>& run_services);

/// Compose `up -d` (with "--no-recreate" on request and the run services) with the runtime and
/// profile override files, both removed afterwards; `id_labels` and `mounts` as for
/// build_runtime_override_text. Fails with the override, spawn or compose failure text.
std::expected<ComposeUpOutput, std::string> compose_up(
    const ComposeProject& project, const config::ResolvedConfig& config, const std::vector<std::string>& id_labels,
    const options::MountOptions& mounts, const engine::Client& client,
    const options::ContainerOptions& container_options, const std::string& container_workspace_folder,
    const std::string& image_name, bool no_recreate);

/// Compose `logs` of the service, whatever its exit code; fails only when compose cannot start.
std::expected<base::ProcessOutput, std::string> compose_logs(const ComposeProject& project,
                                                             const engine::Client& client);

/// The engine `ps -q` ([-a] --no-trunc) of the project's service by its compose labels: the first
/// listed id (the full id), or none. Fails with the engine's message.
std::expected<std::optional<std::string>, std::string> find_compose_service_container(const ComposeProject& project,
                                                                                      const engine::Client& client,
                                                                                      bool include_stopped);

/// The same after loading the configuration's project (its error, or
/// kComposeConfigurationExpected, is returned).
std::expected<std::optional<std::string>, std::string> find_compose_service_container(
    const config::ResolvedConfig& config, const engine::Client& client, bool include_stopped);

/// The project's service container by one engine listing of every state by its compose labels
/// (engine::build_state_listing_args): the first listed that runs (running, paused, restarting),
/// else the first listed, or none. Fails with the engine's message.
std::expected<std::optional<engine::ListedContainer>, std::string> choose_compose_service_container(
    const ComposeProject& project, const engine::Client& client);

/// The image of the compose service: built with compose `build` when the service builds
/// (pre-pulling images with --pull-always), with the Features layer on top when Features are
/// asked for. Fails with a refusal (options::check_compose_build_options), Feature, pull, build
/// or compose message. `features_request` holds the Feature and lockfile options.
std::expected<std::string, std::string> build_compose_service_image(const ComposeProject& project,
                                                                    const config::ResolvedConfig& config,
                                                                    const options::FeaturesRequest& features_request,
                                                                    const options::ImageBuildRequest& request,
                                                                    const engine::Client& client);

/// The same after loading the configuration's project.
std::expected<std::string, std::string> build_compose_service_image(const config::ResolvedConfig& config,
                                                                    const options::FeaturesRequest& features_request,
                                                                    const options::ImageBuildRequest& request,
                                                                    const engine::Client& client);

/// build_compose_service_image with the Features already resolved for this configuration (none
/// when none are asked for), so a caller that resolved them does not fetch them again.
std::expected<std::string, std::string> build_compose_service_image(
    const ComposeProject& project, const config::ResolvedConfig& config,
    const options::FeaturesRequest& features_request, const options::ImageBuildRequest& request,
    const engine::Client& client, const std::optional<features::FeatureResolution>& resolution);

/// The same after loading the configuration's project.
std::expected<std::string, std::string> build_compose_service_image(
    const config::ResolvedConfig& config, const options::FeaturesRequest& features_request,
    const options::ImageBuildRequest& request, const engine::Client& client,
    const std::optional<features::FeatureResolution>& resolution);

/// Compose `config` (with the profile override), then engine `pull` of every image the services
/// to start and their dependencies use, once per image and platform; services that build are not
/// pulled. Fails with the compose, YAML, missing-service or pull message.
std::expected<void, std::string> pull_compose_service_images(const ComposeProject& project,
                                                             const config::ResolvedConfig& config,
                                                             const engine::Client& client);

/// Adds the service's dependencies (depends_on, links, volumes_from, service: modes) and then the
/// service to `pull` when it has an image and does not build, depth first. Fails "Unable to locate
/// compose service `{}` in resolved configuration".
std::expected<void, std::string> collect_service_closure(const YamlNode& services, const std::string& name,
                                                         std::set<std::string>& visited,
                                                         std::vector<std::string>& pull);

/// The service a links/volumes_from entry names (text before ":"); none for "" and "container".
std::optional<std::string> reference_service_name(const std::string& entry);

/// The name compose gives a built service image: project and service joined by "_" for compose
/// before 2.8 (by its `version --short`), else by "-". Never fails.
std::string default_compose_image_name(const ComposeProject& project, const engine::Client& client);

/// The separator for a `version --short` answer: "_" before 2.8, "-" from 2.8 on and for anything
/// unreadable.
std::string compose_image_name_separator(const std::string& version_output);

/// The Features image's name: `image_name` (the --image-name value); else the service image itself
/// when the service builds (compose rebuilds that tag every time); else, for a pulled image, a name
/// of the project and service, so the upstream tag never carries the Features.
std::string compose_features_image_name(const ComposeProject& project, const std::optional<std::string>& image_name,
                                        const std::string& service_image);

}  // namespace davuriderivo::image::compose
