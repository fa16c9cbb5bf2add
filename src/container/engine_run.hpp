#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/side_task.hpp"
#include "config/config_resolution.hpp"
#include "config/labels.hpp"
#include "engine/engine.hpp"
#include "image/compose/project.hpp"
#include "image/container_inputs.hpp"
#include "options/config_request.hpp"
#include "options/container_request.hpp"
#include "options/run_options.hpp"

namespace davuriderivo::container {

/// What the container step of `up` receives; borrowed for the duration of the step.
struct ContainerRunRequest {
  /// The resolved configuration, its `config` already merged with the Features' metadata.
  const config::ResolvedConfig& configuration;
  /// The command's engine client, built once by its handler.
  const engine::Client& client;
  /// The run options the container's creation decides with (GPUs, the metadata label).
  const options::ContainerOptions& options;
  /// The mounts the command line adds (checked by the handler before anything ran).
  const options::MountOptions& mounts;
  /// The image to run (after the UID update).
  std::string image_name;
  /// The workspace folder inside the container.
  std::string container_workspace_folder;
  /// The compose project `up` loaded for a compose-based configuration, so the step does not read
  /// the compose files again; loaded by the step itself when absent.
  const image::compose::ComposeProject* compose_project = nullptr;
  /// The engine's `-v` probe (engine::Client::is_wslc), started beside the steps before this one
  /// when creating the container was certain; the engine `run` takes its answer there. Asked in
  /// its place when absent.
  base::SideTask<bool>* wslc_probe = nullptr;
  /// The user `image_name` runs as, when the image step inspected it.
  std::optional<std::string> image_user;
};

// The image environment, $NAME expansion and the GPU decision live in build/, where the compose
// override writer uses them too.
using image::container_env_needs_image_env;
using image::expand_env_references;
using image::ImageEnv;
using image::parse_image_env_output;
using image::read_image_env;
using image::should_request_gpus;

/// Everything the engine `run` of a new container needs besides the configuration and the
/// client's mount words; gathered by run_dev_container, fixed here so the argument vector follows
/// from them alone.
struct DevContainerRunInputs {
  std::vector<config::LabelPair> default_labels;    ///< local folder, then config file
  std::string metadata_label;                       ///< the davuriderivo.metadata text
  std::string workspace_mount;                      ///< mount text of the workspace; blank: none
  std::vector<std::string> workspace_extra_mounts;  ///< worktree mounts (may be empty)
  std::vector<std::string> id_labels;               ///< --id-label values, as given
  ImageEnv image_env;                               ///< for $NAME in containerEnv
  options::MountOptions mounts;                     ///< --mount values, checked with the words
  std::string image;                                ///< the image to run
};

/// The keep-alive command every development container runs.
inline const std::vector<std::string> kKeepAliveCommand = {"/bin/sh", "-lc", "while sleep 1000; do :; done"};

/// The exact `run` argument vector: labels, mounts, flags, the `appPort` publishes ("-p"), runArgs,
/// -e, caps, security options, GPUs, image and keep-alive command. The mounts are the client's words
/// (engine::Client::mount_args); for a wslc engine the Linux-only flags are left out.
/// `request_gpus` is asked only after every mount converted. Fails with a mount conversion,
/// --mount validation or GPU probe error.
std::expected<std::vector<std::string>, std::string> build_dev_container_run_args(
    const nlohmann::json& config, const DevContainerRunInputs& inputs, const engine::Client& client,
    const std::function<std::expected<bool, std::string>()>& request_gpus);

/// Creates the development container with one engine `run`, its workspace mounted and its id
/// labels set as `config_request` says; returns its id. Fails with an engine, mount or
/// image-environment error, or "Container engine did not return a container id".
std::expected<std::string, std::string> run_dev_container(const ContainerRunRequest& request,
                                                          const options::ConfigRequest& config_request);

/// `rm -f` of a container, retried up to seven attempts 100 ms apart while the engine reports a
/// removal "already in progress"; fails with the engine's message.
std::expected<void, std::string> remove_container_with_retry(const engine::Client& client,
                                                             const std::string& container_id);

/// `start` of a stopped container; fails with the engine's message.
std::expected<void, std::string> start_container(const engine::Client& client, const std::string& container_id);

}  // namespace davuriderivo::container
