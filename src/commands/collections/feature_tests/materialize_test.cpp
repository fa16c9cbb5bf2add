/*
 * Exercises the preparation of Feature tests without a container runtime. The early tests drive
 * the helpers one at a time, from option pairs to the staged layer and the scenario lookups; the
 * FeatureTestWorkspaceTest fixture then runs materialize_feature_test on a small project and
 * inspects the folders it leaves. The FeatureTestLibrary fixture runs the bash library in a real
 * child process and compares its output and exit code. Many expected values are written out in
 * full, so a change of layout, quoting or order shows up as a failed comparison.
 */
#include "commands/collections/feature_tests/materialize.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/jsonc.hpp"
#include "base/process.hpp"
#include "catalogue/catalogue.hpp"
#include "oci/catalogue_artifact.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::commands::collections::feature_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The install.sh a staged Feature gets when it brings none of its own.
const std::string kStub = "#!/bin/sh\nset -eu\n";
const std::string kFeatures = "registry.davuriderivo.dev/davuriderivos/features";

// Keeps the setuid, setgid and sticky bits and drops the file type. A failed stat is reported
// here, and the zeroed struct then gives 0.
mode_t permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FeatureTestOptionPairs, DefaultsThenChosenByVariableName) {
  // "nothing" has no default and so appears in none of the expected lists; n has no type, which
  // the defaults do not need.
  const json document = json::parse(R"({"options": {
      "version": {"type": "string", "default": "lts"},
      "install-tools": {"type": "boolean", "default": true},
      "nothing": {"type": "string"},
      "n": {"default": 2}}})");
  struct Case {
    json chosen;
    EnvPairs expected;
  };
  // The last case passes an array as chosen: it is not an object, so its members are ignored and
  // the defaults remain.
  const std::vector<Case> cases = {
      {json::object(), {{"INSTALL_TOOLS", "true"}, {"N", "2"}, {"VERSION", "lts"}}},
      // Chosen values replace by variable name, undeclared ones are added, order stays by name.
      {json{{"install_tools", false}, {"Version", "20"}, {"extra", json::array({1})}},
       {{"EXTRA", "[1]"}, {"INSTALL_TOOLS", "false"}, {"N", "2"}, {"VERSION", "20"}}},
      {json::array({"ignored"}), {{"INSTALL_TOOLS", "true"}, {"N", "2"}, {"VERSION", "lts"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.dump());
    EXPECT_EQ(collect_option_defaults(document, c.chosen), c.expected);
  }
  // With no options declared, a chosen value still gets a variable, and null becomes empty text.
  EXPECT_EQ(collect_option_defaults(json::object(), json{{"a", nullptr}}), (EnvPairs{{"A", ""}}));
}

TEST(FeatureTestOptionPairs, DuplicateCasesPickOtherValues) {
  testbed::TempDir dir;
  // Each option stands for one path of the choice: s2 has the default as its only proposal, s3 has
  // no default, s4 has proposals of the wrong type and falls to enum, s5 has an empty list, and
  // with-dash repeats its default among numbers.
  dir.write("davuriderivo-feature.json", R"({"options": {
      "s1": {"type": "string", "proposals": ["a", "b", "c"], "default": "a"},
      "s2": {"type": "string", "proposals": ["a"], "default": "a"},
      "s3": {"type": "string", "enum": ["x", "y"]},
      "s4": {"type": "string", "proposals": "p", "enum": ["e1", "e2"], "default": "e1"},
      "s5": {"type": "string", "proposals": [], "default": "d"},
      "s6": {"type": "string", "default": ""},
      "s7": {"type": "string"},
      "b1": {"type": "boolean", "default": true},
      "b2": {"type": "boolean", "default": false},
      "b3": {"type": "boolean"},
      "n1": {"type": "number", "default": 3},
      "n2": {"default": "q"},
      "with-dash": {"type": "string", "proposals": [1, 2, 1], "default": 1}}})");
  auto values = choose_test_option_values(dir.path().string(), false);
  ASSERT_TRUE(values) << values.error();
  // S3, S7 and B3 are absent since they declare no default.
  EXPECT_EQ(values->first, (EnvPairs{{"B1", "true"},
                                     {"B2", "false"},
                                     {"N1", "3"},
                                     {"N2", "q"},
                                     {"S1", "a"},
                                     {"S2", "a"},
                                     {"S4", "e1"},
                                     {"S5", "d"},
                                     {"S6", ""},
                                     {"WITH_DASH", "1"}}));
  // S7 is absent because it has neither a default nor a list, while S2 repeats its default for
  // want of another proposal.
  EXPECT_EQ(values->second, (EnvPairs{{"B1", "false"},
                                      {"B2", "true"},
                                      {"B3", "true"},
                                      {"N1", "3"},
                                      {"N2", "q"},
                                      {"S1", "b"},
                                      {"S2", "a"},
                                      {"S3", "x"},
                                      {"S4", "e2"},
                                      {"S5", "d"},
                                      {"WITH_DASH", "2"}}));

  dir.write("davuriderivo-feature.json",
            R"({"options": {"s": {"type": "string", "proposals": ["a", "b", "c"], "default": "a"}}})");
  // The clock decides the pick, so the test asks only that the default is never among the values,
  // not that both b and c turn up in 50 rounds.
  std::set<std::string> picked;
  for (int i = 0; i < 50; ++i) {
    auto random = choose_test_option_values(dir.path().string(), true);
    ASSERT_TRUE(random) << random.error();
    ASSERT_EQ(random->second.size(), 1u);
    picked.insert(random->second.front().second);
  }
  EXPECT_FALSE(picked.contains("a"));
  EXPECT_FALSE(picked.empty());

  EXPECT_FALSE(choose_test_option_values((dir.path() / "missing").string(), false));
}

TEST(FeatureTestLayer, DockerfileAndStagedFolders) {
  testbed::TempDir dir;
  // This one has no install.sh, so it must get the stub; kept has its own, which must survive.
  dir.write("src/two words/davuriderivo-feature.json", R"({"options": {"greeting": {"default": "hey"}}})");
  dir.write("src/kept/davuriderivo-feature.json", "{}");
  dir.write("src/kept/install.sh", "#!/bin/sh\necho own\n");
  dir.write("src/kept/lib/helper.sh", "helper");
  // The apostrophe in it's is quoted twice in the expected text, once as a shell value and once
  // inside the quoted argument of /bin/sh -lc, which gives the long run of quotes.
  const json config = {{"features",
                        {{"two words", {{"greeting", "it's"}}},
                         {kFeatures + "/common-utils:2", {{"username", "dev"}}},
                         {kFeatures + "/go", json::object()},
                         {"kept", json::object()}}}};
  auto installs = resolve_scenario_features(dir.path().string(), std::nullopt, config);
  ASSERT_TRUE(installs) << installs.error();
  const std::string build_dir = (dir.path() / "build").string();
  fs::create_directory(build_dir);
  // Root as base user and no install users: the Dockerfile then has no USER lines.
  auto dockerfile = write_test_features_layer(build_dir, "base:1", "root", *installs);
  ASSERT_TRUE(dockerfile) << dockerfile.error();
  EXPECT_EQ(*dockerfile, build_dir + "/Dockerfile");
  // Keys in byte order: "kept", the two published Features, then "two words", whose blank
  // becomes "-" in its folder name.
  EXPECT_EQ(dir.read("build/Dockerfile"),
            "FROM base:1\n"
            "COPY feature-0-kept /tmp/davuriderivo-features/feature-0-kept\n"
            "RUN cd /tmp/davuriderivo-features/feature-0-kept && /bin/sh -lc 'chmod +x install.sh && ./install.sh'\n"
            "COPY feature-1-common-utils /tmp/davuriderivo-features/feature-1-common-utils\n"
            "RUN cd /tmp/davuriderivo-features/feature-1-common-utils && /bin/sh -lc 'chmod +x install.sh && "
            R"(INSTALLZSH='"'"'true'"'"' UPGRADEPACKAGES='"'"'true'"'"' USERNAME='"'"'dev'"'"' ./install.sh')"
            "\n"
            "COPY feature-2-go /tmp/davuriderivo-features/feature-2-go\n"
            "RUN cd /tmp/davuriderivo-features/feature-2-go && /bin/sh -lc 'chmod +x install.sh && ./install.sh'\n"
            "COPY feature-3-two-words /tmp/davuriderivo-features/feature-3-two-words\n"
            "RUN cd /tmp/davuriderivo-features/feature-3-two-words && /bin/sh -lc 'chmod +x install.sh && "
            R"(GREETING='"'"'it'"'"'"'"'"'"'"'"'s'"'"' ./install.sh')"
            "\n");

  // The tag 2 does not keep common-utils from getting the user script in place of the stub.
  EXPECT_EQ(dir.read("build/feature-1-common-utils/install.sh"), std::string(oci::kUserInstallScript));
  EXPECT_EQ(dir.read("build/feature-1-common-utils/davuriderivo-feature.json"),
            base::to_pretty_json(*catalogue::lookup_catalogue_feature(kFeatures + "/common-utils:2")));
  EXPECT_EQ(dir.read("build/feature-2-go/install.sh"), kStub);
  EXPECT_EQ(dir.read("build/feature-2-go/davuriderivo-feature.json"),
            base::to_pretty_json(*catalogue::lookup_catalogue_feature(kFeatures + "/go")));
  EXPECT_EQ(dir.read("build/feature-0-kept/install.sh"), "#!/bin/sh\necho own\n");
  EXPECT_EQ(dir.read("build/feature-0-kept/lib/helper.sh"), "helper");
  EXPECT_EQ(dir.read("build/feature-3-two-words/install.sh"), kStub);
  EXPECT_TRUE(dir.read("build/feature-3-two-words/davuriderivo-feature.json"));

  // Only the exact common-utils repository of the default namespace gets the user script.
  auto other = resolve_scenario_features(dir.path().string(), std::nullopt,
                                         {{"features", {{"example.com/features/common-utils", json::object()}}}});
  ASSERT_TRUE(other) << other.error();
  // A base whose user is not root installs as root and keeps its user, as the Features layer does.
  ASSERT_TRUE(write_test_features_layer(build_dir, "base:1", "app", *other));
  EXPECT_EQ(dir.read("build/feature-0-common-utils/install.sh"), kStub);
  const auto text = dir.read("build/Dockerfile").value_or("");
  // USER root has to precede the first COPY and RUN, and USER app has to be the last line, so the
  // finished image keeps its user.
  EXPECT_TRUE(text.starts_with("FROM base:1\nUSER root\nCOPY ")) << text;
  EXPECT_TRUE(text.ends_with("./install.sh'\nUSER app\n")) << text;
}

// A name with no character fit for a slug still has to give one word for the folder and the COPY
// line.
TEST(FeatureTestLayer, FolderNamesWithoutSlugFallBack) {
  testbed::TempDir dir;
  dir.write("src/?!?/davuriderivo-feature.json", "{}");
  // The reference ends in a slash and so has no id, which is the published counterpart of the ?!?
  // folder.
  std::vector<FeatureTestInstall> installs = {
      {.source = FeatureTestInstall::Source::Local, .location = (dir.path() / "src/?!?").string()},
      {.source = FeatureTestInstall::Source::Published, .location = "example.com/features/", .document = json()}};
  const std::string build_dir = (dir.path() / "build").string();
  // The build folder does not exist yet; staging the first Feature makes it along with its own
  // folder.
  auto written = write_test_features_layer(build_dir, "b", "", installs);
  ASSERT_TRUE(written) << written.error();
  const auto text = dir.read("build/Dockerfile").value_or("");
  EXPECT_NE(text.find("COPY feature-0-feature /tmp/davuriderivo-features/feature-0-feature\n"), std::string::npos);
  EXPECT_NE(text.find("COPY feature-1-published-feature /tmp/davuriderivo-features/feature-1-published-feature\n"),
            std::string::npos);
}

TEST(FeatureTestScenario, BaseFromImageBuildOrOptions) {
  testbed::TempDir dir;
  // Makes sc a folder of the workspace and sc/Dockerfile a regular file in it, the two things the
  // last cases rely on.
  dir.write("sc/Dockerfile", "FROM x\n");
  const std::string ws = dir.path().string();
  FeatureTestOptions options;
  options.base_image = "base:1";
  struct Case {
    std::string name;
    json config;
    std::string image;  // or, when empty, the Dockerfile and context below
    std::string dockerfile;
    std::string context;
  };
  // A string image beats a build, and a build that is not an object is passed over. In the case
  // named other no such folder exists, so the paths start at the workspace. Default contexts end
  // in "/." because paths are joined and not normalized.
  const std::vector<Case> cases = {
      {"sc", {{"image", "img:2"}, {"build", json::object()}}, "img:2", "", ""},
      {"sc", {{"image", 3}}, "base:1", "", ""},
      {"sc", {{"build", "Dockerfile"}}, "base:1", "", ""},
      {"sc", nullptr, "base:1", "", ""},
      {"other", {{"image", 3}, {"build", json::object()}}, "", ws + "/Dockerfile", ws + "/."},
      {"sc", {{"build", json::object()}}, "", ws + "/sc/Dockerfile", ws + "/sc/."},
      {"sc", {{"build", {{"dockerfile", "Df"}, {"context", ".."}}}}, "", ws + "/sc/Df", ws + "/sc/.."},
      {"sc", {{"build", {{"dockerfile", 1}, {"dockerFile", "Alt"}}}}, "", ws + "/sc/Alt", ws + "/sc/."},
      {"sc", {{"build", {{"dockerFile", "/abs/Df"}, {"context", "/ctx"}}}}, "", "/abs/Df", "/ctx"},
      // Only a plain relative name that is a folder of the workspace moves the base folder.
      {"sc/..", {{"build", json::object()}}, "", ws + "/Dockerfile", ws + "/."},
      {"./sc", {{"build", json::object()}}, "", ws + "/Dockerfile", ws + "/."},
      {"sc/Dockerfile", {{"build", json::object()}}, "", ws + "/Dockerfile", ws + "/."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.config.dump());
    const FeatureTestBase base = resolve_scenario_base(options, c.name, c.config, ws);
    if (!c.image.empty()) {
      ASSERT_TRUE(std::holds_alternative<TestBaseImage>(base));
      EXPECT_EQ(std::get<TestBaseImage>(base).reference, c.image);
    } else {
      ASSERT_TRUE(std::holds_alternative<TestBaseDockerfile>(base));
      EXPECT_EQ(std::get<TestBaseDockerfile>(base).dockerfile, c.dockerfile);
      EXPECT_EQ(std::get<TestBaseDockerfile>(base).context, c.context);
    }
  }
}

TEST(FeatureTestScenario, FeaturesAndTheirErrors) {
  testbed::TempDir dir;
  dir.write("src/a/davuriderivo-feature.json", R"({"options": {"v": {"default": "1"}}})");
  dir.write("src/bad/davuriderivo-feature.json", "{");
  const std::string project = dir.path().string();

  // No features in the config, so the Feature under test is installed from src/a with its
  // defaults.
  auto own = resolve_scenario_features(project, "a", json::object());
  ASSERT_TRUE(own) << own.error();
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].location, project + "/src/a");
  EXPECT_EQ((*own)[0].options, (EnvPairs{{"V", "1"}}));

  struct Case {
    std::optional<std::string> feature;
    json config;
    std::string error;
  };
  // In cases with Feature a and a features object, the object is what counts. Keys are visited in
  // byte order, so .hidden fails before a is loaded; ../a holds a slash but is still reported as
  // relative.
  const std::vector<Case> cases = {
      {std::nullopt, json::object(), "Scenario is missing features"},
      {std::nullopt, {{"features", json::array({"a"})}}, "Scenario is missing features"},
      {"a",
       {{"features", {{".hidden", json::object()}, {"a", json::object()}}}},
       "Unsupported relative feature in test scenario: .hidden"},
      {"a", {{"features", {{"../a", json::object()}}}}, "Unsupported relative feature in test scenario: ../a"},
      {"a", {{"features", {{"example.com/x/y:1", json::object()}}}}, "Unknown published feature: example.com/x/y:1"},
      {"a",
       {{"features", {{"missing", json::object()}}}},
       "Feature source directory not found at " + project + "/src/missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    auto resolved = resolve_scenario_features(project, c.feature, c.config);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), c.error);
  }
  auto malformed = resolve_scenario_features(project, std::nullopt, {{"features", {{"bad", json::object()}}}});
  ASSERT_FALSE(malformed);
  // The text comes from the JSON reader, so only its presence is checked.
  EXPECT_FALSE(malformed.error().empty());
}

class FeatureTestWorkspaceTest : public ::testing::Test {
 protected:
  testbed::TempDir temp_;
  // Points the system temporary folder at temp_, so workspaces are made where the tests can find
  // them. It is initialized from temp_ and must stay declared after it.
  testbed::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  testbed::TempDir project_;

  FeatureTestOptions options() const {
    FeatureTestOptions options;
    options.project_folder = project_.path().string();
    options.base_image = "base:1";
    options.remote_user = "tester";
    return options;
  }
};

TEST_F(FeatureTestWorkspaceTest, DuplicateCaseInstallsTwiceAndSeesBothValues) {
  project_.write("src/f/davuriderivo-feature.json",
                 R"({"options": {"greeting": {"type": "string", "proposals": ["hey", "hi"], "default": "hey"},
                                 "loud": {"type": "boolean", "default": false}}})");
  project_.write("test/f/duplicate.sh", "#!/bin/bash\n");
  // A nested file, to show that the whole test folder is copied and not just the script.
  project_.write("test/f/data/more.txt", "more");
  const FeatureTestCase test_case{.name = "f executed twice with randomized options",
                                  .script = (project_.path() / "test/f/duplicate.sh").string(),
                                  .kind = FeatureTestKind::Duplicate,
                                  .feature = "f",
                                  .scenario = std::nullopt};
  auto prepared = materialize_feature_test(options(), test_case);
  ASSERT_TRUE(prepared) << prepared.error();

  EXPECT_EQ(prepared->name, test_case.name);
  EXPECT_EQ(fs::path(prepared->temp_root).parent_path(), temp_.path());
  EXPECT_TRUE(fs::path(prepared->temp_root).filename().string().starts_with("davuriderivo-feature-test-workspace-"));
  // Only the owner may enter the outer folder; the workspace sits below it, as the next check
  // shows.
  EXPECT_EQ(permission_bits(prepared->temp_root), 0700u);
  EXPECT_EQ(fs::path(prepared->workspace).parent_path(), fs::path(prepared->temp_root));
  EXPECT_EQ(testbed::read_file(fs::path(prepared->workspace) / "duplicate.sh"), "#!/bin/bash\n");
  EXPECT_EQ(testbed::read_file(fs::path(prepared->workspace) / "data/more.txt"), "more");
  EXPECT_EQ(testbed::read_file(fs::path(prepared->workspace) / "dev-container-features-test-lib"),
            std::string(kTestLibrary));
  EXPECT_EQ(prepared->build_dir, prepared->workspace + "/.feature-test-build");
  EXPECT_TRUE(fs::is_directory(prepared->build_dir));
  EXPECT_EQ(prepared->script_name, "duplicate.sh");
  ASSERT_TRUE(std::holds_alternative<TestBaseImage>(prepared->base));
  EXPECT_EQ(std::get<TestBaseImage>(prepared->base).reference, "base:1");
  ASSERT_EQ(prepared->features.size(), 2u);
  EXPECT_EQ(prepared->features[0].location, project_.path().string() + "/src/f");
  // Each option has one other value to go to, so the result does not depend on the clock.
  EXPECT_EQ(prepared->features[0].options, (EnvPairs{{"GREETING", "hi"}, {"LOUD", "true"}}));
  EXPECT_EQ(prepared->features[1].options, (EnvPairs{{"GREETING", "hey"}, {"LOUD", "false"}}));
  // Chosen pairs come first under their plain names, then the defaults with the suffix.
  EXPECT_EQ(prepared->env,
            (EnvPairs{{"GREETING", "hi"}, {"LOUD", "true"}, {"GREETING__DEFAULT", "hey"}, {"LOUD__DEFAULT", "false"}}));
  EXPECT_EQ(prepared->remote_user, "tester");
}

TEST_F(FeatureTestWorkspaceTest, AutogeneratedAndScenarioCases) {
  project_.write("src/f/davuriderivo-feature.json", R"({"options": {"v": {"default": "1"}}})");
  project_.write("test/f/test.sh", "");
  project_.write("test/_global/all.sh", "");
  // Lies in a folder named after the scenario, which makes the copy in workspace/all the base
  // folder of its build.
  project_.write("test/_global/all/Dockerfile", "FROM x\n");

  // kind is left at its default, and the Feature is installed once with its declared defaults.
  auto autogenerated = materialize_feature_test(
      options(), {.name = "f", .script = (project_.path() / "test/f/test.sh").string(), .feature = "f"});
  ASSERT_TRUE(autogenerated) << autogenerated.error();
  ASSERT_EQ(autogenerated->features.size(), 1u);
  EXPECT_EQ(autogenerated->features[0].options, (EnvPairs{{"V", "1"}}));
  EXPECT_TRUE(autogenerated->env.empty());

  const FeatureTestCase scenario{
      .name = "all",
      .script = (project_.path() / "test/_global/all.sh").string(),
      .kind = FeatureTestKind::Scenario,
      .feature = std::nullopt,
      .scenario = FeatureTestScenario{"all", {{"build", json::object()}, {"features", {{"f", {{"v", "2"}}}}}}}};
  auto global = materialize_feature_test(options(), scenario);
  ASSERT_TRUE(global) << global.error();
  ASSERT_TRUE(std::holds_alternative<TestBaseDockerfile>(global->base));
  // The path is in the workspace copy, not in the project's test folder.
  EXPECT_EQ(std::get<TestBaseDockerfile>(global->base).dockerfile, global->workspace + "/all/Dockerfile");
  ASSERT_EQ(global->features.size(), 1u);
  EXPECT_EQ(global->features[0].options, (EnvPairs{{"V", "2"}}));

  // Same case with an empty config: the script lies in _global, so there is no Feature to fall
  // back on.
  FeatureTestCase bare = scenario;
  bare.scenario->config = json::object();
  auto missing = materialize_feature_test(options(), bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Scenario is missing features");

  // A bare file name has no parent folder to copy from.
  auto no_parent = materialize_feature_test(options(), {.name = "x", .script = "test.sh", .feature = "f"});
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "Invalid test script path: test.sh");

  // The test folder exists and is copied, so the failure comes later, when src/g is looked for.
  auto no_source = materialize_feature_test(
      options(), {.name = "g", .script = (project_.path() / "test/f/test.sh").string(), .feature = "g"});
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error(), "Feature source directory not found at " + project_.path().string() + "/src/g");
}

// Both copies a Feature test makes, the Feature folder into the build context and the test's own
// folder into the workspace, name the file they could not read and whose it is.
TEST_F(FeatureTestWorkspaceTest, AFolderThatCannotBeCopiedNamesTheFile) {
  project_.write("src/f/davuriderivo-feature.json", "{}");
  project_.write("test/f/test.sh", "");
  const std::string feature = (project_.path() / "src/f").string();
  const std::string tests = (project_.path() / "test/f").string();
  const std::string build_dir = (temp_.path() / "build").string();
  fs::create_directory(build_dir);
  struct Case {
    std::string name;
    std::string folder;  // the one given a link to itself
    // Run only after the loop below has planted the link, so it is a function and not a finished
    // result.
    std::function<std::string()> copy;
    std::string message;
  };
  // The text for ELOOP, number 40 on Linux.
  const std::string loop = "/loop: Too many levels of symbolic links (os error 40)";
  const std::vector<Case> cases = {
      {"the Feature folder", feature,
       [&] {
         const std::vector<FeatureTestInstall> installs = {
             {.source = FeatureTestInstall::Source::Local, .location = feature}};
         const auto written = write_test_features_layer(build_dir, "base:1", "root", installs);
         return written ? std::string("written") : written.error();
       },
       "Cannot read the Feature file " + feature + loop},
      {"the test folder", tests,
       [&] {
         // Stops at the copy of the test folder, before src/f with the link from the first case is
         // looked at.
         const auto prepared =
             materialize_feature_test(options(), {.name = "f", .script = tests + "/test.sh", .feature = "f"});
         return prepared ? std::string("prepared") : prepared.error();
       },
       "Cannot read the Feature test file " + tests + loop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A link whose target is its own name cannot be resolved, which makes a read error that does
    // not depend on permissions and so works for root too.
    fs::create_symlink("loop", fs::path(c.folder) / "loop");
    EXPECT_EQ(c.copy(), c.message);
  }
}

TEST(FeatureTestLayer, InstallWrapperOnlyWhereMissing) {
  testbed::TempDir dir;
  ASSERT_TRUE(write_install_wrapper(dir.path().string()));
  EXPECT_EQ(dir.read("install.sh"), kStub);
  dir.write("install.sh", "own");
  ASSERT_TRUE(write_install_wrapper(dir.path().string()));
  EXPECT_EQ(dir.read("install.sh"), "own");
}

TEST(FeatureTestNames, UniqueNamesCountUp) {
  const std::string first = make_unique_name("p");
  const std::string second = make_unique_name("p");
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with(fmt::format("p-{}-", ::getpid())));
  // The counter follows the last dash, so the dashes before it do not matter. The + 1 below holds
  // as long as no other name is made between the two calls.
  const auto counter = [](const std::string& name) { return std::stoull(name.substr(name.rfind('-') + 1)); };
  EXPECT_EQ(counter(second), counter(first) + 1);
}

// The test library as test scripts use it: run by bash from a folder holding the library.
class FeatureTestLibrary : public ::testing::Test {
 protected:
  testbed::TempDir dir_;

  // Writes the library and the script afresh, runs bash on them and returns what it captured. A
  // run that gives an error is recorded as a failure and yields an empty output, so the caller's
  // own checks still run.
  base::ProcessOutput run(const std::string& body, const std::vector<std::string>& args = {},
                          const base::EnvMap& env = {}) {
    dir_.write(std::string(kTestLibraryName), std::string(kTestLibrary));
    const std::string script = dir_.write("test.sh", body).string();
    // The working folder holds the library, which lets a script source it by bare name: bash looks
    // in the current folder after PATH.
    base::ProcessCommand command{.program = "bash", .args = {script}, .cwd = dir_.path().string(), .env = env};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto output = base::run_process_capture(command);
    EXPECT_TRUE(output) << output.error();
    return output.value_or(base::ProcessOutput{});
  }
};

// set -eu is on, so the library must get through a failing expression and its own variables
// without ending the script. The second check has two of three expressions succeed, which meets
// its minimum of 2.
TEST_F(FeatureTestLibrary, PassingChecksReportSuccess) {
  const auto output =
      run("set -eu\nsource dev-container-features-test-lib\n"
          "check 'truth' test 1 -eq 1\n"
          "checkMultiple 'some' 2 'false' 'test 2 -gt 1' 'true'\n"
          "reportResults\necho unreachable\n");
  EXPECT_EQ(output.exit_code, 0) << output.stderr;
  EXPECT_EQ(output.stdout,
            "\n\n🔄 Testing 'truth'\n\x1b[37m\n\n\n✅  Passed 'truth'!\n"
            "\n\n🔄 Testing 'some'.\n\n\n✅ Passed!\n"
            "\n\nTest Passed!\n");
  EXPECT_EQ(output.stderr, "");
}

// No set -e here: each failed check is noted and the script runs on until reportResults ends it
// with 1.
TEST_F(FeatureTestLibrary, FailedChecksAreCollectedAndFailTheScript) {
  const auto output =
      run("source dev-container-features-test-lib\n"
          "check 'lie' false\n"
          "check 'fine' true\n"
          "checkMultiple 'too few' 2 'true' '' 'true'\n"
          "checkMultiple 'none' 1 'false'\n"
          "reportResults\necho unreachable\n");
  EXPECT_EQ(output.exit_code, 1);
  // Failed labels are listed in the order they failed; fine is not among them.
  EXPECT_EQ(output.stderr,
            "❌ lie check failed.\n❌ 'too few' check failed.\n❌ 'none' check failed.\n"
            "💥  Failed tests: lie too few none\n");
  EXPECT_EQ(output.stdout.find("unreachable"), std::string::npos);
  EXPECT_NE(output.stdout.find("✅  Passed 'fine'!"), std::string::npos);
}

// Reading the variables under set -u shows that each is set once the library is loaded, and the
// array length shows that FAILED starts with 0 entries.
TEST_F(FeatureTestLibrary, SetsItsVariablesOnLoad) {
  const std::string body =
      "set -eu\nsource dev-container-features-test-lib\n"
      "echo \"$USERNAME $HOME $SCRIPT_FOLDER ${#FAILED[@]}\"\n";
  const auto defaults = run(body, {}, {{"HOME", ""}});
  EXPECT_EQ(defaults.exit_code, 0) << defaults.stderr;
  EXPECT_EQ(defaults.stdout, "root /root " + dir_.path().string() + " 0\n");
  // The first script argument names the user, and a HOME that is already set is kept.
  const auto given = run(body, {"alice"}, {{"HOME", "/home/alice"}});
  EXPECT_EQ(given.stdout, "alice /home/alice " + dir_.path().string() + " 0\n");
}

}  // namespace
}  // namespace davuriderivo::commands::collections::feature_tests
