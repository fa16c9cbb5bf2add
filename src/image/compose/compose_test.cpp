/*
 * Runs the compose functions against a fake engine and checks the exact words of each process they
 * would start. A project is built from YAML texts held in memory, a recorder hands out an engine
 * client that answers from canned outputs, and the assertions then read the recorded calls in the
 * order they were made. The recorder also keeps the text of override files, because the code under
 * test deletes them before it returns. Apart from temporary files, the expectations rest on these
 * recordings alone, so a change in word order or in the number of calls shows up as a failure.
 */
#include "image/compose/compose.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "features/resolve.hpp"
#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::image::compose {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Makes compose a single program word, "dc", so the word positions below count from it. Engine
// calls such as pull and build still start with "docker" under these options.
const Strings kComposePath = {"--docker-compose-path", "dc"};

// Builds a project with one compose file per text, named /w/c0.yml, /w/c1.yml and so on; the names
// only have to appear in the recorded words. The image and the builds flag are not derived from
// the YAML, so a test that depends on them sets them itself.
ComposeProject project_from(const std::vector<std::string>& texts, std::string service = "app") {
  ComposeProject project;
  project.service = std::move(service);
  project.project_name = "demo";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    project.compose_files.push_back("/w/c" + std::to_string(i) + ".yml");
    auto document = parse_yaml(texts[i]);
    EXPECT_TRUE(document) << document.error();
    // EXPECT does not stop the helper, so the document is checked again before it is dereferenced.
    if (document) project.documents.push_back(*document);
  }
  return project;
}

// A configuration under the fixed folder /w. The Features test builds its own on a temporary
// directory instead, because a lockfile is read and written there.
config::ResolvedConfig resolved(json config) { return {"/w", "/w/.davuriderivo/davuriderivo.json", std::move(config)}; }

// Answers every engine and compose call, recording the words and the text of each "-f" file
// that exists at the time of the call (the override files are removed right after).
struct RecordedCalls {
  // `answers` maps a word to the output for any call that contains it. The lambda captures `this`,
  // so the recorder must outlive its clients and stay where it is: a copy's lambda would still
  // record into the original.
  explicit RecordedCalls(std::map<std::string, base::ProcessOutput> answers = {})
      : answers_(std::move(answers)),
        answer_([this](const base::ProcessCommand& command) -> std::expected<base::ProcessOutput, base::SpawnError> {
          Strings words = command.args;
          words.insert(words.begin(), command.program);
          calls.push_back(words);
          // The bound is written as i + 1 so that an empty argument list does not wrap around and
          // a trailing "-f" has no missing path read.
          for (std::size_t i = 0; i + 1 < command.args.size(); ++i) {
            if (command.args[i] != "-f") continue;
            if (auto text = testbed::read_file(command.args[i + 1])) files[command.args[i + 1]] = *text;
          }
          // The words are tried in the map's sorted order, not in command order, and the first one
          // found anywhere among the arguments wins. The program name is not searched.
          for (const auto& [verb, output] : answers_) {
            if (std::find(command.args.begin(), command.args.end(), verb) != command.args.end()) return output;
          }
          // A call without a canned answer succeeds with empty output, so a test lists only the
          // calls whose output or failure matters to it.
          return base::ProcessOutput{"", "", 0};
        }) {}

  /// A client of the engine options the words give, answered as above.
  testbed::FakeEngine client(const Strings& words) const {
    return testbed::FakeEngine(answer_, options::parse_engine_options(words));
  }

  // One entry per process, in call order, with the program as word 0.
  std::vector<Strings> calls;
  // Text of the "-f" files by path, as it was during the call; it stays readable here after the
  // file itself is gone.
  std::map<std::string, std::string> files;

 private:
  std::map<std::string, base::ProcessOutput> answers_;
  testbed::EngineAnswer answer_;
};

TEST(ComposeUp, WordsPutTheRuntimeThenTheProfileOverrideBeforeUpAndRemoveBoth) {
  auto project = project_from({"services:\n  app: {image: a}\n  db:\n    profiles: [x]\n  tools:\n    profiles: [y]\n",
                               "services:\n  tools:\n    profiles: !reset\n"});
  // Equal to the image name passed to compose_up, and the service does not build, which is why the
  // runtime override needs no image line.
  project.service_info.image = "a";
  // The 3 is not a string and is dropped; "app" is missing from the list and is appended, which
  // gives "db", "app" at the end of the words.
  const json config = {{"dockerComposeFile", "c.yml"}, {"service", "app"}, {"runServices", {"db", 3}}};
  RecordedCalls recorded({{"up", {"out", "err", 0}}});
  auto up = compose_up(project, resolved(config), {}, {}, recorded.client(kComposePath), {}, "/workspace", "a", true);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->project_name, "demo");
  EXPECT_EQ(up->stdout, "out");
  EXPECT_EQ(up->stderr, "err");
  ASSERT_EQ(recorded.calls.size(), 1u);
  const Strings& words = recorded.calls[0];
  // The 16 words are dc, the project name pair, four "-f" pairs, then up, -d, --no-recreate, db
  // and app. That puts the runtime override at 8, the profile override at 10 and "up" at 11. The
  // ASSERT guards the fixed offsets used below.
  ASSERT_EQ(words.size(), 16u);
  EXPECT_EQ(Strings(words.begin(), words.begin() + 6),
            (Strings{"dc", "--project-name", "demo", "-f", "/w/c0.yml", "-f"}));
  EXPECT_EQ(Strings(words.begin() + 6, words.begin() + 10), (Strings{"/w/c1.yml", "-f", words[8], "-f"}));
  EXPECT_EQ(Strings(words.begin() + 11, words.end()), (Strings{"up", "-d", "--no-recreate", "db", "app"}));
  const std::string runtime = words[8];
  const std::string profile = words[10];
  EXPECT_NE(runtime.find("davuriderivo-compose-override-"), std::string::npos);
  EXPECT_NE(profile.find("davuriderivo-compose-profile-override-"), std::string::npos);
  // The service's own image needs no image line; only db keeps its profiles after the second file.
  EXPECT_EQ(recorded.files[runtime].find("    image:"), std::string::npos);
  EXPECT_EQ(recorded.files[profile], "services:\n  'db':\n    profiles: !reset []\n");
  EXPECT_FALSE(std::filesystem::exists(runtime));
  EXPECT_FALSE(std::filesystem::exists(profile));
}

// Without a run-services list no profile override is written, although app has profiles, and no
// service names follow "-d". The words are then dc, the project name pair, two "-f" pairs, up and
// -d: 9 in all, with the runtime override at 6.
TEST(ComposeUp, WithoutRunServicesEveryServiceStartsAndFailuresStillRemoveTheOverride) {
  auto project = project_from({"services:\n  app:\n    build: .\n    profiles: [x]\n"});
  project.service_info.image = "a";
  project.builds = true;
  // Exit code 1 turns the answer into an error, and its stderr text becomes the message.
  RecordedCalls recorded({{"up", {"", "boom", 1}}});
  auto up = compose_up(project, resolved({{"dockerComposeFile", "c.yml"}, {"service", "app"}}), {}, {},
                       recorded.client(kComposePath), {}, "/workspace", "a", false);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), "boom");
  const Strings& words = recorded.calls.at(0);
  EXPECT_EQ(Strings(words.end() - 2, words.end()), (Strings{"up", "-d"}));
  EXPECT_EQ(words.size(), 9u);
  // A service that builds gets the image it was built as, even when the name is its own.
  EXPECT_NE(recorded.files[words[6]].find("    image: 'a'\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(words[6]));
}

// Each case gives the files in merge order and the expected override text. A later null clears the
// profiles, while a later empty list adds nothing to the earlier one and leaves them in place. The
// case with two services also shows that b is reset although only a is asked to run, and that the
// output is sorted by name, not by file order.
TEST(ComposeProfiles, WhichServicesKeepProfilesAfterAllFiles) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"reset with null", {"services:\n  a: {profiles: [x]}\n", "services:\n  a: {profiles: null}\n"}, std::nullopt},
      {"empty list changes nothing",
       {"services:\n  a: {profiles: [x]}\n", "services:\n  a: {profiles: []}\n"},
       "services:\n  'a':\n    profiles: !reset []\n"},
      {"reset tag with a list",
       {"services:\n  b: {profiles: !reset [y]}\n  a: {profiles: [x]}\n"},
       "services:\n  'a':\n    profiles: !reset []\n  'b':\n    profiles: !reset []\n"},
      {"other tag looked through",
       {"services:\n  a: {profiles: !custom [x]}\n"},
       "services:\n  'a':\n    profiles: !reset []\n"},
      {"none at all", {"services:\n  a: {image: x}\n"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_profile_override_text(project_from(c.files), Strings{"a"}), c.text) << c.name;
  }
  EXPECT_EQ(build_profile_override_text(project_from({"services:\n  a: {profiles: [x]}\n"}), std::nullopt),
            std::nullopt);
  auto project = project_from({"services:\n  a: {profiles: [x]}\n"});
  // An empty array counts as no list at all, so the project's service is not appended to it.
  EXPECT_EQ(read_run_services(json{{"runServices", json::array()}}, project), std::nullopt);
  // The service is already listed, so it is not added twice and the order stays as written.
  EXPECT_EQ(read_run_services(json{{"runServices", {"app", "db"}}}, project), (Strings{"app", "db"}));
}

TEST(ComposeLookup, ListsTheServiceByItsComposeLabels) {
  const auto project = project_from({"services: {}\n"});
  // Blank and whitespace-only lines are skipped and the carriage return is trimmed, so the first
  // id is "abc123".
  RecordedCalls recorded({{"ps", {"\n  \nabc123\r\nother\n", "", 0}}});
  auto id = find_compose_service_container(project, recorded.client({}), true);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "abc123");
  EXPECT_EQ(recorded.calls[0],
            (Strings{"docker", "ps", "-q", "-a", "--no-trunc", "--filter", "label=com.docker.compose.project=demo",
                     "--filter", "label=com.docker.compose.service=app"}));

  // Output with only blanks is a successful lookup that found nothing, not an error.
  RecordedCalls empty({{"ps", {" \n", "", 0}}});
  auto none = find_compose_service_container(project, empty.client({}), false);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  RecordedCalls failing({{"ps", {"", "cannot connect", 1}}});
  EXPECT_EQ(find_compose_service_container(project, failing.client({}), false).error(), "cannot connect");
  // A configuration that is not compose-based fails while the project is loaded, so its message
  // comes back rather than the engine's "cannot connect".
  EXPECT_EQ(find_compose_service_container(resolved(json{{"image", "x"}}), failing.client({}), false).error(),
            kComposeConfigurationExpected);
}

// One listing of every state by the compose labels: the first that runs, else the first listed.
TEST(ComposeLookup, OneListingOfEveryStateChoosesTheRunningServiceContainerFirst) {
  const auto project = project_from({"services: {}\n"});
  // A paused container counts as running, so r1 wins over r2 by being listed earlier, and s1 is
  // passed over although it comes first.
  RecordedCalls recorded({{"ps", {"\n s1 exited\r\nr1 paused\nr2 running\n", "", 0}}});
  auto chosen = choose_compose_service_container(project, recorded.client({}));
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(*chosen);
  EXPECT_EQ((*chosen)->id, "r1");
  EXPECT_TRUE((*chosen)->running);
  EXPECT_EQ(recorded.calls, (std::vector<Strings>{{"docker", "ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.State}}",
                                                   "--filter", "label=com.docker.compose.project=demo", "--filter",
                                                   "label=com.docker.compose.service=app"}}));

  RecordedCalls stopped({{"ps", {"s1 exited\ns2 created\n", "", 0}}});
  chosen = choose_compose_service_container(project, stopped.client({}));
  // The first check is for an engine error, the second for an empty listing; both must pass before
  // the container is read.
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->id, "s1");
  EXPECT_FALSE((*chosen)->running);
  RecordedCalls empty({{"ps", {" \n", "", 0}}});
  chosen = choose_compose_service_container(project, empty.client({}));
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, std::nullopt);
  RecordedCalls failing({{"ps", {"", "cannot connect", 1}}});
  EXPECT_EQ(choose_compose_service_container(project, failing.client({})).error(), "cannot connect");
}

TEST(ComposeBuild, BuildsAServiceThatBuildsAndNamesItsImage) {
  auto project = project_from({"services:\n  app: {build: .}\n"});
  project.builds = true;
  const auto config = resolved({{"dockerComposeFile", "c.yml"}, {"service", "app"}});
  // The service has no image name of its own, so the name is derived: 1.29.2 is before 2.8, the
  // separator is "_", and the result is "demo_app". Only the version call contains the word
  // "version", so the build gets the default success.
  RecordedCalls recorded({{"version", {"1.29.2\n", "", 0}}});
  auto image = build_compose_service_image(project, config, {}, {.cache_from = {"base:1"}, .no_cache = true},
                                           recorded.client(kComposePath));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, "demo_app");
  ASSERT_EQ(recorded.calls.size(), 2u);
  const Strings& build = recorded.calls[0];
  EXPECT_EQ(Strings(build.begin(), build.begin() + 6),
            (Strings{"dc", "--project-name", "demo", "-f", "/w/c0.yml", "-f"}));
  // Word 6 is the generated override path and is checked by its content instead. The cache source
  // travels in that file, not as a build option.
  EXPECT_EQ(Strings(build.begin() + 7, build.end()), (Strings{"build", "--pull", "--no-cache", "app"}));
  EXPECT_EQ(recorded.files[build[6]], "services:\n  'app':\n    build:\n      cache_from:\n        - 'base:1'\n");
  EXPECT_FALSE(std::filesystem::exists(build[6]));
  EXPECT_EQ(recorded.calls[1], (Strings{"dc", "version", "--short"}));

  // A service that only pulls its image is not built, and its image is used as it is.
  auto pulled = project_from({"services:\n  app: {image: 'pg:16'}\n"});
  pulled.service_info.image = "pg:16";
  RecordedCalls none;
  EXPECT_EQ(build_compose_service_image(pulled, config, {}, {}, recorded.client(kComposePath)), "pg:16");
  EXPECT_TRUE(none.calls.empty());
  // The label option is refused even for a service that is not built.
  EXPECT_EQ(build_compose_service_image(pulled, config, {}, {.labels = {"x"}}, recorded.client({})).error(),
            "--label not supported for compose builds.");
}

TEST(ComposeBuild, FeaturesLayerOverTheServiceImageBetweenTheLockfileChecks) {
  testbed::TempDir dir;
  // Sends temporary files into the test's own directory, so the prefix of the build context path
  // can be checked below.
  const testbed::ScopedEnv tmp("TMPDIR", (dir.path() / "tmp").string());
  auto pulled = project_from({"services:\n  app: {image: 'pg:16'}\n"});
  pulled.service_info.image = "pg:16";
  // The catalogue answers "node" offline.
  const config::ResolvedConfig config{
      dir.path(),
      dir.path() / "davuriderivo.json",
      {{"dockerComposeFile", "c.yml"}, {"service", "app"}, {"features", {{"node", json::object()}}}}};

  {
    // A frozen lockfile that is missing stops before anything is pulled or built.
    RecordedCalls none;
    // Combined with pull_always, the empty call list proves the order: a lockfile check placed
    // after the pull would leave a recorded call.
    const options::FeaturesRequest frozen = {.lockfile = {.frozen_lockfile = true}};
    EXPECT_EQ(
        build_compose_service_image(pulled, config, frozen, {.pull_always = true}, none.client(kComposePath)).error(),
        "Lockfile does not exist.");
    EXPECT_TRUE(none.calls.empty());
  }

  RecordedCalls recorded;
  auto image = build_compose_service_image(pulled, config, {}, {}, recorded.client(kComposePath));
  // The service only pulls its image, so the layer gets a name of its own and "pg:16" is not
  // retagged.
  ASSERT_EQ(image, "demo-app-features");
  // The service image's user is read first: it decides the Dockerfile's USER lines.
  ASSERT_EQ(recorded.calls.size(), 2u);
  EXPECT_EQ(recorded.calls[0].back(), "pg:16");
  const Strings& build = recorded.calls[1];
  ASSERT_EQ(build.size(), 9u);
  // The context directory has a generated name, so it is taken from the call and then used to
  // build the expected words.
  const std::string context = build.back();
  EXPECT_EQ(build, (Strings{"docker", "build", "--tag", "demo-app-features", "--file", context + "/Dockerfile",
                            "--build-arg", "BUILDKIT_INLINE_CACHE=1", context}));
  EXPECT_TRUE(context.starts_with((dir.path() / "tmp/davuriderivo-feature-build-").string())) << context;
  EXPECT_FALSE(std::filesystem::exists(context));
  // The lockfile is written next to the configuration file, and its entry is keyed by the Feature
  // name as the configuration spells it.
  const auto lockfile = testbed::read_file(dir.path() / "davuriderivo-lock.json");
  ASSERT_TRUE(lockfile);
  EXPECT_NE(lockfile->find("\"node\": {"), std::string::npos) << *lockfile;
}

TEST(ComposeBuild, ImageNamesOfBuiltServicesAndOfTheFeaturesLayer) {
  struct Case {
    std::string version;
    std::string separator;
  };
  // Leading v's are ignored and a missing minor number, as in "vv2", counts as before 2.8. The
  // minor is compared as a number: 24 is above 8, though it would sort below it as text. An empty
  // minor, as in "2..1" or "2.", is unreadable and gives "-", unlike a missing one.
  const std::vector<Case> cases = {
      {"1.29.2", "_"},
      {"v2.7.1", "_"},
      {"vv2", "_"},
      {"2.8.0", "-"},
      {"2.24.5-desktop.1", "-"},
      {"garbage", "-"},
      {"2..1", "-"},
      {"2.", "-"},
      {"99999999999999999999.1", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_image_name_separator(c.version), c.separator) << c.version;

  // The capital letter shows that the derived name is lowercased, since image repository names may
  // not contain upper case.
  auto project = project_from({"services: {}\n"}, "Web");
  EXPECT_EQ(compose_features_image_name(project, "mine:1", "pg:16"), "mine:1");
  EXPECT_EQ(compose_features_image_name(project, {}, "pg:16"), "demo-web-features");
  project.builds = true;
  EXPECT_EQ(compose_features_image_name(project, {}, "demo_web"), "demo_web");
}

TEST(ComposePull, PullsEachImageOfTheServicesToStartAndTheirDependenciesOnce) {
  // Starting from app, the walk reaches db through depends_on, cache through links and vpn through
  // network_mode; "container:x" names no service. The link from vpn back to app forms a cycle,
  // which ends because app was already visited. app builds, so its image is not pulled, and unused
  // is never reached. db and cache share image and platform, which leaves two pulls: postgres,
  // then vpn.
  const std::string resolved_config =
      "services:\n"
      "  app:\n    build: .\n    image: app\n    depends_on: {db: {condition: service_started}}\n"
      "    links: ['cache:c', 'container:x']\n    network_mode: 'service:vpn'\n"
      "  db:\n    image: postgres\n    platform: linux/amd64\n"
      "  cache:\n    image: postgres\n    platform: linux/amd64\n    volumes_from: [db]\n"
      "  vpn:\n    image: vpn\n    depends_on: [app]\n"
      "  unused:\n    image: unused\n";
  // No service here has profiles, so the config call carries no override file.
  auto project = project_from({"services:\n  app: {build: .}\n"});
  const auto config = resolved({{"dockerComposeFile", "c.yml"}, {"service", "app"}, {"runServices", {"app"}}});
  RecordedCalls recorded({{"config", {resolved_config, "", 0}}});
  ASSERT_TRUE(pull_compose_service_images(project, config, recorded.client(kComposePath)));
  ASSERT_EQ(recorded.calls.size(), 3u);
  EXPECT_EQ(recorded.calls[0], (Strings{"dc", "--project-name", "demo", "-f", "/w/c0.yml", "config"}));
  EXPECT_EQ(recorded.calls[1], (Strings{"docker", "pull", "--platform", "linux/amd64", "postgres"}));
  EXPECT_EQ(recorded.calls[2], (Strings{"docker", "pull", "vpn"}));

  RecordedCalls missing({{"config", {"services:\n  app:\n    depends_on: [ghost]\n", "", 0}}});
  EXPECT_EQ(pull_compose_service_images(project, config, missing.client(kComposePath)).error(),
            "Unable to locate compose service `ghost` in resolved configuration");
  RecordedCalls no_services({{"config", {"version: '3'\n", "", 0}}});
  EXPECT_EQ(pull_compose_service_images(project, config, no_services.client(kComposePath)).error(),
            "Resolved Compose configuration does not define services");
  RecordedCalls bad({{"config", {"services: [\n", "", 0}}});
  // Only the start of the message is compared, because the rest is the YAML parser's own text;
  // rfind with position 0 matches nowhere but at the beginning.
  EXPECT_EQ(pull_compose_service_images(project, config, bad.client(kComposePath))
                .error()
                .rfind("Unable to parse resolved Compose configuration: ", 0),
            0u);
  EXPECT_EQ(reference_service_name("db:database"), "db");
  // Nothing stands before the colon, so there is no service to follow.
  EXPECT_EQ(reference_service_name(":x"), std::nullopt);
}

}  // namespace
}  // namespace davuriderivo::image::compose
