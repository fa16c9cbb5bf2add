/*
 * Carries out the up, set-up, run-user-commands and build commands, turning parsed arguments into
 * a JSON result record or the message of the step that failed. up resolves the configuration,
 * prepares an image, finds or creates the container and runs its lifecycle hooks; set-up and
 * run-user-commands share one path that looks up an existing container and runs hooks in it; build
 * stops at the image. Container labels can change how a configuration resolves, so it is resolved
 * again, and the Features merged again, once labels are known. Steps hand data on through
 * std::expected values, tested before they are read.
 */
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include "commands/configuration/features/lockfile.hpp"
#include "commands/configuration/features/resolve.hpp"
#include "commands/configuration/merge.hpp"
#include "config/remote.hpp"
#include "config/utf8.hpp"
#include "runtime/build.hpp"
#include "runtime/compose/compose.hpp"
#include "runtime/container/inspect.hpp"
#include "runtime/container/lookup.hpp"
#include "runtime/context/workspace.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/mounts.hpp"
#include "runtime/uid_update.hpp"

namespace davuriderivo::runtime {

namespace common = commands::common;
namespace features = commands::configuration::features;
using commands::configuration::merge_config_with_metadata;

namespace {

constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// nlohmann's dump throws on strings that are not valid UTF-8, so a path is checked here before it
// goes into a result record and becomes an ordinary error.
std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
    std::string text = path.string();
    if (!config::is_valid_utf8(text)) return std::unexpected(std::string(kInvalidUtf8Path));
    return text;
}

// Without the flag the record still holds the key, with null as its value, so readers find the
// same keys either way.
nlohmann::json flag_value(const common::Args& args, std::string_view flag, const nlohmann::json& value) {
    return common::has_flag(args, flag) ? value : nlohmann::json(nullptr);
}

// The last component of a folder as a name; "workspace" when it has none or it is not UTF-8.
std::string folder_name(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // filename() of a path that ends in a slash is empty, hence the trimming above: /home/me/app//
    // gives app. The root keeps its one slash and ends up as workspace.
    std::string name = std::filesystem::path(folder).filename().string();
    if (name.empty() || name == "/" || !config::is_valid_utf8(name)) return "workspace";
    return name;
}

// Re-resolves and re-merges the configuration with a found container's labels, when it gave any.
std::expected<void, std::string> reresolve_with_labels(const common::Args& args,
                                                       const std::optional<common::IdLabels>& labels,
                                                       common::ResolvedConfig& merged) {
    if (!labels) return {};
    // Starts over from the arguments and not from merged, which already holds the Features'
    // metadata and would have it merged in twice.
    auto resolved = resolve_configuration_with_labels(args, *labels);
    if (!resolved) return std::unexpected(resolved.error());
    auto remerged = resolve_features_and_merge_configuration(args, std::move(*resolved));
    if (!remerged) return std::unexpected(remerged.error());
    // Replaced only after both steps succeeded, so a failure leaves the caller's configuration
    // whole.
    merged = std::move(*remerged);
    return {};
}

std::expected<void, std::string> validate_up_and_build_options(const common::Args& args) {
    if (auto error = common::validate_run_options(args)) return std::unexpected(*error);
    if (auto error = features::validate_lockfile_flags(args)) return std::unexpected(*error);
    features::warn_deprecated_lockfile_flags(args);
    return {};
}

}  // namespace

std::expected<common::ResolvedConfig, std::string> resolve_features_and_merge_configuration(
    const common::Args& args, common::ResolvedConfig resolved) {
    auto resolution =
        features::resolve_features_with_lockfile(args, resolved.workspace_folder, resolved.config_path, resolved.config);
    if (!resolution) return std::unexpected(resolution.error());
    // Two layers: the expected carries a failure, and the optional inside is empty when there is
    // nothing to merge, in which case the configuration passes through unchanged.
    if (resolution->has_value()) {
        resolved.config = merge_config_with_metadata(resolved.config, (*resolution)->customizations, false);
    }
    return resolved;
}

std::expected<common::ResolvedConfig, std::string> resolve_configuration_with_labels(const common::Args& args,
                                                                                     const common::IdLabels& labels) {
    return common::resolve_configuration(args, labels);
}

// Unlike resolve_features_and_merge_configuration this leaves resolved untouched and returns only
// the merged JSON, so the caller can still use its paths and unmerged configuration.
std::expected<nlohmann::json, std::string> merge_target_feature_metadata(const common::Args& args,
                                                                         const common::ResolvedConfig& resolved) {
    auto resolution =
        features::resolve_features(args, resolved.workspace_folder, resolved.config_path, resolved.config);
    if (!resolution) return std::unexpected(resolution.error());
    if (!resolution->has_value()) return resolved.config;
    return merge_config_with_metadata(resolved.config, (*resolution)->customizations, false);
}

std::expected<nlohmann::json, std::string> handle_up(const common::Args& args) {
    // A named local, so the scope lasts until the function returns; an unnamed temporary would end
    // on this same line.
    container::InspectMemoScope one_inspect_per_container;
    if (auto valid = validate_up_and_build_options(args); !valid) return std::unexpected(valid.error());
    // The parsed mounts are dropped; the call is here so that a malformed option fails before the
    // initialize command or an image build has run.
    if (auto mounts = parse_mount_option(args); !mounts) return std::unexpected(mounts.error());

    auto resolved = common::resolve_configuration(args, std::nullopt);
    if (!resolved) return std::unexpected(resolved.error());
    auto merged = resolve_features_and_merge_configuration(args, std::move(*resolved));
    if (!merged) return std::unexpected(merged.error());

    auto existing = container::find_existing_container(*merged, args);
    if (!existing) return std::unexpected(existing.error());
    // Comes before the initialize command and the image, so both work from the configuration as
    // the found container's labels resolve it.
    if (auto again = reresolve_with_labels(args, *existing, *merged); !again) return std::unexpected(again.error());

    // Gets the host's workspace folder, not the one in the container, which may not exist yet. A
    // failure here stops the run before an image is prepared.
    if (auto init = run_initialize_command(args, merged->config, merged->workspace_folder.string()); !init) {
        return std::unexpected(init.error());
    }
    auto project = compose::load_compose_project(*merged);
    if (!project) return std::unexpected(project.error());
    nlohmann::json compose_project_name = nullptr;
    if (*project) compose_project_name = (*project)->project_name;

    auto prepared = prepare_up_image(*merged, args);
    if (!prepared) return std::unexpected(prepared.error());
    // Takes the prepared image and gives back the one to run, so the container must be created
    // from image and not from prepared.
    auto image = update_remote_user_uid(*merged, args, *prepared);
    if (!image) return std::unexpected(image.error());

    const std::string container_workspace_folder = context::resolve_container_workspace_folder(*merged, args);
    auto ensured = container::ensure_dev_container(
        container::ContainerRunRequest{*merged, args, *image, container_workspace_folder});
    if (!ensured) return std::unexpected(ensured.error());
    // Labels may also come from this step; a second resolution keeps the hooks and the record in
    // line with them.
    if (auto again = reresolve_with_labels(args, ensured->labels, *merged); !again) return std::unexpected(again.error());

    // Only a configuration resolved again can move the workspace folder; else step 12's answer stands.
    const std::string remote_workspace_folder = ensured->labels
                                                    ? context::resolve_container_workspace_folder(*merged, args)
                                                    : container_workspace_folder;
    // The mode comes from ensure_dev_container and decides where the hook list begins: with
    // LifecycleMode::Started, for instance, the creation hooks are left out.
    if (auto ran = run_container_lifecycle_commands(ensured->container_id, args, merged->config,
                                                    remote_workspace_folder, ensured->lifecycle_mode);
        !ran) {
        return std::unexpected(ran.error());
    }

    auto workspace_folder = path_text(merged->workspace_folder);
    if (!workspace_folder) return std::unexpected(workspace_folder.error());
    auto config_file = path_text(merged->config_path);
    if (!config_file) return std::unexpected(config_file.error());
    return nlohmann::json{
        {"outcome", "success"},
        {"command", "up"},
        {"containerId", ensured->container_id},
        {"composeProjectName", compose_project_name},
        {"remoteUser", config::resolve_remote_user(merged->config)},
        {"remoteWorkspaceFolder", remote_workspace_folder},
        {"configuration", flag_value(args, "--include-configuration", merged->config)},
        {"mergedConfiguration", flag_value(args, "--include-merged-configuration", merged->config)},
        {"workspaceFolder", *workspace_folder},
        {"configFile", *config_file},
    };
}

// With a configuration, its Features are merged in and its workspace folder is used. Without one,
// both answers come from the container's own inspect data. Either way the container must be found
// first, since its labels or metadata feed the result.
std::expected<TargetContainer, std::string> resolve_target_container(const common::Args& args) {
    const bool named_configuration = common::get_option_or_env(args, "--config", common::kEnvConfig).has_value();
    std::optional<common::ResolvedConfig> configuration;
    // The tolerated error is recognised by the start of its text, so a reworded message in the
    // resolver would make a missing file fatal here. Errors of another kind, and a configuration
    // named by --config or its variable, still fail.
    if (auto resolved = common::resolve_configuration(args, std::nullopt)) {
        configuration = std::move(*resolved);
    } else if (named_configuration || !resolved.error().starts_with("Unable to locate a dev container config at ")) {
        return std::unexpected(resolved.error());
    }
    const auto container_id = common::get_option_value(args, "--container-id");

    // A Compose configuration is turned down only when the container has to be looked up; an
    // explicit --container-id gets past this test.
    if (configuration && !container_id && compose::is_compose_configuration(configuration->config)) {
        return std::unexpected(std::string(compose::kComposeUnavailable));
    }

    std::filesystem::path workspace_folder;
    std::optional<std::filesystem::path> config_path;
    if (configuration) {
        workspace_folder = configuration->workspace_folder;
        config_path = configuration->config_path;
    } else {
        auto folder = common::resolve_workspace_folder_arg(args);
        if (!folder) return std::unexpected(folder.error());
        workspace_folder = std::move(*folder);
    }
    auto found = container::find_target_container(args, workspace_folder, config_path);
    if (!found) return std::unexpected(found.error());

    if (configuration) {
        if (found->labels) {
            auto again = common::resolve_configuration(args, *found->labels);
            if (!again) return std::unexpected(again.error());
            configuration = std::move(*again);
        }
        // Merged after the labels have been applied, from the final configuration. The workspace
        // folder below is taken from the unmerged one.
        auto merged = merge_target_feature_metadata(args, *configuration);
        if (!merged) return std::unexpected(merged.error());
        auto remote_workspace_folder = context::resolve_container_workspace_folder(*configuration, args);
        return TargetContainer{found->container_id, std::move(remote_workspace_folder), std::move(*merged)};
    }

    auto summary = container::read_container_inspect_summary(args, found->container_id);
    if (!summary) return std::unexpected(summary.error());
    std::string remote_workspace_folder;
    // The folder the container itself reports wins. Otherwise the name comes from its recorded
    // local folder, or failing that from the host's workspace folder: /home/me/app/ becomes
    // /workspaces/app.
    if (summary->container_workspace_folder) {
        remote_workspace_folder = *summary->container_workspace_folder;
    } else {
        remote_workspace_folder =
            "/workspaces/" + folder_name(summary->local_folder ? *summary->local_folder : workspace_folder.string());
    }
    return TargetContainer{found->container_id, std::move(remote_workspace_folder), std::move(summary->metadata)};
}

namespace {

// Shared by set-up and run-user-commands, which differ in the mode and in the record built from
// the returned target.
std::expected<TargetContainer, std::string> run_target_lifecycle(const common::Args& args, LifecycleMode mode) {
    container::InspectMemoScope one_inspect_per_container;
    if (auto error = common::validate_run_options(args)) return std::unexpected(*error);
    auto target = resolve_target_container(args);
    if (!target) return std::unexpected(target.error());
    if (auto ran = run_container_lifecycle_commands(target->container_id, args, target->configuration,
                                                    target->remote_workspace_folder, mode);
        !ran) {
        return std::unexpected(ran.error());
    }
    return target;
}

}  // namespace

std::expected<nlohmann::json, std::string> handle_set_up(const common::Args& args) {
    auto target = run_target_lifecycle(args, LifecycleMode::SetUp);
    if (!target) return std::unexpected(target.error());
    return nlohmann::json{
        {"outcome", "success"},
        {"command", "set-up"},
        {"containerId", target->container_id},
        {"configuration", flag_value(args, "--include-configuration", target->configuration)},
        {"mergedConfiguration", flag_value(args, "--include-merged-configuration", target->configuration)},
        {"remoteWorkspaceFolder", target->remote_workspace_folder},
    };
}

std::expected<nlohmann::json, std::string> handle_run_user_commands(const common::Args& args) {
    auto target = run_target_lifecycle(args, LifecycleMode::RunUserCommands);
    if (!target) return std::unexpected(target.error());
    return nlohmann::json{
        {"outcome", "success"},
        {"command", "run-user-commands"},
        {"containerId", target->container_id},
        {"remoteWorkspaceFolder", target->remote_workspace_folder},
    };
}

// Merges by itself instead of through resolve_features_and_merge_configuration, because it needs
// the unmerged configuration for the image as well and passes the skip option on to the merge.
std::expected<nlohmann::json, std::string> handle_build(const common::Args& args) {
    if (auto valid = validate_up_and_build_options(args); !valid) return std::unexpected(valid.error());
    auto resolved = common::resolve_configuration(args, std::nullopt);
    if (!resolved) return std::unexpected(resolved.error());
    auto resolution =
        features::resolve_features_with_lockfile(args, resolved->workspace_folder, resolved->config_path, resolved->config);
    if (!resolution) return std::unexpected(resolution.error());
    const bool skip_customizations = common::parse_run_options(args).skip_persisting_customizations_from_features;
    // The branch without Features copies the configuration, so resolved stays whole for the image
    // build below.
    nlohmann::json merged = resolution->has_value()
                                ? merge_config_with_metadata(resolved->config, (*resolution)->customizations,
                                                             skip_customizations)
                                : resolved->config;
    auto image = build_dev_container_image(*resolved, args);
    if (!image) return std::unexpected(image.error());
    auto workspace_folder = path_text(resolved->workspace_folder);
    if (!workspace_folder) return std::unexpected(workspace_folder.error());
    auto config_file = path_text(resolved->config_path);
    if (!config_file) return std::unexpected(config_file.error());
    return nlohmann::json{
        {"outcome", "success"},       {"command", "build"},      {"workspaceFolder", *workspace_folder},
        {"configFile", *config_file}, {"imageName", *image},     {"configuration", std::move(merged)},
    };
}

}  // namespace davuriderivo::runtime
