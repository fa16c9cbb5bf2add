#pragma once
// What a development container's definition reads besides the configuration: the image's
// environment (for $NAME in `containerEnv`) and whether GPUs are requested. Both the engine `run`
// of the container runtime and the compose override file use them.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "options/run_options.hpp"

namespace davuriderivo::image {

/// An image's environment: variable name to value.
using ImageEnv = std::map<std::string, std::string>;

/// Whether some string `containerEnv` value refers to a variable ("$" then a letter, "_" or "{"),
/// so that the image environment is needed.
bool container_env_needs_image_env(const nlohmann::json& config);

/// The image's `Config.Env` as a map, pulling the image once when it is not present locally.
/// Fails with the engine's message or "Failed to parse environment from image {}: {}".
std::expected<ImageEnv, std::string> read_image_env(const engine::Client& client, const std::string& image);

/// The image environment from `image inspect --format {{json .Config.Env}}` output (null or a list
/// of strings); fails with the parser's message or a shape error.
std::expected<ImageEnv, std::string> parse_image_env_output(std::string_view output);

/// Whether to pass "--gpus all": the configuration asks (hostRequirements.gpu present and not
/// false) and --gpu-availability says all, or detect finds the nvidia runtime. Fails when the
/// engine cannot be started.
std::expected<bool, std::string> should_request_gpus(const nlohmann::json& config, const engine::Client& client,
                                                     options::GpuAvailability availability);

/// Replaces $NAME and ${NAME} found in `vars`; everything else is copied as written. Never fails.
std::string expand_env_references(std::string_view text, const ImageEnv& vars);

}  // namespace davuriderivo::image
