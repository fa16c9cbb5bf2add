/*
 * Checks how compose files are listed, how a project name is derived from them, how a service's
 * entries are merged, and that a full load joins these results. The cases write small files into a
 * temporary folder, run the real readers on them and compare values, with failures often folded
 * into the same value as an "error: " text. Environment variables take part in both the file list
 * and the name, so the tests that depend on them pin them first. Order matters within a test:
 * files are added, removed or overridden between checks to expose the next source in line.
 */
#include "image/compose/project.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::image::compose {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::json;
using testbed::ScopedEnv;
using testbed::TempDir;

// Clears the variables that decide compose files and project names for one test.
struct CleanComposeEnv {
  // Null means unset, which differs from an empty value: an empty COMPOSE_FILE still counts as a
  // list and would replace the fallbacks.
  ScopedEnv file{"COMPOSE_FILE", nullptr};
  ScopedEnv name{"COMPOSE_PROJECT_NAME", nullptr};
};

// Builds a new set on each call, because a set reads a file at most once and would not notice
// files changed between two checks.
std::string name_of(const Strings& files) {
  ComposeFileSet set(files);
  auto name = resolve_compose_project_name(set);
  return name ? *name : "error: " + name.error();
}

TEST(ComposeProjectName, SourcesInOrderOfPrecedence) {
  const CleanComposeEnv clean;
  TempDir dir;
  const std::string base = dir.path().string();
  // The first assignment is empty and is passed over; the second is accepted despite its
  // indentation, and " From Env " is sanitised to "fromenv".
  dir.write("a/.env", "OTHER=1\nCOMPOSE_PROJECT_NAME=\n  COMPOSE_PROJECT_NAME= From Env \n");
  dir.write("a/one.yml", "name: first\n");
  // The indented `name:` must be ignored, as only a top-level line counts.
  dir.write("a/two.yml", "services: {}\n  name: indented\nname: \"Second ${PROJ:-Fall Back}\"\n");
  dir.write("b/one.yml", "name: first\n");
  // A later `name:` without a value must not displace the earlier file's "first".
  dir.write("b/two.yml", "name:\nservices: {}\n");
  dir.write("My Project!/c.yml", "services: {}\n");
  dir.write("Web.App/.davuriderivo/c.yml", "services: {}\n");
  const ScopedEnv proj("PROJ", nullptr);

  // one.yml also says `name: first`, so this result shows that `.env` ranks above the name line.
  EXPECT_EQ(name_of({base + "/a/one.yml"}), "fromenv");
  EXPECT_EQ(name_of({base + "/b/one.yml", base + "/b/two.yml"}), "first");
  EXPECT_EQ(name_of({base + "/My Project!/c.yml"}), "myproject");
  // For a file in the configuration folder the parent's name comes first: "Web.App" loses its dot
  // and case, and "_davuriderivo" follows.
  EXPECT_EQ(name_of({base + "/Web.App/.davuriderivo/c.yml"}), "webapp_davuriderivo");
  // A file beside the configuration folder is named after the folder compose itself would use.
  EXPECT_EQ(name_of({base + "/Web.App/.davuriderivo/../.davuriderivo/c.yml"}), "webapp_davuriderivo");
  dir.write("Web.App/c.yml", "services: {}\n");
  // The ".." has to be resolved before the folder name is taken; the file really lies in Web.App,
  // so no suffix is added.
  EXPECT_EQ(name_of({base + "/Web.App/.davuriderivo/../c.yml"}), "webapp");

  // The later file's name line wins; quotes go before interpolation; an unset variable falls back.
  std::filesystem::remove(dir.path() / "a/.env");
  EXPECT_EQ(name_of({base + "/a/one.yml", base + "/a/two.yml"}), "secondfallback");
  {
    const ScopedEnv set("PROJ", "Set");
    EXPECT_EQ(name_of({base + "/a/one.yml", base + "/a/two.yml"}), "secondset");
  }
  {
    // A value of blanks only is treated as no name, and the search goes on to the name line.
    const ScopedEnv blank("COMPOSE_PROJECT_NAME", "   ");
    EXPECT_EQ(name_of({base + "/a/one.yml"}), "first");
  }
  {
    // With the variable set, the name is known without opening the missing file. The block ends
    // the override, since the unreadable-file check below would otherwise succeed with this name.
    const ScopedEnv named("COMPOSE_PROJECT_NAME", "My_App");
    EXPECT_EQ(name_of({base + "/missing.yml"}), "my_app");
  }
  // A name line is looked for in every file, so an unreadable one fails even when another names it.
  EXPECT_EQ(name_of({base + "/a/one.yml", base + "/missing.yml"}),
            "error: " + base::file_read_error_text("compose file", base + "/missing.yml", ENOENT));
  EXPECT_EQ(name_of({}), "error: Compose configuration must define at least one compose file");
}

TEST(ComposeProjectName, InterpolationAndSanitising) {
  const ScopedEnv set("DV_SET", "v");
  const ScopedEnv empty("DV_EMPTY", "");
  const ScopedEnv unset("DV_UNSET", nullptr);
  struct Case {
    std::string text;
    std::string expected;
  };
  // ":-" takes the default for unset and empty variables, "-" only for unset ones, so the third
  // case gives d, nothing, d, nothing. An unclosed "${" stays as written, as does a "$" with no
  // name after it, such as "$1". An expression outside the supported forms gives an empty text.
  const std::vector<Case> cases = {
      {"'a$$b'", "a$b"},
      {"x${DV_SET}y$DV_SET.z", "xvyv.z"},
      {"${DV_EMPTY:-d}|${DV_EMPTY-d}|${DV_UNSET-d}|${DV_UNSET}", "d||d|"},
      {"${DV_UNSET:-\"q\"}", "q"},
      {"a${DV_SET", "a${DV_SET"},
      {"$1 $ end$", "$1 $ end$"},
      {"${DV_SET:?x}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(interpolate_compose_value(c.text), c.expected) << c.text;
  // Characters outside the kept set are dropped, not replaced: "é", the spaces, the dot and the
  // apostrophe vanish.
  EXPECT_EQ(sanitize_compose_project_name("Héllo W_o-r.l'd 42"), "hllow_o-rld42");
  // U+212A, the Kelvin sign, lower-cases to a plain "k". It survives only if Unicode lower-casing
  // runs before the filter.
  EXPECT_EQ(sanitize_compose_project_name("\u212Aelvin"), "kelvin");
}

TEST(ComposeFiles, ListsAndFallbacks) {
  const CleanComposeEnv clean;
  TempDir dir;
  const std::filesystem::path ws = dir.path() / "ws";
  const std::filesystem::path cfg = ws / ".davuriderivo";
  const std::string w = ws.string();
  const auto files = [&](const json& value) {
    auto listed = collect_compose_files(json{{"dockerComposeFile", value}}, cfg, ws);
    return listed ? *listed : Strings{"error: " + listed.error()};
  };

  EXPECT_EQ(files("c.yml"), (Strings{cfg.string() + "/c.yml"}));
  // Entries are joined to the configuration folder without folding "..", while an absolute path
  // stands alone.
  EXPECT_EQ(files(json::array({"../a.yml", "/abs/b.yml"})), (Strings{cfg.string() + "/../a.yml", "/abs/b.yml"}));
  EXPECT_EQ(files(json::array({"a.yml", 3})), (Strings{"error: dockerComposeFile entries must be strings"}));
  EXPECT_EQ(files(3), (Strings{"error: dockerComposeFile must be a string or array of strings"}));
  EXPECT_EQ(collect_compose_files(json::object(), cfg, ws).error(),
            "Compose configuration must define dockerComposeFile");

  // An empty list: the workspace's default file, with its override file when that is a regular file.
  EXPECT_EQ(files(json::array()), (Strings{w + "/docker-compose.yml"}));
  dir.write("ws/docker-compose.override.yml", "services: {}\n");
  EXPECT_EQ(files(json::array()), (Strings{w + "/docker-compose.yml", w + "/docker-compose.override.yml"}));
  // Then the workspace .env (an empty value skipped), then COMPOSE_FILE, even empty.
  dir.write("ws/.env", "COMPOSE_FILE=\n COMPOSE_FILE=x.yml \n");
  // The `.env` list replaces the default pair, even though the override file still exists, and is
  // resolved against the workspace, not the configuration folder.
  EXPECT_EQ(files(json::array()), (Strings{w + "/x.yml"}));
  {
    const ScopedEnv listed("COMPOSE_FILE", "a.yml:/abs/b.yml");
    EXPECT_EQ(files(json::array()), (Strings{w + "/a.yml", "/abs/b.yml"}));
  }
  {
    const ScopedEnv listed("COMPOSE_FILE", "");
    // The empty list is one empty piece, which resolves to the workspace folder itself; `.env` is
    // not consulted.
    EXPECT_EQ(files(json::array()), (Strings{w}));
  }
}

TEST(ComposeServiceInfo, MergedPerKeyAcrossFilesWithBuildReplacedWhole) {
  TempDir dir;
  const std::string base = dir.path().string();
  // Holds the awkward values: an argument that is a sequence, a numeric user, and entrypoint items
  // that are a number and a boolean.
  dir.write("one.yml",
            "services:\n  app:\n    build:\n      context: ctx\n      args: {A: 1, B: x, C: [no]}\n"
            "      target: dev\n    user: 1000\n    entrypoint: [tini, '--', 3, true]\n"
            "    command: echo \"a b\" c\\ d 'e f'\n  other:\n    image: o\n");
  dir.write("two.yml", "services:\n  app:\n    image: x\n    user: \"1000\"\n    command:\n");
  dir.write("three.yml", "services:\n  app:\n    build: .\n");
  dir.write("four.yml", "services:\n  app:\n    build: ~\n");
  dir.write("none.yml", "services:\n  other: {}\n");

  ComposeFileSet set({base + "/one.yml", base + "/two.yml"});
  auto info = read_compose_service_info(set, "app");
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->build);
  // Argument C is gone because a sequence is no scalar, and the number 1 is kept as text. The
  // Dockerfile name is the default.
  EXPECT_EQ(*info->build, (ComposeBuildInfo{"ctx", "Dockerfile", "dev", {{"A", "1"}, {"B", "x"}}}));
  EXPECT_EQ(info->image, "x");
  // Comes from two.yml, where the value is quoted; the bare number in one.yml is not taken, as the
  // next set confirms.
  EXPECT_EQ(info->user, "1000");
  EXPECT_EQ(info->entrypoint, (Strings{"tini", "--", "3", "true"}));
  // The null `command:` in two.yml overrides the earlier command with an empty list, which is
  // distinct from having no command.
  EXPECT_EQ(info->command, Strings{});

  ComposeFileSet replaced({base + "/one.yml", base + "/three.yml"});
  info = read_compose_service_info(replaced, "app");
  ASSERT_TRUE(info && info->build);
  // Neither the target nor the arguments of one.yml survive, because a later build replaces the
  // whole section.
  EXPECT_EQ(*info->build, (ComposeBuildInfo{".", "Dockerfile", std::nullopt, {}}));
  EXPECT_EQ(info->user, std::nullopt);
  EXPECT_EQ(info->command, (Strings{"echo", "a b", "c d", "e f"}));

  ComposeFileSet dropped({base + "/three.yml", base + "/four.yml"});
  info = read_compose_service_info(dropped, "app");
  ASSERT_TRUE(info);
  // A null build removes the earlier one, yet the key still counts as declared, so the two fields
  // can disagree.
  EXPECT_FALSE(info->build);
  EXPECT_TRUE(info->declares_build);

  ComposeFileSet missing({base + "/none.yml"});
  EXPECT_EQ(read_compose_service_info(missing, "app").error(),
            "Unable to locate compose service `app` in compose configuration");

  // Texts already in hand are read as the files would be; the paths are never opened.
  ComposeFileSet in_hand({base + "/absent-one.yml", base + "/absent-two.yml"},
                         {dir.read("one.yml").value(), dir.read("two.yml").value()});
  info = read_compose_service_info(in_hand, "app");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->image, "x");
  EXPECT_EQ(info->entrypoint, (Strings{"tini", "--", "3", "true"}));
}

TEST(ComposeServiceInfo, CommandStringsSplitLikeAShellLine) {
  struct Case {
    std::string yaml;
    std::optional<Strings> words;
  };
  // Quotes join with adjacent text, so a"b\"c"d is one word, ab"cd. Empty quoted words and a lone
  // trailing backslash yield nothing, an unclosed quote stays in its word, and the wide space
  // U+3000 separates words. In a sequence the nested list is skipped but null becomes an empty
  // word.
  const std::vector<Case> cases = {
      {"'echo \"a b\" c'", Strings{"echo", "a b", "c"}},
      {"'a\"b\\\"c\"d'", Strings{"ab\"cd"}},
      {"'\"\" x \\'", Strings{"x"}},
      {"'run \"unterminated'", Strings{"run", "\"unterminated"}},
      {"\"sh -c 'oops\"", Strings{"sh", "-c", "'oops"}},
      {"\"a\\u3000b\"", Strings{"a", "b"}},
      {"[sh, 1, true, [x], null]", Strings{"sh", "1", "true", ""}},
      {"~", Strings{}},
      {"12", std::nullopt},
      {"{a: b}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto root = parse_yaml("v: " + c.yaml);
    ASSERT_TRUE(root) << c.yaml;
    EXPECT_EQ(split_compose_command(*yaml_mapping_get(**root, "v")), c.words) << c.yaml;
  }
}

TEST(ComposeProjectLoad, ReadsEachFileOnceAndKeepsWhatTheOverridesNeed) {
  const CleanComposeEnv clean;
  TempDir dir;
  // The version line sits indented under another key and must still be found, trimmed.
  dir.write("ws/.davuriderivo/docker-compose.yml",
            "x-meta:\n  version: '3.8'\nname: demo\nservices:\n  app:\n    image: img\n    user: dev\n");
  dir.write("ws/.davuriderivo/extra.yml", "services:\n  app:\n    build: .\n");
  const config::ResolvedConfig resolved{
      dir.path() / "ws", dir.path() / "ws/.davuriderivo/davuriderivo.json",
      json{{"dockerComposeFile", {"docker-compose.yml", "extra.yml"}}, {"service", "app"}}};
  auto project = load_compose_project(resolved);
  ASSERT_TRUE(project) << project.error();
  ASSERT_TRUE(*project);
  EXPECT_EQ((*project)->project_name, "demo");
  EXPECT_EQ((*project)->service, "app");
  EXPECT_EQ((*project)->service_info.image, "img");
  EXPECT_EQ((*project)->service_info.user, "dev");
  // The build comes from the second file while image and user come from the first, so the merged
  // service has both an image and a build.
  EXPECT_TRUE((*project)->builds);
  EXPECT_EQ((*project)->version_line, "version: '3.8'\n\n");
  EXPECT_EQ((*project)->documents.size(), 2u);

  // Either key alone is no compose configuration: the load succeeds with no project, and the named
  // file "x" need not exist.
  EXPECT_FALSE(*load_compose_project({dir.path(), dir.path() / "c.json", json{{"service", "app"}}}));
  EXPECT_FALSE(*load_compose_project({dir.path(), dir.path() / "c.json", json{{"dockerComposeFile", "x"}}}));
  dir.write("ws/.davuriderivo/bad.yml", "services: [\n");
  const config::ResolvedConfig bad{dir.path() / "ws", dir.path() / "ws/.davuriderivo/davuriderivo.json",
                                   json{{"dockerComposeFile", "bad.yml"}, {"service", "app"}}};
  auto failed = load_compose_project(bad);
  ASSERT_FALSE(failed);
  // Looks only for the word "line", so the check does not depend on the exact wording of the YAML
  // error.
  EXPECT_NE(failed.error().find("line"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace davuriderivo::image::compose
