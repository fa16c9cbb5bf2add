/*
 * Checks the override texts, mostly by comparing them with exact YAML, and one runtime file on
 * disk. The runtime tests go through `runtime_text`, which folds result and error into one string,
 * so failures show up as text starting with "error: ". A FakeEngine takes the place of the
 * container engine, either refusing to start or giving a canned answer. The helpers share the
 * fixed folders `/w` and `/workspace`, so a change to one of these paths has to be made in each
 * helper that spells it out.
 */
#include "image/compose/override_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config/metadata.hpp"
#include "engine/engine.hpp"
#include "image/compose/override_yaml.hpp"
#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::image::compose {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Already in JSON form: in the raw string `\n` is a backslash and an n, as it appears in the
// entrypoint line. The doubled `\n` before `exec` is the empty slot where configured entrypoints
// would go.
const std::string kKeepAlive =
    R"("echo Container started\ntrap \"exit 0\" 15\n\nexec \"$$@\"\nwhile sleep 1 & wait $$!; do :; done")";

// Both paths come back in the labels that `labels_of` expects.
config::ResolvedConfig resolved(json config) { return {"/w", "/w/.davuriderivo/davuriderivo.json", std::move(config)}; }

// The default `info` stands for a service with no image, entrypoint or command of its own.
ComposeProject project_of(std::string service, ComposeServiceInfo info = {}, std::string version_line = "") {
  ComposeProject project;
  project.compose_files = {"/w/.davuriderivo/docker-compose.yml"};
  project.service = std::move(service);
  project.project_name = "w_davuriderivo";
  project.service_info = std::move(info);
  project.version_line = std::move(version_line);
  return project;
}

// The metadata value comes from the production function, so the tests check its place and quoting,
// not its content. The text ends after the last default label, which lets a test append its own id
// labels.
std::string labels_of(const json& config, const std::string& container_workspace_folder) {
  return "    labels:\n"
         "      - 'davuriderivo.local_folder=/w'\n"
         "      - 'davuriderivo.config_file=/w/.davuriderivo/davuriderivo.json'\n"
         "      - '" +
         quote_yaml_scalar("davuriderivo.metadata=" +
                           config::build_metadata_label(config, container_workspace_folder, false)) +
         "'\n";
}

// What the command line gives the override: the id labels, the mounts and the run options' words.
struct CommandLine {
  Strings id_labels;
  Strings mounts;
  // Parsed like a real command line, one word per element: `{"--gpu-availability", "all"}`.
  Strings run_words;
};

// The client of a test that expects no engine call: every call fails to start.
const engine::Client& no_engine() {
  // Static because callers keep a reference to it. ENOENT is the error for a program that doesn't
  // exist, so these tests don't depend on an installed engine.
  static const testbed::FakeEngine client(
      [](const base::ProcessCommand&) -> std::expected<base::ProcessOutput, base::SpawnError> {
        return std::unexpected(base::SpawnError{ENOENT});
      });
  return client;
}

std::string runtime_text(const json& config, const CommandLine& given, const ComposeProject& project,
                         const std::optional<std::string>& image = std::nullopt,
                         const engine::Client& client = no_engine()) {
  // `value()` throws on words that don't parse, so a mistake in a test's options isn't taken for
  // an override error.
  auto text = build_runtime_override_text(resolved(config), given.id_labels, {.mounts = given.mounts}, client,
                                          options::parse_run_options(given.run_words).value().container, project,
                                          "/workspace", image);
  return text ? *text : "error: " + text.error();
}

TEST(RuntimeOverride, MinimalFileHasLabelsAndTheKeepAliveEntrypointOnly) {
  const json config = {{"dockerComposeFile", "docker-compose.yml"}, {"service", "app"}};
  // The whole text is compared, so an unexpected extra key fails the test as well.
  EXPECT_EQ(runtime_text(config, {}, project_of("app")), "services:\n  'app':\n" + labels_of(config, "/workspace") +
                                                             "    entrypoint: [\"/bin/sh\",\"-c\"," + kKeepAlive +
                                                             ",\"-\"]\n");
}

TEST(RuntimeOverride, EverySectionInOrderWithNamesAndValuesQuoted) {
  // The odd values are deliberate: 2, 1 and 3 are not strings and vanish from their lists, "yes"
  // is not a boolean and gives no `init` line, and the empty `securityOpt` still leaves its
  // heading.
  const json config = {
      {"dockerComposeFile", "docker-compose.yml"},
      {"service", "it's"},
      {"entrypoints", {"/one.sh", 2, "/two.sh $X"}},
      {"mounts", {{{"type", "volume"}, {"source", "cache"}, {"target", "/cache"}, {"external", true}}}},
      {"containerEnv", {{"A", "x'y"}, {"B", 1}, {"P", "$PATH:/x$"}, {"it's", "${HOME}"}}},
      {"containerUser", "dev"},
      {"privileged", true},
      {"init", "yes"},
      {"capAdd", {"SYS_PTRACE", 3}},
      {"securityOpt", json::array()},
      {"hostRequirements", {{"gpu", true}}},
  };
  const CommandLine given = {.id_labels = {"team=a'b$c"},
                             .mounts = {"type=volume,source=data,target=/data"},
                             .run_words = {"--gpu-availability", "all"}};
  // `svc:1` must lose to the `img:2` passed below, which the recorded inspect call shows. An
  // entrypoint without a command also brings in `command: []`.
  ComposeServiceInfo info;
  info.image = "svc:1";
  info.entrypoint = Strings{"tini", "--"};

  Strings calls;
  const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
    // Arguments of successive calls pile up in one list, so a second engine call, such as a GPU
    // probe, would break the comparison below.
    calls.insert(calls.end(), command.args.begin(), command.args.end());
    return base::ProcessOutput{R"(["PATH=/usr/bin","HOME=/root"])", "", 0};
  });
  const std::string text = runtime_text(config, given, project_of("it's", info, "version: '3.8'\n\n"), "img:2", answer);
  EXPECT_EQ(calls, (Strings{"image", "inspect", "--format", "{{json .Config.Env}}", "img:2"}));
  // `${HOME}` turns into `/root` from the canned answer. The external flag of `cache` is expected
  // twice, in the mount and at the top level, while `data` ends as a bare key.
  EXPECT_EQ(text,
            "version: '3.8'\n\nservices:\n  'it''s':\n" + labels_of(config, "/workspace") +
                "      - 'team=a''b$$c'\n"
                "    image: 'img:2'\n"
                "    entrypoint: [\"/bin/sh\",\"-c\",\"echo Container started\\ntrap \\\"exit 0\\\" 15\\n/one.sh\\n\\n"
                "/two.sh $X\\nexec \\\"$$@\\\"\\nwhile sleep 1 & wait $$!; do :; done\",\"-\",\"tini\",\"--\"]\n"
                "    command: []\n"
                "\n    volumes:\n"
                "      - source: 'cache'\n        target: '/cache'\n        type: 'volume'\n        volume:\n"
                "          external: true\n"
                "      - source: 'data'\n        target: '/data'\n        type: 'volume'\n"
                "    environment:\n"
                "      'A': 'x''y'\n"
                "      'P': '/usr/bin:/x$$'\n"
                "      'it''s': '/root'\n"
                "    user: 'dev'\n"
                "    privileged: true\n"
                "    cap_add:\n      - 'SYS_PTRACE'\n"
                "    security_opt:\n"
                "    deploy:\n      resources:\n        reservations:\n          devices:\n"
                "            - capabilities: [gpu]\n"
                "\nvolumes:\n  'cache':\n    external: true\n  'data':\n");
}

TEST(RuntimeOverride, CommandLineFollowsOverrideCommandAndTheServicesOwnWords) {
  struct Case {
    std::string name;
    // Null leaves `overrideCommand` out of the configuration.
    json override_command;
    // For this and `command`, nullopt means the service doesn't set it, which differs from an
    // empty list.
    std::optional<Strings> entrypoint;
    std::optional<Strings> command;
    bool empty_command;
    // The JSON text expected between the "-" word and the closing bracket.
    std::string entrypoint_tail;
  };
  // Two rows are easy to misread: an empty command list needs no clearing even under an override,
  // and the string "true" doesn't count as an override, so the service's words are kept.
  const std::vector<Case> cases = {
      {"override with both", true, Strings{"tini", "--"}, Strings{"npm", "start"}, true, ""},
      {"no override with both", nullptr, Strings{"tini", "--"}, Strings{"npm", "start"}, false, R"(,"tini","--")"},
      {"entrypoint only", nullptr, Strings{"tini"}, std::nullopt, true, R"(,"tini")"},
      {"neither", nullptr, std::nullopt, std::nullopt, false, ""},
      {"override, no command", true, std::nullopt, std::nullopt, true, ""},
      {"override, empty command", true, std::nullopt, Strings{}, false, ""},
      {"override not true", "true", Strings{"e"}, Strings{"c"}, false, R"(,"e")"},
  };
  for (const auto& c : cases) {
    json config = {{"dockerComposeFile", "c.yml"}, {"service", "app"}};
    if (!c.override_command.is_null()) config["overrideCommand"] = c.override_command;
    ComposeServiceInfo info;
    info.entrypoint = c.entrypoint;
    info.command = c.command;
    const std::string text = runtime_text(config, {}, project_of("app", info));
    // Searching up to the bracket and line end makes an empty tail mean that "-" is the last word.
    EXPECT_NE(text.find(",\"-\"" + c.entrypoint_tail + "]\n"), std::string::npos) << c.name << "\n" << text;
    EXPECT_EQ(text.find("    command: []\n") != std::string::npos, c.empty_command) << c.name;
  }
}

TEST(RuntimeOverride, FailuresStopBeforeAnyFileIsWritten) {
  const json config = {{"dockerComposeFile", "c.yml"}, {"service", "app"}};
  // A `service` that is a number is treated like a missing one.
  EXPECT_EQ(runtime_text(json{{"dockerComposeFile", "c.yml"}, {"service", 1}}, {}, project_of("app")),
            "error: Compose configuration must define service");
  // `rfind` with position 0 matches only at the start, so the test fixes the beginning of the
  // message and leaves the rest free.
  EXPECT_EQ(
      runtime_text(config, {.mounts = {"type=tmpfs,target=/t"}}, project_of("app")).rfind("error: Invalid value", 0),
      0u);
  // Exit code 1 with this error output has to come back as the error text.
  const testbed::FakeEngine answer([](const base::ProcessCommand&) {
    return base::ProcessOutput{"", "daemon down", 1};
  });
  json env_config = config;
  env_config["containerEnv"] = {{"P", "${PATH}"}};
  ComposeServiceInfo info;
  // No image is passed in, so the lookup falls back to the service's image; `${PATH}` then forces
  // the failing inspect call.
  info.image = "svc:1";
  EXPECT_EQ(runtime_text(env_config, {}, project_of("app", info), std::nullopt, answer), "error: daemon down");
  // Without any image to read, references stay as written (and "$" is doubled for compose).
  EXPECT_NE(runtime_text(env_config, {}, project_of("app"), std::nullopt, answer).find("      'P': '$${PATH}'\n"),
            std::string::npos);
}

TEST(BuildOverride, ListsEveryCacheSourceAndIsAbsentWithoutOne) {
  const auto project = project_of("app", {}, "version: \"3\"\n\n");
  // `b'$` shows both escapes in one value: the quote doubles for YAML and the dollar for compose,
  // giving `'b''$$'`.
  EXPECT_EQ(
      build_build_override_text(project, {"a:1", "b'$"}),
      "version: \"3\"\n\nservices:\n  'app':\n    build:\n      cache_from:\n        - 'a:1'\n        - 'b''$$'\n");
  EXPECT_EQ(build_build_override_text(project, {}), std::nullopt);
  auto none = write_build_override_file(project, {});
  // Tests the outer result, meaning no error; the next check tests the inner optional, meaning no
  // file.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(OverrideFiles, ArePrivateTemporaryFilesRemovedByTheirRemover) {
  const json config = {{"dockerComposeFile", "c.yml"}, {"service", "app"}};
  // Declared outside the block so the path can still be checked after the remover has run.
  std::string path;
  {
    auto written = write_runtime_override_file(resolved(config), {}, {}, no_engine(), {}, project_of("app"),
                                               "/workspace", std::nullopt);
    ASSERT_TRUE(written) << written.error();
    path = *written;
    // Its scope ends with the block, which is when the file is deleted; the checks on the file
    // must therefore stay inside.
    const TempFileRemover remover(path);
    EXPECT_NE(path.find("/davuriderivo-compose-override-"), std::string::npos);
    EXPECT_TRUE(path.ends_with(".yml"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, and 0600 means read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Default container options on the writing side have to give the same text as an empty list of
    // run words here.
    EXPECT_EQ(testbed::read_file(path), runtime_text(config, {}, project_of("app")));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace davuriderivo::image::compose
