/*
 * Decides which image a development container uses, and builds, pulls or pushes it through the
 * engine client. Compose configurations are passed on to the compose code; the others take a
 * Dockerfile build or a named image, with an optional Features layer on top. With Features, a
 * frozen lockfile is checked before the build and the lockfile is checked or written after it. The
 * build entry points return an image name, while those for up prefer the id of the image just
 * built. A further pair for up performs the checks and stages the Features without building.
 */
#include "image/dev_container_image.hpp"

#include <functional>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/engine.hpp"
#include "features/lockfile.hpp"
#include "features/resolve.hpp"
#include "image/build_args.hpp"
#include "image/compose/compose.hpp"
#include "image/features_layer.hpp"

namespace davuriderivo::image {

namespace {

// Shared by the build and up paths for a configuration that names neither a Dockerfile nor an
// image.
constexpr const char* kUnsupportedConfiguration =
    "Unsupported configuration: only image and build-based configs are supported natively";

bool has_build_object(const nlohmann::json& config) {
  auto it = config.find("build");
  return it != config.end() && it->is_object();
}

// A `build` object, or the older form that names the Dockerfile at the top level (`dockerFile`,
// with an optional `context`).
bool is_dockerfile_configuration(const nlohmann::json& config) {
  return has_build_object(config) || base::string_member(config, "dockerFile").has_value();
}

// The Dockerfile and the context as the configuration names them: `build.dockerfile` (else
// `build.dockerFile`) and `build.context`, or in the older form the top-level `dockerFile` and
// `context`; "Dockerfile" and "." where a text is missing.
std::pair<std::string, std::string> named_dockerfile_and_context(const nlohmann::json& config) {
  std::pair<std::string, std::string> named = {"Dockerfile", "."};
  // A build object takes precedence: when there is one, the top-level dockerFile and context are
  // not read.
  if (has_build_object(config)) {
    const nlohmann::json& build = config.at("build");
    auto file = build.find("dockerfile");
    // The second spelling is tried only when the first is absent. A first spelling that is present
    // but not a string leaves the default "Dockerfile".
    if (file == build.end()) file = build.find("dockerFile");
    if (file != build.end() && file->is_string()) named.first = file->get<std::string>();
    if (auto it = build.find("context"); it != build.end() && it->is_string()) named.second = it->get<std::string>();
  } else if (auto file = base::string_member(config, "dockerFile")) {
    named.first = std::move(*file);
    if (auto context = base::string_member(config, "context")) named.second = std::move(*context);
  }
  return named;
}

// The string members of `build.args`, in byte order of their names.
std::vector<std::pair<std::string, std::string>> string_build_args(const nlohmann::json& config) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!has_build_object(config)) return out;
  const nlohmann::json& build = config.at("build");
  if (auto build_args = build.find("args"); build_args != build.end() && build_args->is_object()) {
    for (const auto& [name, value] : build_args->items()) {
      if (value.is_string()) out.emplace_back(name, value.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Puts together the words of the engine's build command: the assembled options, then --pull, the
// build arguments and last the context. It must be used along with build_arg_client_env, which
// supplies the values left out of the words.
std::vector<std::string> build_dockerfile_args(const config::ResolvedConfig& config,
                                               const options::ImageBuildRequest& request, const std::string& image_name,
                                               bool final_image) {
  // Paths in the configuration are based on the directory of its file; the workspace folder serves
  // when the config path has no parent.
  const std::string base = config.config_path.has_parent_path() ? config.config_path.parent_path().string()
                                                                : config.workspace_folder.string();
  const auto [dockerfile, context] = named_dockerfile_and_context(config.config);

  auto words = assemble_engine_build_args(request, image_name, base::absolutize_path(base, dockerfile), final_image);
  if (request.pull_always) words.push_back("--pull");
  // Values (tokens, often) travel in the client's environment, out of the process list.
  for (const auto& [name, value] : string_build_args(config.config)) {
    words.push_back("--build-arg");
    // With a bare name after --build-arg the engine client takes the value from its own
    // environment. An argument TOKEN that passes this way appears as "--build-arg TOKEN", any
    // other as "NAME=value".
    words.push_back(engine::passes_in_client_environment(name, value) ? name : fmt::format("{}={}", name, value));
  }
  // The context is the positional argument of the build, so words added later would follow it.
  words.push_back(base::absolutize_path(base, context));
  return words;
}

// The other half of build_dockerfile_args: it applies the same test to the same arguments, so each
// bare name there has its value here. If the two tests differed, the build would lose a value
// without an error.
base::EnvMap build_arg_client_env(const nlohmann::json& config) {
  base::EnvMap env;
  for (auto& [name, value] : string_build_args(config)) {
    if (engine::passes_in_client_environment(name, value)) env.insert_or_assign(std::move(name), std::move(value));
  }
  return env;
}

// Runs the Dockerfile build and, when `image_id` is not null, stores the id the engine reported
// for the image. On failure `image_id` is left as it was.
std::expected<void, std::string> build_dockerfile_image(const config::ResolvedConfig& config,
                                                        const options::ImageBuildRequest& request,
                                                        const engine::Client& client, const std::string& image_name,
                                                        bool final_image, std::string* image_id) {
  auto words = build_dockerfile_args(config, request, image_name, final_image);
  // Has to come before the command is made from the words, because it may add the option that
  // makes the engine write the id.
  auto id_file = ImageIdFile::add_to_build_if(image_id != nullptr, words);
  if (!id_file) return std::unexpected(id_file.error());
  base::ProcessCommand command = client.command(words);
  // Build arguments overwrite variables of the same name that the client's command already
  // carries.
  for (auto& [name, value] : build_arg_client_env(config.config)) command.env.insert_or_assign(name, std::move(value));
  auto output = client.capture(command);
  // Two kinds of failure are kept apart: the program could not be run, or it ran and the build
  // failed.
  if (!output) return std::unexpected(client.spawn_failure_message(command.program, output.error()));
  if (output->exit_code != 0) return std::unexpected(engine::build_failure_text(*output));
  if (image_id) *image_id = (*id_file)->read_id();
  return {};
}

// Does nothing and succeeds when no push was requested, so callers need no check of their own.
std::expected<void, std::string> push_image(const options::ImageBuildRequest& request, const engine::Client& client,
                                            const std::string& image_name) {
  if (!request.push) return {};
  if (auto pushed = client.run_checked({"push", image_name}); !pushed) {
    return std::unexpected(pushed.error());
  }
  return {};
}

// Like push_image, a success without any engine call unless the request asks for it. It serves
// images used directly; builds ask for fresh bases through their own pull option.
std::expected<void, std::string> pull_image_if_requested(const options::ImageBuildRequest& request,
                                                         const engine::Client& client, const std::string& image) {
  if (!request.pull_always) return {};
  if (auto pulled = client.run_checked({"pull", image}); !pulled) {
    return std::unexpected(pulled.error());
  }
  return {};
}

// Keeps ASCII letters and digits and turns every other character into one "-", however many bytes
// it has: "café 1" becomes "caf--1". Case is kept here; derive_image_name lowers it.
std::string sanitize_name_component(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // The cast keeps the value in the range std::isalnum accepts; a negative char would be
    // undefined behavior.
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      result.push_back(std::isalnum(byte) ? static_cast<char>(byte) : '-');
      ++pos;
      continue;
    }
    result.push_back('-');
    // Advancing by the decoded length gives one "-" per character, and the loop ends only if that
    // length is never 0.
    pos += base::decode_utf8_at(text, pos).length;
  }
  return result;
}

// A requested name is returned unchanged. Otherwise the name comes from the last folder of the
// workspace path: "/work/My App/" gives "davuriderivo-my-app".
std::string derive_image_name(const std::optional<std::string>& image_name,
                              const std::filesystem::path& workspace_folder) {
  if (image_name) return *image_name;
  // Trailing slashes are removed first, since the filename of a path that ends in one is empty.
  std::string folder = workspace_folder.string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string component = std::filesystem::path(folder).filename().string();
  // The root folder has no name of its own, and a name that is not valid UTF-8 is not decoded;
  // both become "workspace".
  if (component.empty() || component == "/" || !base::is_valid_utf8(component)) component = "workspace";
  // Engines refuse upper-case letters in an image reference, so the derived name has none.
  return base::ascii_lower("davuriderivo-" + sanitize_name_component(component));
}

namespace {

// A Features road between the lockfile's checks: a frozen lockfile that does not match fails
// before `work` (anything built), and the lockfile is checked or written once `work` succeeded.
std::expected<void, std::string> within_lockfile_checks(const config::ResolvedConfig& config,
                                                        const options::FeaturesRequest& features_request,
                                                        const features::FeatureResolution& resolution,
                                                        const std::function<std::expected<void, std::string>()>& work) {
  if (auto frozen =
          features::check_frozen_lockfile(features_request, config.config_path, config.config, resolution.lock_records);
      !frozen) {
    return std::unexpected(frozen.error());
  }
  // When the work fails, the lockfile step is not reached, so the file is not updated for an image
  // that was not finished.
  if (auto done = work(); !done) return done;
  // This result is the final one: it can still report an error although the work, with its build
  // and push, has succeeded.
  return features::check_or_write_lockfile(features_request, config.config_path, config.config,
                                           resolution.lock_records);
}

// The roads after the Features are resolved: the Dockerfile or the image alone, or with the
// Features layer on top between the frozen lockfile check and the lockfile write.
// `image_to_run`, when given, receives the id of the image the last build produced, the Dockerfile's
// or the Features layer's (empty when the engine reported none).
std::expected<std::string, std::string> build_image_for_resolution(
    const config::ResolvedConfig& config, const options::FeaturesRequest& features_request,
    const options::ImageBuildRequest& request, const engine::Client& client,
    const std::optional<features::FeatureResolution>& resolution, std::string* image_to_run = nullptr) {
  // When both a Dockerfile and an image are configured, the Dockerfile wins in both branches
  // below.
  const bool dockerfile = is_dockerfile_configuration(config.config);
  const auto image = base::string_member(config.config, "image");
  if (!dockerfile && !image) return std::unexpected(std::string(kUnsupportedConfiguration));

  if (!resolution) {
    if (dockerfile) {
      std::string name = derive_image_name(request.image_name, config.workspace_folder);
      // Without Features the Dockerfile's image is the final one and gets the final name directly.
      if (auto built = build_dockerfile_image(config, request, client, name, true, image_to_run); !built)
        return std::unexpected(built.error());
      if (auto pushed = push_image(request, client, name); !pushed) return std::unexpected(pushed.error());
      return name;
    }
    if (auto pulled = pull_image_if_requested(request, client, *image); !pulled) return std::unexpected(pulled.error());
    // A plain image is neither renamed nor pushed: its own name is returned, and image_to_run
    // stays untouched.
    return *image;
  }

  std::string name = derive_image_name(request.image_name, config.workspace_folder);
  // Captures by reference, which holds because within_lockfile_checks runs it before this function
  // returns.
  const auto build = [&]() -> std::expected<void, std::string> {
    std::string base_image;
    bool pull = false;
    if (dockerfile) {
      // The Dockerfile's image gets a name of its own, such as "davuriderivo-app-base", because
      // the final name belongs to the Features layer built on it. Its id is not asked for, as it
      // is not the image to run.
      base_image = name + "-base";
      if (auto built = build_dockerfile_image(config, request, client, base_image, false); !built)
        return std::unexpected(built.error());
    } else {
      base_image = *image;
      // Only a named image is pulled as the base. One just built exists locally under a derived
      // name, and its own build has already received --pull.
      pull = request.pull_always;
    }
    if (auto built = build_features_image(request, client, base_image, name, resolution->install_features, pull,
                                          config.config, image_to_run);
        !built) {
      return std::unexpected(built.error());
    }
    // The push is part of the work, so a failed push also keeps the lockfile from being written.
    return push_image(request, client, name);
  };
  if (auto built = within_lockfile_checks(config, features_request, *resolution, build); !built) {
    return std::unexpected(built.error());
  }
  return name;
}

}  // namespace

// Builds with Features the caller has already resolved. The returned name is the requested or
// derived one, or the configured image when nothing had to be built.
std::expected<std::string, std::string> build_dev_container_image(
    const config::ResolvedConfig& config, const options::FeaturesRequest& features_request,
    const options::ImageBuildRequest& request, const engine::Client& client,
    const std::optional<features::FeatureResolution>& resolution) {
  // Checked first, so that a refused combination costs no engine call and leaves nothing half
  // done.
  if (auto refused = options::check_push_with_output(request)) return std::unexpected(*refused);
  if (compose::is_compose_configuration(config.config))
    return compose::build_compose_service_image(config, features_request, request, client, resolution);
  return build_image_for_resolution(config, features_request, request, client, resolution);
}

std::expected<std::string, std::string> build_dev_container_image(const config::ResolvedConfig& config,
                                                                  const options::FeaturesRequest& features_request,
                                                                  const options::ImageBuildRequest& request,
                                                                  const engine::Client& client) {
  // Comes before the Features are resolved, so a refused request ends without that work.
  if (auto refused = options::check_push_with_output(request)) return std::unexpected(*refused);
  // The compose code is called without a resolution here, so this function resolves Features only
  // for the other configurations.
  if (compose::is_compose_configuration(config.config))
    return compose::build_compose_service_image(config, features_request, request, client);
  auto resolution = features::resolve_features_with_lockfile(features_request, config.workspace_folder,
                                                             config.config_path, config.config);
  if (!resolution) return std::unexpected(resolution.error());
  return build_image_for_resolution(config, features_request, request, client, *resolution);
}

// Resolves the Features against the lockfile, then leaves everything else to the overload that
// takes a resolution. A resolution error ends the run before any image is pulled or built.
std::expected<std::string, std::string> prepare_up_image(const config::ResolvedConfig& config,
                                                         const options::FeaturesRequest& features_request,
                                                         const options::ImageBuildRequest& request,
                                                         const engine::Client& client,
                                                         const compose::ComposeProject* compose_project) {
  auto resolution = features::resolve_features_with_lockfile(features_request, config.workspace_folder,
                                                             config.config_path, config.config);
  if (!resolution) return std::unexpected(resolution.error());
  return prepare_up_image(config, features_request, request, client, *resolution, compose_project);
}

// Returns the reference the container should be started from: an image id where a build reported
// one, otherwise a name. Compose is tested first, then the cases that need a build, and last an
// image used as it is.
std::expected<std::string, std::string> prepare_up_image(const config::ResolvedConfig& config,
                                                         const options::FeaturesRequest& features_request,
                                                         const options::ImageBuildRequest& request,
                                                         const engine::Client& client,
                                                         const std::optional<features::FeatureResolution>& resolution,
                                                         const compose::ComposeProject* compose_project) {
  if (compose::is_compose_configuration(config.config)) {
    // A project the caller already holds is handed on; without one, the compose code is given the
    // configuration alone.
    if (compose_project) {
      return compose::build_compose_service_image(*compose_project, config, features_request, request, client,
                                                  resolution);
    }
    return compose::build_compose_service_image(config, features_request, request, client, resolution);
  }
  // An image with Features belongs here as well, because the Features layer has to be built on it.
  if (is_dockerfile_configuration(config.config) || resolution) {
    // The road of build; a Dockerfile build is run by its own id.
    if (auto refused = options::check_push_with_output(request)) return std::unexpected(*refused);
    std::string image_to_run;
    auto name = build_image_for_resolution(config, features_request, request, client, resolution, &image_to_run);
    if (!name) return std::unexpected(name.error());
    // The id stands for exactly the image this run built, while a name can be moved to another
    // image by a later build. The name is the fallback when no id was reported.
    return image_to_run.empty() ? *name : image_to_run;
  }
  if (const auto image = base::string_member(config.config, "image")) {
    // Nothing is built for a plain image, so the check of push against output does not apply and
    // only the requested pull is done.
    if (auto pulled = pull_image_if_requested(request, client, *image); !pulled) return std::unexpected(pulled.error());
    return *image;
  }
  return std::unexpected(std::string(kUnsupportedConfiguration));
}

// Goes through the same refusals as prepare_up_image for Dockerfile and image configurations, but
// builds and pulls nothing. With Features it stages them, so errors in that step still come to
// light.
std::expected<void, std::string> prepare_up_without_image(
    const config::ResolvedConfig& config, const options::FeaturesRequest& features_request,
    const options::ImageBuildRequest& request, const std::optional<features::FeatureResolution>& resolution) {
  const bool dockerfile = is_dockerfile_configuration(config.config);
  // The same condition under which prepare_up_image would build; a plain image without Features
  // skips the check in both.
  if (dockerfile || resolution) {
    if (auto refused = options::check_push_with_output(request)) return std::unexpected(*refused);
  }
  if (!dockerfile && !base::string_member(config.config, "image"))
    return std::unexpected(std::string(kUnsupportedConfiguration));
  // Without Features there is no lockfile to check and nothing to stage.
  if (!resolution) return {};
  // Staging takes the place of the build as the work, so a frozen lockfile that does not match
  // stops it, and the lockfile is checked or written only after it succeeds.
  return within_lockfile_checks(config, features_request, *resolution,
                                [&] { return stage_features_without_build(resolution->install_features); });
}

// Resolves the Features first, so a resolution error is reported before any refusal about push or
// an unsupported configuration.
std::expected<void, std::string> prepare_up_without_image(const config::ResolvedConfig& config,
                                                          const options::FeaturesRequest& features_request,
                                                          const options::ImageBuildRequest& request) {
  auto resolution = features::resolve_features_with_lockfile(features_request, config.workspace_folder,
                                                             config.config_path, config.config);
  if (!resolution) return std::unexpected(resolution.error());
  return prepare_up_without_image(config, features_request, request, *resolution);
}

}  // namespace davuriderivo::image
