/*
 * Drives a compose project through the engine: builds or picks the service's image, puts the
 * Features layer on it, pulls images, starts the services and finds their container. A build runs
 * in a fixed order of option check, Feature resolution, frozen lockfile check, pulls, compose
 * build and Features layer, so refusals come before the costly work. Override files are temporary
 * and bound to TempFileRemover objects, which have to outlive the compose call that reads them.
 * Failures travel up as text, and the first one ends the operation.
 */
#include "image/compose/compose.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "engine/engine.hpp"
#include "features/lockfile.hpp"
#include "features/resolve.hpp"
#include "image/compose/override_file.hpp"
#include "image/compose/override_yaml.hpp"
#include "image/features_layer.hpp"

namespace davuriderivo::image::compose {

namespace {

bool is_blank(std::string_view text) { return base::trim_unicode_white_space(text).empty(); }

// The Features layer over the compose service image, then the lockfile check or write (the
// frozen check came before anything was pulled or built).
std::expected<std::string, std::string> build_compose_features_layer(
    const config::ResolvedConfig& config, const options::FeaturesRequest& features_request,
    const options::ImageBuildRequest& request, const options::RunOptions& run_options, const std::string& service_image,
    const std::string& target_image, const features::FeatureResolution& resolution) {
  if (auto built = build_features_image(request, run_options, service_image, target_image, resolution.install_features,
                                        false, config.config);
      !built) {
    return std::unexpected(built.error());
  }
  // Comes after the build, so when the build fails this function returns before the lockfile is
  // written.
  if (auto locked = features::check_or_write_lockfile(features_request, config.config_path, config.config,
                                                      resolution.lock_records);
      !locked) {
    return std::unexpected(locked.error());
  }
  return target_image;
}

// Whether a service's `profiles` value, after all files so far, leaves it with profiles; none
// when the value changes nothing.
std::optional<bool> profiles_effect(const YamlNode& value) {
  const YamlNode* node = &value;
  // Looks through other tags until it meets "!reset" or an untagged value, so a tagged list counts
  // like a plain one.
  while (node->kind == YamlKind::Tagged && node->tag != "!reset" && !node->items.empty()) {
    node = node->items.front().get();
  }
  if (node->kind == YamlKind::Tagged && node->tag == "!reset") {
    // "!reset []" clears the profiles, while a reset around a filled list counts as having them. A
    // reset without a value falls back to the tagged node itself, which is no sequence and so also
    // clears.
    const YamlNode& inner = node->items.empty() ? value : *node->items.front();
    return inner.kind == YamlKind::Sequence && !inner.items.empty();
  }
  if (node->kind == YamlKind::Null) return false;
  if (node->kind == YamlKind::Sequence && !node->items.empty()) return true;
  // An empty list without "!reset" ends here, as do other kinds: what earlier files set stays in
  // force.
  return std::nullopt;
}

// "service:db" gives "db", the 8 being the length of the prefix. Values such as "host" name no
// other service and give nothing.
std::optional<std::string> prefixed_service(const YamlNode& entry, std::string_view key) {
  const YamlNode* value = yaml_mapping_get(entry, key);
  if (value == nullptr) return std::nullopt;
  auto text = yaml_string(*value);
  if (!text || !text->starts_with("service:")) return std::nullopt;
  return text->substr(8);
}

// The numbers of a `version --short` answer: leading "v"s dropped, then digits and dots.
std::optional<std::array<std::uint64_t, 3>> parse_compose_version(std::string_view output) {
  std::string_view text = base::trim_unicode_white_space(output);
  while (text.starts_with('v')) text.remove_prefix(1);
  // The first other character ends the number, so "v2.7.1-desktop" is read as "2.7.1".
  std::size_t length = 0;
  while (length < text.size() && ((text[length] >= '0' && text[length] <= '9') || text[length] == '.')) ++length;
  if (length == 0) return std::nullopt;
  // Parts that are not given stay 0, so "2" becomes 2, 0, 0. A fourth number is not looked at.
  std::array<std::uint64_t, 3> parts = {0, 0, 0};
  std::size_t start = 0;
  for (std::size_t index = 0; index < 3; ++index) {
    if (start > length) break;
    const auto dot = text.substr(0, length).find('.', start);
    const std::size_t end = dot == std::string_view::npos ? length : dot;
    const std::string_view part = text.substr(start, end - start);
    // Rejects a leading, doubled or trailing dot, as in ".7" or "2.".
    if (part.empty()) return std::nullopt;
    const auto [last, error] = std::from_chars(part.data(), part.data() + part.size(), parts[index]);
    // A part too large for 64 bits also fails here and makes the whole version unreadable.
    if (error != std::errc() || last != part.data() + part.size()) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::expected<ComposeProject, std::string> require_compose_project(const config::ResolvedConfig& config) {
  auto project = load_compose_project(config);
  if (!project) return std::unexpected(project.error());
  // Loading can succeed without finding a compose project; callers here need one, so that case
  // becomes an error too.
  if (!*project) return std::unexpected(std::string(kComposeConfigurationExpected));
  return std::move(**project);
}

// The project name and files are options of compose itself and have to stand before the
// subcommand, while the extra words belong to the subcommand and follow it.
std::vector<std::string> compose_base_args(const ComposeProject& project, const std::string& subcommand,
                                           const std::optional<std::string>& override_file,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> words = {"--project-name", project.project_name};
  for (const auto& file : project.compose_files) {
    words.emplace_back("-f");
    words.push_back(file);
  }
  // Compose lets later files win over earlier ones, so the override has to come after the
  // project's own files.
  if (override_file) {
    words.emplace_back("-f");
    words.push_back(*override_file);
  }
  words.push_back(subcommand);
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

std::optional<std::vector<std::string>> read_run_services(const nlohmann::json& config, const ComposeProject& project) {
  const nlohmann::json& list = base::member_or_null(config, "runServices");
  // An empty list counts as no list. The absent result means that compose is given no service
  // names and chooses what to start itself.
  if (!list.is_array() || list.empty()) return std::nullopt;
  std::vector<std::string> services;
  for (const auto& entry : list) {
    // Entries that are not strings are dropped. A list with nothing else still yields the
    // project's own service through the step below.
    if (entry.is_string()) services.push_back(entry.get<std::string>());
  }
  // The dev container's service has to run whatever the list says: with service "app", ["db"]
  // becomes ["db", "app"].
  if (std::find(services.begin(), services.end(), project.service) == services.end()) {
    services.push_back(project.service);
  }
  return services;
}

// Gives the text of an override that removes the profiles of the services that have them, whether
// or not the run list names them. There is no text when no run list is configured or no service
// ends up with profiles.
std::optional<std::string> build_profile_override_text(const ComposeProject& project,
                                                       const std::optional<std::vector<std::string>>& run_services) {
  if (!run_services) return std::nullopt;
  // An ordered set, so the same project gives the same text each time.
  std::set<std::string> with_profiles;
  // The documents are taken in file order, and later ones correct earlier ones: "profiles: [dev]"
  // adds the service, and a "!reset []" in a later file takes it out again.
  for (const auto& document : project.documents) {
    const YamlNode* services = yaml_mapping_get(*document, "services");
    if (services == nullptr) continue;
    const YamlNode& mapping = look_through_tags(*services);
    if (mapping.kind != YamlKind::Mapping) continue;
    for (const auto& [key, entry] : mapping.entries) {
      if (key->kind != YamlKind::String || look_through_tags(*entry).kind != YamlKind::Mapping) continue;
      const YamlNode* profiles = yaml_mapping_get(*entry, "profiles");
      if (profiles == nullptr) continue;
      const auto effect = profiles_effect(*profiles);
      if (!effect) continue;
      if (*effect) {
        with_profiles.insert(key->text);
      } else {
        with_profiles.erase(key->text);
      }
    }
  }
  if (with_profiles.empty()) return std::nullopt;
  std::string out = project.version_line + "services:\n";
  // Compose merges lists from several files, so a plain empty list would leave the old profiles in
  // place; "!reset" drops them.
  for (const auto& name : with_profiles) out += "  " + yaml_quoted_key(name) + ":\n    profiles: !reset []\n";
  return out;
}

// An absent path is a success that means no override is needed. When a path is returned, the
// caller has to delete the file.
std::expected<std::optional<std::string>, std::string> write_profile_override_file(
    const ComposeProject& project, const std::optional<std::vector<std::string>>& run_services) {
  const auto text = build_profile_override_text(project, run_services);
  if (!text) return std::optional<std::string>();
  auto path = base::create_temp_file("davuriderivo-compose-profile-override", "yml", *text);
  if (!path) return std::unexpected(path.error());
  return std::optional<std::string>(std::move(*path));
}

std::expected<ComposeUpOutput, std::string> compose_up(
    const ComposeProject& project, const config::ResolvedConfig& config, const std::vector<std::string>& id_labels,
    const options::MountOptions& mounts, const options::RunOptions& run_options,
    const std::string& container_workspace_folder, const std::string& image_name, bool no_recreate) {
  const auto run_services = read_run_services(config.config, project);
  auto profile_file = write_profile_override_file(project, run_services);
  if (!profile_file) return std::unexpected(profile_file.error());
  // Declared before the later early returns, so the file goes away on those as well as at the end,
  // after compose has read it.
  const TempFileRemover profile_remover(*profile_file);

  // The service's own image needs no override; a built or replaced one does.
  std::optional<std::string> override_image = image_name;
  // An image name that differs from the service's own, such as that of a Features layer, has to be
  // put into the override, or compose would start the plain image.
  if (project.service_info.image && *project.service_info.image == image_name && !project.builds) {
    override_image.reset();
  }
  auto runtime_file = write_runtime_override_file(config, id_labels, mounts, run_options, project,
                                                  container_workspace_folder, override_image);
  if (!runtime_file) return std::unexpected(runtime_file.error());
  const TempFileRemover runtime_remover(*runtime_file);

  // Detached, so the call does not stay attached to the services' output. The size of this list is
  // used below to find the subcommand.
  std::vector<std::string> extra = {"-d"};
  if (no_recreate) extra.emplace_back("--no-recreate");
  // Service names follow the options. Without a run list none are given.
  if (run_services) extra.insert(extra.end(), run_services->begin(), run_services->end());
  auto words = compose_base_args(project, "up", *runtime_file, extra);
  // With extra words "-d" and "db", stepping back two words and then one more from the end lands
  // on "up". Inserting there makes the profile override the last file, so its resets apply to
  // everything before it. The insertion invalidates the iterator, which is not used again.
  if (*profile_file) {
    // Right before the "up" word, after the runtime override.
    const auto up = words.end() - static_cast<std::ptrdiff_t>(extra.size()) - 1;
    words.insert(up, {"-f", **profile_file});
  }
  auto output = engine::run_compose_checked(run_options, words);
  if (!output) return std::unexpected(output.error());
  return ComposeUpOutput{project.project_name, project.service, std::move(output->stdout), std::move(output->stderr)};
}

// Uses the unchecked run, so a non-zero exit of compose is left for the caller to see in the
// returned output.
std::expected<base::ProcessOutput, std::string> compose_logs(const ComposeProject& project,
                                                             const options::RunOptions& run_options) {
  return engine::run_compose(run_options, compose_base_args(project, "logs", std::nullopt, {project.service}));
}

// Asks the engine rather than compose, by the labels compose sets on its containers. No match is a
// success with an empty result; with several matches the first line wins.
std::expected<std::optional<std::string>, std::string> find_compose_service_container(
    const ComposeProject& project, const options::RunOptions& run_options, bool include_stopped) {
  std::vector<std::string> words = {"ps", "-q"};
  if (include_stopped) words.emplace_back("-a");
  // Asks for full ids, as the engine shortens them by default.
  words.emplace_back("--no-trunc");
  // The engine requires both labels to match, so a service of the same name in another project is
  // not picked up.
  words.insert(words.end(), {"--filter", fmt::format("label={}={}", "com.docker.compose.project", project.project_name),
                             "--filter", fmt::format("label={}={}", "com.docker.compose.service", project.service)});
  auto output = engine::run_engine_checked(run_options, words);
  if (!output) return std::unexpected(output.error());
  std::string_view rest = output->stdout;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline. Without the separate case, adding one to npos would wrap
    // to 0 and the loop would see the same text forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank(line)) return std::optional<std::string>(std::string(base::trim_unicode_white_space(line)));
  }
  return std::optional<std::string>();
}

// Reads the project from the configuration first, so it also fails when the configuration
// describes no compose project.
std::expected<std::optional<std::string>, std::string> find_compose_service_container(
    const config::ResolvedConfig& config, const options::RunOptions& run_options, bool include_stopped) {
  auto project = require_compose_project(config);
  if (!project) return std::unexpected(project.error());
  return find_compose_service_container(*project, run_options, include_stopped);
}

// Takes the part before the first colon: "db:database" gives "db" and a plain "db" stays whole.
// "container:abc" refers to a container outside the project's services and gives nothing.
std::optional<std::string> reference_service_name(const std::string& entry) {
  std::string name = entry.substr(0, entry.find(':'));
  if (name.empty() || name == "container") return std::nullopt;
  return name;
}

// Walks depth first through the services that the named one needs and lists those whose image has
// to be pulled, dependencies first. The visited set and the pull list are shared by all calls of
// one walk. After an error both may be partly filled.
std::expected<void, std::string> collect_service_closure(const YamlNode& services, const std::string& name,
                                                         std::set<std::string>& visited,
                                                         std::vector<std::string>& pull) {
  // Marked before its dependencies are followed, so a cycle such as a to b to a ends here, and a
  // service reached by two paths is handled once.
  if (!visited.insert(name).second) return {};
  const YamlNode* found = yaml_mapping_get(services, name);
  // Applies to dependencies as well as to the starting names, so a reference to an undefined
  // service fails the whole walk.
  if (found == nullptr || look_through_tags(*found).kind != YamlKind::Mapping) {
    return std::unexpected(fmt::format("Unable to locate compose service `{}` in resolved configuration", name));
  }
  const YamlNode& entry = look_through_tags(*found);

  std::vector<std::string> dependencies;
  // Compose allows a list of names or a mapping from names to conditions. In the mapping only the
  // keys matter here.
  if (const YamlNode* depends = yaml_mapping_get(entry, "depends_on")) {
    const YamlNode& value = look_through_tags(*depends);
    if (value.kind == YamlKind::Sequence) {
      for (const auto& item : value.items) {
        if (auto text = yaml_string(*item)) dependencies.push_back(*text);
      }
    } else if (value.kind == YamlKind::Mapping) {
      for (const auto& [key, unused] : value.entries) {
        if (key->kind == YamlKind::String) dependencies.push_back(key->text);
      }
    }
  }
  // Both lists hold entries of the form "name:rest", where the rest is an alias or an access mode.
  for (const char* key : {"links", "volumes_from"}) {
    const YamlNode* list = yaml_mapping_get(entry, key);
    if (list == nullptr || look_through_tags(*list).kind != YamlKind::Sequence) continue;
    for (const auto& item : look_through_tags(*list).items) {
      if (auto text = yaml_string(*item)) {
        if (auto service = reference_service_name(*text)) dependencies.push_back(*service);
      }
    }
  }
  // These settings can share a namespace with another service, which then has to exist first and
  // so counts as a dependency.
  for (const char* key : {"ipc", "network_mode", "pid"}) {
    if (auto service = prefixed_service(entry, key)) dependencies.push_back(*service);
  }
  // Runs before this service is added below: for an "app" that depends on "db", the list becomes
  // "db", "app".
  for (const auto& dependency : dependencies) {
    if (auto collected = collect_service_closure(services, dependency, visited, pull); !collected) return collected;
  }

  const YamlNode* image = yaml_mapping_get(entry, "image");
  const auto image_text = image ? yaml_string(*image) : std::nullopt;
  const YamlNode* build = yaml_mapping_get(entry, "build");
  // A service with a build section is left out even when it names an image, since that name is
  // then the tag of the build. A build set to null counts as none.
  if (image_text && !is_blank(*image_text) && (build == nullptr || build->kind == YamlKind::Null)) {
    pull.push_back(name);
  }
  return {};
}

std::expected<void, std::string> pull_compose_service_images(const ComposeProject& project,
                                                             const config::ResolvedConfig& config,
                                                             const options::RunOptions& run_options) {
  // The same run list and profile override as in compose_up, so the resolved configuration
  // includes the services that the start would use.
  const auto run_services = read_run_services(config.config, project);
  auto profile_file = write_profile_override_file(project, run_services);
  if (!profile_file) return std::unexpected(profile_file.error());
  const TempFileRemover profile_remover(*profile_file);

  // Compose prints its files merged and with variables filled in, so the image names read below
  // are the final ones.
  auto output = engine::run_compose_checked(run_options, compose_base_args(project, "config", *profile_file, {}));
  if (!output) return std::unexpected(output.error());
  auto resolved = parse_yaml(output->stdout);
  if (!resolved) return std::unexpected("Unable to parse resolved Compose configuration: " + resolved.error());
  const YamlNode* services = yaml_mapping_get(**resolved, "services");
  if (services == nullptr || look_through_tags(*services).kind != YamlKind::Mapping) {
    return std::unexpected(std::string("Resolved Compose configuration does not define services"));
  }
  // Refers into the tree owned by the parsed result, which has to stay alive for the rest of the
  // function.
  const YamlNode& mapping = look_through_tags(*services);

  std::vector<std::string> start;
  if (run_services) {
    start = *run_services;
  } else {
    // Without a run list each service in the resolved configuration is a starting point.
    for (const auto& [key, unused] : mapping.entries) {
      if (key->kind == YamlKind::String) start.push_back(key->text);
    }
  }
  std::set<std::string> visited;
  std::vector<std::string> pull;
  for (const auto& name : start) {
    if (auto collected = collect_service_closure(mapping, name, visited, pull); !collected) {
      return std::unexpected(collected.error());
    }
  }

  // Keyed by image and platform together: two services with the same pair cause one pull, while
  // the same image for two platforms is pulled for each.
  std::set<std::pair<std::string, std::optional<std::string>>> pulled;
  for (const auto& name : pull) {
    // The lookups need no null checks, because collect_service_closure adds only names that have a
    // mapping with a non-blank image text.
    const YamlNode& entry = look_through_tags(*yaml_mapping_get(mapping, name));
    const std::string image = *yaml_string(*yaml_mapping_get(entry, "image"));
    std::optional<std::string> platform;
    if (const YamlNode* value = yaml_mapping_get(entry, "platform")) {
      // A blank platform is treated like a missing one, so no empty "--platform" value reaches the
      // engine.
      if (auto text = yaml_string(*value); text && !is_blank(*text)) platform = *text;
    }
    if (!pulled.emplace(image, platform).second) continue;
    std::vector<std::string> words = {"pull"};
    if (platform) words.insert(words.end(), {"--platform", *platform});
    words.push_back(image);
    if (auto ran = engine::run_engine_checked(run_options, words); !ran) return std::unexpected(ran.error());
  }
  return {};
}

// Picks the character compose puts between project and service in the names of images it builds.
// "1.29.2" and "2.7.0" give "_", "2.8.0" and later give "-", and an unreadable answer is treated
// like a recent version.
std::string compose_image_name_separator(const std::string& version_output) {
  const auto version = parse_compose_version(version_output);
  if (!version) return "-";
  const auto [major, minor, patch] = *version;
  static_cast<void>(patch);
  return (major < 2 || (major == 2 && minor < 8)) ? "_" : "-";
}

// Needed when a service names no image: the result has to equal the name compose chose, or the
// built image is not found. If the version query fails, "-" is assumed.
std::string default_compose_image_name(const ComposeProject& project, const options::RunOptions& run_options) {
  std::string separator = "-";
  if (auto output = engine::run_compose(run_options, {"version", "--short"}); output && output->exit_code == 0) {
    separator = compose_image_name_separator(output->stdout);
  }
  return project.project_name + separator + project.service;
}

// A name asked for by the caller wins. A service that is built gets the layer under its own image
// name. Otherwise the layer gets a separate name, so the tag of a pulled image is not moved:
// project "shop" with service "App" gives "shop-app-features". The service is lowered because
// image names may not contain capitals.
std::string compose_features_image_name(const ComposeProject& project, const std::optional<std::string>& image_name,
                                        const std::string& service_image) {
  if (image_name) return *image_name;
  if (project.builds) return service_image;
  return fmt::format("{}-{}-features", project.project_name, base::ascii_lower(project.service));
}

namespace {

// The compose build once the options passed the refusal check and the Features are resolved.
std::expected<std::string, std::string> build_checked_compose_service_image(
    const ComposeProject& project, const config::ResolvedConfig& config,
    const options::FeaturesRequest& features_request, const options::ImageBuildRequest& request,
    const options::RunOptions& run_options, const std::optional<features::FeatureResolution>& resolution) {
  // Has to stay ahead of the pulls and builds, so that a frozen lockfile that does not match costs
  // no engine work.
  if (resolution) {
    if (auto frozen = features::check_frozen_lockfile(features_request, config.config_path, config.config,
                                                      resolution->lock_records);
        !frozen) {
      return std::unexpected(frozen.error());
    }
  }

  if (request.pull_always) {
    if (auto pulled = pull_compose_service_images(project, config, run_options); !pulled) {
      return std::unexpected(pulled.error());
    }
  }
  if (project.builds) {
    auto override_file = write_build_override_file(project, request.cache_from);
    if (!override_file) return std::unexpected(override_file.error());
    const TempFileRemover remover(*override_file);
    // Has compose look for newer base images. Only the project's service is named as the target.
    std::vector<std::string> extra = {"--pull"};
    if (request.no_cache) extra.emplace_back("--no-cache");
    extra.push_back(project.service);
    // The unchecked run keeps the output of a failed build, from which the error text is made; a
    // checked one would return its own error.
    auto built = engine::run_compose(run_options, compose_base_args(project, "build", *override_file, extra));
    if (!built) return std::unexpected(built.error());
    if (built->exit_code != 0) return std::unexpected(engine::build_failure_text(*built));
  }
  // Worked out after the build, when an image named by compose itself already exists.
  std::string service_image =
      project.service_info.image ? *project.service_info.image : default_compose_image_name(project, run_options);
  // Without Features the service's image is the result, and no lockfile is checked or written.
  if (!resolution) return service_image;
  return build_compose_features_layer(config, features_request, request, run_options, service_image,
                                      compose_features_image_name(project, request.image_name, service_image),
                                      *resolution);
}

}  // namespace

std::expected<std::string, std::string> build_compose_service_image(const ComposeProject& project,
                                                                    const config::ResolvedConfig& config,
                                                                    const options::FeaturesRequest& features_request,
                                                                    const options::ImageBuildRequest& request,
                                                                    const options::RunOptions& run_options) {
  // Refused options return before the Features are resolved, which is the more expensive step.
  if (auto refusal = options::check_compose_build_options(request)) return std::unexpected(*refusal);
  auto resolution = features::resolve_features_with_lockfile(features_request, config.workspace_folder,
                                                             config.config_path, config.config);
  if (!resolution) return std::unexpected(resolution.error());
  return build_checked_compose_service_image(project, config, features_request, request, run_options, *resolution);
}

// For callers that have already resolved the Features, so that this is not done twice. It repeats
// the option check because it can be called directly.
std::expected<std::string, std::string> build_compose_service_image(
    const ComposeProject& project, const config::ResolvedConfig& config,
    const options::FeaturesRequest& features_request, const options::ImageBuildRequest& request,
    const options::RunOptions& run_options, const std::optional<features::FeatureResolution>& resolution) {
  if (auto refusal = options::check_compose_build_options(request)) return std::unexpected(*refusal);
  return build_checked_compose_service_image(project, config, features_request, request, run_options, resolution);
}

// Loads the project and then takes the path that resolves the Features itself.
std::expected<std::string, std::string> build_compose_service_image(const config::ResolvedConfig& config,
                                                                    const options::FeaturesRequest& features_request,
                                                                    const options::ImageBuildRequest& request,
                                                                    const options::RunOptions& run_options) {
  auto project = require_compose_project(config);
  if (!project) return std::unexpected(project.error());
  return build_compose_service_image(*project, config, features_request, request, run_options);
}

// Loads the project but uses the caller's resolution; an empty one means that no Features layer is
// built.
std::expected<std::string, std::string> build_compose_service_image(
    const config::ResolvedConfig& config, const options::FeaturesRequest& features_request,
    const options::ImageBuildRequest& request, const options::RunOptions& run_options,
    const std::optional<features::FeatureResolution>& resolution) {
  auto project = require_compose_project(config);
  if (!project) return std::unexpected(project.error());
  return build_compose_service_image(*project, config, features_request, request, run_options, resolution);
}

}  // namespace davuriderivo::image::compose
