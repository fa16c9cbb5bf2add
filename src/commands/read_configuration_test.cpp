// read-configuration through the binary: exact documents on standard output, exact messages and
// statuses, and the stand-in engine for the container cases.
#include "commands/read_configuration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include "base/digest.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::commands {
namespace {

using nlohmann::json;
using testbed::run_cli;
using testbed::StandinEngine;
using testbed::TempDir;

// Text the exact comparisons expect although handle_read_configuration does not put it in its
// result. Because keys are sorted, it stands after "mergedConfiguration" and before "workspace".
constexpr const char* kDiagnostics =
    R"("ociAuthDiagnostics":{"authLookupWouldBeBlocked":false,"authServerRedirect":false,)"
    R"("registryRedirectWouldPreventCredentialForwarding":false})";

// A workspace folder outside any Git repository, named "proj", holding `config` as its
// .davuriderivo/davuriderivo.json.
struct Workspace {
  TempDir dir;
  std::filesystem::path folder;
  std::string path;    // canonical folder text
  std::string config;  // canonical configuration file text

  // The file is written before canonical() is called, since that fails on a path that does not
  // exist. Canonical text is needed because the expected output is compared byte for byte, and a
  // temporary folder may be reached through a symbolic link.
  explicit Workspace(const std::string& config_text) {
    dir.write("proj/.davuriderivo/davuriderivo.json", config_text);
    folder = std::filesystem::canonical(dir.path() / "proj");
    path = folder.string();
    config = (folder / ".davuriderivo" / "davuriderivo.json").string();
  }
  // The mount expected when the configuration sets neither workspaceFolder nor workspaceMount; the
  // target ends in the folder's own name, "proj".
  std::string mount() const { return "type=bind,source=" + path + ",target=/workspaces/proj"; }
};

// Writes `bytes` at `path`, making its folders.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Does nothing when the folders are already there, so several files can be written to one place.
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // a test starts the binary.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Fills placeholders in expected text with paths known only at run time. `from` must not be empty:
// an empty text is found at every position, and the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Compares the whole output as bytes, so key order, spacing and the final newline count.
// `${localWorkspaceFolderBasename}` becomes "proj", while `${containerEnv:PATH}` stays as written
// because there is no container to read it from.
TEST(ReadConfiguration, PrintsTheWorkspacesConfigurationAsCompactSortedJson) {
  Workspace w(R"({
    // comments and trailing commas are allowed
    "name": "p", "image": "img",
    "remoteEnv": {"Z": "${localWorkspaceFolderBasename}", "P": "${containerEnv:PATH}"},
    "postCreateCommand": "make", "forwardPorts": [3000, "localhost:3000"],
    "customizations": {"ed": {"b": 1, "a": [2]}},
  })");
  // One run: the words added after the workspace folder, and the full document it must print.
  struct Case {
    std::vector<std::string> extra;
    std::string expected;  // CFG, WS and MOUNT stand for the workspace's paths
  };
  // Keys come out sorted at each depth: "configFilePath" leads, and the inner "b", "a" of the
  // source turn into "a", "b".
  const std::string configuration =
      R"({"configFilePath":"CFG","customizations":{"ed":{"a":[2],"b":1}},"forwardPorts":[3000,"localhost:3000"],)"
      R"("image":"img","name":"p","postCreateCommand":"make","remoteEnv":{"P":"${containerEnv:PATH}","Z":"proj"}})";
  const std::string workspace = R"("workspace":{"workspaceFolder":"/workspaces/proj","workspaceMount":"MOUNT"})";
  // The same configuration under no flag, the Features flag and the merge flag. Merging changes
  // shapes: postCreateCommand "make" becomes the list postCreateCommands, the "ed" customizations
  // become a list with one element per source, and forwardPorts drops "localhost:3000" as an equal
  // of 3000.
  const std::vector<Case> cases = {
      {{}, R"({"configuration":)" + configuration + "," + kDiagnostics + "," + workspace + "}"},
      {{"--include-features-configuration"},
       R"({"configuration":)" + configuration + R"(,"featuresConfiguration":{"featureSets":[]},)" + kDiagnostics + "," +
           workspace + "}"},
      {{"--include-merged-configuration"},
       R"({"configuration":)" + configuration + R"(,"featuresConfiguration":{"featureSets":[]},)" +
           R"("mergedConfiguration":{"configFilePath":"CFG","customizations":{"ed":[{"a":[2],"b":1}]},)" +
           R"("forwardPorts":[3000],"image":"img","name":"p","postCreateCommands":["make"],)" +
           R"("remoteEnv":{"P":"${containerEnv:PATH}","Z":"proj"}},)" + kDiagnostics + "," + workspace + "}"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read-configuration", "--workspace-folder", w.path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto result = run_cli(args);
    // The placeholders let the cases be written once, without the temporary folder's path.
    std::string expected = replace_all(c.expected, "CFG", w.config);
    expected = replace_all(expected, "MOUNT", w.mount());
    EXPECT_EQ(result.status, 0) << result.err;
    // Standard error must be empty as well, so a stray warning fails the test.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected + "\n");
  }
}

// Follows two folder Features from their metadata files to the reported sets and then into the
// merge. The configuration names ./tool first, but it depends on ../shared/base, so base must come
// first in the sets.
TEST(ReadConfiguration, ReportsFolderFeaturesAndMergesTheirMetadata) {
  Workspace w(R"({"image": "img", "postCreateCommand": "make", "customizations": {"ed": {"own": true}},
                  "features": {"./tool": {"flavour": "spicy"}, "../shared/base": "latest"}})");
  // References are relative to the configuration file's folder: "./tool" lies beside
  // davuriderivo.json, and "../shared/base" leads to proj/shared/base.
  w.dir.write("proj/.davuriderivo/tool/davuriderivo-feature.json", R"({
    "id": "tool", "version": "1.0.0", "dependsOn": {"../shared/base": "latest"},
    "options": {"flavour": {"type": "string", "default": "plain"}},
    "containerEnv": {"TOOL": "1"}, "customizations": {"ed": {"x": 1}}, "postCreateCommand": "tool-setup"})");
  w.dir.write("proj/shared/base/davuriderivo-feature.json", R"({"id": "base", "capAdd": ["SYS_PTRACE"]})");
  const std::string tool = w.path + "/.davuriderivo/tool";
  const std::string base = w.path + "/shared/base";
  // "value" repeats what the configuration gave, while "options" holds the resolved options. Base
  // declares none, so its "options" is empty although its value is "latest".
  const json feature_sets = json::parse(replace_all(replace_all(R"({"featureSets": [
    {"features": [{"id": "base", "capAdd": ["SYS_PTRACE"], "included": true, "options": {}, "value": "latest"}],
     "internalVersion": "2",
     "sourceInformation": {"type": "file-path", "resolvedFilePath": "@BASE@", "userFeatureId": "../shared/base"}},
    {"features": [{"id": "tool", "version": "1.0.0", "dependsOn": {"../shared/base": "latest"},
                   "options": {"flavour": "spicy"}, "value": {"flavour": "spicy"}, "included": true,
                   "containerEnv": {"TOOL": "1"}, "customizations": {"ed": {"x": 1}},
                   "postCreateCommand": "tool-setup"}],
     "internalVersion": "2",
     "sourceInformation": {"type": "file-path", "resolvedFilePath": "@TOOL@", "userFeatureId": "./tool"}}]})",
                                                                "@BASE@", base),
                                                    "@TOOL@", tool));

  const auto features =
      run_cli({"read-configuration", "--workspace-folder", w.path, "--include-features-configuration"});
  ASSERT_EQ(features.status, 0) << features.err;
  // Compared as parsed JSON, so key order plays no part here, though the order of the sets in the
  // array still does.
  const json printed = json::parse(features.out);
  EXPECT_EQ(printed["featuresConfiguration"], feature_sets);
  // The advisories member is left out when there is nothing to report, rather than printed empty.
  EXPECT_FALSE(printed.contains("featureAdvisories"));
  EXPECT_FALSE(printed.contains("mergedConfiguration"));

  const auto merged = run_cli({"read-configuration", "--workspace-folder", w.path, "--include-merged-configuration"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  const json merged_printed = json::parse(merged.out);
  // Without a container, the merge flag alone also prints the Features configuration.
  EXPECT_EQ(merged_printed["featuresConfiguration"], feature_sets);
  // Feature metadata comes before the configuration's own: {"x": 1} precedes {"own": true}, and
  // "tool-setup" precedes "make". The capAdd comes from base and the containerEnv from tool, while
  // "features" is carried over from the configuration unchanged.
  const json expected_merged = json::parse(replace_all(R"({
    "configFilePath": "CFG", "image": "img", "capAdd": ["SYS_PTRACE"], "containerEnv": {"TOOL": "1"},
    "customizations": {"ed": [{"x": 1}, {"own": true}]}, "postCreateCommands": ["tool-setup", "make"],
    "features": {"./tool": {"flavour": "spicy"}, "../shared/base": "latest"}})",
                                                       "CFG", w.config));
  EXPECT_EQ(merged_printed["mergedConfiguration"], expected_merged);

  // An empty --additional-features asks for nothing more.
  const auto empty = run_cli({"read-configuration", "--workspace-folder", w.path, "--include-features-configuration",
                              "--additional-features", "{}"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(json::parse(empty.out)["featuresConfiguration"], feature_sets);
}

// Covers the branches of build_workspace_output: compose with and without a folder, an image with
// a folder, and a configured mount.
TEST(ReadConfiguration, ReportsComposeAndConfiguredWorkspaces) {
  struct Case {
    const char* config;
    const char* workspace;
  };
  // Compose without a workspaceFolder falls back to "/", and neither compose case has a mount. For
  // the image, the configured folder is also the target of the derived mount. With its own mount,
  // the folder is taken from that mount's target, /vol.
  const std::vector<Case> cases = {
      {R"({"dockerComposeFile":"c.yml","service":"app"})", R"({"workspaceFolder":"/"})"},
      {R"({"dockerComposeFile":"c.yml","service":"app","workspaceFolder":"/src"})", R"({"workspaceFolder":"/src"})"},
      {R"({"image":"i","workspaceFolder":"/src/app"})",
       R"({"workspaceFolder":"/src/app","workspaceMount":"type=bind,source=WS,target=/src/app"})"},
      {R"({"image":"i","workspaceMount":"type=volume,source=v,target=/vol"})",
       R"({"workspaceFolder":"/vol","workspaceMount":"type=volume,source=v,target=/vol"})"},
  };
  for (const Case& c : cases) {
    Workspace w(c.config);
    const auto result = run_cli({"read-configuration", "--workspace-folder", w.path});
    ASSERT_EQ(result.status, 0) << result.err;
    const json printed = json::parse(result.out);
    // Comparing the dumped text also proves that no extra member is present, such as a
    // workspaceMount for compose.
    EXPECT_EQ(printed["workspace"].dump(), replace_all(c.workspace, "WS", w.path)) << c.config;
  }
}

// A failure must exit with status 1, print nothing on standard output and put exactly one message
// on standard error.
TEST(ReadConfiguration, FailsWithExactMessages) {
  // The missing Feature is reported even though the run asks for no Features output, because they
  // are resolved on any run without a container.
  Workspace with_features(R"({"image":"i","features":{"./missing-feature":{}}})");
  Workspace plain(R"({"image":"i","features":{}})");
  TempDir empty;
  const std::string empty_path = std::filesystem::canonical(empty.path()).string();
  // The words after the command name, the variables set for the run, and the complete error text.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The Feature path keeps its "./" as written in the configuration. With both a container id and
  // an empty workspace folder, the configuration is looked up first, so its absence is the error
  // and no engine is needed. A bad environment value is reported under the variable's name, not
  // the option's.
  const std::vector<Case> cases = {
      {{"--workspace-folder", with_features.path},
       {},
       "Cannot read the Feature metadata " + with_features.path +
           "/.davuriderivo/./missing-feature/davuriderivo-feature.json: No such file or directory (os error 2)\n"},
      {{"--workspace-folder", plain.path, "--additional-features", "[1]"},
       {},
       "--additional-features must be a JSON object\n"},
      {{"--workspace-folder", empty_path},
       {},
       "Unable to locate a dev container config at " + empty_path + "/.davuriderivo.json\n"},
      {{"--container-id", "abc", "--workspace-folder", empty_path},
       {},
       "Unable to locate a dev container config at " + empty_path + "/.davuriderivo.json\n"},
      {{"--workspace-folder", plain.path},
       {{"DAVURIDERIVO_BUILDKIT", "sometimes"}},
       "Invalid value for environment variable DAVURIDERIVO_BUILDKIT: sometimes. Expected one of: auto, "
       "never. DAVURIDERIVO_BUILDKIT supplies a default for --buildkit.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read-configuration"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run_cli(args, "", c.env);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// Editors run read-configuration on every folder they open, so a cloned repository's layout must
// not make it hang or grow: each case fails at once, naming the file it refused.
TEST(ReadConfiguration, ReadsAWorkspacesOciLayoutOnlyFromBoundedRegularFiles) {
  namespace fs = std::filesystem;
  // The "sha256:" prefix is seven characters long, so substr(7) on the result gives the
  // hexadecimal part, which is the blob's file name.
  const auto digest_of = [](const std::string& bytes) { return "sha256:" + base::compute_sha256_hex(bytes); };
  // Its content is never meant to be unpacked: the size check has to refuse it first.
  const std::string layer = "not even a tar archive";
  // Well-formed digests of 64 characters that the files stored under them are not made to match;
  // the expected errors are about the kind or size of the file instead.
  const std::string fifo_hex(64, 'f');
  const std::string big_hex(64, 'b');
  // A manifest whose metadata lives in its layer; `size` is what its descriptor says.
  const auto manifest_of = [](const std::string& layer_digest, std::size_t size) {
    return json{{"schemaVersion", 2},
                {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                {"layers", json::array({{{"mediaType", "application/vnd.davuriderivos.layer.v1+tar"},
                                         {"digest", layer_digest},
                                         {"size", size}}})}}
        .dump();
  };
  // One hostile layout: a name for the failure trace, the function that builds it, and the end of
  // the expected message.
  struct Case {
    std::string name;
    // Lays out the index and blobs in the layout folder; returns the file the error names.
    std::function<fs::path(const fs::path&)> lay_out;
    std::string reason;  // after the file's path
  };
  // Writes an index with a single manifest. The ref name "1.0.0" must equal the tag in the
  // configuration's reference, so that the lookup picks this manifest and goes on to its blob.
  const auto index_naming = [](const fs::path& layout, const std::string& digest) {
    write_file(layout / "index.json",
               json{{"schemaVersion", 2},
                    {"manifests", json::array({{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                                {"digest", digest},
                                                {"size", 1},
                                                {"annotations", {{"org.opencontainers.image.ref.name", "1.0.0"}}}}})}}
                   .dump());
  };
  // Stores a manifest under its true digest, so the run accepts it and goes on to the layer, which
  // is what the layer cases are about. It also makes the blobs folder for them.
  const auto store_manifest = [&](const fs::path& layout, const std::string& manifest) {
    index_naming(layout, digest_of(manifest));
    write_file(layout / "blobs/sha256" / digest_of(manifest).substr(7), manifest);
  };
  const std::vector<Case> cases = {
      {"index linked to /dev/zero",
       [](const fs::path& layout) {
         // Reading /dev/zero never reaches an end, so a reader that followed the link and read to
         // the end would grow without limit.
         fs::create_symlink("/dev/zero", layout / "index.json");
         return layout / "index.json";
       },
       " is not a regular file"},
      {"manifest blob a FIFO",
       [&](const fs::path& layout) {
         index_naming(layout, "sha256:" + fifo_hex);
         const fs::path blob = layout / "blobs/sha256" / fifo_hex;
         // No blob has been stored yet in this case, and mkfifo does not create missing folders.
         fs::create_directories(blob.parent_path());
         // Opening a FIFO for reading blocks until a writer comes, and none does here; the file's
         // kind has to be checked without waiting for one.
         EXPECT_EQ(::mkfifo(blob.c_str(), 0600), 0);
         return blob;
       },
       " is not a regular file"},
      {"manifest blob past the document cap",
       [&](const fs::path& layout) {
         index_naming(layout, "sha256:" + big_hex);
         const fs::path blob = layout / "blobs/sha256" / big_hex;
         // resize_file needs an existing file, so an empty one is made first.
         write_file(blob, "");
         // One byte over the limit: 4 * 1024 * 1024 + 1 = 4194305 bytes, the smallest size that
         // must be refused.
         fs::resize_file(blob, 4 * 1024 * 1024 + 1);
         return blob;
       },
       " is larger than 4 MiB"},
      {"layer blob a FIFO",
       [&](const fs::path& layout) {
         // The manifest is valid and the layer's declared size small, so only the kind of the
         // layer file can cause the refusal.
         store_manifest(layout, manifest_of("sha256:" + fifo_hex, 10));
         const fs::path blob = layout / "blobs/sha256" / fifo_hex;
         EXPECT_EQ(::mkfifo(blob.c_str(), 0600), 0);
         return blob;
       },
       " is not a regular file"},
      {"layer blob larger than its descriptor",
       [&](const fs::path& layout) {
         // The layer is 22 bytes long and the descriptor says 21. The digest is the right one, so
         // size is the only mismatch, and the message reads "is larger than 21 bytes".
         store_manifest(layout, manifest_of(digest_of(layer), layer.size() - 1));
         const fs::path blob = layout / "blobs/sha256" / digest_of(layer).substr(7);
         write_file(blob, layer);
         return blob;
       },
       " is larger than " + std::to_string(layer.size() - 1) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w(R"({"image":"i","features":{"localhost:1/team/hello:1.0.0":{}}})");
    // The layout folder follows the reference's registry, with its port, and its path; the tag is
    // not part of it but is found in the index.
    const fs::path layout = w.folder / ".davuriderivo/oci-layouts/localhost:1/team/hello";
    // Must come before lay_out: it creates the layout folder in which the first case places its
    // link.
    write_file(layout / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    const fs::path refused = c.lay_out(layout);
    const auto started = std::chrono::steady_clock::now();
    // Run under `timeout` with KILL, so a blocked or endlessly reading binary is ended after five
    // seconds instead of holding up the whole suite.
    const auto result = testbed::run_program(
        {"timeout", "-s", "KILL", "5", testbed::binary_path(), "read-configuration", "--workspace-folder", w.path});
    const auto took = std::chrono::steady_clock::now() - started;
    // The elapsed time in the message helps tell a run that hung from one that failed quickly in
    // another way.
    EXPECT_EQ(result.status, 1) << "ran for " << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, refused.string() + c.reason + "\n");
  }
}

// An inspect answer holding `labels` and `env` as the container's Config.
std::string inspect_output(const json& labels, const json& env) {
  // The document is a one-element array because the snapshot reader takes the first element of an
  // array and rejects a bare object.
  return json::array({{{"Id", "abc"}, {"Config", {{"Labels", labels}, {"Env", env}}}}}).dump();
}

// Passes the options together in one run, so an option the parser refuses, or one that takes a
// wrong number of words, makes the run fail.
TEST(ReadConfiguration, TakesEveryOptionOfItsHelpPage) {
  Workspace w(R"({"image":"i"})");
  TempDir data;
  StandinEngine engine;
  // The rule matches the one engine call expected; the answer has no labels, so the container adds
  // only its environment.
  engine.add_rule({.args = {"inspect", "abc"}, .out = inspect_output(json::object(), {"PATH=/usr/bin"})});
  // Every option of the page, each with a value where it takes one.
  const std::vector<std::vector<std::string>> options = {
      {"--docker-path", engine.path()},
      {"--docker-compose-path", engine.path()},
      {"--config", w.config},
      {"--workspace-folder", w.path},
      {"--container-id", "abc"},
      {"--id-label", "a=b"},
      {"--log-level", "debug"},
      {"--log-format", "json"},
      {"--terminal-columns", "80"},
      {"--terminal-rows", "20"},
      {"--user-data-folder", data.path().string()},
      {"--additional-features", "{}"},
      {"--mount-workspace-git-root", "false"},
      {"--mount-git-worktree-common-dir", "false"},
      {"--skip-feature-auto-mapping"},
      {"--include-features-configuration", "true"},
      {"--include-merged-configuration", "false"},
  };
  // Flattens the groups into one argument list, keeping each value right after its option.
  std::vector<std::string> args = {"read-configuration"};
  for (const auto& words : options) args.insert(args.end(), words.begin(), words.end());
  const auto result = run_cli(args, "", engine.env());
  ASSERT_EQ(result.status, 0) << result.err;
  // Present although a container was inspected, because the Features flag asks for it explicitly.
  EXPECT_TRUE(json::parse(result.out).contains("featuresConfiguration")) << result.out;
  // --log-level debug traces the engine call; the terminal size reaches it as COLUMNS and LINES.
  EXPECT_NE(result.err.find("+ " + engine.path() + " inspect abc"), std::string::npos) << result.err;
  const auto calls = engine.calls();
  // A single inspect call is enough for the whole run; this also makes calls[0] valid below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["env"]["COLUMNS"], "80");
  EXPECT_EQ(calls[0]["env"]["LINES"], "20");
}

// Checks the words accepted as true or false, given as a separate argument or after "=", and how
// the two flags combine.
TEST(ReadConfiguration, IncludeFlagsTakeBooleanWords) {
  Workspace w(R"({"image":"i"})");
  // The words to pass, and whether each of the two members must then appear.
  struct Case {
    std::vector<std::string> words;
    bool features;
    bool merged;
  };
  // There is no container here, so turning on the merge also brings in "featuresConfiguration".
  // The last case shows this holds even when the Features flag is explicitly "0". The reverse does
  // not: "1" for Features alone adds no merged configuration.
  const std::vector<Case> cases = {
      {{"--include-merged-configuration", "true"}, true, true},
      {{"--include-merged-configuration", "false"}, false, false},
      {{"--include-merged-configuration=no"}, false, false},
      {{"--include-features-configuration", "off"}, false, false},
      {{"--include-features-configuration", "1"}, true, false},
      {{"--include-features-configuration", "0", "--include-merged-configuration", "on"}, true, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read-configuration", "--workspace-folder", w.path};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const auto result = run_cli(args);
    // An assertion rather than an expectation: after a failed run there is no document, and
    // parsing the empty output would throw.
    ASSERT_EQ(result.status, 0) << testing::PrintToString(c.words) << result.err;
    const json out = json::parse(result.out);
    EXPECT_EQ(out.contains("featuresConfiguration"), c.features) << testing::PrintToString(c.words);
    EXPECT_EQ(out.contains("mergedConfiguration"), c.merged) << testing::PrintToString(c.words);
  }
}

// Runs the same container twice, with and without a configuration, to show which workspace folder
// the local phase uses and how the label's entries merge with the configuration's own.
TEST(ReadConfiguration, ReadsAnExistingContainersMetadata) {
  Workspace w(R"({"image":"i","remoteUser":"cfg","remoteEnv":{"P":"${containerEnv:PATH}"},"postStartCommand":"cfg"})");
  TempDir elsewhere;
  // The string between the two objects is not a metadata entry and must be dropped, which the
  // expected output shows by listing only the commands of its neighbours.
  const json label =
      json::array({{{"remoteUser", "label"},
                    {"postStartCommand", "${localWorkspaceFolderBasename}"},
                    {"remoteEnv", {{"L", "${localWorkspaceFolder}|${containerWorkspaceFolder}|${containerEnv:HOME}"}}}},
                   "not an object",
                   {{"postStartCommand", "second"}, {"workspaceFolder", "/workspaces/x"}}});
  StandinEngine engine;
  // The label names a different host folder from the workspace, so the output reveals which one
  // was used. "EQ=a=b" has a second equals sign and "BARE" has none; neither may make the reading
  // of the environment fail.
  engine.add_rule({.args = {"inspect", "abc"},
                   .out = inspect_output(
                       {{"davuriderivo.local_folder", "/host/from-label"}, {"davuriderivo.metadata", label.dump()}},
                       {"PATH=/usr/bin", "HOME=/root", "EQ=a=b", "BARE"})});

  // With a configuration: the local phase uses the configuration's workspace folder.
  auto with_config = run_cli({"read-configuration", "--docker-path", engine.path(), "--workspace-folder", w.path,
                              "--container-id", "abc", "--include-merged-configuration"},
                             "", engine.env());
  ASSERT_EQ(with_config.status, 0) << with_config.err;
  // `${containerWorkspaceFolder}` survives on purpose: the snapshot's context has no container
  // folder to put there.
  const std::string local = w.path + "|${containerWorkspaceFolder}|/root";
  // The configuration is last in the merge, so "cfg" replaces the label's remoteUser and is the
  // last start command, after "proj" and "second". The merged workspaceFolder comes from the
  // label, yet "workspace" still says /workspaces/proj, as it is worked out from the configuration
  // alone. No "featuresConfiguration" appears, since only the merge was requested for a container.
  EXPECT_EQ(with_config.out,
            R"({"configuration":{"configFilePath":")" + w.config +
                R"(","image":"i","postStartCommand":"cfg","remoteEnv":{"P":"/usr/bin"},"remoteUser":"cfg"},)" +
                R"("mergedConfiguration":{"configFilePath":")" + w.config +
                R"(","image":"i","postStartCommands":["proj","second","cfg"],"remoteEnv":{"L":")" + local +
                R"(","P":"/usr/bin"},"remoteUser":"cfg","workspaceFolder":"/workspaces/x"},)" + kDiagnostics +
                R"(,"workspace":{"workspaceFolder":"/workspaces/proj","workspaceMount":")" + w.mount() + "\"}}\n");
  // The configuration's `${containerEnv:PATH}` and the label's entries are served by the same
  // inspection.
  EXPECT_EQ(engine.call_args(), (std::vector<std::vector<std::string>>{{"inspect", "abc"}}));

  // Without one: null configuration, no workspace, the label's folder for the local phase.
  auto without = run_cli({"read-configuration", "--docker-path", engine.path(), "--container-id", "abc",
                          "--include-merged-configuration", "--include-features-configuration"},
                         elsewhere.path().string(), engine.env());
  ASSERT_EQ(without.status, 0) << without.err;
  // The label's folder now gives "from-label" as its base name, and "label" stays as the
  // remoteUser because no configuration overrides it. The "workspace" member is missing
  // altogether, while "configuration" is printed as null.
  EXPECT_EQ(without.out,
            R"({"configuration":null,"featuresConfiguration":{"featureSets":[]},"mergedConfiguration":)"
            R"({"postStartCommands":["from-label","second"],"remoteEnv":{"L":"/host/from-label|)"
            R"(${containerWorkspaceFolder}|/root"},"remoteUser":"label","workspaceFolder":"/workspaces/x"},)" +
                std::string(kDiagnostics) + "}\n");
}

// Separates three kinds of trouble: the engine exits with a failure, it answers valid JSON of the
// wrong shape, or its answer is not JSON.
TEST(ReadConfiguration, ReportsEngineFailuresForTheContainer) {
  TempDir elsewhere;
  struct Case {
    testbed::StandinRule rule;
    std::string err;  // a prefix when it ends with "..."
  };
  // For a failed process the message is its standard error or, when that is empty, its standard
  // output. An empty array and a bare object parse well but fail the snapshot's shape check, while
  // empty and cut-off text fail earlier, in the parser.
  const std::vector<Case> cases = {
      {{.args = {"inspect"}, .out = "", .err = "Error: No such object: abc\n", .status = 1},
       "Error: No such object: abc"},
      {{.args = {"inspect"}, .out = "partial output\n", .status = 3}, "partial output"},
      {{.args = {"inspect"}, .out = "[]"}, "Container engine did not return inspect details"},
      {{.args = {"inspect"}, .out = R"({"Id":"abc"})"}, "Container engine did not return inspect details"},
      {{.args = {"inspect"}, .out = ""}, "Invalid inspect JSON: ..."},
      {{.args = {"inspect"}, .out = "[{\"Id\":"}, "Invalid inspect JSON: ..."},
  };
  // A new engine for each case keeps the rule of one from answering the call of another.
  for (const Case& c : cases) {
    StandinEngine engine;
    engine.add_rule(c.rule);
    const auto result = run_cli({"read-configuration", "--docker-path", engine.path(), "--container-id", "abc"},
                                elsewhere.path().string(), engine.env());
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.out, "");
    // The parser's own wording is not fixed here, so only the text before the three dots is
    // compared.
    if (c.err.ends_with("...")) {
      const std::string prefix = c.err.substr(0, c.err.size() - 3);
      // The extra 1 accounts for the final newline: after the 22 characters of "Invalid inspect
      // JSON: " at least one more character of detail is required, so the whole text has 24 or
      // more.
      EXPECT_TRUE(result.err.starts_with(prefix) && result.err.size() > prefix.size() + 1) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err + "\n");
    }
  }

  // Here the engine cannot be started at all, which is different from an engine that runs and
  // fails.
  const auto missing = run_cli({"read-configuration", "--docker-path", "/nonexistent/engine", "--container-id", "abc"},
                               elsewhere.path().string());
  EXPECT_EQ(missing.status, 1);
  // Only the presence of a message is checked, not its wording.
  EXPECT_NE(missing.err, "");
}

}  // namespace
}  // namespace davuriderivo::commands
