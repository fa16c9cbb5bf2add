#pragma once
// The workspace of one `features test` case, prepared on the host before anything runs: a private
// temporary folder holding the case's test folder and the test library, the Features to install
// with their option values, the base of the test image, and the build folder with one folder per
// Feature and the generated Dockerfile.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/collections/feature_tests/plan.hpp"
#include "image/features_dockerfile.hpp"

namespace davuriderivo::commands::collections::feature_tests {

/// (NAME, value) texts: install variables of a Feature, or the test script's environment.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// The test library that test scripts source from the workspace: `check`, `checkMultiple`,
/// `echoStderr` and `reportResults` (exit 1 when a check failed, else 0).
extern const std::string_view kTestLibrary;

/// File name of the test library in the workspace.
inline constexpr std::string_view kTestLibraryName = "dev-container-features-test-lib";

/// Name of the build folder inside the workspace.
inline constexpr std::string_view kTestBuildFolderName = ".feature-test-build";

/// Temporary-name prefixes of the workspaces and of the two kinds of image.
inline constexpr std::string_view kWorkspacePrefix = "davuriderivo-feature-test-workspace";
inline constexpr std::string_view kTestImagePrefix = "davuriderivo-feature-test";
inline constexpr std::string_view kScenarioBaseImagePrefix = "davuriderivo-feature-test-base";

/// The test image is built on this image reference.
struct TestBaseImage {
  std::string reference;
};

/// The test image is built on an image built first from a scenario's Dockerfile.
struct TestBaseDockerfile {
  std::string dockerfile;
  std::string context;
};

using FeatureTestBase = std::variant<TestBaseImage, TestBaseDockerfile>;

/// One Feature to install in the test image.
struct FeatureTestInstall {
  enum class Source { Local, Published };
  Source source = Source::Local;
  /// Local: the Feature folder on the host. Published: the reference text.
  std::string location;
  /// Published: the built-in catalogue's davuriderivo-feature.json document.
  nlohmann::json document;
  /// Install variables in order.
  EnvPairs options;
};

/// Everything one case needs to build, start and run.
struct FeatureTestWorkspace {
  std::string name;
  /// Private folder in the system temporary folder holding the workspace; removed after the case.
  std::string temp_root;
  /// The folder mounted at /workspace: the case's test folder and the test library.
  std::string workspace;
  /// workspace/.feature-test-build: one folder per Feature and the Dockerfile.
  std::string build_dir;
  /// File name of the test script.
  std::string script_name;
  FeatureTestBase base;
  std::vector<FeatureTestInstall> features;
  /// The test script's environment, in order.
  EnvPairs env;
  std::optional<std::string> remote_user;
};

/// "{prefix}-{pid}-{nanoseconds since the epoch}-{counter}": base::make_temp_name, for image names too.
std::string make_unique_name(std::string_view prefix);

/// The system temporary folder joined with a unique name of prefix kWorkspacePrefix.
std::string make_test_workspace_path();

/// Install variables of a Feature document: every option's "default", then each member of
/// `chosen` (when an object), one pair per variable name (later ones replace), in name order.
EnvPairs collect_option_defaults(const nlohmann::json& document, const nlohmann::json& chosen);

/// A Local install of the Feature folder with collect_option_defaults(its document, chosen). Fails
/// "Feature source directory not found at {}" or with read_json_file's message.
std::expected<FeatureTestInstall, std::string> load_local_feature_source(const std::string& folder,
                                                                         const nlohmann::json& chosen);

/// The default pairs and the chosen pairs of a duplicate case: each string option set to another
/// of its proposals (or enum values), each boolean to the opposite of its default, every other
/// option to its default; options left without a value, or with an empty one, are not set. With
/// `permit_randomization` the clock picks among the other proposals. Fails like read_json_file.
std::expected<std::pair<EnvPairs, EnvPairs>, std::string> choose_test_option_values(const std::string& folder,
                                                                                    bool permit_randomization);

/// A scenario's image base: its "image", else its "build" Dockerfile (relative to
/// workspace/<scenario name> when the test folder holds such a folder, else to the workspace),
/// else the options' base image.
FeatureTestBase resolve_scenario_base(const FeatureTestOptions& options, std::string_view scenario_name,
                                      const nlohmann::json& config, const std::string& workspace);

/// The scenario's "features" in key order (or the Feature under test with its defaults): a key
/// with "/" from the built-in catalogue, any other from project/src/<key>. Fails "Scenario is
/// missing features", "Unsupported relative feature in test scenario: {}", "Unknown published
/// feature: {}" or like load_local_feature_source.
std::expected<std::vector<FeatureTestInstall>, std::string> resolve_scenario_features(
    const std::string& project_folder, const std::optional<std::string>& feature, const nlohmann::json& config);

/// Writes install.sh with the stub script when the folder holds no such regular file.
std::expected<void, std::string> write_install_wrapper(const std::string& folder);

/// Stages each Feature as build_dir/feature-{n}-{slug} and writes build_dir/Dockerfile: "FROM",
/// then a COPY and a RUN line per Feature, with the USER lines of the Features layer when
/// `base_user` (the base image's configured user) is not root. Every install.sh is told `users`
/// when given, as the Features layer tells its own. Returns the Dockerfile's path, or the first
/// error.
std::expected<std::string, std::string> write_test_features_layer(
    const std::string& build_dir, std::string_view base_image, std::string_view base_user,
    const std::vector<FeatureTestInstall>& features,
    const std::optional<image::FeatureInstallUsers>& users = std::nullopt);

/// Prepares one case: the workspace with its test folder and test library, the build folder, the
/// base, the Features and the environment. Fails with the first error; what was made stays.
std::expected<FeatureTestWorkspace, std::string> materialize_feature_test(const FeatureTestOptions& options,
                                                                          const FeatureTestCase& test_case);

}  // namespace davuriderivo::commands::collections::feature_tests
