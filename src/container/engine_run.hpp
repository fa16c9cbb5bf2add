#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_resolution.hpp"
#include "config/labels.hpp"
#include "options/args.hpp"

namespace davuriderivo::container {

/// What the container step of `up` receives; borrowed for the duration of the step.
struct ContainerRunRequest {
  /// The resolved configuration, its `config` already merged with the Features' metadata.
  const config::ResolvedConfig& configuration;
  /// The command's argument words, read again for the step's own options.
  const options::Args& args;
  /// The command's run options, parsed once by its handler.
  const options::RunOptions& run_options;
  /// The image to run (after the UID update).
  std::string image_name;
  /// The workspace folder inside the container.
  std::string container_workspace_folder;
};

/// An image's environment: variable name to value.
using ImageEnv = std::map<std::string, std::string>;

/// Everything the engine `run` of a new container needs besides the configuration and the
/// argument words; gathered by run_dev_container, fixed here so the argument vector is pure.
struct DevContainerRunInputs {
  std::vector<config::LabelPair> default_labels;    ///< local folder, then config file
  std::string metadata_label;                       ///< the davuriderivo.metadata text
  std::string workspace_mount;                      ///< mount text of the workspace
  std::vector<std::string> workspace_extra_mounts;  ///< worktree mounts (may be empty)
  ImageEnv image_env;                               ///< for $NAME in containerEnv
  std::string image;                                ///< the image to run
  bool wslc = false;                                ///< engine wants -v mount syntax
};

/// The keep-alive command every development container runs.
inline const std::vector<std::string> kKeepAliveCommand = {"/bin/sh", "-lc", "while sleep 1000; do :; done"};

/// The exact `run` argument vector: labels, mounts, flags, runArgs, -e, caps, security options,
/// GPUs, image and keep-alive command. `request_gpus` is asked only after every mount converted.
/// Fails with a mount conversion, --mount validation or GPU probe error.
std::expected<std::vector<std::string>, std::string> build_dev_container_run_args(
    const nlohmann::json& config, const options::Args& args, const DevContainerRunInputs& inputs,
    const std::function<std::expected<bool, std::string>()>& request_gpus);

/// Whether some string `containerEnv` value refers to a variable ("$" then a letter, "_" or "{"),
/// so that the image environment is needed.
bool container_env_needs_image_env(const nlohmann::json& config);

/// Creates the development container with one engine `run`; returns its id. Fails with an engine,
/// mount or image-environment error, or "Container engine did not return a container id".
std::expected<std::string, std::string> run_dev_container(const ContainerRunRequest& request);

/// `rm -f` of a container, retried up to seven attempts 100 ms apart while the engine reports a
/// removal "already in progress"; fails with the engine's message.
std::expected<void, std::string> remove_container_with_retry(const options::RunOptions& run_options,
                                                             const std::string& container_id);

/// `start` of a stopped container; fails with the engine's message.
std::expected<void, std::string> start_container(const options::RunOptions& run_options,
                                                 const std::string& container_id);

/// The image's `Config.Env` as a map, pulling the image once when it is not present locally.
/// Fails with the engine's message or "Failed to parse environment from image {}: {}".
std::expected<ImageEnv, std::string> read_image_env(const options::RunOptions& run_options, const std::string& image);

/// The image environment from `image inspect --format {{json .Config.Env}}` output (null or a list
/// of strings); fails with the parser's message or a shape error.
std::expected<ImageEnv, std::string> parse_image_env_output(std::string_view output);

/// Whether to pass "--gpus all": the configuration asks (hostRequirements.gpu present and not
/// false) and --gpu-availability says all, or detect finds the nvidia runtime. Fails when the
/// engine cannot be started.
std::expected<bool, std::string> should_request_gpus(const nlohmann::json& config,
                                                     const options::RunOptions& run_options);

/// Replaces $NAME and ${NAME} found in `vars`; everything else is copied as written. Never fails.
std::string expand_env_references(std::string_view text, const ImageEnv& vars);

}  // namespace davuriderivo::container
