/*
 * Applies Templates in several ways and checks the files, modes, JSON results and error texts that
 * come out. The tests climb from the text and path rules, through apply_local_template and the
 * built-in Templates, to apply_template given command words and finally the binary run as a child
 * process. Layout tests share a fixture that stores a layer, then a manifest naming its digest,
 * then an index naming the manifest's digest, so that order must be kept. Tests about interruption
 * or permissions use child processes, since signals and user changes affect a whole process.
 */
#include "commands/collections/templates_apply.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "base/settings.hpp"
#include "commands/collections/kind.hpp"
#include "commands/collections/package.hpp"
#include "commands/collections/publish.hpp"
#include "oci/byte_stream.hpp"
#include "oci/tar.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::commands::collections {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// stat follows links, so the bits are those of the file a link names. The mask drops the file type
// but keeps the set-user, set-group and sticky bits, so a stray one of these would fail an exact
// comparison.
mode_t permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The text goes through the JSONC parser, so configurations with comments can be read. A missing
// or malformed file records a failure and yields null, which lets the calling test go on to its
// own comparisons.
json read_json(const testbed::TempDir& dir, const std::string& relative) {
  const auto text = dir.read(relative);
  EXPECT_TRUE(text) << relative;
  auto parsed = base::parse_jsonc(text.value_or("null"));
  EXPECT_TRUE(parsed) << relative;
  return parsed.value_or(json());
}

TEST(TemplateOptions, PlaceholdersAreReplacedOnceFromLeftToRight) {
  // The values cover a string, a number, a boolean, null and a list, since anything but a string
  // is inserted as compact JSON. "loop" holds a placeholder itself, and the key " s " has spaces
  // to show that names are matched exactly.
  const json map{{"a", "x"},       {"n", 3},         {"b", true},
                 {"z", nullptr},   {"list", {1, 2}}, {"loop", "${templateOption:a}"},
                 {" s ", "spaced"}};
  struct Case {
    std::string text, expected;
  };
  // In the unclosed example the name runs to the first "}", giving "a and ${templateOption:n". No
  // option has that name, so the whole stretch stays as written, including the inner marker that
  // would have matched alone.
  const std::vector<Case> cases = {
      {"${templateOption:a}-${templateOption:n}", "x-3"},
      {"${templateOption:b} ${templateOption:z} ${templateOption:list}", "true null [1,2]"},
      {"keep ${templateOption:missing} as is", "keep ${templateOption:missing} as is"},
      {"values are not scanned again: ${templateOption:loop}", "values are not scanned again: ${templateOption:a}"},
      {"names are not trimmed: ${templateOption: s } ${templateOption:a }",
       "names are not trimmed: spaced ${templateOption:a }"},
      {"${templateOption:a} then open ${templateOption:a and ${templateOption:n}",
       "x then open ${templateOption:a and ${templateOption:n}"},
      {"${templateOption:a} no close ${templateOption:a", "x no close ${templateOption:a"},
      {"$templateOption:a} {templateOption:a}", "$templateOption:a} {templateOption:a}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(substitute_template_options(c.text, map), c.expected);
  }
}

TEST(TemplateOptions, ArgumentsOverrideDefaults) {
  // Option "c" has no default and so must be absent from the map, rather than present as null.
  const json metadata{
      {"options", {{"a", {{"default", "da"}}}, {"b", {{"default", "db"}}}, {"c", {{"type", "string"}}}}}};
  // The argument changes "b" from the string "db" to the number 2, and "extra" is accepted
  // although the metadata declares no such option.
  EXPECT_EQ(build_template_option_map(metadata, json{{"b", 2}, {"extra", "e"}}),
            (json{{"a", "da"}, {"b", 2}, {"extra", "e"}}));
  // Arguments that are not an object are ignored and the defaults remain; "options" that is not an
  // object counts as having none.
  EXPECT_EQ(build_template_option_map(metadata, json::array({1})), (json{{"a", "da"}, {"b", "db"}}));
  EXPECT_EQ(build_template_option_map(json{{"options", "none"}}, json::object()), json::object());
}

TEST(TemplateOmitPaths, FolderEntriesCoverTheirTreeAndOthersOnePath) {
  // The two folder entries and the single path allow near misses to be tried: ".githubx" and
  // "dir/ab" share a prefix with an omitted folder, and "sub/file.ts" shares only its last part
  // with "file.ts".
  const std::vector<std::string> omit = {".github/*", "dir/a/*", "file.ts"};
  struct Case {
    std::string path;
    bool omitted;
  };
  const std::vector<Case> cases = {
      {".github", true},   {".github/workflows/ci.yml", true},
      {"dir/a", true},     {"dir/a/b/c", true},
      {"dir/ab", false},   {"dir", false},
      {"file.ts", true},   {"sub/file.ts", false},
      {"dir\\a\\x", true}, {".githubx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_omitted_template_path(c.path, omit), c.omitted);
  }
}

TEST(TemplateFeatures, ObjectsWithAStringIdAreMerged) {
  // "same" starts with a member to show that a given Feature replaces the old value instead of
  // being merged into it: without options it becomes an empty object. "keep" is not in the list
  // and must survive.
  json features{{"keep", json::object()}, {"same", {{"old", true}}}};
  merge_template_features(features, json::parse(R"([{"id": "a", "options": {"v": 1}}, {"options": {}}, 3,
                                                     {"id": 4}, {"id": "same"}, {"id": "raw", "options": "x"}])"));
  // The entry without an id, the number 3 and the entry whose id is 4 leave no trace. The options
  // of "raw" are taken over although they are a string.
  EXPECT_EQ(features, json::parse(R"({"a": {"v": 1}, "keep": {}, "same": {}, "raw": "x"})"));
}

// Gives each test its own small Template and a workspace path that does not exist yet. Tests
// change the tree before applying it, for example by adding a link or a pipe, so an addition in
// one test is not seen by another.
class TemplateCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("t/davuriderivo-template.json", R"({"id": "t", "name": "T"})");
    // The comment inside makes this JSONC rather than plain JSON, and the placeholder checks that
    // substitution happens before Features are merged into the file.
    dir.write("t/.davuriderivo/davuriderivo.json", R"({"name": "${templateOption:title}", // a comment
      "features": {"old": {}}})");
    dir.write("t/run.sh", "#!/bin/sh\necho ${templateOption:title}\n");
    ::chmod((dir.path() / "t/run.sh").c_str(), 0755);
    // The byte 0xff cannot occur in UTF-8, so this file must be copied without substitution. Its
    // mode 0741, set just below, is unusual enough that a default mode would not match it by
    // chance.
    dir.write("t/blob.bin", std::string("\xff\xfe${templateOption:title}", 20));
    ::chmod((dir.path() / "t/blob.bin").c_str(), 0741);
    // The metadata file is left out only at the root of the Template, so one with the same name
    // further down has to arrive.
    dir.write("t/sub/davuriderivo-template.json", "deeper copies stay");
    dir.write("t/.github/ci.yml", "ci");
    dir.write("t/dir/a/x", "x");
    dir.write("t/dir/ab/y", "y");
    dir.write("t/file.ts", "top");
    dir.write("t/sub/file.ts", "sub");
    root = (dir.path() / "t").string();
    // Neither "w" nor "w/nested" exists, so applying must create the workspace together with its
    // parent.
    workspace = (dir.path() / "w/nested").string();
  }

  testbed::TempDir dir;
  std::string root;
  std::string workspace;
  // The only option has the default "Hi", which is what the text files show unless a test passes a
  // title.
  const json metadata{{"id", "t"}, {"options", {{"title", {{"default", "Hi"}}}}}};
};

TEST_F(TemplateCopyTest, CopiesSubstitutesOmitsAndMergesFeatures) {
  const json features = json::parse(R"([{"id": "ghcr.io/x/f:1", "options": {"o": 1}}])");
  // The last argument is empty, so the files go straight from the Template folder to the workspace
  // without a staged copy.
  const auto result = apply_local_template(metadata, root, workspace, json::object(), features,
                                           {".github/*", "dir/a/*", "file.ts"}, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (json{{"appliedTo", workspace}, {"id", "t"}, {"outcome", "success"}}));

  EXPECT_EQ(dir.read("w/nested/run.sh"), "#!/bin/sh\necho Hi\n");
  // Only the execute bits are tested, since the remaining bits of a newly made file depend on the
  // umask of the process.
  EXPECT_EQ(permission_bits(dir.path() / "w/nested/run.sh") & 0111, 0u) << "a rewritten text file loses its bits";
  EXPECT_EQ(dir.read("w/nested/blob.bin"), std::string("\xff\xfe${templateOption:title}", 20));
  EXPECT_EQ(permission_bits(dir.path() / "w/nested/blob.bin"), 0741u);
  EXPECT_FALSE(dir.read("w/nested/davuriderivo-template.json"));
  EXPECT_EQ(dir.read("w/nested/sub/davuriderivo-template.json"), "deeper copies stay");
  EXPECT_FALSE(fs::exists(dir.path() / "w/nested/.github"));
  EXPECT_FALSE(fs::exists(dir.path() / "w/nested/dir/a"));
  EXPECT_EQ(dir.read("w/nested/dir/ab/y"), "y");
  EXPECT_FALSE(dir.read("w/nested/file.ts"));
  EXPECT_EQ(dir.read("w/nested/sub/file.ts"), "sub");

  // The configuration is rewritten whole: two-space JSON, sorted keys, no final newline.
  EXPECT_EQ(dir.read("w/nested/.davuriderivo/davuriderivo.json"),
            "{\n  \"features\": {\n    \"ghcr.io/x/f:1\": {\n      \"o\": 1\n    },\n    \"old\": {}\n  },\n"
            "  \"name\": \"Hi\"\n}");
}

TEST_F(TemplateCopyTest, StagesIntoTmpDirAndRemovesTheStagingFolder) {
  const std::string tmp = (dir.path() / "tmp/deeper").string();
  // The title is the number 5, so the script receives its JSON text, "5". The Features value is an
  // object where a list is expected.
  const auto result = apply_local_template(metadata, root, workspace, json{{"title", 5}}, json::object(), {}, tmp);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(dir.read("w/nested/run.sh"), "#!/bin/sh\necho 5\n");
  // The staging folder was made (with its parents) and is gone once the Template is applied.
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_TRUE(fs::is_empty(tmp)) << json(testbed::sorted_listing(tmp)).dump();
  // The staged copy was byte for byte, bits included: the binary file copied from it kept them.
  EXPECT_EQ(dir.read("w/nested/blob.bin"), std::string("\xff\xfe${templateOption:title}", 20));
  EXPECT_EQ(permission_bits(dir.path() / "w/nested/blob.bin"), 0741u);
  // A features value that is not an array leaves the configuration as the Template wrote it.
  EXPECT_EQ(read_json(dir, "w/nested/.davuriderivo/davuriderivo.json")["features"], json::parse(R"({"old": {}})"));
}

TEST_F(TemplateCopyTest, FeaturesNeedAnObjectConfiguration) {
  // One valid Feature is enough to force the merge, so each case below fails at the configuration
  // and not at the list.
  const json features = json::parse(R"([{"id": "a"}])");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  };
  // The first two configurations are valid JSON of the wrong shape, once at the top and once in
  // "features". The third Template has an ordinary file but no configuration at all.
  const std::vector<Case> cases = {
      {"array", {{".davuriderivo/davuriderivo.json", "[]"}}, "Applied template config must be a JSON object"},
      {"features string",
       {{".davuriderivo/davuriderivo.json", R"({"features": "x"})"}},
       "Applied template features must be a JSON object"},
      {"none", {{"other.txt", "x"}}, "Applied template is missing a dev container config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps a configuration written by an earlier one from being found, which
    // matters above all for the case that has none.
    const testbed::TempDir local;
    for (const auto& [path, content] : c.files) local.write("t/" + path, content);
    const auto result = apply_local_template(json::object(), (local.path() / "t").string(),
                                             (local.path() / "w").string(), json::object(), features, {}, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(TemplateCopyTest, OnlyTheFirstConfigurationFileIsRewritten) {
  // Both configuration places are now filled. The one in the .davuriderivo folder comes first and
  // receives the Feature, while this one keeps its exact text.
  dir.write("t/.davuriderivo.json", R"({"name": "second"})");
  ASSERT_TRUE(apply_local_template(metadata, root, workspace, json::object(), json::parse(R"([{"id": "a"}])"), {},
                                   std::nullopt));
  EXPECT_EQ(dir.read("w/nested/.davuriderivo.json"), R"({"name": "second"})");
  EXPECT_EQ(read_json(dir, "w/nested/.davuriderivo/davuriderivo.json")["features"]["a"], json::object());
}

// The configuration the Features go into is replaced where it is found: a link there is replaced,
// and what it named stays as it was.
TEST_F(TemplateCopyTest, AConfigurationLinkIsReplacedNotWrittenThrough) {
  // Without the nested configuration, the link at the workspace's top level is the one that gets
  // found.
  fs::remove_all(dir.path() / "t/.davuriderivo");
  dir.write("elsewhere.json", R"({"name": "elsewhere"})");
  fs::create_directories(workspace);
  // The link is in the workspace before the apply and the Template brings no file of that name, so
  // the copying leaves it in place for the merge.
  fs::create_symlink(dir.path() / "elsewhere.json", fs::path(workspace) / ".davuriderivo.json");
  ASSERT_TRUE(apply_local_template(metadata, root, workspace, json::object(), json::parse(R"([{"id": "a"}])"), {},
                                   std::nullopt));
  // After the merge the name must be a regular file. Its content, checked next, still starts from
  // what the link named, so the link was followed for reading but not for writing.
  EXPECT_FALSE(fs::is_symlink(fs::path(workspace) / ".davuriderivo.json"));
  EXPECT_EQ(read_json(dir, "w/nested/.davuriderivo.json"),
            (json{{"name", "elsewhere"}, {"features", {{"a", json::object()}}}}));
  EXPECT_EQ(dir.read("elsewhere.json"), R"({"name": "elsewhere"})");
}

TEST_F(TemplateCopyTest, LinksAreFollowedOnlyInsideTheTemplate) {
  // The target is relative and resolves to a folder within the Template. Its files are expected
  // under the link's name, as an ordinary copy.
  fs::create_symlink("sub", dir.path() / "t/inner-link");
  const auto inside = apply_local_template(metadata, root, workspace, json::object(), json::array(), {}, std::nullopt);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(dir.read("w/nested/inner-link/file.ts"), "sub");

  dir.write("secret/key", "s3cret");
  // The absolute target lies beside the Template, so following this link would carry a file into
  // the workspace that does not belong to it.
  fs::create_symlink(dir.path() / "secret", dir.path() / "t/sub/outside");
  // The refusal has to hold both when copying directly and when staging first, because each road
  // walks the source tree itself.
  for (const auto& tmp : {std::optional<std::string>(), std::optional<std::string>((dir.path() / "tmp").string())}) {
    const auto outside =
        apply_local_template(metadata, root, (dir.path() / "w2").string(), json::object(), json::array(), {}, tmp);
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().ends_with("outside: symbolic link points outside the Template folder"))
        << outside.error();
    EXPECT_FALSE(fs::exists(dir.path() / "w2/sub/outside/key"));
  }
  // Both links go before the next case: the outside one would be refused first, and inner-link
  // would give a second way to reach the loop, under another name than the "sub/up" expected
  // below.
  fs::remove(dir.path() / "t/sub/outside");
  fs::remove(dir.path() / "t/inner-link");

  // From t/sub the target ".." is the Template's root, so it passes the test for links that lead
  // outside. Following it would come back to sub/up again without end, hence the separate refusal.
  fs::create_symlink("..", dir.path() / "t/sub/up");
  const auto loop = apply_local_template(metadata, root, (dir.path() / "w3").string(), json::object(), json::array(),
                                         {}, std::nullopt);
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().ends_with("sub/up: symbolic link loop can not be copied")) << loop.error();
}

TEST_F(TemplateCopyTest, PipesAreRefusedRatherThanRead) {
  // Opening a pipe for reading blocks until some process opens it for writing. Here none does, so
  // a copy that tried to read it would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "t/pipe").c_str(), 0600), 0);
  const auto result = apply_local_template(metadata, root, workspace, json::object(), json::array(), {}, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "pipe: not a regular file or folder");
}

// A Template that cannot be read, or a workspace that refuses a write, names the path it met and
// what that path is for, on both roads: straight from the folder, and staged through --tmp-dir
// first. Permission faults run as an unprivileged user, since root reads and writes past a mode.
TEST(TemplateCopyFailures, NameThePathAndWhatItIsFor) {
  const testbed::TempDir dir;
  // A case run as another user has to pass through this folder to reach its files. If it could
  // not, every permission case would fail here and name the wrong path.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  // Any user may create entries here, while the sticky bit keeps users from removing one
  // another's. The staged runs under the other user need that to make their staging folder.
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  const auto at = [&](const std::string& relative) { return dir.path() / relative; };
  struct Case {
    std::string name;
    std::function<void(const std::string& t, const std::string& w)> make;  // paths below `dir`
    std::string message;                                                   // {t} and {w} stand for them
    bool unprivileged = false;
  };
  // Each `make` starts with an existing, empty Template folder {t} and no workspace {w}. A case
  // that wants the root missing, or a file in its place, therefore removes the folder first.
  const std::vector<Case> cases = {
      {"self-link", [&](const std::string& t, const std::string&) { fs::create_symlink("loop", at(t + "/loop")); },
       "Cannot read the Template file {t}/loop: Too many levels of symbolic links (os error 40)"},
      {"link to a removed folder",
       [&](const std::string& t, const std::string&) {
         // The link is made while its target exists and the target is then removed, leaving a link
         // to a folder that leads nowhere. The error must name the link, not the missing target.
         fs::create_directory(at(t + "/real"));
         fs::create_directory_symlink("real", at(t + "/gone"));
         fs::remove(at(t + "/real"));
       },
       "Cannot read the Template file {t}/gone: No such file or directory (os error 2)"},
      {"link through a file",
       [&](const std::string& t, const std::string&) {
         dir.write(t + "/plain", "x");
         // The target goes through "plain" as if that were a folder. The system reports "Not a
         // directory" for this, rather than a missing file.
         fs::create_symlink("plain/x", at(t + "/bad"));
       },
       "Cannot read the Template file {t}/bad: Not a directory (os error 20)"},
      {"missing root", [&](const std::string& t, const std::string&) { fs::remove(at(t)); },
       "Cannot read the Template folder {t}: No such file or directory (os error 2)"},
      {"root file",
       [&](const std::string& t, const std::string&) {
         // A path that exists but is a file gives a different error than a missing root, though
         // both are described as the Template folder.
         fs::remove(at(t));
         dir.write(t, "x");
       },
       "Cannot read the Template folder {t}: Not a directory (os error 20)"},
      {"unreadable folder",
       [&](const std::string& t, const std::string&) {
         dir.write(t + "/closed/x", "x");
         ::chmod(at(t + "/closed").c_str(), 0);
       },
       "Cannot read the Template folder {t}/closed: Permission denied (os error 13)", true},
      {"unreadable file",
       [&](const std::string& t, const std::string&) {
         // With mode 0 the file can still be listed through its folder, so the failure comes from
         // opening it and the message speaks of a file.
         dir.write(t + "/secret", "x");
         ::chmod(at(t + "/secret").c_str(), 0);
       },
       "Cannot read the Template file {t}/secret: Permission denied (os error 13)", true},
      {"file where a folder goes",
       [&](const std::string& t, const std::string& w) {
         dir.write(t + "/sub/x", "x");
         // The workspace already has a file where the Template needs a folder. The message names
         // the destination path, since that is where the obstacle is.
         dir.write(w + "/sub", "in the way");
       },
       "Cannot write the Template folder {w}/sub: Not a directory (os error 20)"},
      {"folder where a file goes",
       [&](const std::string& t, const std::string& w) {
         dir.write(t + "/f", "x");
         // The file inside keeps the folder from being empty. The new content is ready by then,
         // but it cannot be renamed over a folder.
         dir.write(w + "/f/kept", "kept");
       },
       "Cannot write the Template file {w}/f: Is a directory (os error 21)"},
      {"workspace file",
       [&](const std::string& t, const std::string& w) {
         dir.write(t + "/f", "x");
         // Here the workspace path itself is taken by a file, so the failure comes before any
         // Template entry is written and is described as the workspace folder.
         dir.write(w, "in the way");
       },
       "Cannot write the workspace folder {w}: Not a directory (os error 20)"},
      {"unwritable workspace",
       [&](const std::string& t, const std::string& w) {
         dir.write(t + "/f", "x");
         // The folder can be entered and listed but not changed, so creating the new file is
         // refused even though the destination does not exist.
         fs::create_directory(at(w));
         ::chmod(at(w).c_str(), 0555);
       },
       "Cannot write the Template file {w}/f: Permission denied (os error 13)", true},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    // The same message is expected on both roads, so an error met while staging must name the path
    // in the Template and not one in the staging folder.
    for (const bool staged : {false, true}) {
      SCOPED_TRACE(c.name + (staged ? ", staged" : ""));
      const std::string folder = c.name + (staged ? "-staged" : "");
      const std::string t = folder + "/t";
      const std::string w = folder + "/w";
      fs::create_directories(at(t));
      // The workspace may be created by the other user, who needs write permission on its parent.
      // chmod is used because the mode given at creation would be cut by the umask.
      ASSERT_EQ(::chmod(at(folder).c_str(), 0777), 0);  // where the workspace is made
      c.make(t, w);
      // The apply runs in a child, which hands back a single line of text. A change of user there
      // ends with the child, so the next case can again prepare files with the test's own rights.
      const auto report = testbed::report_from_child([&] {
        if (c.unprivileged && !testbed::become_unprivileged()) return std::string("skip");
        const auto applied =
            apply_local_template(json::object(), at(t).string(), at(w).string(), json::object(), json::array(), {},
                                 staged ? std::optional<std::string>(tmp.string()) : std::nullopt);
        return applied ? std::string("applied") : applied.error();
      });
      // Some cases took permissions away from folders and files. They are given back before
      // anything can leave the loop, so that the temporary tree can be removed.
      testbed::open_up_tree(at(folder));
      ASSERT_TRUE(report.has_value());
      // The child says "skip" when it could not change user. Running the case with full rights
      // would prove nothing, as the missing permissions would not stop it.
      if (report->text == "skip") {
        skipped.push_back(c.name);
        continue;
      }
      // The marks are filled in per run, because the direct and the staged run use different
      // folders.
      EXPECT_EQ(report->text, testbed::fill_marks(c.message, {{"{t}", at(t).string()}, {"{w}", at(w).string()}}));
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp)) << json(testbed::sorted_listing(tmp)).dump();
  // The skip comes after the loop, so the cases that need no other user have been checked by then,
  // on both roads.
  if (!skipped.empty()) GTEST_SKIP() << "no unprivileged user to run as: " << skipped.size() << " cases";
}

TEST(BuiltinTemplates, DockerFromDockerTakesArgumentsAndFeatures) {
  const testbed::TempDir dir;
  const std::string ns(base::kDefaultFeaturesNamespace);
  // "moby" is an option of the Docker Feature and replaces its default, while "other" is unknown
  // and must not show up in the result. The two Features given use one id the Template already has
  // and one that is new.
  const auto result = write_docker_from_docker_template(
      json{{"name", "D"}}, dir.path().string(), json{{"moby", false}, {"other", 1}},
      json::parse(R"([{"id": ")" + ns + R"(/common-utils:1", "options": {"x": 1}}, {"id": "more"}])"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, json::parse(R"({"files": ["./.davuriderivo/davuriderivo.json"]})"));
  const json config = read_json(dir, ".davuriderivo/davuriderivo.json");
  // The options given for common-utils stand in place of the Template's own, so installZsh and
  // upgradePackages are gone. The Docker Feature keeps its two other defaults beside the
  // overridden "moby".
  EXPECT_EQ(
      config,
      (json{{"name", "D"},
            {"image", kDefaultTestBaseImage},
            {"features",
             {{ns + "/common-utils:1", {{"x", 1}}},
              {ns + "/docker-from-docker:1", {{"version", "latest"}, {"moby", false}, {"enableNonRootDocker", "true"}}},
              {"more", json::object()}}}}));
  // Arguments and Features of the wrong type count as not given. The call writes to the same path
  // as before, so the defaults seen next also show that the file is replaced whole.
  const auto defaults = write_docker_from_docker_template(json::object(), dir.path().string(), "x", json::object());
  ASSERT_TRUE(defaults);
  const json plain = read_json(dir, ".davuriderivo/davuriderivo.json");
  EXPECT_EQ(plain["name"], "Docker from Docker");
  EXPECT_EQ(plain["features"][ns + "/common-utils:1"], (json{{"installZsh", "true"}, {"upgradePackages", "false"}}));
}

TEST(BuiltinTemplates, GenericTemplateHasFeaturesOnlyWhenGiven) {
  const testbed::TempDir dir;
  // The name is taken as it is, even as a number. The Features list contains no usable entry, and
  // the result must then have no "features" member at all instead of an empty one.
  ASSERT_TRUE(write_builtin_template(json{{"name", 3}}, dir.path().string(), json::array({1})));
  EXPECT_EQ(dir.read(".davuriderivo/davuriderivo.json"),
            "{\n  \"image\": \"" + std::string(kDefaultTestBaseImage) + "\",\n  \"name\": 3\n}");
  // Without a name in the metadata the fixed title is used, and one Feature with an id is enough
  // for the member to appear.
  ASSERT_TRUE(write_builtin_template(json::object(), dir.path().string(), json::parse(R"([{"id": "f"}])")));
  EXPECT_EQ(
      read_json(dir, ".davuriderivo/davuriderivo.json"),
      (json{{"name", "Published Template"}, {"image", kDefaultTestBaseImage}, {"features", {{"f", json::object()}}}}));
}

TEST(ApplyTemplate, LocalFolderRoadCopiesSrcWithoutSubstitution) {
  const testbed::TempDir dir;
  dir.write("tpl/davuriderivo-template.json", R"({"id": "local", "options": {"a": {"default": "d"}}})");
  // The metadata is read from the folder above, yet a file of this name at the top of src is left
  // out as well.
  dir.write("tpl/src/davuriderivo-template.json", "skipped");
  dir.write("tpl/src/a.txt", "${templateOption:a}");
  dir.write("tpl/outside-src.txt", "not copied");
  const std::string ws = (dir.path() / "ws").string();
  // On this road placeholders are left alone even when arguments are given, and the value of
  // --features is not even parsed: "not json" does not make the command fail.
  const auto result = apply_template({(dir.path() / "tpl").string(), "--workspace-folder", ws, "--template-args",
                                      R"({"a": "given"})", "--features", "not json"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (json{{"appliedTo", ws}, {"id", "local"}, {"outcome", "success"}}));
  EXPECT_EQ(dir.read("ws/a.txt"), "${templateOption:a}");
  EXPECT_FALSE(dir.read("ws/davuriderivo-template.json"));
  EXPECT_FALSE(dir.read("ws/outside-src.txt"));
}

TEST(ApplyTemplate, RequestErrorsComeInOrder) {
  const testbed::TempDir dir;
  const std::string ws = dir.path().string();
  // write returns the path of the new file, whose parent is the Template folder to pass as the
  // target. This Template has valid metadata but no src folder.
  const std::string nosrc = dir.write("nosrc/davuriderivo-template.json", R"({"id": "x"})").parent_path().string();
  const std::string filesrc = dir.write("filesrc/davuriderivo-template.json", R"({"id": "x"})").parent_path().string();
  dir.write("filesrc/src", "a file where the folder should be");
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Several rows hold two mistakes to fix which one is reported: a wrong omit entry comes before
  // an unknown Template id, and an unknown id before arguments that are broken JSON. In the row
  // with only `ws`, the word is the target, so its missing metadata is what fails.
  const std::vector<Case> cases = {
      {{"--omit-paths", "{}"}, "--omit-paths must be a JSON array"},
      {{"--omit-paths", "[1]", "--template-id", "nope"}, "--omit-paths entries must be strings"},
      {{}, "templates apply requires <target>"},
      {{"--workspace-folder", ws}, "templates apply requires <target>"},
      {{"--template-id", "nope", "--workspace-folder", ws, "--template-args", "{"}, "Unknown published template: nope"},
      {{"--template-id", "ghcr.io/a/templates/x", "--workspace-folder", ws, "--features", "[1"}, ""},
      {{ws},
       "Cannot read the Template metadata " + ws +
           "/davuriderivo-template.json: No such file or directory (os error 2)"},
      {{nosrc, "--workspace-folder", ws + "/out"},
       "Cannot read the Template source folder " + nosrc + "/src: No such file or directory (os error 2)"},
      {{filesrc, "--workspace-folder", ws + "/out"},
       "Cannot read the Template source folder " + filesrc + "/src: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const auto result = apply_template(c.words);
    ASSERT_FALSE(result);
    // An empty expected text means that only the failure itself is checked, not its wording.
    if (!c.error.empty()) {
      EXPECT_EQ(result.error(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / ".davuriderivo")) << "a bad --features value writes nothing";
  // Both rows that name this workspace fail on the source folder, so the workspace must not have
  // been created by then.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// A workspace whose local OCI layout holds one Template under the reference kReference.
class TemplateLayoutTest : public ::testing::Test {
 protected:
  // The tag at the end has to agree with the one write_index stores, since that is how the
  // manifest is found.
  static constexpr std::string_view kReference = "ghcr.io/acme/templates/web:1.0.0";

  // The path below oci-layouts repeats the reference without its tag, and it lies within the
  // workspace the Template is applied to. Removing "ws" therefore removes the layout too.
  fs::path layout() const { return dir.path() / "ws/.davuriderivo/oci-layouts/ghcr.io/acme/templates/web"; }

  // Writes `bytes` as the blob named `hex` (by default the bytes' own digest); returns its path.
  fs::path write_blob(const std::string& bytes, std::optional<std::string> hex = std::nullopt) {
    // Passing `hex` stores bytes under a digest that is not theirs, which is how the tampering
    // cases overwrite a published blob in place.
    const fs::path blob = layout() / "blobs/sha256" / hex.value_or(base::compute_sha256_hex(bytes));
    return dir.write(fs::relative(blob, dir.path()).string(), bytes);
  }

  // The manifest text of a Template with these layer descriptors.
  static std::string manifest_text(const json& layers, std::string_view port_default = "80") {
    // The Template's metadata travels as JSON text inside a string annotation, so it is serialised
    // once on its own and again with the manifest. The port default can be varied to tell two
    // manifests apart.
    const json metadata{{"id", "web"}, {"name", "Web"}, {"options", {{"port", {{"default", port_default}}}}}};
    return json{{"layers", layers}, {"annotations", {{"dev.containers.metadata", metadata.dump()}}}}.dump();
  }

  // Writes oci-layout and an index whose tag 1.0.0 names the manifest blob `manifest_hex`.
  void write_index(const std::string& manifest_hex) {
    // Kept so that a test can name the published manifest by digest. A later call overwrites it,
    // so a test that still needs the earlier value must copy it first.
    indexed_manifest_hex = manifest_hex;
    dir.write(fs::relative(layout() / "oci-layout", dir.path()).string(), R"({"imageLayoutVersion": "1.0.0"})");
    const json index{
        {"schemaVersion", 2},
        {"manifests",
         {{{"digest", "sha256:" + manifest_hex}, {"annotations", {{"org.opencontainers.image.ref.name", "1.0.0"}}}}}}};
    dir.write(fs::relative(layout() / "index.json", dir.path()).string(), index.dump());
  }

  // Puts `layer` (archive bytes, or none for a manifest without layers) into the layout, its
  // descriptor giving its size unless `sized` is false; returns the layer's blob path.
  fs::path publish_layer(const std::optional<std::string>& layer, bool sized = true) {
    // The blobs are written from the inside out: the layer's digest goes into the manifest, and
    // the manifest's digest into the index. Changing the layer later without redoing these steps
    // gives a layout whose digests no longer fit.
    json layers = json::array();
    fs::path blob;
    if (layer) {
      blob = write_blob(*layer);
      layers.push_back({{"digest", "sha256:" + base::compute_sha256_hex(*layer)}});
      if (sized) layers.back()["size"] = layer->size();
    }
    const std::string manifest = manifest_text(layers);
    write_blob(manifest);
    write_index(base::compute_sha256_hex(manifest));
    return blob;
  }

  std::string package(const std::string& folder) {
    const auto archive = package_collection((dir.path() / folder).string(), kTemplateKind);
    EXPECT_TRUE(archive) << archive.error();
    return testbed::read_file(archive.value_or("")).value_or("");
  }

  // Gives the words without --tmp-dir, so that a test can choose between the system's temporary
  // folder and one of its own. `apply` adds the option for the tests that do not care.
  std::vector<std::string> apply_words(std::vector<std::string> extra = {},
                                       std::string_view reference = kReference) const {
    std::vector<std::string> words = {"--template-id", std::string(reference), "--workspace-folder",
                                      (dir.path() / "ws").string()};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  std::expected<json, std::string> apply(std::vector<std::string> extra = {}, std::string_view reference = kReference) {
    // A known staging folder lets the tests check afterwards that it is empty.
    extra.insert(extra.begin(), {"--tmp-dir", (dir.path() / "staging").string()});
    return apply_template(apply_words(std::move(extra), reference));
  }

  testbed::TempDir dir;
  std::string indexed_manifest_hex;  // what write_index last named
};

// Bytes gzip cannot shrink, so a layer holding them is larger than a small planted archive.
std::string noise(std::size_t size) {
  // A fixed seed makes the layer, and with it every digest in a case, the same on each run.
  std::mt19937_64 random(35);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// A plain tar archive holding planted.txt, padded with zero bytes to `size` when given.
std::string planted_layer(std::optional<std::size_t> size = std::nullopt) {
  oci::StringSink sink;
  oci::TarWriter writer(sink);
  // A tar header comes before the data and states its length, so the size 7 must equal the length
  // of "planted".
  EXPECT_TRUE(writer.begin_entry({.name = "planted.txt", .mode = 0644, .size = 7}));
  EXPECT_TRUE(writer.write_data("planted"));
  EXPECT_TRUE(writer.finish());
  std::string bytes = sink.bytes();
  if (size) {
    EXPECT_LE(bytes.size(), *size);
    // A tar archive ends with zero blocks, and further zeros after them carry no entries. The
    // padded bytes are thus still a readable archive, which would be unpacked if the digest were
    // not compared.
    bytes.resize(*size, '\0');
  }
  return bytes;
}

// A layout cloned with a repository may have been changed after it was published: every blob of
// the Template must hash to the digest that names it before anything of it is written.
TEST_F(TemplateLayoutTest, ATamperedLayoutFailsBeforeAnythingIsWritten) {
  dir.write("pub/davuriderivo-template.json", R"({"id": "web"})");
  dir.write("pub/src/top.txt", "top");
  // The random file keeps the packaged layer large, because planted_layer can pad an archive to
  // the wanted size but not shorten it.
  dir.write("pub/src/noise.bin", noise(8192));
  const std::string layer = package("pub");
  const std::string layer_digest = "sha256:" + base::compute_sha256_hex(layer);
  const auto digest_of = [](const std::string& bytes) { return "sha256:" + base::compute_sha256_hex(bytes); };
  // A manifest that points at a planted layer, written over the published manifest's blob.
  const std::string planted = planted_layer();
  // This manifest is consistent in itself: digest and size fit the planted layer. Only comparing
  // the manifest with the digest it is stored under can reveal it.
  const std::string planted_manifest =
      manifest_text(json::array({{{"digest", digest_of(planted)}, {"size", planted.size()}}}), "evil");

  // `tamper` changes a freshly published layout and `error` gives the text expected for it. An
  // empty `reference` stands for one by manifest digest, which is known only after publishing.
  struct Case {
    std::string name;
    std::function<void(const fs::path& layer_blob, const std::string& manifest_hex)> tamper;
    std::string reference;
    std::function<std::string(const std::string& manifest_hex)> error;
  };
  // The result is a function because the expected text is asked for once per case, after
  // publishing. Here the manifest's digest is ignored; the helper for manifests below puts it into
  // its message.
  const auto layer_mismatch = [&](const std::string& got) {
    return [&, got](const std::string&) {
      return "Template layer digest mismatch: expected " + layer_digest + ", got " + digest_of(got);
    };
  };
  const auto manifest_mismatch = [&](const std::string& got) {
    return [&, got](const std::string& manifest_hex) {
      return "OCI layout manifest digest mismatch: expected sha256:" + manifest_hex + ", got " + digest_of(got);
    };
  };
  const std::vector<Case> cases = {
      {"layer replaced, its size and the manifest updated to match",
       [&](const fs::path& blob, const std::string&) {
         // The blob keeps its name while its content changes. The new manifest still names that
         // digest but gives the new size, and manifest and index are hashed anew, so the layer's
         // own digest is the only thing left that does not fit.
         dir.write(fs::relative(blob, dir.path()).string(), planted);
         const std::string manifest =
             manifest_text(json::array({{{"digest", layer_digest}, {"size", planted.size()}}}));
         write_blob(manifest);
         write_index(base::compute_sha256_hex(manifest));
       },
       std::string(kReference), layer_mismatch(planted)},
      {"layer replaced by one padded to the same size",
       [&](const fs::path& blob, const std::string&) {
         // The length equals the one in the descriptor, so a size check would accept this blob and
         // only the hash differs.
         dir.write(fs::relative(blob, dir.path()).string(), planted_layer(layer.size()));
       },
       std::string(kReference), layer_mismatch(planted_layer(layer.size()))},
      {"manifest rewritten in place",
       [&](const fs::path&, const std::string& manifest_hex) {
         // The planted layer is stored under its true digest, so it would pass its own check. The
         // case can only fail at the manifest, which the next line puts under the old name.
         write_blob(planted);
         write_blob(planted_manifest, manifest_hex);
       },
       std::string(kReference), manifest_mismatch(planted_manifest)},
      {"manifest named by the reference's digest rewritten in place",
       [&](const fs::path&, const std::string& manifest_hex) {
         // This is the same change as in the case before, but the manifest is now reached through
         // the digest in the reference and not through the index.
         write_blob(planted);
         write_blob(planted_manifest, manifest_hex);
       },
       "", manifest_mismatch(planted_manifest)},
      {"manifest no longer JSON", [&](const fs::path&, const std::string& hex) { write_blob("{", hex); },
       std::string(kReference), manifest_mismatch("{")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tampering rewrites blobs and the index in place, so each case publishes into an empty
    // workspace.
    fs::remove_all(dir.path() / "ws");
    fs::remove_all(dir.path() / "staging");
    const fs::path blob = publish_layer(layer);
    // Copied before tampering, because a tamper step may call write_index and replace the
    // remembered digest.
    const std::string manifest_hex = indexed_manifest_hex;
    c.tamper(blob, manifest_hex);
    // The listing is taken after the tampering, so any difference found later comes from the apply
    // alone.
    const std::vector<std::string> before = testbed::sorted_listing(dir.path());

    const std::string reference =
        c.reference.empty() ? "ghcr.io/acme/templates/web@sha256:" + manifest_hex : c.reference;
    const auto result = apply({"--features", R"([{"id": "f"}])"}, reference);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error(manifest_hex));
    // Nothing was written: not into the workspace, not into a staging folder.
    EXPECT_EQ(testbed::sorted_listing(dir.path()), before);
  }
}

// Staging folders go when the command ends, whether it succeeded or not and wherever they were made.
TEST_F(TemplateLayoutTest, NoStagingFolderIsLeftBehind) {
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  // Cases without --tmp-dir stage in the system's temporary folder. Pointing that at an empty
  // folder makes a leftover visible and keeps files of other programs out of the check.
  const testbed::ScopedEnv tmpdir("TMPDIR", tmp.string());
  dir.write("pub/davuriderivo-template.json", R"({"id": "web"})");
  dir.write("pub/src/top.txt", "${templateOption:port}");
  publish_layer(package("pub"));
  dir.write("folder/davuriderivo-template.json", R"({"id": "folder"})");
  dir.write("folder/src/top.txt", "top");
  const std::string staging = (dir.path() / "staging").string();
  const std::string folder = (dir.path() / "folder").string();
  const std::string ws = (dir.path() / "ws").string();
  // Without a configuration in the Template, a --features value fails after the files are copied.
  const std::vector<std::string> failing = {"--features", R"([{"id": "f"}])"};

  // `top` tells how far a failing case got: a value means that the files had been copied, none
  // means that the failure came before the workspace was written.
  struct Case {
    std::string name;
    std::vector<std::string> words;
    bool succeeds;
    std::optional<std::string> top;  // what the workspace's top.txt holds afterwards
    bool pipe_in_folder = false;
  };
  // The cases with a bad Feature merge still leave "80" in top.txt, since files already written
  // are not taken back. The pipe case comes last because the pipe stays in the folder and would
  // make the folder case before it fail as well.
  const std::vector<Case> cases = {
      {"layer, system temporary folder", apply_words(), true, "80"},
      {"layer, --tmp-dir", apply_words({"--tmp-dir", staging}), true, "80"},
      {"layer, system temporary folder, failing", apply_words(failing), false, "80"},
      {"layer, --tmp-dir, failing", apply_words({"--tmp-dir", staging, failing[0], failing[1]}), false, "80"},
      {"folder, --tmp-dir", {folder, "--workspace-folder", ws, "--tmp-dir", staging}, true, "top"},
      {"folder, --tmp-dir, failing while staging",
       {folder, "--workspace-folder", ws, "--tmp-dir", staging},
       false,
       std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pipe_in_folder) {
      ASSERT_EQ(::mkfifo((dir.path() / "folder/src/pipe").c_str(), 0600), 0);
    }
    const auto result = apply_template(c.words);
    EXPECT_EQ(result.has_value(), c.succeeds) << (result ? result->dump() : result.error());
    EXPECT_EQ(dir.read("ws/top.txt"), c.top);
    EXPECT_TRUE(fs::is_empty(tmp)) << json(testbed::sorted_listing(tmp)).dump();
    // The folder may be missing here, since the first cases do not name it; once it has been made
    // it must be empty.
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging)) << json(testbed::sorted_listing(staging)).dump();
    // Removed so that the next case has to write the file itself for its check to pass.
    fs::remove(dir.path() / "ws/top.txt");
  }
}

TEST_F(TemplateLayoutTest, AppliesTheSrcFolderOfTheLayer) {
  dir.write("pub/davuriderivo-template.json", R"({"id": "web"})");
  // The port is expected from the default in the manifest's annotation and the host from the
  // command's arguments, so one file shows both sources.
  dir.write("pub/src/.davuriderivo.json", R"({"port": "${templateOption:port}", "host": "${templateOption:host}"})");
  dir.write("pub/NOTES.md", "not part of the Template's files");
  publish_layer(package("pub"));
  // The Feature goes into the configuration after its placeholders were replaced, so the checked
  // JSON shows both steps.
  const auto result = apply({"--template-args", R"({"host": "h"})", "--features", R"([{"id": "f"}])"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (json{{"appliedTo", (dir.path() / "ws").string()}, {"id", "web"}, {"outcome", "success"}}));
  EXPECT_EQ(read_json(dir, "ws/.davuriderivo.json"),
            (json{{"port", "80"}, {"host", "h"}, {"features", {{"f", json::object()}}}}));
  EXPECT_FALSE(dir.read("ws/NOTES.md"));
  // The layer was unpacked into a staging folder under --tmp-dir, which is gone.
  EXPECT_TRUE(fs::is_empty(dir.path() / "staging"));
}

TEST_F(TemplateLayoutTest, WithoutSrcTheLayersTopLevelIsApplied) {
  dir.write("pub/davuriderivo-template.json", R"({"id": "web"})");
  // There is no src folder in this package, so this file at the top level belongs to the Template,
  // unlike NOTES.md in the test above.
  dir.write("pub/top.txt", "${templateOption:port}");
  publish_layer(package("pub"));
  ASSERT_TRUE(apply());
  EXPECT_EQ(dir.read("ws/top.txt"), "80");
  EXPECT_FALSE(dir.read("ws/davuriderivo-template.json"));
}

TEST_F(TemplateLayoutTest, AManifestWithoutALayerOrAnUnsafeLayerFails) {
  // A manifest with an empty layer list is stored correctly and its digest fits, so the failure is
  // about the missing layer alone.
  publish_layer(std::nullopt);
  const auto missing = apply();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Published template OCI manifest is missing a layer: " + std::string(kReference));

  oci::StringSink sink;
  oci::TarWriter writer(sink);
  ASSERT_TRUE(writer.begin_entry({.name = "../escaped.txt", .mode = 0644, .size = 1}));
  ASSERT_TRUE(writer.write_data("x"));
  ASSERT_TRUE(writer.finish());
  // The archive is stored without gzip and under its true digest. It passes the integrity checks
  // and must be refused for the path of its entry.
  publish_layer(sink.bytes());
  const auto unsafe = apply();
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), "OCI Feature layer contains unsafe archive path: ../escaped.txt");
  // Joined to the workspace, "../escaped.txt" would land beside "ws"; joined to a folder made in
  // "staging", it would land directly in "staging". Both places are checked.
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "staging/escaped.txt"));
}

// The bytes this process has handed to write calls so far; none where the kernel does not count them.
std::optional<std::uint64_t> bytes_written_by_this_process() {
  // The wchar counter adds up the bytes passed to write calls, whether or not they have reached a
  // disk. A file written twice is thus counted twice, even if the first copy is deleted again.
  const auto io = testbed::read_file("/proc/self/io");
  if (!io) return std::nullopt;
  const std::size_t at = io->find("wchar: ");
  if (at == std::string::npos) return std::nullopt;
  // The offset 7 is the length of "wchar: ", and the conversion stops at the end of that line.
  return std::stoull(io->substr(at + 7));
}

// The regular files below `folder`, outside its hidden folders, and their bytes.
std::pair<std::size_t, std::uint64_t> files_and_bytes(const fs::path& folder) {
  std::pair<std::size_t, std::uint64_t> total;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    // The layout lies in a hidden folder of the workspace, and its blobs must not count as files
    // of the Template.
    if (it->is_directory() && it->path().filename().string().starts_with(".")) it.disable_recursion_pending();
    if (it->is_regular_file()) {
      ++total.first;
      total.second += it->file_size();
    }
  }
  return total;
}

// Of a layout Template, the layer blob is copied once (to be checked against its digest) and each
// of its files written once, straight into the workspace: nothing is unpacked anywhere first, and
// what lies outside the Template's root is not written at all.
TEST_F(TemplateLayoutTest, EachFileIsWrittenOnceStraightIntoTheWorkspace) {
  dir.write("pub/davuriderivo-template.json", R"({"id": "web"})");
  // This file lies outside src. It compresses to almost nothing in the layer, but writing it out
  // would add 30000 bytes, more than the margin allowed below.
  dir.write("pub/NOTES.md", std::string(30000, 'n'));
  for (int i = 0; i < 12; ++i) {
    // The lengths run from 4000 to 4011 before the placeholder, and the twelve files are spread
    // over the folders d0, d1 and d2.
    dir.write("pub/src/d" + std::to_string(i % 3) + "/f" + std::to_string(i),
              std::string(4000 + i, static_cast<char>('a' + i)) + "${templateOption:port}");
  }
  dir.write("pub/src/noise.bin", noise(9000));
  const std::string layer = package("pub");
  publish_layer(layer);
  // Read after publishing, so that the bytes written while preparing the layout are not counted.
  const auto before = bytes_written_by_this_process();
  if (!before) GTEST_SKIP() << "the kernel does not count the bytes written";

  ASSERT_TRUE(apply());
  const auto after = bytes_written_by_this_process();
  const auto [files, bytes] = files_and_bytes(dir.path() / "ws");
  // Twelve text files and noise.bin make 13; NOTES.md must not be among them.
  EXPECT_EQ(files, 13u);
  ASSERT_TRUE(after);
  // A second copy of the files would add all their bytes again; the few bytes a machine may add
  // beside them (a diagnostic line, say) are not what this measures.
  const std::uint64_t once = layer.size() + bytes;
  EXPECT_GE(*after - *before, once) << "layer " << layer.size() << ", files " << bytes;
  // The files hold 57090 bytes: 48066 of letters, 24 from twelve times "80", and 9000 of noise.
  // The margin is a quarter of that, 14272 bytes, so a second copy of the files or one of NOTES.md
  // exceeds it.
  EXPECT_LT(*after - *before, once + bytes / 4) << "layer " << layer.size() << ", files " << bytes;
  EXPECT_TRUE(fs::is_empty(dir.path() / "staging"));
}

// The layer is read only as a regular file of no more than its descriptor says.
TEST_F(TemplateLayoutTest, TheLayerIsReadOnlyAsARegularFileOfItsDescriptorsSize) {
  dir.write("pub/davuriderivo-template.json", R"({"id": "web"})");
  dir.write("pub/top.txt", "top");
  const std::string layer = package("pub");

  // The descriptor has the right digest but no size, so there is no limit to read the blob
  // against.
  publish_layer(layer, false);
  EXPECT_EQ(apply().error(), "Published template OCI layer descriptor is missing a size: " + std::string(kReference));

  const fs::path grown = publish_layer(layer);
  // Four bytes are added after publishing, so the file is longer than its descriptor says. The
  // error is about the size, not the digest, which means the limit is applied before a digest is
  // compared.
  std::ofstream(grown, std::ios::app) << "more";
  EXPECT_EQ(apply().error(), grown.string() + " is larger than " + std::to_string(layer.size()) + " bytes");

  // Publishing again writes the blob anew and so undoes the four added bytes before the next case.
  const fs::path fifo = publish_layer(layer);
  fs::remove(fifo);
  // The pipe has the blob's name and no writer. A plain open for reading would wait forever, so
  // the refusal must come without blocking.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(apply().error(), fifo.string() + " is not a regular file");
  EXPECT_FALSE(dir.read("ws/top.txt"));
}

// Starts the binary with `args`, `tmp` as its TMPDIR and its standard output written to `out`.
pid_t start_binary(const std::vector<std::string>& args, const fs::path& tmp, const fs::path& out) {
  const std::string binary = testbed::binary_path();
  // The array holds pointers into `binary` and `args`, so both must live until execv has run. It
  // is filled before the fork, leaving little to do in the child.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child sets its environment and redirects its output before replacing itself. If execv
  // fails it leaves through _exit, so it runs neither the exit handlers of the test program nor
  // the rest of the test.
  if (pid == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    const int stdout_file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(stdout_file, 1);
    ::dup2(quiet, 2);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// The regular files below `folder`, but the atomic writer's hidden new ones and what hidden
// folders (a local OCI layout) hold; 0 when it is missing.
std::size_t count_files(const fs::path& folder) {
  // Another process changes the tree while it is being counted, so an entry may be gone between
  // listing and looking at it. The forms taking an error code turn that into a lower count instead
  // of an exception.
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(error)) ++count;
  }
  return count;
}

// Tells from the name prefix whether a staging folder is present. A missing `folder` gives false.
bool has_staging_folder(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with("davuriderivo-template-")) return true;
  }
  return false;
}

TEST(ApplyTemplateInterrupt, AnInterruptedCopyStartsNoFurtherFileAndReportsNoSuccess) {
  // A folder Template of many small files, so the copy goes on file after file for a while.
  constexpr int kFolders = 16;
  constexpr int kFilesPerFolder = 128;
  // 16 folders of 128 files make 2048.
  constexpr std::size_t kFiles = kFolders * kFilesPerFolder;
  // The file being written when the signal comes is finished, and on a busy machine the signal's
  // own thread may take some milliseconds to run, while small files are copied in microseconds; a
  // copy that went on would write every file.
  constexpr std::size_t kSlack = kFiles / 4;
  testbed::TempDir source;
  source.write("tpl/davuriderivo-template.json", R"({"id": "many"})");
  for (int folder = 0; folder < kFolders; ++folder) {
    for (int file = 0; file < kFilesPerFolder; ++file) {
      source.write("tpl/src/" + std::to_string(folder) + "/" + std::to_string(file), std::string(512, 'x'));
    }
  }
  // The same files published as a local OCI layout, which each workspace of the layout road gets.
  const fs::path layout = source.path() / "layout";
  const auto archive = package_collection((source.path() / "tpl").string(), kTemplateKind);
  ASSERT_TRUE(archive) << archive.error();
  // The layout is tagged "1", which is the tag used in the reference the layout runs pass.
  ASSERT_TRUE(write_oci_layout(layout.string(), *archive, json{{"id", "many"}}, std::nullopt, {"1"}, {}));
  // True while more than `least` but fewer than 512 files are there. The upper limit keeps the
  // last check meaningful: from at most 511 files, the allowed 512 more stay well below the 2048
  // of a copy that went on.
  const auto copying_from = [](std::size_t least) {
    return [least](const fs::path&, const fs::path& ws) {
      const std::size_t copied = count_files(ws);
      return copied > least && copied < kFiles / 4;
    };
  };
  // `inside` looks at the folders from outside to tell which phase the process is in.
  // `from_layout` selects the layer road, which needs a layout in the workspace first.
  struct Window {
    std::string name;
    std::function<bool(const fs::path& staging, const fs::path& ws)> inside;
    bool from_layout = false;
  };
  // Staging shows as a staging folder while the workspace does not exist yet. For the layout road
  // the workspace exists from the start, so progress is measured in files, which count_files takes
  // without the hidden layout.
  const std::vector<Window> windows = {
      {"staging the folder",
       [](const fs::path& staging, const fs::path& ws) { return has_staging_folder(staging) && !fs::exists(ws); }},
      {"copying into the workspace", copying_from(0)},
      // Far enough in for the layer's reading to have gone well ahead of the writing.
      {"writing a layout Template into the workspace", copying_from(kFiles / 16), true},
  };
  for (const Window& window : windows) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(window.name + ", signal " + std::to_string(signal_number));
      bool caught = false;
      // A window missed (the machine was too quick, or too slow to look) is tried again.
      for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        // Each attempt gets fresh folders, since files copied by a missed one would distort the
        // count.
        testbed::TempDir dir;
        const fs::path tmp = dir.path() / "tmp";
        const fs::path staging = dir.path() / "staging";
        const fs::path ws = dir.path() / "ws";
        fs::create_directories(tmp);
        fs::create_directories(staging);
        std::vector<std::string> args = {"templates", "apply", (source.path() / "tpl").string()};
        if (window.from_layout) {
          // The path must match the reference given to the command, as in the layout fixture
          // above.
          const fs::path copy = ws / ".davuriderivo/oci-layouts/ghcr.io/acme/templates/many";
          fs::create_directories(copy);
          fs::copy(layout, copy, fs::copy_options::recursive);
          args = {"templates", "apply", "--template-id", "ghcr.io/acme/templates/many:1"};
        }
        args.insert(args.end(), {"--workspace-folder", ws.string(), "--tmp-dir", staging.string()});
        const pid_t pid = start_binary(args, tmp, dir.path() / "out");
        ASSERT_GT(pid, 0);
        int status = 0;
        std::size_t at_signal = 0;
        // With WNOHANG the call returns 0 as long as the child runs. If the child ends before the
        // window was seen, the loop ends with `caught` still false and another attempt follows.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
          if (!window.inside(staging, ws)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          // Stopped, the process is known to be inside the window when the signal is sent.
          ::kill(pid, SIGSTOP);
          // WUNTRACED makes the call return for a stopped child as well. If the child had already
          // exited there is nothing left to signal, and it has been reaped here.
          if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) break;
          // The copy may have gone on between the look and the stop, so the window is checked
          // again now that nothing moves.
          caught = window.inside(staging, ws);
          at_signal = count_files(ws);
          // A signal sent to a stopped process stays pending until it continues, so it arrives
          // with the SIGCONT below and no file can be started unnoticed in between. When the
          // window was missed, the child is only let run to its end.
          if (caught) ::kill(pid, signal_number);
          ::kill(pid, SIGCONT);
          ::waitpid(pid, &status, 0);
          break;
        }
        if (!caught) continue;
        // The process must leave by an ordinary exit after cleaning up, not be ended by the signal
        // itself.
        ASSERT_TRUE(WIFEXITED(status));
        // By shell convention the code is 128 plus the signal's number, so 130 for SIGINT and 143
        // for SIGTERM.
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
        EXPECT_LT(count_files(ws), at_signal + kSlack) << "of " << kFiles << ", " << at_signal << " at the signal";
        // The result JSON goes to standard output, so an empty file shows that no success was
        // reported.
        EXPECT_EQ(testbed::read_file(dir.path() / "out").value_or("?"), "");
        EXPECT_TRUE(fs::is_empty(tmp)) << json(testbed::sorted_listing(tmp)).dump();
        EXPECT_TRUE(fs::is_empty(staging)) << json(testbed::sorted_listing(staging)).dump();
      }
      // Ten missed attempts fail the test, because otherwise it would pass without having
      // interrupted anything.
      EXPECT_TRUE(caught) << "never caught the apply inside the window";
    }
  }
}

}  // namespace
}  // namespace davuriderivo::commands::collections
