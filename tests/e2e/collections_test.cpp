// The features and templates subcommands through the built binary: their JSON results and
// messages, and the files they write.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "oci/layer.hpp"
#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Also the default registry: a publish without -r names its resource under this host.
constexpr std::string_view kRegistryHost = "registry.davuriderivo.dev";

// The entry names of a packaged archive, in archive order.
std::vector<std::string> archive_names(const std::string& bytes) {
  oci::TarReader reader = oci::open_layer_reader(bytes, "");
  std::vector<std::string> names;
  while (true) {
    auto entry = reader.next();
    EXPECT_TRUE(entry) << entry.error();
    // EXPECT records a read error but goes on, so this line must also stop on it; an empty entry
    // is the normal end of the archive. Either way the names read so far are returned.
    if (!entry || !*entry) return names;
    names.push_back((*entry)->path);
  }
}

TEST(CollectionCommands, SubcommandAndTargetErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Usage errors end with status 1, one line on stderr and nothing on stdout. Subcommand names are
  // matched with their case, so Info is unknown, and an empty subcommand counts as none. In the
  // --log-level and --github-owner rows the option's value must not be taken for the missing
  // target.
  const std::vector<Case> cases = {
      {{"features"}, "features requires a subcommand\n"},
      {{"features", ""}, "features requires a subcommand\n"},
      {{"templates"}, "templates requires a subcommand\n"},
      {{"features", "Info", "x", "y"}, "Unsupported features subcommand: Info\n"},
      {{"templates", "package", "x"}, "Unsupported templates subcommand: package\n"},
      {{"features", "generate-docs"}, "features generate-docs requires <target>\n"},
      {{"features", "package", "--log-level", "debug"}, "features package requires <target>\n"},
      {{"templates", "generate-docs", "--github-owner", "me"}, "templates generate-docs requires <target>\n"},
      {{"templates", "metadata"}, "templates metadata requires <target>\n"},
      {{"templates", "apply", "--omit-paths", "{}"}, "--omit-paths must be a JSON array\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult result = run_cli(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// Packs one folder three ways: from outside, again with the same files, and from within as a dot.
// The archive lands beside the packed folder in the first two and inside it in the last.
TEST(FeaturesPackage, ArchiveBytesAndOrder) {
  TempDir dir;
  dir.write("src/hello/davuriderivo-feature.json", R"({"id": "hello", "version": "1.0.0"})");
  dir.write("src/hello/install.sh", "#!/bin/sh\necho hi\n");
  dir.write("src/hello/lib/common.sh", "x=1\n");
  dir.write("src/hello/lib/b.sh", "b\n");
  // The last path component alone is 114 bytes, 110 letters and .txt, which is more than the
  // 100-byte name field of a tar header, so the name has to be stored in a longer form and still
  // come back whole.
  const std::string long_name = "deep/" + std::string(110, 'l') + ".txt";
  dir.write("src/hello/" + long_name, "long\n");

  const CliResult first = run_cli({"features", "package", "src/hello", "--log-level", "debug"}, dir.path().string());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, R"({"archive":"src/feature-hello.tgz","command":"features package","outcome":"success"})"
                       "\n");
  const std::string bytes = dir.read("src/feature-hello.tgz").value_or("");
  // The length is given because the literal holds zero bytes; without it the string would end
  // after three characters.
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  std::vector<std::string> expected = {"./"};
  for (std::string& name : reverse_listing_order(dir.path() / "src/hello")) expected.push_back(std::move(name));
  const std::vector<std::string> names = archive_names(bytes);
  std::vector<std::string> without_slash;
  for (std::string name : names) {
    if (name != "./" && name.ends_with("/")) name.pop_back();  // folder entries may carry a "/"
    without_slash.push_back(name);
  }
  EXPECT_EQ(without_slash, expected);
  EXPECT_NE(std::find(names.begin(), names.end(), long_name), names.end());

  // This run leaves out --log-level, so equal bytes also show that the option has no effect on the
  // archive.
  const CliResult again = run_cli({"features", "package", "src/hello"}, dir.path().string());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(dir.read("src/feature-hello.tgz"), bytes) << "the same folder packs to the same bytes";

  // Packing "." puts the archive inside the folder being packed; it never packs itself.
  const std::string folder = (dir.path() / "src/hello").string();
  // In round one no archive is there yet; in round two the file from round one already lies in the
  // folder and must be left out.
  for (int round = 0; round < 2; ++round) {
    const CliResult dot = run_cli({"features", "package", "."}, folder);
    ASSERT_EQ(dot.status, 0) << dot.err;
    EXPECT_EQ(dot.out, R"({"archive":"feature-feature.tgz","command":"features package","outcome":"success"})"
                       "\n");
    const auto dot_names = archive_names(dir.read("src/hello/feature-feature.tgz").value_or(""));
    EXPECT_EQ(std::count(dot_names.begin(), dot_names.end(), "feature-feature.tgz"), 0);
    EXPECT_EQ(dot_names.size(), names.size());
  }

  const CliResult none = run_cli({"features", "package", "src"}, dir.path().string());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "Cannot read the Feature metadata src/davuriderivo-feature.json: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(dir.path() / "feature-src.tgz"));
}

TEST(CollectionsPublish, FeatureLayoutTagsAcrossVersions) {
  TempDir dir;
  // The archive records modification times (to the second): every rewrite keeps one time, so the
  // same bytes give the same digest however slowly a loaded machine runs the publishes.
  const auto written_at = fs::file_time_type::clock::now();
  // Rewrites only the metadata and publishes; install.sh is written once, so the version is what
  // sets two publishes apart. ASSERT could not be used here, since it returns without a value and
  // the lambda has to return one.
  const auto publish = [&](const std::string& version) {
    fs::last_write_time(
        dir.write("src/hello/davuriderivo-feature.json", R"({"id": "hello", "version": ")" + version + R"("})"),
        written_at);
    const CliResult result = run_cli({"features", "publish", "src/hello", "-n", "acme/features"}, dir.path().string());
    EXPECT_EQ(result.status, 0) << result.err;
    return json_result(result).value_or(json());
  };
  dir.write("src/hello/install.sh", "echo hello\n");
  const json first = publish("1.0.0");
  EXPECT_EQ(first["archive"], "src/feature-hello.tgz");
  EXPECT_EQ(first["layout"], "src/feature-oci-layout");
  EXPECT_EQ(first["resource"], std::string(kRegistryHost) + "/acme/features/hello");
  EXPECT_EQ(first["publishedTags"], json::parse(R"(["1", "1.0", "1.0.0", "latest"])"));
  EXPECT_EQ(dir.read("src/feature-oci-layout/oci-layout").value_or("").size(), 36u);
  EXPECT_EQ(publish("1.0.0")["digest"], first["digest"]);
  EXPECT_EQ(publish("1.1.0")["publishedTags"], json::parse(R"(["1", "1.1", "1.1.0", "latest"])"));
  // 1.0.1 is newest in the 1.0 line but older than 1.1.0, so it takes only 1.0 and its own tag; 1
  // and latest stay with 1.1.0.
  EXPECT_EQ(publish("1.0.1")["publishedTags"], json::parse(R"(["1.0", "1.0.1"])"));
  const auto index = json::parse(dir.read("src/feature-oci-layout/index.json").value_or("null"));
  std::vector<std::string> tags;
  for (const json& entry : index["manifests"])
    tags.push_back(entry["annotations"]["org.opencontainers.image.ref.name"]);
  // Retagging removes the old entry and appends the new one. 1.1.0 takes 1 and latest away from
  // 1.0.0 and adds them behind 1.0 and 1.0.0; then 1.0.1 takes 1.0 from the front and adds it near
  // the end, which leaves 1.0.0 first.
  EXPECT_EQ(tags, (std::vector<std::string>{"1.0.0", "1", "1.1", "1.1.0", "latest", "1.0", "1.0.1"}))
      << "1.0 moved to 1.0.1; 1.0.0 stays";

  const CliResult missing = run_cli({"templates", "publish", "src/hello"}, dir.path().string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Cannot read the Template metadata src/hello/davuriderivo-template.json: No such file or directory (os "
            "error 2)\n");
}

TEST(CollectionsPublish, ParallelPublishesIntoOneLayoutKeepEveryTag) {
  // Twelve processes read, extend and rewrite one index.json at once: none may lose another's tags.
  constexpr int kVersions = 12;
  TempDir dir;
  // The folders share one id and differ in the minor version, from 1.0.0 to 1.11.0, so the
  // publishes compete for the tags 1 and latest.
  for (int minor = 0; minor < kVersions; ++minor) {
    const std::string folder = "src/v" + std::to_string(minor) + "/hello";
    dir.write(folder + "/davuriderivo-feature.json",
              R"({"id": "hello", "version": "1.)" + std::to_string(minor) + R"(.0"})");
    dir.write(folder + "/install.sh", "echo " + std::to_string(minor) + "\n");
  }
  // Sized up front so that each thread writes its own element and the vector does not grow under
  // them; that is why no lock is needed.
  std::vector<CliResult> results(kVersions);
  std::vector<std::thread> publishes;
  for (int minor = 0; minor < kVersions; ++minor) {
    // minor is captured by value because the loop goes on changing it; results and dir are
    // captured by reference and outlive the threads, which are joined below.
    publishes.emplace_back([&, minor] {
      results[minor] = run_cli({"features", "publish", "src/v" + std::to_string(minor) + "/hello", "-n",
                                "acme/features", "--output-dir", "layout"},
                               dir.path().string());
    });
  }
  // Joined before a result is read and before an ASSERT can leave the test: destroying a thread
  // that is still joinable ends the program.
  for (std::thread& publish : publishes) publish.join();

  // Whatever order they ran in, 1.11.0 ends up holding "1" and "latest" and each minor its own tag.
  std::map<std::string, std::string> expected;
  for (int minor = 0; minor < kVersions; ++minor) {
    ASSERT_EQ(results[minor].status, 0) << results[minor].err;
    const std::string digest = json_result(results[minor]).value_or(json())["digest"];
    expected["1." + std::to_string(minor)] = digest;
    expected["1." + std::to_string(minor) + ".0"] = digest;
    // Versions compare as numbers: as text 1.9.0 would come after 1.11.0. The full map holds 26
    // tags, two for each of the twelve versions plus 1 and latest.
    if (minor == kVersions - 1) expected["1"] = expected["latest"] = digest;
  }
  const auto index = json::parse(dir.read("layout/index.json").value_or("null"));
  std::map<std::string, std::string> tagged;
  for (const json& entry : index["manifests"]) {
    const std::string tag = entry["annotations"]["org.opencontainers.image.ref.name"];
    // emplace reports false for a key already present, which is how a duplicated tag shows up; a
    // plain assignment would hide it.
    EXPECT_TRUE(tagged.emplace(tag, entry["digest"]).second) << "tag listed twice: " << tag;
    // Skips the seven characters of sha256: because blob files are named by the bare hex digest.
    EXPECT_TRUE(fs::exists(dir.path() / "layout/blobs/sha256" / entry["digest"].get<std::string>().substr(7)));
  }
  EXPECT_EQ(tagged, expected);
}

TEST(CollectionsPublish, PublishedTemplateAppliesFromTheWorkspaceLayout) {
  TempDir dir;
  dir.write("web/davuriderivo-template.json",
            R"({"id": "web", "version": "2.1.0", "options": {"port": {"type": "string", "default": "80"}}})");
  dir.write("web/src/.davuriderivo/davuriderivo.json",
            R"({"image": "busybox", "forwardPorts": [${templateOption:port}]})");
  dir.write("web/src/.github/ci.yml", "ci");
  // The output folder spells out host, namespace and id below the workspace's oci-layouts folder.
  // The reference further down has the same parts, which is how the later commands find the
  // layout.
  const CliResult published =
      run_cli({"templates", "publish", "web", "--namespace", "acme/templates", "--output-dir",
               "ws/.davuriderivo/oci-layouts/" + std::string(kRegistryHost) + "/acme/templates/web"},
              dir.path().string());
  ASSERT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(json_result(published).value_or(json())["command"], "templates publish");
  // --output-dir moves only the layout; the archive still lands beside the template folder.
  EXPECT_TRUE(dir.read("template-web.tgz"));

  const std::string reference = std::string(kRegistryHost) + "/acme/templates/web:2.1";
  const CliResult metadata =
      run_cli({"templates", "metadata", reference, "--workspace-folder", "ws"}, dir.path().string());
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  EXPECT_EQ(metadata.out, R"({"description":"","id":"web","name":"unknown"})"
                          "\n");

  const CliResult applied = run_cli({"templates", "apply", "-t", reference, "-w", "ws", "-a", R"({"port": 8080})",
                                     "--omit-paths", R"([".github/*"])", "-f", R"([{"id": "extra"}])"},
                                    dir.path().string());
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, R"({"appliedTo":"ws","id":"web","outcome":"success"})"
                         "\n");
  // The placeholder stands without quotes and the argument is a number, so 8080 arrives as a
  // number and replaces the default 80. A Feature given without options becomes an empty object.
  EXPECT_EQ(json::parse(dir.read("ws/.davuriderivo/davuriderivo.json").value_or("null")),
            json::parse(R"({"image": "busybox", "forwardPorts": [8080], "features": {"extra": {}}})"));
  EXPECT_FALSE(fs::exists(dir.path() / "ws/.github"));
}

// The manifest blob a publish result names, parsed.
json published_manifest(const TempDir& dir, const std::string& layout, const json& result) {
  // A result without a digest falls back to the bare prefix, so substr(7) gives an empty name
  // instead of throwing for a start past the end.
  const std::string digest = result.value("digest", std::string("sha256:"));
  return json::parse(dir.read(layout + "/blobs/sha256/" + digest.substr(7)).value_or("null"));
}

TEST(FeaturesInfo, LocalFolderAndArgumentErrors) {
  TempDir dir;
  dir.write("hello/davuriderivo-feature.json", R"({"id": "hello", "version": "1.2.0", "dependsOn": {"x": {}}})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // A mode without a Feature gives the usage message, which names manifest even though tags was
  // asked for. A local folder has its own version as its only tag, the manifest row leaves
  // dependsOn out, and text output is JSON indented by two spaces. The dot row shows the folder as
  // typed at the front of the path in the error.
  const std::vector<Case> cases = {
      {{"features", "info", "tags"}, 1, "", "features info requires manifest <feature>\n"},
      {{"features", "info", "foo", "ghcr.io/never/fetched"}, 1, "", "Unsupported features info mode: foo\n"},
      {{"features", "info", "tags", "./hello"},
       0,
       R"({"feature":"./hello","tags":["1.2.0"]})"
       "\n",
       ""},
      {{"features", "info", "manifest", "./hello"},
       0,
       R"({"id":"hello","name":"unknown","options":{},"version":"1.2.0"})"
       "\n",
       ""},
      {{"features", "info", "dependencies", "./hello", "--output-format", "text"},
       0,
       "{\n  \"dependsOn\": {\n    \"x\": {}\n  },\n  \"feature\": \"./hello\"\n}\n",
       ""},
      {{"features", "info", "manifest", "."},
       1,
       "",
       "Cannot read the Feature metadata ./davuriderivo-feature.json: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult result = run_cli(c.args, dir.path().string());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(FeaturesInfo, WorkspaceLayoutAndCatalogue) {
  TempDir dir;
  dir.write("hello/davuriderivo-feature.json", R"({"id": "hello", "version": "1.0.0", "dependsOn": {"a": {}}})");
  // The path below oci-layouts repeats the reference's host, namespace and id; -r gives the
  // publish the same host.
  const std::string layout = "ws/.davuriderivo/oci-layouts/layout.example/acme/features/hello";
  const CliResult published =
      run_cli({"features", "publish", "hello", "-r", "layout.example", "-n", "acme/features", "--output-dir", layout},
              dir.path().string());
  ASSERT_EQ(published.status, 0) << published.err;
  const json publish = json_result(published).value_or(json());

  const std::string reference = "layout.example/acme/features/hello:1.0";
  const CliResult verbose =
      run_cli({"features", "info", "verbose", reference, "--workspace-folder", "ws"}, dir.path().string());
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  const json info = json_result(verbose).value_or(json());
  EXPECT_EQ(info["canonicalId"], "layout.example/acme/features/hello@" + publish["digest"].get<std::string>());
  EXPECT_EQ(info["manifest"], published_manifest(dir, layout, publish));
  EXPECT_EQ(info["publishedTags"], json::parse(R"(["1", "1.0", "1.0.0", "latest"])"));
  EXPECT_EQ(info["dependsOn"], json::parse(R"({"a": {}})"));
  EXPECT_EQ(info["feature"], "layout.example/acme/features/hello");

  // The catalogue answers its Features without a registry.
  const std::string git = std::string(kRegistryHost) + "/davuriderivos/features/git";
  const CliResult tags = run_cli({"features", "info", "tags", git + ":1"});
  ASSERT_EQ(tags.status, 0) << tags.err;
  EXPECT_EQ(json_result(tags).value_or(json())["publishedTags"],
            json::parse(R"(["1.0.4", "1.0.5", "1.1.5", "1.2.0"])"));
  const std::string python = std::string(kRegistryHost) + "/davuriderivos/features/python";
  const CliResult manifest = run_cli({"features", "info", "manifest", python + ":1", "--output-format", "text"});
  ASSERT_EQ(manifest.status, 0) << manifest.err;
  // The leading two spaces and the trailing comma and line break tie the match to the end of one
  // line of the indented JSON. The digest is spelled out, so a changed catalogue entry has to be
  // changed here too.
  EXPECT_NE(manifest.out.find("  \"canonicalId\": \"" + python +
                              "@sha256:e9adeb9552c9c3a51ebea8c0f4f40db6fdc2b5aa28cf623d208180ced7d72fc8\",\n"),
            std::string::npos)
      << manifest.out;
  // The diagnostics are left out when no registry was asked; the test below expects them after a
  // real request.
  EXPECT_EQ(manifest.out.find("ociAuthDiagnostics"), std::string::npos);
}

// Publish, copy the layout into the test bed's registry with skopeo, and read it back from there.
TEST(FeaturesInfo, PublishedFeatureReadBackFromTheRegistry) {
  if (bed().registry.empty()) {
    // Under CI missing settings are a failure, since a skip could go unnoticed there; GTEST_FAIL
    // returns, so the skip below is reached only elsewhere.
    if (under_ci()) GTEST_FAIL() << "registry settings missing: run through scripts/test";
    GTEST_SKIP() << "registry settings missing: run through scripts/test";
  }
  // A name of its own keeps runs that share the registry from seeing or deleting each other's
  // manifests.
  const std::string repository = unique_test_namespace("collections") + "/hello";
  TempDir dir;
  // An empty folder as DOCKER_CONFIG keeps the login data of the user running the tests out of the
  // requests.
  TempDir docker_config;
  const std::map<std::string, std::string> env = {{"DOCKER_CONFIG", docker_config.path().string()}};
  dir.write("hello/davuriderivo-feature.json", R"({"id": "hello", "version": "2.3.4", "name": "Hello"})");
  dir.write("hello/install.sh", "#!/bin/sh\necho hello\n");
  const CliResult published = run_cli({"features", "publish", "hello", "-n", "x"}, dir.path().string());
  ASSERT_EQ(published.status, 0) << published.err;
  const json publish = json_result(published).value_or(json());
  const std::string digest = publish["digest"];

  // Only the tag 2.3.4 is copied. The publish made shorter tags and latest too, yet the registry's
  // list below must hold just this one.
  const CliResult copied = copy_layout_to_registry(dir.path() / "feature-oci-layout", "2.3.4", repository);
  ASSERT_EQ(copied.status, 0) << copied.err;

  const std::string reference = as_localhost(bed().registry) + "/" + repository;
  const CliResult manifest = run_cli({"features", "info", "manifest", reference + ":2.3.4"}, "", env);
  const CliResult tags = run_cli({"features", "info", "tags", reference}, "", env);
  // Deleted after both reads and before the first ASSERT on them: a failing ASSERT returns at once
  // and would leave the manifest in the registry.
  delete_registry_manifest(bed().registry, repository, digest);
  ASSERT_EQ(manifest.status, 0) << manifest.err;
  const json info = json_result(manifest).value_or(json());
  EXPECT_EQ(info["canonicalId"], reference + "@" + digest);
  EXPECT_EQ(info["manifest"], published_manifest(dir, "feature-oci-layout", publish));
  EXPECT_TRUE(info.contains("ociAuthDiagnostics")) << "a registry request makes the diagnostics reportable";
  ASSERT_EQ(tags.status, 0) << tags.err;
  EXPECT_EQ(json_result(tags).value_or(json())["publishedTags"], json::parse(R"(["2.3.4"])"));
}

TEST(FeaturesResolveDependencies, DependenciesComeFirstInTheInstallOrder) {
  TempDir dir;
  const std::string t = std::string(kRegistryHost) + "/davuriderivo-fixtures/dependson/";
  const std::string git = std::string(kRegistryHost) + "/davuriderivos/features/git:1";
  dir.write(".davuriderivo.json",
            R"({"image": "busybox", "features": {")" + t + R"(a": {"x": "1"}, ")" + git + R"(": {}}})");
  const CliResult result = run_cli({"features", "resolve-dependencies", "--workspace-folder", dir.path().string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const json out = json_result(result).value_or(json());
  EXPECT_EQ(out["command"], "features resolve-dependencies");
  // E is not in the configuration: it comes in through a and has to be installed before it.
  EXPECT_EQ(out["installOrder"], json({t + "E", git, t + "a"}));
  ASSERT_EQ(out["resolvedFeatures"].size(), 3u);
  // The resolved id is in lower case and pinned by digest, while installOrder keeps the E as a
  // capital.
  EXPECT_TRUE(out["resolvedFeatures"][0]["id"].get<std::string>().starts_with(t + "e@sha256:"));
  // The configuration has no options for E, so these come from the resolution; entry 2 is a, with
  // the options the configuration gave it.
  EXPECT_EQ(out["resolvedFeatures"][0]["options"], json::parse(R"({"magicNumber": "50"})"));
  EXPECT_EQ(out["resolvedFeatures"][2]["options"], json::parse(R"({"x": "1"})"));

  TempDir empty;
  const CliResult none = run_cli({"features", "resolve-dependencies", "--workspace-folder", empty.path().string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err, "");
}

TEST(CollectionCommands, GenerateDocsForBothKinds) {
  TempDir dir;
  dir.write("f/davuriderivo-feature.json", R"({"id": "hello", "name": "Hello", "description": "Greets."})");
  dir.write("t/davuriderivo-template.json", R"({"id": "tpl"})");
  const std::string f = (dir.path() / "f").string();
  const std::string t = (dir.path() / "t").string();

  // --project-folder must take its value and leave the target alone: the README still goes into f.
  const CliResult feature = run_cli({"features", "generate-docs", f, "-n", "acme/features", "--github-owner", "me",
                                     "--github-repo", "feats", "--project-folder", "ignored"});
  ASSERT_EQ(feature.status, 0) << feature.err;
  // Built with dump and not as a literal, because the path changes between runs and may need
  // escaping. nlohmann sorts object keys, which matches the printed order.
  const json expected{{"command", "features generate-docs"}, {"outcome", "success"}, {"readme", f + "/README.md"}};
  EXPECT_EQ(feature.out, expected.dump() + "\n");
  EXPECT_EQ(dir.read("f/README.md"), "# Hello\n\nGreets.\n\n## OCI Reference\n\n`" + std::string(kRegistryHost) +
                                         "/acme/features/hello`\n\n## Source Repository\n\n"
                                         "https://code.davuriderivo.dev/me/feats\n");

  const CliResult tpl = run_cli({"templates", "generate-docs", t});
  ASSERT_EQ(tpl.status, 0) << tpl.err;
  EXPECT_EQ(dir.read("t/README.md"), "# Template\n\nGenerated documentation.\n");

  const CliResult missing = run_cli({"templates", "generate-docs", f});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Cannot read the Template metadata " + f +
                             "/davuriderivo-template.json: No such file or directory (os error 2)\n");
}

TEST(CollectionCommands, TemplatesMetadataFromFolderOrCatalogue) {
  TempDir dir;
  // A description that is not a string is passed through as it is, and the missing name becomes
  // unknown.
  dir.write("my-template/davuriderivo-template.json", R"({"id": "mine", "description": 3})");
  const CliResult folder = run_cli({"templates", "metadata", "./my-template"}, dir.path().string());
  ASSERT_EQ(folder.status, 0) << folder.err;
  EXPECT_EQ(folder.out, "{\"description\":3,\"id\":\"mine\",\"name\":\"unknown\"}\n");

  const std::string host(kRegistryHost);
  const CliResult catalogue =
      run_cli({"templates", "metadata", host + "/davuriderivos/templates/docker-from-docker:1"});
  ASSERT_EQ(catalogue.status, 0) << catalogue.err;
  EXPECT_EQ(catalogue.out,
            "{\"description\":\"Create a dev container with Docker available inside the container.\","
            "\"id\":\"docker-from-docker\",\"name\":\"Docker from Docker\"}\n");

  // A reference under the default host never falls back to a folder of that name.
  dir.write(host + "/x/davuriderivo-template.json", R"({"id": "folder"})");
  const CliResult unknown = run_cli({"templates", "metadata", host + "/x"}, dir.path().string());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Unknown published template: " + host + "/x\n");

  // A reference under another host is treated as a folder path here, so the error names the file
  // that was looked for in it.
  const CliResult other_host = run_cli({"templates", "metadata", "other.io/none"}, dir.path().string());
  EXPECT_EQ(other_host.status, 1);
  EXPECT_EQ(other_host.err,
            "Cannot read the Template metadata other.io/none/davuriderivo-template.json: No such file or directory (os "
            "error 2)\n");
}

TEST(TemplatesApply, ExampleSourceRootWithOptionsOmitPathsAndFeatures) {
  TempDir dir;
  const std::string ws = (dir.path() / "ws").string();
  const CliResult result =
      run_cli({"templates", "apply", "-t", "ghcr.io/someone/templates/mytemplate:1", "-w", ws, "-a",
               R"({"userUid": 1001})", "--omit-paths", R"([".github/*", "example-projects/exampleA/*", "c1.ts"])", "-f",
               R"([{"id": "ghcr.io/x/features/y:1", "options": {"v": "1"}}])"});
  ASSERT_EQ(result.status, 0) << result.err;
  const json expected{{"appliedTo", ws}, {"id", "mytemplate"}, {"outcome", "success"}};
  EXPECT_EQ(result.out, expected.dump() + "\n");
  // Compared as text, so key order, the two-space indent and the missing final line break count
  // too. userUid was a number in the arguments and shows up as the text 1001; 8.0 was not among
  // the arguments and is filled in without them.
  EXPECT_EQ(dir.read("ws/.davuriderivo.json"),
            "{\n  \"containerEnv\": {\n    \"AN_OPTION\": \"8.0\",\n    \"USER_UID\": \"1001\"\n  },\n"
            "  \"features\": {\n    \"ghcr.io/x/features/y:1\": {\n      \"v\": \"1\"\n    }\n  },\n"
            "  \"image\": \"debian:bookworm-slim\",\n  \"name\": \"My Template\"\n}");
  EXPECT_EQ(dir.read("ws/example-projects/exampleB/b1.ts"), "export const b1 = '8.0';\n");
  EXPECT_EQ(dir.read("ws/assets/hello.sh"), "#!/bin/sh\necho 'user 1001'\n");
  EXPECT_TRUE(dir.read("ws/c2.ts"));
  EXPECT_FALSE(fs::exists(dir.path() / "ws/.github"));
  EXPECT_FALSE(fs::exists(dir.path() / "ws/example-projects/exampleA"));
  EXPECT_FALSE(fs::exists(dir.path() / "ws/c1.ts"));
  EXPECT_FALSE(fs::exists(dir.path() / "ws/davuriderivo-template.json"));
}

TEST(TemplatesApply, LocalFolderAndBuiltInTemplates) {
  TempDir dir;
  dir.write("tpl/davuriderivo-template.json", R"({"id": "local"})");
  dir.write("tpl/src/.davuriderivo/davuriderivo.json", R"({"image": "${templateOption:x}"})");
  const CliResult local = run_cli({"templates", "apply", "tpl", "--workspace-folder", "ws"}, dir.path().string());
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out, R"({"appliedTo":"ws","id":"local","outcome":"success"})"
                       "\n");
  // The Template declares no option x, so the placeholder stays, and with no Features to add the
  // file keeps its formatting.
  EXPECT_EQ(dir.read("ws/.davuriderivo/davuriderivo.json"), R"({"image": "${templateOption:x}"})");

  // Without --workspace-folder the current folder is the workspace.
  const std::string here = (dir.path() / "here").string();
  fs::create_directories(here);
  const std::string host(kRegistryHost);
  const CliResult dfd =
      run_cli({"templates", "apply", "--template-id", host + "/davuriderivos/templates/docker-from-docker:2",
               "--template-args", R"({"moby": false})"},
              here);
  ASSERT_EQ(dfd.status, 0) << dfd.err;
  // A Template from the catalogue reports the files it wrote instead of appliedTo and id.
  EXPECT_EQ(dfd.out, R"({"files":["./.davuriderivo/davuriderivo.json"]})"
                     "\n");
  const auto config = json::parse(dir.read("here/.davuriderivo/davuriderivo.json").value_or("null"));
  EXPECT_EQ(config["features"][host + "/davuriderivos/features/docker-from-docker:1"]["moby"], false);
  EXPECT_EQ(config["name"], "Docker from Docker");

  // A reference under another host, with no layout in the workspace, still gives a minimal
  // configuration named after its last part: my-env becomes My Env.
  const CliResult generic =
      run_cli({"templates", "apply", "-t", "ghcr.io/a/templates/my-env", "-w", "gen"}, dir.path().string());
  ASSERT_EQ(generic.status, 0) << generic.err;
  // The parentheses around the json value keep the commas inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(json::parse(dir.read("gen/.davuriderivo/davuriderivo.json").value_or("null")),
            (json{{"name", "My Env"}, {"image", "debian:bookworm-slim"}}));
}

}  // namespace
}  // namespace davuriderivo::testbed
