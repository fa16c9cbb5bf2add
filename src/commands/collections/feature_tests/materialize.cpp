/*
 * Prepares a Feature test on the host without running a container. materialize_feature_test makes
 * a private folder, copies the test folder and the test library into it, then fills in the base,
 * the installs and the environment according to the kind of case. write_test_features_layer is a
 * separate step that takes such installs and a base image reference, stages one folder per Feature
 * and writes the Dockerfile over them. Option values travel as (NAME, value) pairs from the
 * metadata through both steps. Errors are returned as text at the first failure, and folders
 * already made are left for the caller.
 */
#include "commands/collections/feature_tests/materialize.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "catalogue/catalogue.hpp"
#include "commands/collections/kind.hpp"
#include "features/options.hpp"
#include "image/features_dockerfile.hpp"
#include "image/features_layer.hpp"
#include "oci/catalogue_artifact.hpp"

namespace davuriderivo::commands::collections::feature_tests {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::expected<void, std::string> create_folder(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(base::os_error_text(ec.value()));
  return {};
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::expected<void, std::string> write_file(const std::string& path, std::string_view content) {
  return base::replace_file_atomically(path, content);
}

// A file name as UTF-8 text; none when empty or not UTF-8.
std::optional<std::string> file_name_text(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// A scenario name that is a relative path of plain components only (no ".", "..", root or empty part).
bool is_plain_relative_path(std::string_view name) {
  if (name.empty()) return false;
  const fs::path path(name);
  if (path.has_root_path()) return false;
  // A trailing slash gives an empty last part, so "sc/" is turned down like "sc/..".
  for (const auto& part : path) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::string invalid_script_path(const std::string& script) {
  return fmt::format("Invalid test script path: {}", script);
}

// The value of a duplicate case's option; none when it gets none.
std::optional<std::string> choose_option_value(const json& spec, bool permit_randomization) {
  const json* default_value = base::find_member(spec, "default");
  std::optional<std::string> default_text;
  if (default_value != nullptr) default_text = base::json_value_to_text(*default_value);
  const json* type = base::find_member(spec, "type");
  if (type != nullptr && *type == "boolean") {
    // Flips a default of true to "false"; a default of false, or none, gives "true".
    return (default_value != nullptr && *default_value == true) ? "false" : "true";
  }
  if (type == nullptr || *type != "string") return default_text;

  const json* list = base::find_member(spec, "proposals");
  // enum is looked at only when proposals is absent or not an array: an empty proposals array
  // still wins and then leads to the default.
  if (list == nullptr || !list->is_array()) list = base::find_member(spec, "enum");
  if (list == nullptr || !list->is_array() || list->empty()) return default_text;
  std::vector<std::string> candidates;
  // Candidates are compared as text, so the number 1 in the list matches a default of 1 or "1".
  for (const auto& element : *list) candidates.push_back(base::json_value_to_text(element));

  std::vector<std::size_t> eligible;
  // Only the first candidate equal to the default is passed over. With [1, 2, 1] and default 1,
  // indexes 1 and 2 stay eligible and the first of them gives "2".
  bool default_left_out = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (default_text && !default_left_out && candidates[i] == *default_text) {
      default_left_out = true;
      continue;
    }
    eligible.push_back(i);
  }
  // Reached when the sole candidate is the default, as with ["a"] and "a"; it also keeps the
  // modulo below from dividing by zero.
  if (eligible.empty()) return candidates.front();
  const std::size_t pick = permit_randomization ? base::nanoseconds_since_epoch() % eligible.size() : 0;
  return candidates[eligible[pick]];
}

}  // namespace

std::string make_unique_name(std::string_view prefix) { return base::make_temp_name(prefix); }

std::string make_test_workspace_path() { return base::join_path(base::temp_dir(), make_unique_name(kWorkspacePrefix)); }

EnvPairs collect_option_defaults(const json& document, const json& chosen) {
  // The map sorts by variable name and keeps one value per name. Because the chosen values are
  // stored second, install_tools replaces the default of install-tools: both become INSTALL_TOOLS.
  std::map<std::string, std::string> pairs;
  if (const json* declared = base::find_member(document, "options"); declared != nullptr && declared->is_object()) {
    for (const auto& [id, spec] : declared->items()) {
      if (const json* value = base::find_member(spec, "default")) {
        pairs[features::option_id_to_env_name(id)] = base::json_value_to_text(*value);
      }
    }
  }
  if (chosen.is_object()) {
    for (const auto& [key, value] : chosen.items()) {
      pairs[features::option_id_to_env_name(key)] = base::json_value_to_text(value);
    }
  }
  return EnvPairs(pairs.begin(), pairs.end());
}

std::expected<FeatureTestInstall, std::string> load_local_feature_source(const std::string& folder,
                                                                         const json& chosen) {
  // Checked first so that a missing folder is reported as such and not as unreadable metadata.
  if (!is_folder(folder)) return std::unexpected(fmt::format("Feature source directory not found at {}", folder));
  auto document = base::read_json_file(folder, "davuriderivo-feature.json", metadata_role(kFeatureKind));
  if (!document) return std::unexpected(document.error());
  // document stays null for a Local install, since the layer later copies the folder itself,
  // metadata included.
  return FeatureTestInstall{.source = FeatureTestInstall::Source::Local,
                            .location = folder,
                            .document = json(),
                            .options = collect_option_defaults(*document, chosen)};
}

std::expected<std::pair<EnvPairs, EnvPairs>, std::string> choose_test_option_values(const std::string& folder,
                                                                                    bool permit_randomization) {
  auto document = base::read_json_file(folder, "davuriderivo-feature.json", metadata_role(kFeatureKind));
  if (!document) return std::unexpected(document.error());
  EnvPairs defaults = collect_option_defaults(*document, json::object());
  EnvPairs chosen;
  // The chosen pairs follow the order of the option ids and are not merged by variable name,
  // unlike the defaults.
  if (const json* declared = base::find_member(*document, "options"); declared != nullptr && declared->is_object()) {
    for (const auto& [id, spec] : declared->items()) {
      auto value = choose_option_value(spec, permit_randomization);
      // An empty value is dropped here but kept in the defaults, so the two lists can differ in
      // length.
      if (value && !value->empty()) chosen.emplace_back(features::option_id_to_env_name(id), std::move(*value));
    }
  }
  return std::pair{std::move(defaults), std::move(chosen)};
}

FeatureTestBase resolve_scenario_base(const FeatureTestOptions& options, std::string_view scenario_name,
                                      const json& config, const std::string& workspace) {
  // An image that is not a string is ignored and the build is tried next: {"image": 3, "build":
  // {}} gives a Dockerfile base.
  if (const json* image = base::find_member(config, "image"); image != nullptr && image->is_string()) {
    return TestBaseImage{image->get<std::string>()};
  }
  const json* build = base::find_member(config, "build");
  if (build == nullptr || !build->is_object()) return TestBaseImage{options.base_image};

  std::string base_folder = workspace;
  // A name with ".." or a root could lead out of the workspace, so it is never joined; such a
  // scenario builds from the workspace itself.
  if (is_plain_relative_path(scenario_name)) {
    const std::string candidate = base::join_path(workspace, scenario_name);
    if (is_folder(candidate)) base_folder = candidate;
  }
  // A value of the wrong type counts as absent, which lets the chain below go on: dockerfile 1
  // with dockerFile "Alt" gives "Alt".
  const auto string_member = [&](std::string_view key) -> std::optional<std::string> {
    const json* value = base::find_member(*build, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  const std::string dockerfile =
      string_member("dockerfile").or_else([&] { return string_member("dockerFile"); }).value_or("Dockerfile");
  const std::string context = string_member("context").value_or(".");
  // Both paths are joined to the same base folder, so the context does not depend on where the
  // Dockerfile lies. An absolute path in the scenario is kept as it stands.
  return TestBaseDockerfile{base::join_path(base_folder, dockerfile), base::join_path(base_folder, context)};
}

std::expected<std::vector<FeatureTestInstall>, std::string> resolve_scenario_features(
    const std::string& project_folder, const std::optional<std::string>& feature, const json& config) {
  json requested;
  // An empty features object is still an answer: it gives no installs and no error, and the
  // Feature under test is not added.
  if (const json* features = base::find_member(config, "features"); features != nullptr && features->is_object()) {
    requested = *features;
  } else if (feature) {
    requested = json{{*feature, json::object()}};
  } else {
    return std::unexpected(std::string("Scenario is missing features"));
  }
  std::vector<FeatureTestInstall> installs;
  for (const auto& [key, value] : requested.items()) {
    // Must come before the slash test, or "../a" would be looked up in the catalogue and reported
    // as an unknown published feature.
    if (key.starts_with('.')) {
      return std::unexpected(fmt::format("Unsupported relative feature in test scenario: {}", key));
    }
    if (key.find('/') != std::string::npos) {
      auto document = catalogue::lookup_catalogue_feature(key);
      if (!document) return std::unexpected(fmt::format("Unknown published feature: {}", key));
      EnvPairs pairs = collect_option_defaults(*document, value);
      installs.push_back(FeatureTestInstall{.source = FeatureTestInstall::Source::Published,
                                            .location = key,
                                            .document = std::move(*document),
                                            .options = std::move(pairs)});
      continue;
    }
    auto local = load_local_feature_source(base::join_path(base::join_path(project_folder, "src"), key), value);
    if (!local) return std::unexpected(local.error());
    installs.push_back(std::move(*local));
  }
  return installs;
}

std::expected<void, std::string> write_install_wrapper(const std::string& folder) {
  return image::ensure_install_script(folder);
}

std::expected<std::string, std::string> write_test_features_layer(
    const std::string& build_dir, std::string_view base_image, std::string_view base_user,
    const std::vector<FeatureTestInstall>& features, const std::optional<image::FeatureInstallUsers>& users) {
  // Repository text without a tag, so a reference ending in common-utils:2 matches as well, while
  // a common-utils under another namespace does not.
  const std::string common_utils = fmt::format("{}/common-utils", base::kDefaultFeaturesNamespace);
  std::vector<image::StagedFeature> staged;
  for (std::size_t n = 0; n < features.size(); ++n) {
    const FeatureTestInstall& install = features[n];
    const bool published = install.source == FeatureTestInstall::Source::Published;
    // The same slug rule as the Features layer, so a folder name with a blank or a quote still
    // makes one word of the COPY line.
    const std::string slug =
        published ? image::slugify_or_fallback(catalogue::extract_reference_id(install.location), "published-feature")
                  : image::slugify_or_fallback(file_name_text(install.location), "feature");
    // The index keeps folders apart when slugs are equal, as in a duplicate case: feature-0-f and
    // feature-1-f. It also follows the install order.
    image::StagedFeature feature = image::make_staged_feature(n, slug, build_dir, install.options);
    if (published) {
      if (auto written = image::write_catalogue_feature_files(install.document, feature.host_folder); !written) {
        return std::unexpected(written.error());
      }
      // common-utils really creates the user USERNAME names, so a scenario can run its script as it.
      if (catalogue::extract_reference_repository(install.location) == common_utils) {
        // Written after the catalogue files so that this script is the one left as install.sh.
        const std::string script = base::join_path(feature.host_folder, "install.sh");
        if (auto written = write_file(script, oci::kUserInstallScript); !written) {
          return std::unexpected(written.error());
        }
      }
    } else {
      if (auto created = create_folder(feature.host_folder); !created) return std::unexpected(created.error());
      if (auto copied = base::copy_dir_recursive(install.location, feature.host_folder, "Feature"); !copied) {
        return std::unexpected(copied.error());
      }
      // Follows the copy because it must see whether the Feature brought its own install.sh, which
      // then stays.
      if (auto wrapped = write_install_wrapper(feature.host_folder); !wrapped) return std::unexpected(wrapped.error());
    }
    staged.push_back(std::move(feature));
  }
  std::string dockerfile = base::join_path(build_dir, "Dockerfile");
  const std::string text =
      image::generate_features_dockerfile(base_image, staged, /*omit_syntax_directive=*/true, base_user, users);
  if (auto written = write_file(dockerfile, text); !written) return std::unexpected(written.error());
  return dockerfile;
}

std::expected<FeatureTestWorkspace, std::string> materialize_feature_test(const FeatureTestOptions& options,
                                                                          const FeatureTestCase& test_case) {
  FeatureTestWorkspace prepared;
  prepared.name = test_case.name;
  // The workspace sits one level down in a private folder: the script command makes the mounted
  // folder world-writable, and no other user of the host may reach into it.
  auto root = base::create_unique_dir([] { return make_test_workspace_path(); });
  if (!root) return std::unexpected(root.error());
  prepared.temp_root = std::move(*root);
  prepared.workspace = base::join_path(prepared.temp_root, "workspace");
  if (auto created = create_folder(prepared.workspace); !created) return std::unexpected(created.error());

  const fs::path script(test_case.script);
  const std::string test_folder = script.parent_path().string();
  // A bare file name such as "test.sh" has no parent, so there would be no folder to copy.
  if (test_folder.empty()) return std::unexpected(invalid_script_path(test_case.script));
  if (auto copied = base::copy_dir_recursive(test_folder, prepared.workspace, "Feature test"); !copied) {
    return std::unexpected(copied.error());
  }
  // Written after the copy, so this text replaces a file of the same name that came with the test
  // folder.
  if (auto written = write_file(base::join_path(prepared.workspace, kTestLibraryName), kTestLibrary); !written) {
    return std::unexpected(written.error());
  }
  auto script_name = file_name_text(test_case.script);
  if (!script_name) return std::unexpected(invalid_script_path(test_case.script));
  prepared.script_name = std::move(*script_name);
  prepared.build_dir = base::join_path(prepared.workspace, kTestBuildFolderName);
  if (auto created = create_folder(prepared.build_dir); !created) return std::unexpected(created.error());

  const std::string sources = base::join_path(options.project_folder, "src");
  switch (test_case.kind) {
    case FeatureTestKind::Autogenerated: {
      auto install =
          load_local_feature_source(base::join_path(sources, test_case.feature.value_or("")), json::object());
      if (!install) return std::unexpected(install.error());
      prepared.base = TestBaseImage{options.base_image};
      prepared.features.push_back(std::move(*install));
      break;
    }
    case FeatureTestKind::Duplicate: {
      const std::string folder = base::join_path(sources, test_case.feature.value_or(""));
      auto values = choose_test_option_values(folder, options.permit_randomization);
      if (!values) return std::unexpected(values.error());
      // References into values; chosen is copied into the install because it is needed again for
      // the environment.
      auto& [defaults, chosen] = *values;
      prepared.base = TestBaseImage{options.base_image};
      // The list order is the install order: chosen values first, then the same folder again with
      // its defaults.
      prepared.features.push_back(
          {.source = FeatureTestInstall::Source::Local, .location = folder, .document = json(), .options = chosen});
      prepared.features.push_back(
          {.source = FeatureTestInstall::Source::Local, .location = folder, .document = json(), .options = defaults});
      prepared.env = chosen;
      // The suffix keeps both values visible to the script: GREETING=hi from the first install and
      // GREETING__DEFAULT=hey from the second.
      for (const auto& [name, value] : defaults) prepared.env.emplace_back(name + "__DEFAULT", value);
      break;
    }
    case FeatureTestKind::Scenario: {
      // Without a scenario the null config has no image, build or features, so the lookups below
      // fall back to the options' base image and, where there is one, the Feature under test.
      const FeatureTestScenario scenario = test_case.scenario.value_or(FeatureTestScenario{test_case.name, json()});
      // Needs the copied test folder, since it looks for a folder of the scenario's name inside
      // the workspace.
      prepared.base = resolve_scenario_base(options, scenario.name, scenario.config, prepared.workspace);
      // Holds the Feature to fall back on, drawn from the test folder's name. For _global it is
      // none, so a global scenario that names no features fails.
      const auto feature = is_global_scenario(base::to_utf8_lossy(fs::path(test_folder).filename().string()));
      auto installs = resolve_scenario_features(options.project_folder, feature, scenario.config);
      if (!installs) return std::unexpected(installs.error());
      prepared.features = std::move(*installs);
      break;
    }
  }
  prepared.remote_user = options.remote_user;
  return prepared;
}

}  // namespace davuriderivo::commands::collections::feature_tests
