/*
 * Builds compose override YAML by plain string concatenation and saves it to temporary files. The
 * runtime text is emitted top down: version line, the keys of one service, then the top-level
 * volumes, which are derived from the same mount list as the service's own. Errors from the
 * mounts, the image environment or the GPU check return at once and drop the partial text. The
 * writers create a file only after the whole text exists, and hand its path to the caller, who can
 * hold it in a TempFileRemover.
 */
#include "image/compose/override_file.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "config/labels.hpp"
#include "config/metadata.hpp"
#include "image/compose/override_mounts.hpp"
#include "image/compose/override_yaml.hpp"
#include "image/container_inputs.hpp"

namespace davuriderivo::image::compose {

namespace {

// A string such as "yes" or "true" counts as false; the type test has to come first because
// `get<bool>` throws on a non-boolean.
bool is_true(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

// The heading is written for an array even when no item survives, so `[]` leaves a bare
// `security_opt:`. Items that aren't strings are dropped: `["SYS_PTRACE", 3]` gives one line.
void append_string_list(std::string& out, const nlohmann::json& config, std::string_view key,
                        std::string_view heading) {
  const nlohmann::json& list = base::member_or_null(config, key);
  if (!list.is_array()) return;
  out += fmt::format("    {}:\n", heading);
  for (const auto& item : list) {
    if (item.is_string()) out += "      - " + yaml_quoted_value(item.get_ref<const std::string&>()) + "\n";
  }
}

std::vector<std::string> collect_labels(const config::ResolvedConfig& config, const std::vector<std::string>& id_labels,
                                        const options::ContainerOptions& container_options,
                                        const std::string& container_workspace_folder) {
  std::vector<std::string> labels;
  for (const auto& [name, value] : config::default_id_labels_of(config)) {
    labels.push_back(name + "=" + value);
  }
  labels.push_back(fmt::format("{}={}", config::kMetadataLabel,
                               config::build_metadata_label(config.config, container_workspace_folder,
                                                            container_options.omit_config_remote_env_from_metadata)));
  labels.insert(labels.end(), id_labels.begin(), id_labels.end());
  return labels;
}

}  // namespace

TempFileRemover::~TempFileRemover() {
  if (path_) std::remove(path_->c_str());
}

std::string build_keep_alive_script(const nlohmann::json& config) {
  std::string joined;
  // An `entrypoints` array wins even when it is empty; `entrypoint` is then not looked at.
  if (const auto& entrypoints = base::member_or_null(config, "entrypoints"); entrypoints.is_array()) {
    bool first = true;
    for (const auto& entry : entrypoints) {
      if (!entry.is_string()) continue;
      // The flag, not an empty `joined`, decides on the separator, so an empty first string still
      // gets its blank line.
      if (!first) joined += "\n\n";
      joined += entry.get_ref<const std::string&>();
      first = false;
    }
  } else if (auto entrypoint = base::string_member(config, "entrypoint")) {
    joined = *entrypoint;
  }
  // `$$` is compose's escape for `$`, so the shell sees `"$@"` and `$!`. With no arguments `exec`
  // does nothing and the loop keeps the container alive. The sleep runs in the background under
  // `wait` because a shell delays a trap until its foreground command ends; this way signal 15
  // stops it at once.
  return fmt::format(
      "echo Container started\ntrap \"exit 0\" 15\n{}\nexec \"$$@\"\nwhile sleep 1 & wait $$!; do :; done", joined);
}

std::expected<std::string, std::string> build_runtime_override_text(
    const config::ResolvedConfig& config, const std::vector<std::string>& id_labels,
    const options::MountOptions& mounts, const engine::Client& client,
    const options::ContainerOptions& container_options, const ComposeProject& project,
    const std::string& container_workspace_folder, const std::optional<std::string>& image_name) {
  const nlohmann::json& json = config.config;
  const auto service = base::string_member(json, "service");
  if (!service) return std::unexpected(std::string("Compose configuration must define service"));
  const ComposeServiceInfo& info = project.service_info;

  // Copied as it is, so it must bring its own line breaks, as in `version: '3.8'` followed by a
  // blank line.
  std::string out = project.version_line;
  out += "services:\n";
  out += "  " + yaml_quoted_key(*service) + ":\n";
  out += "    labels:\n";
  for (const auto& label : collect_labels(config, id_labels, container_options, container_workspace_folder)) {
    out += "      - " + yaml_quoted_value(label) + "\n";
  }
  if (image_name) out += "    image: " + yaml_quoted_value(*image_name) + "\n";

  const bool override_command = is_true(base::member_or_null(json, "overrideCommand"));
  // After `sh -c script`, the next word becomes `$0`. The "-" fills that place so that the words
  // after it form `"$@"`.
  std::vector<std::string> entrypoint = {"/bin/sh", "-c", build_keep_alive_script(json), "-"};
  // This entrypoint replaces the service's own, whose words therefore have to be carried over as
  // arguments for the script's `exec`.
  if (!override_command && info.entrypoint) {
    entrypoint.insert(entrypoint.end(), info.entrypoint->begin(), info.entrypoint->end());
  }
  out += "    entrypoint: " + format_json_string_sequence(entrypoint) + "\n";
  // An override clears the command unless the service already has an empty list. Otherwise it is
  // cleared only for a service with an entrypoint and no command: `["tini"]` alone gets `command:
  // []`, while `["tini"]` with `["npm", "start"]` keeps its command.
  const bool empty_command =
      override_command ? (!info.command || !info.command->empty()) : (!info.command && info.entrypoint.has_value());
  if (empty_command) out += "    command: []\n";

  auto volumes = build_override_volumes(json, mounts);
  if (!volumes) return std::unexpected(volumes.error());
  if (!volumes->empty()) {
    out += "\n    volumes:\n";
    for (const auto& entry : *volumes) out += emit_yaml_sequence_item(entry);
  }

  if (const auto& env = base::member_or_null(json, "containerEnv"); env.is_object()) {
    ImageEnv image_env;
    // The image given by the caller wins over the one the service names. With neither, `image_env`
    // stays empty and the engine isn't asked.
    const std::optional<std::string>& env_image = image_name ? image_name : info.image;
    if (env_image && container_env_needs_image_env(json)) {
      auto read = read_image_env(client, *env_image);
      if (!read) return std::unexpected(read.error());
      image_env = std::move(*read);
    }
    // Collected apart so that the `environment:` heading is left out when no value is a string.
    std::string lines;
    for (const auto& [name, value] : env.items()) {
      if (!value.is_string()) continue;
      // Expansion must come before quoting, which doubles each remaining `$`. With PATH=/usr/bin,
      // `$PATH:/x$` becomes `/usr/bin:/x$` and then `'/usr/bin:/x$$'`.
      lines += "      " + yaml_quoted_key(name) + ": " +
               yaml_quoted_value(expand_env_references(value.get_ref<const std::string&>(), image_env)) + "\n";
    }
    if (!lines.empty()) out += "    environment:\n" + lines;
  }
  if (auto user = base::string_member(json, "containerUser")) out += "    user: " + yaml_quoted_value(*user) + "\n";
  if (is_true(base::member_or_null(json, "privileged"))) out += "    privileged: true\n";
  if (is_true(base::member_or_null(json, "init"))) out += "    init: true\n";
  append_string_list(out, json, "capAdd", "cap_add");
  append_string_list(out, json, "securityOpt", "security_opt");

  auto gpus = should_request_gpus(json, client, container_options.gpu_availability);
  if (!gpus) return std::unexpected(gpus.error());
  if (*gpus) {
    out +=
        "    deploy:\n      resources:\n        reservations:\n          devices:\n"
        "            - capabilities: [gpu]\n";
  }

  // Compose wants named volumes declared at the top level too. `external: true` tells it to expect
  // an existing volume instead of creating one.
  const auto named = collect_named_volumes(*volumes);
  if (!named.empty()) {
    out += "\nvolumes:\n";
    for (const auto& volume : named) {
      out += "  " + yaml_quoted_key(volume.name) + ":\n";
      if (volume.external) out += "    external: true\n";
    }
  }
  return out;
}

std::expected<std::string, std::string> write_runtime_override_file(
    const config::ResolvedConfig& config, const std::vector<std::string>& id_labels,
    const options::MountOptions& mounts, const engine::Client& client,
    const options::ContainerOptions& container_options, const ComposeProject& project,
    const std::string& container_workspace_folder, const std::optional<std::string>& image_name) {
  auto text = build_runtime_override_text(config, id_labels, mounts, client, container_options, project,
                                          container_workspace_folder, image_name);
  if (!text) return std::unexpected(text.error());
  return base::create_temp_file("davuriderivo-compose-override", "yml", *text);
}

std::optional<std::string> build_build_override_text(const ComposeProject& project,
                                                     const std::vector<std::string>& cache_from) {
  if (cache_from.empty()) return std::nullopt;
  std::string out = project.version_line;
  // The service name comes from the project here, not from the configuration as in the runtime
  // text.
  out += "services:\n  " + yaml_quoted_key(project.service) + ":\n    build:\n      cache_from:\n";
  for (const auto& source : cache_from) out += "        - " + yaml_quoted_value(source) + "\n";
  return out;
}

std::expected<std::optional<std::string>, std::string> write_build_override_file(
    const ComposeProject& project, const std::vector<std::string>& cache_from) {
  const auto text = build_build_override_text(project, cache_from);
  // Success without a path, which callers must tell apart from an error: the outer result holds a
  // value, the inner optional doesn't.
  if (!text) return std::optional<std::string>();
  auto path = base::create_temp_file("davuriderivo-compose-build-override", "yml", *text);
  if (!path) return std::unexpected(path.error());
  return std::optional<std::string>(std::move(*path));
}

}  // namespace davuriderivo::image::compose
