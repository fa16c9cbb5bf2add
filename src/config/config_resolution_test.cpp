/*
 * Checks how a request becomes a located, parsed and substituted configuration, working on real
 * files in a temporary folder. The fixture makes that folder the current directory; the tests
 * write their files there, call one stage (locate, load, substitute or resolve) and compare paths,
 * error kinds and messages. Expected paths are mostly built on the canonical root, because located
 * paths come back canonical. The current directory and the environment belong to the whole
 * process, so whatever changes them relies on the fixture or a scoped guard to put them back.
 */
#include "config/config_resolution.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/substitution.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::config {
namespace {

namespace fs = std::filesystem;

using testbed::ScopedEnv;

// A private folder that is also the current directory while the test runs; git never looks above it.
class ConfigResolutionTest : public ::testing::Test {
 protected:
  // The old directory has to be read before the change, or TearDown would have nothing to return
  // to.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The temporary folder may be reached through a symbolic link. Located paths come back
    // resolved, so expectations built on an unresolved root would differ in text.
    root_ = fs::canonical(dir_.path());
    fs::current_path(root_);
  }
  // Runs before the members are destroyed, so the process has left the folder by the time dir_
  // goes away, and the next test starts where this one did.
  void TearDown() override { fs::current_path(old_cwd_); }

  // Content is written as given, invalid bytes included. The tests count on missing parent folders
  // being created, since they write nested paths into an empty folder.
  fs::path write(const std::string& relative, const std::string& content) { return dir_.write(relative, content); }

  // Must stay declared before ceiling_, whose initializer asks it for its path: members are
  // initialized in the order of declaration.
  testbed::TempDir dir_;
  fs::path root_;
  fs::path old_cwd_;
  ScopedEnv no_config_{"DAVURIDERIVO_CONFIG", std::nullopt};
  // Uses the folder's path as dir_ gives it, since root_ is filled in only by SetUp, after this
  // member has been built.
  ScopedEnv ceiling_{"GIT_CEILING_DIRECTORIES", dir_.path().string()};
};

TEST_F(ConfigResolutionTest, DefaultFileNamesAndTheirOrder) {
  // "both" holds the two candidates and so shows which one wins, "flat" only the second, and
  // "none" neither.
  write("both/.davuriderivo/davuriderivo.json", R"({"name": "nested"})");
  write("both/.davuriderivo.json", R"({"name": "flat"})");
  write("flat/.davuriderivo.json", R"({"name": "flat"})");
  fs::create_directories(root_ / "none");

  struct Case {
    std::string folder;
    std::string expected_config;  // relative to the root; empty: the locate error
  };
  const std::vector<Case> cases = {
      {"both", "both/.davuriderivo/davuriderivo.json"},
      {"flat", "flat/.davuriderivo.json"},
      {"none", ""},
  };
  for (const auto& c : cases) {
    const auto folder = root_ / c.folder;
    // Naming the folder in the request and standing in it with an empty request must give the same
    // answer.
    for (bool from_cwd : {false, true}) {
      options::ConfigRequest request;
      if (from_cwd) {
        fs::current_path(folder);
      } else {
        request.workspace_folder = folder.string();
      }
      const auto location = locate_configuration(request);
      // Back at the root before the checks, so that the next round starts from the same directory
      // whichever branch is taken, the continue included.
      fs::current_path(root_);
      if (c.expected_config.empty()) {
        ASSERT_FALSE(location.has_value());
        // With neither candidate there, the message names the flat file, the last one looked for,
        // and not the nested one.
        EXPECT_EQ(location.error(),
                  (ConfigError{ConfigErrorKind::NotFound, "Unable to locate a dev container config at " +
                                                              (folder / ".davuriderivo.json").string()}));
        continue;
      }
      ASSERT_TRUE(location.has_value()) << location.error().message;
      EXPECT_EQ(location->workspace_folder, folder);
      EXPECT_EQ(location->config_path, root_ / c.expected_config);
    }
  }
}

// The default files' search answers the path as joined to the folder given, links and all, so a
// caller that rewrites the file replaces what is there rather than what a link names.
TEST_F(ConfigResolutionTest, TheDefaultFileSearchKeepsThePathAsJoined) {
  write("both/.davuriderivo/davuriderivo.json", "{}");
  write("both/.davuriderivo.json", "{}");
  // Makes davuriderivo.json a directory: the first candidate exists but is no regular file, so the
  // search has to go on to the flat name.
  write("folder/.davuriderivo/davuriderivo.json/inside", "{}");
  write("folder/.davuriderivo.json", "{}");
  write("target.json", "{}");
  fs::create_directories(root_ / "linked");
  // The link leads to a regular file and therefore counts as one, yet the answer must be the
  // link's path and not target.json.
  fs::create_symlink(root_ / "target.json", root_ / "linked/.davuriderivo.json");
  fs::create_directory_symlink(root_ / "both", root_ / "both-link");
  fs::create_directories(root_ / "none");
  // Folders are given relative to the current directory and the answers stay relative too. The
  // slash at the end of "both-link/" must not be doubled by the join.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"both", "both/.davuriderivo/davuriderivo.json"},
      {"both-link/", "both-link/.davuriderivo/davuriderivo.json"},
      {"folder", "folder/.davuriderivo.json"},
      {"linked", "linked/.davuriderivo.json"},
      {"none", std::nullopt},
  };
  for (const auto& [folder, expected] : cases) {
    SCOPED_TRACE(folder);
    const auto found = find_default_config_file(folder);
    // Compared as text, because path comparison goes by components and would take a doubled
    // separator for a single one.
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, expected);
  }
}

// With a workspace folder, a relative configuration is joined to it. Without one, it is taken from
// the current directory and the workspace folder follows from the file's place: w/sub/x.json gives
// w/sub, but p/.davuriderivo/deep/y.json gives p, the parent of the .davuriderivo component.
TEST_F(ConfigResolutionTest, ExplicitConfigPaths) {
  write("w/sub/x.json", "{}");
  write("p/.davuriderivo/deep/y.json", "{}");
  write("here.json", "{}");

  struct Case {
    std::string name;
    options::ConfigRequest request;
    std::string workspace;  // relative to the root
    std::string config;
  };
  const auto w = (root_ / "w").string();
  const std::vector<Case> cases = {
      {"relative to the workspace folder", {.workspace_folder = w, .config = "sub/x.json"}, "w", "w/sub/x.json"},
      {"relative to the current directory", {.config = "w/sub/x.json"}, "w/sub", "w/sub/x.json"},
      {"inside a .davuriderivo folder", {.config = "p/.davuriderivo/deep/y.json"}, "p", "p/.davuriderivo/deep/y.json"},
      {"absolute", {.config = (root_ / "w/sub/x.json").string()}, "w/sub", "w/sub/x.json"},
      {"in the current directory", {.config = "here.json"}, "", "here.json"},
  };
  for (const auto& c : cases) {
    const auto location = locate_configuration(c.request);
    ASSERT_TRUE(location.has_value()) << c.name << ": " << location.error().message;
    // An empty workspace stands for the root itself. Joining an empty path would append a
    // separator, and the two paths would no longer compare equal.
    EXPECT_EQ(location->workspace_folder, c.workspace.empty() ? root_ : root_ / c.workspace) << c.name;
    EXPECT_EQ(location->config_path, root_ / c.config) << c.name;
  }

  // The message shows the path joined to the workspace folder, not the relative text of the
  // request.
  const auto missing = locate_configuration({.workspace_folder = w, .config = "nope.json"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            (ConfigError{ConfigErrorKind::NotFound, "Unable to locate a dev container config at " + w + "/nope.json"}));
}

TEST_F(ConfigResolutionTest, OverrideConfigReplacesTheContentButNotThePath) {
  write("w/.davuriderivo.json", R"({"name": "base"})");
  // The text holds a comment and a line break, so the test shows both that the parser accepts them
  // and that the kept text still has them.
  write("o/override.json", R"({"name": "override", // the override's own text
  })");

  auto resolved = resolve_configuration_with_text({.override_config = "o/override.json"});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  // Without a workspace folder in the request, it follows from the override file's place rather
  // than from the current directory, which is the root here.
  EXPECT_EQ(resolved->workspace_folder, root_ / "o");
  EXPECT_EQ(resolved->config_path, root_ / "o/.davuriderivo/davuriderivo.json");  // need not exist
  EXPECT_EQ(resolved->config["name"], "override");
  // This is the file's own text; the parsed document written out again would have lost the
  // comment.
  EXPECT_EQ(resolved->config_text, "{\"name\": \"override\", // the override's own text\n  }");

  resolved = resolve_configuration_with_text(
      {.workspace_folder = (root_ / "w").string(), .override_config = (root_ / "o/override.json").string()});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  EXPECT_EQ(resolved->workspace_folder, root_ / "w");
  // The folder does hold a .davuriderivo.json, yet the nested default name is the answer: with an
  // override the path is built without looking at the disk.
  EXPECT_EQ(resolved->config_path, root_ / "w/.davuriderivo/davuriderivo.json");
  EXPECT_EQ(resolved->config["name"], "override");

  const auto missing = resolve_configuration({.override_config = "o/missing.json"}, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // A missing override file is no missing configuration: nothing may take it for one.
  EXPECT_EQ(missing.error(),
            (ConfigError{ConfigErrorKind::Other, "Unable to locate an override dev container config at " +
                                                     (root_ / "o/missing.json").string()}));

  // A folder exists but cannot serve as the file, so it fails with the same message as a missing
  // path. The message gives the absolute path although the request's was relative.
  const auto folder = resolve_override_config_path({.override_config = "o"});
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Unable to locate an override dev container config at " + (root_ / "o").string());
}

TEST_F(ConfigResolutionTest, MissingValuesAndBadFiles) {
  // The closing brace is left out on purpose: if this file were read too early, a parse error
  // would take the place of the missing-value message.
  write(".davuriderivo.json", "{ \"a\": 1 ");
  // A missing value is reported before anything is looked for: here before the missing override
  // file, and before the configuration in the current directory is read.
  const std::string missing_value = "Missing value for option: --override-config";
  for (const auto& override_config : std::vector<std::optional<std::string>>{std::nullopt, "nope.json"}) {
    const auto result =
        resolve_configuration({.override_config = override_config, .missing_value = missing_value}, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (ConfigError{ConfigErrorKind::Other, missing_value}));
  }

  // An empty request falls back to the current directory and finds the broken file. It was found,
  // so the kind is Other and not NotFound.
  const auto bad_json = resolve_configuration({}, std::nullopt);
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_EQ(bad_json.error().kind, ConfigErrorKind::Other);
  // The column is left open, since only the line is fixed by the text above. The next check holds
  // that the message does not name the file.
  EXPECT_NE(bad_json.error().message.find("at line 1 column"), std::string::npos) << bad_json.error().message;
  EXPECT_EQ(bad_json.error().message.find(".davuriderivo.json"), std::string::npos) << bad_json.error().message;

  // The byte ff cannot occur in UTF-8, while the JSON around it is well formed, so the failure can
  // only come from the encoding.
  write(".davuriderivo.json", "{\"a\": \"\xff\"}");
  const auto bad_utf8 = resolve_configuration({}, std::nullopt);
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error(), (ConfigError{ConfigErrorKind::Other, "stream did not contain valid UTF-8"}));
}

// Each case sets what the container folder is derived from, and the probe member shows the value
// ${containerWorkspaceFolder} got. With "/src/${localWorkspaceFolderBasename}" and the folder
// proj, the probe becomes "/src/proj|from-host".
TEST_F(ConfigResolutionTest, SubstitutesWithTheContainerFolderOfTheConfiguration) {
  ScopedEnv sub("DAVURIDERIVO_TEST_SUB", "from-host");
  struct Case {
    std::string name;
    std::string config;
    std::string expected_folder;
  };
  // Types matter as much as presence: a service or workspaceFolder that is a number takes the
  // compose case away from "/" and back to /workspaces/proj. A workspaceFolder that names itself
  // keeps the reference as text, since it has no value yet to put there.
  const std::vector<Case> cases = {
      {"workspaceFolder, substituted itself", R"({"workspaceFolder": "/src/${localWorkspaceFolderBasename}"})",
       "/src/proj"},
      {"workspaceFolder naming itself stays", R"({"workspaceFolder": "/x/${containerWorkspaceFolder}"})",
       "/x/${containerWorkspaceFolder}"},
      {"workspaceMount target",
       R"({"workspaceMount": "type=bind,source=${localWorkspaceFolder},target=/m/${localEnv:DAVURIDERIVO_TEST_SUB}"})",
       "/m/from-host"},
      {"workspaceMount without target falls through", R"({"workspaceMount": "type=bind,source=/a"})",
       "/workspaces/proj"},
      {"compose", R"({"dockerComposeFile": "c.yml", "service": "app"})", "/"},
      {"compose with a non-string workspaceFolder",
       R"({"dockerComposeFile": "c.yml", "service": "app", "workspaceFolder": 1})", "/workspaces/proj"},
      {"compose needs a string service", R"({"dockerComposeFile": "c.yml", "service": 1})", "/workspaces/proj"},
      {"default derivation", R"({})", "/workspaces/proj"},
  };
  // The folder does not exist yet; the first write in the loop creates it.
  const options::ConfigRequest request{.workspace_folder = (root_ / "proj").string()};
  for (const auto& c : cases) {
    auto config = nlohmann::json::parse(c.config);
    // Added after parsing, so that a case's text need not carry it. It joins a container value and
    // a host value, so one comparison covers both.
    config["probe"] = "${containerWorkspaceFolder}|${localEnv:DAVURIDERIVO_TEST_SUB}";
    write("proj/.davuriderivo.json", config.dump());
    const auto resolved = resolve_configuration(request, std::nullopt);
    ASSERT_TRUE(resolved.has_value()) << c.name << ": " << resolved.error().message;
    EXPECT_EQ(resolved->config["probe"], c.expected_folder + "|from-host") << c.name;
  }
}

// The identifier is computed from labels that come from one of three places: the labels passed in,
// the request's own options, or the default pair when both are absent.
TEST_F(ConfigResolutionTest, IdLabelsFeedTheIdentifier) {
  write("proj/.davuriderivo.json", R"({"id": "${davuriderivoId}"})");
  const options::ConfigRequest request{.workspace_folder = (root_ / "proj").string()};

  const auto by_default = resolve_configuration(request, std::nullopt);
  ASSERT_TRUE(by_default.has_value()) << by_default.error().message;
  // The defaults hold the canonical folder and file path, so the same workspace gives the same
  // identifier however the request spells it.
  const IdLabels defaults = {{"davuriderivo.local_folder", (root_ / "proj").string()},
                             {"davuriderivo.config_file", (root_ / "proj/.davuriderivo.json").string()}};
  EXPECT_EQ(by_default->config["id"], compute_davuriderivo_id(defaults));

  const IdLabels container = {{"x", "1"}};
  const auto given = resolve_configuration(request, container);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->config["id"], compute_davuriderivo_id(container));

  auto with_labels = request;
  with_labels.id_labels = {"x=1"};
  const auto from_args = resolve_configuration(with_labels, std::nullopt);
  ASSERT_TRUE(from_args.has_value());
  // The option text "x=1" and the map entry x to 1 must lead to the same identifier.
  EXPECT_EQ(from_args->config["id"], given->config["id"]);
}

TEST_F(ConfigResolutionTest, ALoadedConfigurationIsSubstitutedAgainWithoutReadingTheFile) {
  write("proj/.davuriderivo.json", R"({"name": "first", "id": "${davuriderivoId}"})");
  const options::ConfigRequest request{.workspace_folder = (root_ / "proj").string()};
  const auto loaded = load_configuration(request);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  // Loading leaves the placeholder alone; it is replaced only by substitution.
  EXPECT_EQ(loaded->document["id"], "${davuriderivoId}");
  // With the file gone, a second read would fail. The last check of the test confirms that it
  // really is gone.
  fs::remove(root_ / "proj/.davuriderivo.json");

  // The same as resolving with those labels would have given, from the document read before.
  const IdLabels container = {{"x", "1"}};
  for (const auto& labels : std::vector<std::optional<IdLabels>>{std::nullopt, container}) {
    // The loaded configuration is copied into the parameter. Moving it would leave the second
    // round without a document that still has its placeholder.
    const ResolvedConfig again = substitute_configuration(request, *loaded, labels);
    EXPECT_EQ(again.workspace_folder, root_ / "proj");
    EXPECT_EQ(again.config_path, root_ / "proj/.davuriderivo.json");
    EXPECT_EQ(again.config["name"], "first");
    // Without given labels the defaults apply, rebuilt here from the paths of the result; the
    // request has no label options, hence the empty list.
    const IdLabels expected =
        labels ? *labels : collect_id_labels({}, build_default_id_labels(again.workspace_folder, again.config_path));
    EXPECT_EQ(again.config["id"], compute_davuriderivo_id(expected));
  }
  EXPECT_EQ(load_configuration(request).error().kind, ConfigErrorKind::NotFound);
}

TEST_F(ConfigResolutionTest, OptionalConfigurationForAContainerId) {
  fs::create_directories(root_ / "empty");
  fs::current_path(root_ / "empty");
  // A container id alone makes a missing configuration acceptable: the call succeeds and holds an
  // empty optional.
  const auto none = resolve_optional_configuration({.container_id = "abc"});
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  struct Case {
    std::string name;
    options::ConfigRequest request;
  };
  // Naming a folder or a configuration means one is expected, so its absence stays an error even
  // with a container id.
  const std::vector<Case> still_errors = {
      {"no container id", {}},
      {"a workspace folder named", {.workspace_folder = (root_ / "empty").string(), .container_id = "abc"}},
      {"a configuration named", {.config = "x.json", .container_id = "abc"}},
  };
  for (const auto& c : still_errors) {
    const auto result = resolve_optional_configuration(c.request);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, ConfigErrorKind::NotFound) << result.error().message;
    // Only the start is compared, because the path that follows differs from case to case.
    EXPECT_TRUE(result.error().message.starts_with("Unable to locate a dev container config at "))
        << result.error().message;
  }

  write("empty/.davuriderivo.json", R"({"a": 1})");
  const auto some = resolve_optional_configuration({.container_id = "abc"});
  // The outer result is checked before the optional inside it, since reading into a failed result
  // is not allowed.
  ASSERT_TRUE(some.has_value() && some->has_value());
  EXPECT_EQ((*some)->config["a"], 1);
}

TEST_F(ConfigResolutionTest, WorkspaceFolderFromConfigPath) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // These paths do not exist, so their text alone decides. The component is matched by exact case:
  // .Davuriderivo is an ordinary folder and becomes the answer itself. The root is its own parent.
  const std::vector<Case> cases = {
      {"/nonexistent-p/.davuriderivo/davuriderivo.json", "/nonexistent-p"},
      {"/nonexistent-p/.davuriderivo/sub/davuriderivo.json", "/nonexistent-p"},
      {"/nonexistent-p/.davuriderivo.json", "/nonexistent-p"},
      {"/nonexistent-p/.Davuriderivo/x.json", "/nonexistent-p/.Davuriderivo"},
      {"/nonexistent-p/.davuriderivo", "/nonexistent-p"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_workspace_folder_from_config_path(c.path), fs::path(c.expected)) << c.path;
  }
  fs::create_directories(root_ / "real/.davuriderivo");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  // Here the folder exists, so the link is resolved and the answer is real, although x.json was
  // never created.
  EXPECT_EQ(derive_workspace_folder_from_config_path(root_ / "link/.davuriderivo/x.json"), root_ / "real");
}

TEST_F(ConfigResolutionTest, WorkspaceFolderArgument) {
  EXPECT_EQ(resolve_workspace_folder_arg({}), root_);
  // A folder that does not exist cannot be made canonical and is returned as written, still
  // relative.
  EXPECT_EQ(resolve_workspace_folder_arg({.workspace_folder = "missing/rel"}), fs::path("missing/rel"));
  fs::create_directories(root_ / "a");
  EXPECT_EQ(resolve_workspace_folder_arg({.workspace_folder = "a/../a"}), root_ / "a");
}

}  // namespace
}  // namespace davuriderivo::config
