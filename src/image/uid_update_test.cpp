/*
 * Checks the UID update from three sides: the engine calls it makes, the pure helpers that decide
 * names and users, and the shell script inside the generated Dockerfile. The update tests feed a
 * configuration through the update_uid wrappers to an engine that records its calls, then compare
 * the returned image and the recorded words. The helper tests are tables of inputs and expected
 * values. The script tests cut the RUN instruction out of the Dockerfile and run it with sh on
 * small account files in a temporary folder. Environment variables are set before the options are
 * parsed and held for the length of a test or case.
 */
#include "image/uid_update.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/paths.hpp"
#include "engine/engine.hpp"
#include "image/compose/compose.hpp"
#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::image {
namespace {

using config::ResolvedConfig;
using nlohmann::json;
using options::Args;
using testbed::StandinEngine;
using testbed::StandinRule;

using testbed::ScopedEnv;

// Both templates are written out again rather than shared with the implementation, so a change to
// the text sent to the engine shows up as a failing test.
constexpr const char* kFullTemplate = "{{.Config.User}}\n{{.Os}}/{{.Architecture}}{{if .Variant}}/{{.Variant}}{{end}}";
constexpr const char* kShortTemplate = "{{.Config.User}}\n{{.Os}}/{{.Architecture}}";
constexpr const char* kWorkspace = "/work/ws/demo";
// The expected hash for kWorkspace is fixed text, so a change in what gets hashed, or how, breaks
// the name comparisons.
constexpr const char* kWorkspaceHash = "b4e6a3e9c492f8d03a408770ba059ff619871ebdaa815168659ed9be6379bb31";
const std::string kDerived = std::string("qel-demo-") + kWorkspaceHash + "-uid";

const std::vector<std::string> kInspect{"image", "inspect", "--format", kFullTemplate, "img:1"};
const std::vector<std::string> kInspectShort{"image", "inspect", "--format", kShortTemplate, "img:1"};
const std::vector<std::string> kPull{"pull", "img:1"};
const StandinRule kInspectAnswers{{"image", "inspect"}, "imageuser\nlinux/amd64\n"};
// Gives the missing-image failure for the first inspect only; in "missing image is pulled" the
// second inspect then gets kInspectAnswers. This is what lets a case tell the inspect before the
// pull from the one after it.
const StandinRule kInspectMissingOnce{
    {"image", "inspect"}, "", "Error response from daemon: No such image: img:1\n", 1, 1};

bool starts_with(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
  // The size test must come first: std::equal walks the length of `prefix` and would read past the
  // end of a shorter `words`.
  return words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

// Gives the word after the first match, or an empty string when the flag is missing or stands
// last. The bound `i + 1 < words.size()` also covers an empty list.
std::string word_after(const std::vector<std::string>& words, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == flag) return words[i + 1];
  }
  return "";
}

// The UID update as `up` calls it, with the default the words (and the environment) give.
std::expected<std::string, std::string> update_uid(const ResolvedConfig& config, const engine::Client& client,
                                                   const Args& args, const std::string& image,
                                                   const compose::ComposeProject* project = nullptr) {
  // The default mode goes through the real option parser, so the tests cover the command-line flag
  // and the environment variable along with the update itself.
  return update_remote_user_uid(config, client,
                                options::parse_run_options(args).value().container.update_remote_user_uid_default,
                                image, project);
}

// The same with the real client of the words.
std::expected<std::string, std::string> update_uid(const ResolvedConfig& config, const Args& args,
                                                   const std::string& image) {
  // The engine options come from the same words, so "--docker-path" in a test decides which
  // program is run.
  const engine::ProcessClient client(options::parse_engine_options(args));
  return update_uid(config, client, args, image);
}

TEST(UpdateRemoteUserUid, DecidesAndCallsTheEngineInOrder) {
  // ComposeError: whatever the compose project loader says for the configuration, unchanged.
  enum class Outcome { Unchanged, Derived, Error, ComposeError };
  // One row of the table. `error` is compared for Outcome::Error alone, and an empty `calls`
  // demands that the engine is not run at all.
  struct Case {
    std::string name;
    json config;
    Args extra;
    std::vector<StandinRule> rules;
    Outcome outcome;
    std::string error;
    // The leading words of every engine call, in order.
    std::vector<std::vector<std::string>> calls;
    // Runs the same engine through a link named "Podman".
    bool podman = false;
  };
  // Ends in "--build-arg" on purpose: build_for adds the REMOTE_USER word that belongs to it.
  // Calls are compared by their leading words, so the ids, the name and the temporary paths that
  // follow need not be listed.
  const std::vector<std::string> build_as = {"build",       "--platform",       "linux/amd64",
                                             "--build-arg", "BASE_IMAGE=img:1", "--build-arg"};
  auto build_for = [&](const std::string& user) {
    auto words = build_as;
    words.push_back("REMOTE_USER=" + user);
    return words;
  };
  const json image_config = {{"image", "img:1"}};
  const json dev = {{"image", "img:1"}, {"remoteUser", "dev"}};
  const std::vector<Case> cases = {
      // Enablement: the default mode and the configuration's switch.
      {"never beats true",
       {{"image", "img:1"}, {"updateRemoteUserUID", true}},
       {"--update-remote-user-uid-default", "never"},
       {kInspectAnswers},
       Outcome::Unchanged,
       "",
       {}},
      {"on with false",
       {{"image", "img:1"}, {"updateRemoteUserUID", false}},
       {},
       {kInspectAnswers},
       Outcome::Unchanged,
       "",
       {}},
      {"off without the key",
       dev,
       {"--update-remote-user-uid-default", "off"},
       {kInspectAnswers},
       Outcome::Unchanged,
       "",
       {}},
      {"off with true",
       {{"image", "img:1"}, {"remoteUser", "dev"}, {"updateRemoteUserUID", true}},
       {"--update-remote-user-uid-default", "off"},
       {kInspectAnswers},
       Outcome::Derived,
       "",
       {kInspect, build_for("dev")}},
      {"a string switch counts as absent",
       {{"image", "img:1"}, {"updateRemoteUserUID", "false"}},
       {},
       {kInspectAnswers},
       Outcome::Derived,
       "",
       {kInspect, build_for("imageuser")}},
      {"not an object", json::array({"image"}), {}, {kInspectAnswers}, Outcome::Unchanged, "", {}},
      // Users known before the image is looked at.
      {"remoteUser root",
       {{"image", "img:1"}, {"remoteUser", "root"}},
       {},
       {kInspectAnswers},
       Outcome::Unchanged,
       "",
       {}},
      {"remoteUser numeric",
       {{"image", "img:1"}, {"remoteUser", "1000"}},
       {},
       {kInspectAnswers},
       Outcome::Unchanged,
       "",
       {}},
      {"remoteUser empty", {{"image", "img:1"}, {"remoteUser", ""}}, {}, {kInspectAnswers}, Outcome::Unchanged, "", {}},
      {"runArgs user 0",
       {{"image", "img:1"}, {"runArgs", {"--user", "0"}}},
       {},
       {kInspectAnswers},
       Outcome::Unchanged,
       "",
       {}},
      {"compose configuration",
       {{"dockerComposeFile", "c.yml"}, {"service", "app"}},
       {},
       {kInspectAnswers},
       Outcome::ComposeError,
       "",
       {}},
      // Who the remote user is.
      {"remoteUser dev", dev, {}, {kInspectAnswers}, Outcome::Derived, "", {kInspect, build_for("dev")}},
      {"containerUser",
       {{"image", "img:1"}, {"containerUser", "cu"}},
       {},
       {kInspectAnswers},
       Outcome::Derived,
       "",
       {kInspect, build_for("cu")}},
      {"non-string remoteUser hides containerUser",
       {{"image", "img:1"}, {"remoteUser", 7}, {"containerUser", "cu"}},
       {},
       {kInspectAnswers},
       Outcome::Derived,
       "",
       {kInspect, build_for("imageuser")}},
      {"last runArgs user wins",
       {{"image", "img:1"}, {"runArgs", {"--user", "a", "-u=b"}}},
       {},
       {kInspectAnswers},
       Outcome::Derived,
       "",
       {kInspect, build_for("b")}},
      {"a lone -u gives no user",
       {{"image", "img:1"}, {"runArgs", {"-u"}}},
       {},
       {kInspectAnswers},
       Outcome::Derived,
       "",
       {kInspect, build_for("imageuser")}},
      {"image without a user",
       image_config,
       {},
       {{{"image", "inspect"}, "\nlinux/amd64\n"}},
       Outcome::Unchanged,
       "",
       {kInspect}},
      // Inspect outcomes.
      {"engine without Variant",
       dev,
       {},
       {{{"image", "inspect", "--format", kFullTemplate},
         "",
         "template: :2:40: executing \"\" at <.Variant>: Can't evaluate field Variant in type image",
         1},
        {{"image", "inspect"}, "imageuser\nlinux/arm64\n"}},
       Outcome::Derived,
       "",
       {kInspect,
        kInspectShort,
        {"build", "--platform", "linux/arm64", "--build-arg", "BASE_IMAGE=img:1", "--build-arg", "REMOTE_USER=dev"}}},
      {"no platform printed",
       dev,
       {},
       {{{"image", "inspect"}, "imageuser\n"}},
       Outcome::Derived,
       "",
       {kInspect, {"build", "--build-arg", "BASE_IMAGE=img:1"}}},
      {"inspect fails",
       dev,
       {},
       {{{"image", "inspect"}, "", "  permission denied  \n", 1}},
       Outcome::Error,
       "permission denied",
       {kInspect}},
      {"missing image is pulled",
       dev,
       {},
       {kInspectMissingOnce, kInspectAnswers},
       Outcome::Derived,
       "",
       {kInspect, kPull, kInspect, build_for("dev")}},
      {"still missing after the pull",
       dev,
       {},
       {{{"image", "inspect"}, "", "Error: image not known", 125}},
       Outcome::Unchanged,
       "",
       {kInspect, kPull, kInspect}},
      {"pull fails",
       dev,
       {},
       {kInspectMissingOnce, {{"pull"}, "", "denied: no access\n", 1}},
       Outcome::Error,
       "denied: no access",
       {kInspect, kPull}},
      {"missing image of a Dockerfile configuration",
       {{"build", {{"dockerfile", "Dockerfile"}}}, {"remoteUser", "dev"}},
       {},
       {kInspectMissingOnce},
       Outcome::Unchanged,
       "",
       {kInspect}},
      // The build.
      {"build fails",
       dev,
       {},
       {kInspectAnswers, {{"build"}, "step 1/9\n", "  boom: no space left\n", 1}},
       Outcome::Error,
       "boom: no space left\nstep 1/9",
       {kInspect, build_for("dev")}},
      {"podman gets a qualified base image",
       dev,
       {},
       {kInspectAnswers},
       Outcome::Derived,
       "",
       {kInspect, {"build", "--platform", "linux/amd64", "--build-arg", "BASE_IMAGE=localhost/img:1"}},
       true},
  };

  // The cases expect the built-in defaults, so settings from the environment of whoever runs the
  // tests must not reach the option parser.
  ScopedEnv no_default("DAVURIDERIVO_UPDATE_REMOTE_USER_UID_DEFAULT", nullptr);
  ScopedEnv no_engine("DAVURIDERIVO_DOCKER_PATH", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinEngine engine;
    // The order of the rules matters: in "engine without Variant" the rule for the full template
    // stands before the general inspect rule, which then answers the shorter template.
    for (const auto& rule : c.rules) engine.add_rule(rule);
    // The variables are held by pointer in a vector that lives for one pass of the loop. It is
    // declared after `engine`, so it is destroyed first.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : engine.env()) env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));

    testbed::TempDir links;
    std::string program = engine.path();
    if (c.podman) {
      program = (links.path() / "Podman").string();
      // The link leads to the same program, so its name is the one thing that differs. The
      // expected "BASE_IMAGE=localhost/img:1" therefore follows from the program's name, capital
      // letter included.
      std::filesystem::create_symlink(engine.path(), program);
    }
    Args args{"--docker-path", program};
    args.insert(args.end(), c.extra.begin(), c.extra.end());

    const ResolvedConfig config{kWorkspace, std::string(kWorkspace) + "/davuriderivo.json", c.config};
    auto result = update_uid(config, args, "img:1");
    switch (c.outcome) {
      case Outcome::Unchanged:
        EXPECT_EQ(result, "img:1");
        break;
      case Outcome::Derived:
        // The engine here writes no id file, so the update falls back to the derived name;
        // TheContainerRunsTheIdOfTheBuild covers the id.
        EXPECT_EQ(result, kDerived);
        break;
      case Outcome::Error:
        EXPECT_EQ(result, std::unexpected(c.error));
        break;
      case Outcome::ComposeError: {
        // The loader is asked directly for its error, so the test does not depend on the wording
        // and checks just that the update passes it on unchanged.
        const auto project = image::compose::load_compose_project(config);
        ASSERT_FALSE(project.has_value());
        EXPECT_EQ(result, std::unexpected(project.error()));
        break;
      }
    }

    const auto calls = engine.calls();
    // An assertion rather than an expectation, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(calls.size(), c.calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto words = calls[i]["args"].get<std::vector<std::string>>();
      EXPECT_TRUE(starts_with(words, c.calls[i])) << calls[i]["args"].dump();
      if (words.front() != "build") continue;
      // The build reads the generated Dockerfile from a folder that is gone afterwards.
      const std::string dockerfile = word_after(words, "-f");
      EXPECT_EQ(dockerfile, words.back() + "/updateUID.Dockerfile");
      // Compares the content recorded while the engine ran; the file itself can no longer be read,
      // as the next check requires the folder to be gone.
      EXPECT_EQ(calls[i]["files"].value(dockerfile, ""), update_uid_dockerfile());
      EXPECT_FALSE(std::filesystem::exists(words.back())) << words.back();
    }
  }
}

TEST(UpdateRemoteUserUid, AnImageIdIsNamedForThisWorkspaceBeforeTheBuildStartsFromIt) {
  // A builder that reads FROM as a reference cannot start from an id.
  ScopedEnv no_default("DAVURIDERIVO_UPDATE_REMOTE_USER_UID_DEFAULT", nullptr);
  StandinEngine engine;
  engine.add_rule({{"image", "inspect"}, "imageuser\nlinux/amd64\n"});
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : engine.env()) env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  // 64 digits make a full id, and the 63 used below fall one short.
  const std::string id = "sha256:" + std::string(64, 'f');
  EXPECT_TRUE(is_image_id(id));
  EXPECT_FALSE(is_image_id("sha256:" + std::string(63, 'f')));
  EXPECT_FALSE(is_image_id("img:1"));

  // The configuration has "build" and no "image", as for an image that was built locally and is
  // known by its id.
  const ResolvedConfig config{
      kWorkspace, std::string(kWorkspace) + "/davuriderivo.json", {{"build", json::object()}, {"remoteUser", "dev"}}};
  auto result = update_uid(config, {"--docker-path", engine.path()}, id);
  ASSERT_EQ(result, kDerived);
  // The id does not start with the workspace prefix, so the base name is the plain
  // "qel-demo-<hash>" and the derived name adds "-uid" to it.
  const std::string base = derive_uid_base_name(kWorkspace, id);
  EXPECT_EQ(base + "-uid", kDerived);
  const auto calls = engine.call_args();
  // Inspect, tag and build, in that order. The inspect still uses the id; the tag has to exist
  // before the build names it as BASE_IMAGE.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].back(), id);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"tag", id, base}));
  EXPECT_TRUE(starts_with(calls[2], {"build", "--platform", "linux/amd64", "--build-arg", "BASE_IMAGE=" + base}));
}

TEST(UpdateRemoteUserUid, BuildsWithTheHostIdsInATemporaryContext) {
  ScopedEnv no_default("DAVURIDERIVO_UPDATE_REMOTE_USER_UID_DEFAULT", nullptr);
  StandinEngine engine;
  // The platform has a variant, so the test shows that all three parts reach "--platform".
  engine.add_rule({{"image", "inspect"}, "imageuser\nlinux/arm64/v8\n"});
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : engine.env()) env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));

  const ResolvedConfig config{
      kWorkspace, std::string(kWorkspace) + "/davuriderivo.json", {{"image", "img:1"}, {"remoteUser", "dev"}}};
  auto result = update_uid(config, {"--docker-path", engine.path()}, "img:1");
  ASSERT_EQ(result, kDerived);

  const auto calls = engine.call_args();
  ASSERT_EQ(calls.size(), 2u);
  const auto& build = calls[1];
  // The context is the last word of the build and has a random name, so the expected list is put
  // together around it.
  const std::string context = build.back();
  // The full command is compared here, unlike in the table above. The ids are those of the test
  // process, whose child `id` runs as the same user. The id file's path is taken from the call
  // itself, as it cannot be known beforehand, and is checked separately below.
  const std::vector<std::string> expected = {"build",
                                             "--platform",
                                             "linux/arm64/v8",
                                             "--build-arg",
                                             "BASE_IMAGE=img:1",
                                             "--build-arg",
                                             "REMOTE_USER=dev",
                                             "--build-arg",
                                             "NEW_UID=" + std::to_string(::getuid()),
                                             "--build-arg",
                                             "NEW_GID=" + std::to_string(::getgid()),
                                             "--build-arg",
                                             "IMAGE_USER=imageuser",
                                             "-t",
                                             kDerived,
                                             "-f",
                                             context + "/updateUID.Dockerfile",
                                             "--iidfile",
                                             word_after(build, "--iidfile"),
                                             context};
  EXPECT_EQ(build, expected);
  // The id file sits in a private folder of its own, gone afterwards; without an id written, the
  // derived image is run by its name.
  const std::filesystem::path id_file = word_after(build, "--iidfile");
  EXPECT_EQ(id_file.filename(), "image-id");
  EXPECT_TRUE(id_file.parent_path().filename().string().starts_with("davuriderivo-build-")) << id_file;
  EXPECT_FALSE(std::filesystem::exists(id_file.parent_path()));
  const std::string name = std::filesystem::path(context).filename().string();
  // The context must be a folder directly under the temporary directory, with the expected start
  // of its name, and must be gone once the update returns.
  EXPECT_EQ(std::filesystem::path(context).parent_path(), std::filesystem::path(base::temp_dir()));
  EXPECT_TRUE(name.starts_with("davuriderivo-update-uid-")) << name;
  EXPECT_FALSE(std::filesystem::exists(context));
}

// The derived image's name is this workspace's, but the container runs the id of this very build,
// whatever the name points at by then; a compose file names its image, so compose keeps the name.
TEST(UpdateRemoteUserUid, TheContainerRunsTheIdOfTheBuild) {
  ScopedEnv no_default("DAVURIDERIVO_UPDATE_REMOTE_USER_UID_DEFAULT", nullptr);
  const std::string id = "sha256:" + std::string(64, 'a');
  // The callback below holds this list and `id` by reference, so both are declared before the
  // engine that uses them.
  std::vector<std::vector<std::string>> builds;
  const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
    if (command.args.front() == "image") return base::ProcessOutput{"imageuser\nlinux/amd64\n", "", 0};
    if (command.args.front() == "build") {
      builds.push_back(command.args);
      const auto at = std::find(command.args.begin(), command.args.end(), "--iidfile");
      // Plays the engine's part of writing the id file. The stream is a temporary and closes at
      // the end of the statement, so the id is on disk before the update reads it. The added
      // newline must not show up in the returned id.
      if (at != command.args.end()) std::ofstream(*(at + 1)) << id << "\n";
    }
    // Commands without a special answer succeed with empty output, the build among them.
    return base::ProcessOutput{"", "", 0};
  });
  const ResolvedConfig config{kWorkspace, "", {{"image", "img:1"}, {"remoteUser", "dev"}}};
  EXPECT_EQ(update_uid(config, answer, {}, "img:1"), id);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(word_after(builds[0], "-t"), kDerived);

  // Passing a project means that the update does not load "compose.yml", which this test does not
  // create. The service's user is left alone, and "remoteUser" decides.
  image::compose::ComposeProject project;
  project.service = "app";
  const ResolvedConfig compose{
      kWorkspace, "", {{"dockerComposeFile", "compose.yml"}, {"service", "app"}, {"remoteUser", "dev"}}};
  EXPECT_EQ(update_uid(compose, answer, {}, "img:1", &project), kDerived);
  // The list still holds the first build, so the compose build is the entry at index 1.
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(std::find(builds[1].begin(), builds[1].end(), "--iidfile"), builds[1].end());
}

TEST(UpdateRemoteUserUid, EnvironmentDefaultNeverSkipsTheEngine) {
  // An engine that cannot start would fail any call, so none may be made.
  ScopedEnv no_default("DAVURIDERIVO_UPDATE_REMOTE_USER_UID_DEFAULT", "never");
  // This configuration would lead to an update under the built-in default, so the variable alone
  // explains the unchanged image.
  const ResolvedConfig config{kWorkspace, "", {{"image", "img:1"}, {"remoteUser", "dev"}}};
  EXPECT_EQ(update_uid(config, {"--docker-path", "/nonexistent/engine"}, "img:1"), "img:1");
}

TEST(UpdateRemoteUserUid, EngineThatCannotStartIsReported) {
  ScopedEnv no_default("DAVURIDERIVO_UPDATE_REMOTE_USER_UID_DEFAULT", nullptr);
  const ResolvedConfig config{kWorkspace, "", {{"image", "img:1"}, {"remoteUser", "dev"}}};
  // The inspect is the first engine call, so the failure to start surfaces there and is returned
  // as the error of the update.
  auto result = update_uid(config, {"--docker-path", "/nonexistent/engine"}, "img:1");
  ASSERT_FALSE(result);
  // Looks for the essential part of the message, leaving room for text around it.
  EXPECT_NE(result.error().find("Container engine executable not found: /nonexistent/engine"), std::string::npos)
      << result.error();
}

TEST(DeriveUidImageName, KeepsTheShapeAndIsAValidImageName) {
  // The hash that belongs to the path "/home/u/My App", written out as fixed text.
  const std::string hash = "048459d9229582d838789614ad519a5b15d0d57e6d56f3e85500f2d3975c683f";
  const std::string prefix = "qel-my-app-" + hash;
  EXPECT_EQ(derive_uid_image_name("/home/u/My App", "ubuntu"), prefix + "-uid");
  // An image that already has the workspace prefix keeps its "-features" ending and gets "-uid"
  // after it.
  EXPECT_EQ(derive_uid_image_name("/home/u/My App", prefix + "-features"), prefix + "-features-uid");
  // The first 20 characters of the prefix are not the whole prefix, so this image counts as a
  // foreign one and the full prefix is used.
  EXPECT_EQ(derive_uid_image_name("/home/u/My App", prefix.substr(0, 20)), prefix + "-uid");

  struct Case {
    std::string folder;
    std::string component;
  };
  // Covers runs of separators, letters outside ASCII, trimming, a trailing slash and the fallback.
  // The Greek name leaves nothing after the conversion and becomes "workspace", and 300 letters
  // are cut to 128.
  const std::vector<Case> cases = {
      {"/home/u/My App", "my-app"},
      {"/srv/Proj:1.2_beta", "proj-1-2-beta"},
      {"/srv/Über Straße", "ber-stra-e"},
      {"/srv/ΑΒΓ", "workspace"},
      {"/srv/--x--", "x"},
      {"/srv/demo/", "demo"},
      {"/", "workspace"},
      {"/srv/bad\xff", "workspace"},
      {"/srv/" + std::string(300, 'A'), std::string(128, 'a')},
  };
  // The grammar engines apply to one component of an image name.
  const std::regex component(R"(^[a-z0-9]+((\.|_|__|-+)[a-z0-9]+)*$)");
  for (const auto& c : cases) {
    EXPECT_EQ(uid_image_folder_component(c.folder), c.component) << c.folder;
    // Applies the grammar to the whole derived name, since the fixed parts and the folder part
    // must be valid together.
    const std::string name = derive_uid_image_name(c.folder, "ubuntu");
    EXPECT_TRUE(std::regex_match(name, component)) << name;
    EXPECT_LE(name.size(), 255u) << c.folder;
  }
}

TEST(ParseImageUserAndPlatform, ReadsTwoTrimmedLines) {
  struct Case {
    std::string output;
    std::string user;
    std::optional<std::string> platform;
  };
  // Line ends may be "\n" or "\r\n", and a third line is ignored. For "  1000:1000 \n  \n" the
  // user is trimmed and kept, while the blank second line gives no platform.
  const std::vector<Case> cases = {
      {"", "root", std::nullopt},
      {"\n", "root", std::nullopt},
      {"dev\r\nlinux/arm64/v8\r\n", "dev", "linux/arm64/v8"},
      {"  1000:1000 \n  \n", "1000:1000", std::nullopt},
      {"dev\nlinux/amd64\nextra\n", "dev", "linux/amd64"},
      {" \nlinux/amd64", "root", "linux/amd64"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_image_user_and_platform(c.output);
    // Dumping the text as JSON shows line breaks and blanks as visible characters in a failure
    // message.
    EXPECT_EQ(parsed.user, c.user) << json(c.output).dump();
    EXPECT_EQ(parsed.platform, c.platform) << json(c.output).dump();
  }
  EXPECT_TRUE(is_missing_image_error("Error response from daemon: No Such Image: x"));
  EXPECT_TRUE(is_missing_image_error("Error: x: image not known"));
  // The wording is close, but a missing container must not trigger a pull.
  EXPECT_FALSE(is_missing_image_error("Error: no such container: x"));
}

TEST(FindRunArgsUser, LastOccurrenceInListOrderWins) {
  struct Case {
    json run_args;
    std::optional<std::string> user;
  };
  // The reading goes from the end. For ["-u=b", "--user", "a"] the "a" is no flag, then "--user"
  // takes it as its value, so "b" is not reached. "--userns=host" is not mistaken for "--user=",
  // because the character after "--user" is an "n". "-ux" is not a supported spelling, and a plain
  // string instead of an array gives no user.
  const std::vector<Case> cases = {
      {json::array({"--user", "a", "-u=b"}), "b"},
      {json::array({"-u=b", "--user", "a"}), "a"},
      {json::array({"--user=c", 5, "-u"}), "c"},
      {json::array({"-u", 5}), std::nullopt},
      {json::array({"-u"}), std::nullopt},
      {json::array({"-u="}), ""},
      {json::array({"--user", "--user", "x"}), "x"},
      {json::array({"--userns=host", "-ux"}), std::nullopt},
      {"--user a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_run_args_user({{"runArgs", c.run_args}}), c.user) << c.run_args.dump();
  }
}

// The RUN script of the generated Dockerfile, pointed at fixture account files.
class UpdateUidScript : public ::testing::Test {
 protected:
  // Home folders are relative, so that they resolve in the test's folder, where the script runs.
  static constexpr const char* kPasswd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "mydev:x:1002:1002::home/mydev:/bin/sh\n"
      "dev:x:1000:1000::home/dev:/bin/sh\n"
      "taken:x:2000:2000::home/taken:/bin/sh\n"
      "sp:x:1003:1003::home/my dir:/bin/sh\n"
      "homeless:x:1004:1004::nonexistent:/bin/sh\n";
  // The group "staff" has GID 50 and no account with that number, so a case can meet a taken GID
  // without also meeting a taken UID.
  static constexpr const char* kGroup =
      "root:x:0:\n"
      "mydev:x:1002:\n"
      "dev:x:1000:\n"
      "taken:x:2000:\n"
      "staff:x:50:\n"
      "sp:x:1003:\n"
      "homeless:x:1004:\n";

  std::string script() const {
    const std::string text = update_uid_dockerfile();
    // The 5 skips the newline and "RUN ". The instruction ends at the first blank line, and its
    // backslash line ends mean the same to sh as to the Dockerfile, so the text can be run as it
    // is.
    const auto start = text.find("\nRUN ") + 5;
    std::string body = text.substr(start, text.find("\n\n", start) - start);
    // Only the file operands (followed by ")" or ";"), not the messages that name the file.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"/etc/passwd)", passwd_.string() + ")"},
                                   {"/etc/passwd;", passwd_.string() + ";"},
                                   {"/etc/group)", group_.string() + ")"},
                                   {"/etc/group;", group_.string() + ";"}}) {
      // The search resumes after the inserted path, so replaced text is not scanned again.
      for (auto pos = body.find(from); pos != std::string::npos; pos = body.find(from, pos + to.size())) {
        body.replace(pos, from.size(), to);
      }
    }
    // A shell function hides the real chown, which would need root. printf repeats its format for
    // every argument, so the output shows where each one starts and ends:
    // "[-R][1500:1600][home/dev]".
    return "chown() { printf '[%s]' \"$@\"; echo; }\n" + body;
  }

  // The environment takes the place of the build arguments, and the working folder makes the
  // relative home folders resolve.
  testbed::CliResult run(const std::string& user, const std::string& uid, const std::string& gid) const {
    return testbed::run_program({"sh", "-c", script()}, dir_.path().string(),
                                {{"REMOTE_USER", user}, {"NEW_UID", uid}, {"NEW_GID", gid}});
  }

  void SetUp() override {
    // script() puts these paths into the text, so they must be set before run() is called.
    passwd_ = dir_.write("passwd", kPasswd);
    group_ = dir_.write("group", kGroup);
    // The home of "homeless" is left out on purpose, to reach the case where there is nothing to
    // chown.
    for (const char* home : {"home/mydev", "home/dev", "home/taken", "home/my dir"}) {
      std::filesystem::create_directories(dir_.path() / home);
    }
  }

  testbed::TempDir dir_;
  std::filesystem::path passwd_;
  std::filesystem::path group_;
};

TEST_F(UpdateUidScript, RewritesOnlyTheRemoteUsersEntries) {
  struct Case {
    std::string user, uid, gid, out;
    std::string passwd_line, group_line;  // the rewritten lines, empty when nothing changes
  };
  // For "dev" with 1500:50 the GID belongs to "staff", so the script keeps 1000, rewrites the
  // passwd line to 1500:1000 and leaves the group file alone. "sp" has a blank in its home folder,
  // which must reach chown as one argument.
  const std::vector<Case> cases = {
      {"dev", "1500", "1600", "Updating UID:GID from 1000:1000 to 1500:1600.\n[-R][1500:1600][home/dev]\n",
       "dev:x:1500:1600::home/dev:/bin/sh\n", "dev:x:1600:\n"},
      {"dev", "1500", "50",
       "Group with GID exists (staff=50).\nUpdating UID:GID from 1000:1000 to 1500:1000.\n"
       "[-R][1500:1000][home/dev]\n",
       "dev:x:1500:1000::home/dev:/bin/sh\n", ""},
      {"sp", "1500", "1003", "Updating UID:GID from 1003:1003 to 1500:1003.\n[-R][1500:1003][home/my dir]\n",
       "sp:x:1500:1003::home/my dir:/bin/sh\n", ""},
      // A home folder that does not exist has no owner to change; the ids change all the same.
      {"homeless", "1500", "1600", "Updating UID:GID from 1004:1004 to 1500:1600.\n",
       "homeless:x:1500:1600::nonexistent:/bin/sh\n", "homeless:x:1600:\n"},
      {"dev", "1000", "1000", "UIDs and GIDs are the same (1000:1000).\n", "", ""},
      {"dev", "2000", "1000", "User with UID exists (taken=2000).\n", "", ""},
      {"nobody", "1500", "1500", "Remote user not found in /etc/passwd (nobody).\n", "", ""},
      // Neither a part of another name nor pattern syntax may select a line.
      {"ev", "1500", "1500", "Remote user not found in /etc/passwd (ev).\n", "", ""},
      {"d.v", "1500", "1500", "Remote user not found in /etc/passwd (d.v).\n", "", ""},
      {".*", "1500", "1500", "Remote user not found in /etc/passwd (.*).\n", "", ""},
      {"dev/w pwned/", "1500", "1500", "Remote user not found in /etc/passwd (dev/w pwned/).\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.uid + ":" + c.gid);
    // An earlier case may have rewritten the files, so each one starts from fresh copies.
    dir_.write("passwd", kPasswd);
    dir_.write("group", kGroup);
    const auto result = run(c.user, c.uid, c.gid);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);

    // The expected file is the fixture with at most one line exchanged. Comparing whole files then
    // proves that the other accounts were left alone.
    std::string passwd = kPasswd;
    if (!c.passwd_line.empty()) {
      const std::string name = c.user + ":";
      // The leading newline keeps "dev:" from matching inside "mydev:", and the 1 steps past it.
      // This works because the first line belongs to root, whom no case changes.
      const auto line = passwd.find("\n" + name) + 1;
      // The replaced length includes the line's newline, as the replacement text brings its own.
      passwd.replace(line, passwd.find('\n', line) + 1 - line, c.passwd_line);
    }
    std::string group = kGroup;
    if (!c.group_line.empty()) {
      const auto line = group.find("\n" + c.user + ":") + 1;
      group.replace(line, group.find('\n', line) + 1 - line, c.group_line);
    }
    EXPECT_EQ(dir_.read("passwd"), passwd);
    EXPECT_EQ(dir_.read("group"), group);
    // The user name "dev/w pwned/" contains sed's delimiter; the script must treat it as plain
    // text and create no file from it.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned"));
  }
}

TEST(UpdateUidDockerfile, StartsFromTheBaseImageAsRootAndEndsAsTheImageUser) {
  const std::string text = update_uid_dockerfile();
  ASSERT_TRUE(text.starts_with("# "));
  const auto second = text.find('\n') + 1;
  EXPECT_EQ(text.substr(second, 2), "# ");
  // Skips the two comment lines at the top, so their wording can change without breaking the
  // comparison.
  const auto body = text.find('\n', second) + 1;
  // The place of the ARG lines matters: an argument declared before FROM is not visible inside the
  // build stage, so all but BASE_IMAGE have to follow it.
  EXPECT_EQ(text.substr(body, text.find("RUN ") - body),
            "ARG BASE_IMAGE=placeholder\nFROM $BASE_IMAGE\n\nUSER root\n\n"
            "ARG REMOTE_USER\nARG NEW_UID\nARG NEW_GID\nSHELL [\"/bin/sh\", \"-c\"]\n");
  EXPECT_TRUE(text.ends_with("fi\n\nARG IMAGE_USER\nUSER $IMAGE_USER\n"));
  // One RUN instruction: every line up to its end continues with a backslash.
  const auto run = text.find("RUN ");
  const std::string instruction = text.substr(run, text.find("\n\n", run) - run);
  std::size_t lines = 0;
  // Visits the lines that end in a newline. The closing "fi" has none inside `instruction`, so it
  // is rightly not asked for a backslash.
  for (std::size_t pos = 0, end; (end = instruction.find('\n', pos)) != std::string::npos; pos = end + 1, ++lines) {
    EXPECT_EQ(instruction[end - 1], '\\') << instruction.substr(pos, end - pos);
    // The first line starts with "RUN"; the ones after it are indented with a tab.
    if (lines > 0) {
      EXPECT_EQ(instruction[pos], '\t');
    }
  }
  // Guards against a loop that found next to nothing and so checked next to nothing.
  EXPECT_GT(lines, 10u);
}

}  // namespace
}  // namespace davuriderivo::image
