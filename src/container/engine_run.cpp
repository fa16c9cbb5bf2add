/*
 * Builds the argument list for the engine's run command, runs it and returns the new container's
 * id; it also removes and starts containers. run_dev_container gathers the inputs in a fixed order
 * (metadata label, image environment, engine kind, workspace mounts) and passes them to
 * build_dev_container_run_args, which stops at the first mount or GPU error. Failures travel
 * upward as text in std::expected. In the list, options come before the image and the keep-alive
 * command after it, because the engine reads what follows the image as the container's command.
 */
#include "container/engine_run.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "config/metadata.hpp"
#include "config/mounts.hpp"
#include "config/workspace.hpp"
#include "container/command_env.hpp"
#include "engine/engine.hpp"

namespace davuriderivo::container {

namespace {

// Seven attempts have six pauses between them, so waiting adds at most about 600 ms to the time
// the commands take.
constexpr int kRemoveAttempts = 7;
constexpr auto kRemoveRetryPause = std::chrono::milliseconds(100);

// Only a JSON true counts; the text "true" or the number 1 does not. The type is checked first
// because get<bool> throws on other types.
bool is_true(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

// Puts the flag before each text item, so ["A", "B"] with "--cap-add" gives --cap-add A --cap-add
// B. An empty flag adds the items bare. A value that is not an array adds nothing, and items that
// are not text are skipped.
void append_strings(std::vector<std::string>& out, const nlohmann::json& list, std::string_view flag) {
  if (!list.is_array()) return;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    if (!flag.empty()) out.emplace_back(flag);
    out.push_back(item.get<std::string>());
  }
}

// `appPort` publishes ports: a number N on the loopback address only (127.0.0.1:N:N), a text as
// the engine's own -p value, an array one entry at a time.
void append_app_ports(std::vector<std::string>& out, const nlohmann::json& app_port) {
  const auto append_one = [&](const nlohmann::json& port) {
    // Anything else, such as a fraction, an object or an array nested in the list, adds no
    // arguments.
    if (port.is_number_integer()) {
      out.emplace_back("-p");
      out.push_back(fmt::format("127.0.0.1:{0}:{0}", port.dump()));
    } else if (port.is_string()) {
      out.emplace_back("-p");
      out.push_back(port.get<std::string>());
    }
  };
  if (!app_port.is_array()) return append_one(app_port);
  for (const auto& port : app_port) append_one(port);
}

// The client decides which words a mount turns into. They are added only after the conversion
// succeeds, so an error leaves out unchanged.
std::expected<void, std::string> append_mount(std::vector<std::string>& out, std::string_view spec,
                                              const engine::Client& client) {
  auto converted = client.mount_args(spec);
  if (!converted) return std::unexpected(converted.error());
  out.insert(out.end(), converted->begin(), converted->end());
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> build_dev_container_run_args(
    const nlohmann::json& config, const DevContainerRunInputs& inputs, const engine::Client& client,
    const std::function<std::expected<bool, std::string>()>& request_gpus) {
  const bool wslc = client.is_wslc();
  std::vector<std::string> out = {"run", "-d"};
  for (const auto& [name, value] : inputs.default_labels) {
    out.emplace_back("--label");
    out.push_back(name + "=" + value);
  }
  out.emplace_back("--label");
  out.push_back(fmt::format("{}={}", config::kMetadataLabel, inputs.metadata_label));

  // A blank `workspaceMount` is how a configuration that mounts the workspace itself (through
  // runArgs) says "no workspace mount"; the engine refuses an empty --mount value.
  if (!base::trim_unicode_white_space(inputs.workspace_mount).empty()) {
    if (auto added = append_mount(out, inputs.workspace_mount, client); !added) {
      return std::unexpected(added.error());
    }
  }
  // The key's presence counts, not its value: a blank workspaceMount also turns off the extra
  // mounts. run_dev_container applies the same test before it collects them.
  if (!config.is_object() || !config.contains("workspaceMount")) {
    for (const auto& extra : inputs.workspace_extra_mounts) {
      if (auto added = append_mount(out, extra, client); !added) {
        return std::unexpected(added.error());
      }
    }
  }
  // These two options, and capAdd and securityOpt further down, are left out without an error when
  // the client reports is_wslc.
  if (!wslc) {
    if (is_true(base::member_or_null(config, "init"))) out.emplace_back("--init");
    if (is_true(base::member_or_null(config, "privileged"))) out.emplace_back("--privileged");
  }
  for (const auto& label : inputs.id_labels) {
    out.emplace_back("--label");
    out.push_back(label);
  }
  if (const auto& mounts = base::member_or_null(config, "mounts"); mounts.is_array()) {
    for (const auto& entry : mounts) {
      const auto spec = config::format_mount_object(entry);
      // An entry that gives no mount text is skipped, whereas a mount option that fails validation
      // below ends the build.
      if (!spec) continue;
      if (auto added = append_mount(out, *spec, client); !added) {
        return std::unexpected(added.error());
      }
    }
  }
  const auto option_mounts = config::validate_mount_options(inputs.mounts);
  if (!option_mounts) return std::unexpected(option_mounts.error());
  for (const auto& spec : *option_mounts) {
    if (auto added = append_mount(out, spec, client); !added) {
      return std::unexpected(added.error());
    }
  }
  append_app_ports(out, base::member_or_null(config, "appPort"));
  // The empty flag passes runArgs through word by word, so a flag and its value may be separate
  // entries.
  append_strings(out, base::member_or_null(config, "runArgs"), "");
  if (const auto& env = base::member_or_null(config, "containerEnv"); env.is_object()) {
    for (const auto& [name, value] : env.items()) {
      if (!value.is_string()) continue;
      out.emplace_back("-e");
      // image_env stays empty unless run_dev_container found that the configuration needs it.
      out.push_back(name + "=" + expand_env_references(value.get_ref<const std::string&>(), inputs.image_env));
    }
  }
  if (!wslc) {
    append_strings(out, base::member_or_null(config, "capAdd"), "--cap-add");
    append_strings(out, base::member_or_null(config, "securityOpt"), "--security-opt");
  }
  // Asked only after all mounts have been accepted, so a mount error is reported first and no GPU
  // decision is made for a run that cannot happen.
  const auto gpus = request_gpus();
  if (!gpus) return std::unexpected(gpus.error());
  if (*gpus) out.insert(out.end(), {"--gpus", "all"});
  // The image must follow the last option; an option placed after it would become part of the
  // container's command.
  out.push_back(inputs.image);
  out.insert(out.end(), kKeepAliveCommand.begin(), kKeepAliveCommand.end());
  return out;
}

std::expected<std::string, std::string> run_dev_container(const ContainerRunRequest& request,
                                                          const options::ConfigRequest& config_request) {
  const auto& resolved = request.configuration;
  const auto& config = resolved.config;
  const auto& client = request.client;

  DevContainerRunInputs inputs;
  inputs.metadata_label = config::build_metadata_label(config, request.container_workspace_folder,
                                                       request.options.omit_config_remote_env_from_metadata);
  if (container_env_needs_image_env(config)) {
    auto image_env = read_image_env(client, request.image_name);
    if (!image_env) return std::unexpected(image_env.error());
    inputs.image_env = std::move(*image_env);
  }
  inputs.default_labels = config::default_id_labels_of(resolved);
  // The engine's mount form is asked here, before the workspace mount is derived (git may run); a
  // probe started aside is taken here, so its trace lines come where the call would have been.
  if (request.wslc_probe != nullptr) {
    request.wslc_probe->take();
  } else {
    // The result is dropped because only the moment of the call matters here;
    // build_dev_container_run_args asks again for the value.
    client.is_wslc();
  }

  // Derive the default mount once (it runs git) and share it between both readers.
  const options::WorkspaceMountOptions& mount_options = config_request.workspace_mount;
  std::optional<config::DerivedWorkspaceMount> derived;
  // A workspaceMount given as text needs no derived mount, so the derivation is skipped.
  if (!base::member_or_null(config, "workspaceMount").is_string()) {
    derived = config::derive_workspace_mount(resolved.workspace_folder, mount_options);
  }
  // Points into derived, which must outlive both calls below; null means that nothing was derived.
  const config::DerivedWorkspaceMount* shared = derived ? &*derived : nullptr;
  inputs.workspace_mount =
      config::resolve_workspace_mount(resolved, request.container_workspace_folder, mount_options, shared);
  if (!config.is_object() || !config.contains("workspaceMount")) {
    inputs.workspace_extra_mounts =
        config::collect_workspace_mounts(resolved, request.container_workspace_folder, mount_options, shared);
  }
  inputs.id_labels = config_request.id_labels;
  inputs.mounts = request.mounts;
  inputs.image = request.image_name;

  // The lambda holds references to locals, which works because the builder calls it before
  // returning.
  const auto run_args = build_dev_container_run_args(
      config, inputs, client, [&] { return should_request_gpus(config, client, request.options.gpu_availability); });
  if (!run_args) return std::unexpected(run_args.error());
  const auto output = client.run_checked(*run_args);
  if (!output) return std::unexpected(output.error());
  const auto id = base::trim_ascii_white_space(output->stdout);
  // A successful command without output is turned into an error, so callers never receive an empty
  // id.
  if (id.empty()) return std::unexpected(std::string("Container engine did not return a container id"));
  return std::string(id);
}

// Removes the container by force and retries only while the engine says a removal is already in
// progress. If six attempts fail that way and the seventh succeeds, the result is success; if the
// seventh fails too, its text is returned without another pause.
std::expected<void, std::string> remove_container_with_retry(const engine::Client& client,
                                                             const std::string& container_id) {
  for (int attempt = 1;; ++attempt) {
    const auto output = client.run({"rm", "-f", container_id});
    // No process output means there is no engine answer to judge, so this is not retried.
    if (!output) return std::unexpected(output.error());
    if (output->exit_code == 0) return {};
    auto failure = base::process_failure_text(*output);
    // The failure text is lowered for the search only; the caller gets it with its original letter
    // case.
    if (attempt == kRemoveAttempts || base::ascii_lower(failure).find("already in progress") == std::string::npos) {
      return std::unexpected(std::move(failure));
    }
    std::this_thread::sleep_for(kRemoveRetryPause);
  }
}

std::expected<void, std::string> start_container(const engine::Client& client, const std::string& container_id) {
  const auto output = client.run_checked({"start", container_id});
  if (!output) return std::unexpected(output.error());
  return {};
}

}  // namespace davuriderivo::container
