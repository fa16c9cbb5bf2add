// Images with Features end to end: the Features layer over an image and over a Dockerfile's
// "-base" image on the real engine with and without BuildKit, the lockfile around the build,
// --push to the test bed's registry, and a Feature published in that registry. The stand-in
// engine shows the exact build words and that a frozen lockfile stops before any build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "image/dev_container_image.hpp"
#include "image/features_dockerfile.hpp"
#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

namespace fs = std::filesystem;

// Every install script appends one line to this file, so the order of the lines is the install order.
constexpr const char* kMarks = "/usr/local/share/feature-marks";

// Two local Features beside the configuration: "greeter" depends on "base-tools" and writes its
// option, which carries both kinds of quote, so the quoting on the way is checked too.
void write_local_features(const TempDir& workspace) {
  workspace.write(".davuriderivo/base-tools/davuriderivo-feature.json",
                  R"({"id": "base-tools", "version": "1.0.0", "options": {}})");
  workspace.write(".davuriderivo/base-tools/install.sh",
                  std::string("#!/bin/sh\nset -e\nmkdir -p /usr/local/share\necho base-tools >> ") + kMarks + "\n");
  workspace.write(".davuriderivo/greeter/davuriderivo-feature.json", R"({
    "id": "greeter",
    "version": "1.0.0",
    "options": {"greeting": {"type": "string", "default": "hello"}},
    "dependsOn": {"./base-tools": {}}
  })");
  workspace.write(".davuriderivo/greeter/install.sh",
                  std::string("#!/bin/sh\nset -e\nprintf 'greeter %s\\n' \"$GREETING\" >> ") + kMarks + "\n");
}

const std::string kGreeting = R"(it's "quoted")";
const std::string kExpectedMarks = "base-tools\ngreeter " + kGreeting + "\n";

nlohmann::json greeter_features() { return {{"./greeter", {{"greeting", kGreeting}}}}; }

class FeaturesImageTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_local_features(workspace_);
  }

  // Runs the binary on the workspace with the real engine and a private TMPDIR, so a build
  // context left behind would show.
  CliResult cli(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--docker-path", bed().docker_path, "--workspace-folder", folder()});
    return run_cli(args, folder(), {{"TMPDIR", tmp_.path().string()}});
  }

  void expect_no_temporary_files_left() {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << nlohmann::json(left).dump();
  }

  // The file's content inside a fresh container of `image`.
  std::string read_in_image(const std::string& image, const std::string& path) {
    auto ran = docker({"run", "--rm", "--label", cleanup_label(), image, "cat", path});
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran.out;
  }

  std::string folder() const { return workspace_.path().string(); }
  std::string lockfile() const { return workspace_.read(".davuriderivo/davuriderivo-lock.json").value_or("<none>"); }

  TempDir workspace_;
  TempDir tmp_;
};

constexpr const char* kEmptyLockfile = "{\n  \"features\": {}\n}\n";

// BuildKit resolves a "# syntax" frontend from a registry, which this machine cannot reach, so
// the BuildKit run also shows --omit-syntax-directive at work; the classic builder reads the
// directive as a comment.
class FeaturesUpTest : public FeaturesImageTest, public testing::WithParamInterface<bool> {};

TEST_P(FeaturesUpTest, UpInstallsTwoLocalFeaturesInDependencyOrder) {
  const bool buildkit = GetParam();
  workspace_.write(".davuriderivo/davuriderivo.json",
                   nlohmann::json{{"image", own_image(bed().busybox_image)}, {"features", greeter_features()}}.dump());
  std::vector<std::string> args = {"up", "--buildkit", buildkit ? "auto" : "never"};
  if (buildkit) args.push_back("--omit-syntax-directive");
  std::string image = "davuriderivo-" + workspace_.path().filename().string();
  std::transform(image.begin(), image.end(), image.begin(), [](unsigned char c) { return std::tolower(c); });
  track_image(image);

  auto result = cli(args);
  ASSERT_EQ(result.status, 0) << result.err;
  auto parsed = json_result(result);
  ASSERT_TRUE(parsed && (*parsed)["containerId"].is_string()) << result.out;
  const std::string id = (*parsed)["containerId"];
  track_container(id);

  // The container runs the image of this build, which carries the derived name.
  EXPECT_EQ(trimmed(docker({"inspect", "--format", "{{.Image}}", id}).out), image_id(image));
  auto marks = docker({"exec", id, "cat", kMarks});
  EXPECT_EQ(marks.out, kExpectedMarks) << marks.err;
  EXPECT_EQ(lockfile(), kEmptyLockfile);
  expect_no_temporary_files_left();
}

// Many Dockerfiles end with a non-root USER. The Feature installs as root all the same, and the
// container keeps the Dockerfile's user.
TEST_P(FeaturesUpTest, UpInstallsALocalFeatureOverADockerfileEndingInANonRootUser) {
  const bool buildkit = GetParam();
  workspace_.write(".davuriderivo/Dockerfile", "FROM " + bed().debian_image + "\nRUN useradd -m app\nUSER app\n");
  workspace_.write(".davuriderivo/who/davuriderivo-feature.json", R"({"id": "who", "version": "1.0.0"})");
  workspace_.write(".davuriderivo/who/install.sh", "#!/bin/sh\nset -e\nid -un > /usr/local/share/installed-by\n");
  workspace_.write(".davuriderivo/davuriderivo.json",
                   nlohmann::json{{"build", {{"dockerfile", "Dockerfile"}}}, {"features", {{"./who", {}}}}}.dump());
  std::vector<std::string> args = {"up", "--buildkit", buildkit ? "auto" : "never", "--update-remote-user-uid-default",
                                   "never"};
  if (buildkit) args.push_back("--omit-syntax-directive");
  std::string image = "davuriderivo-" + workspace_.path().filename().string();
  std::transform(image.begin(), image.end(), image.begin(), [](unsigned char c) { return std::tolower(c); });
  track_image(image);
  track_image(image + "-base");

  auto result = cli(args);
  ASSERT_EQ(result.status, 0) << result.err;
  auto parsed = json_result(result);
  ASSERT_TRUE(parsed && (*parsed)["containerId"].is_string()) << result.out;
  const std::string id = (*parsed)["containerId"];
  track_container(id);

  EXPECT_EQ(trimmed(docker({"inspect", "--format", "{{.Config.User}}", image}).out), "app");
  auto user = docker({"exec", id, "id", "-un"});
  EXPECT_EQ(user.out, "app\n") << user.err;
  auto installer = docker({"exec", id, "cat", "/usr/local/share/installed-by"});
  EXPECT_EQ(installer.out, "root\n") << installer.err;
  expect_no_temporary_files_left();
}

// Each install.sh is told whom it installs for: the remote user of the configuration and the
// container user of the Dockerfile's image, each with its home in the image being built.
TEST_F(FeaturesImageTest, EachInstallScriptIsToldItsUsersAndTheirHomes) {
  workspace_.write(".davuriderivo/Dockerfile",
                   "FROM " + own_image(bed().debian_image) + "\nRUN useradd -m -d /srv/svc svc\nUSER svc\n");
  workspace_.write(".davuriderivo/users/davuriderivo-feature.json", R"({"id": "users", "version": "1.0.0"})");
  workspace_.write(".davuriderivo/users/install.sh",
                   "#!/bin/sh\nset -e\nprintf '%s\\n' \"$_REMOTE_USER\" \"$_REMOTE_USER_HOME\" \"$_CONTAINER_USER\" "
                   "\"$_CONTAINER_USER_HOME\" > /usr/local/share/users\n");
  workspace_.write(".davuriderivo/davuriderivo.json",
                   nlohmann::json{{"build", {{"dockerfile", "Dockerfile"}}},
                                  {"remoteUser", "dvuser"},
                                  {"features", {{"./users", nlohmann::json::object()}}}}
                       .dump());
  const std::string image = image::derive_image_name({}, workspace_.path());
  track_image(image);
  track_image(image + "-base");

  auto result = cli({"up", "--update-remote-user-uid-default", "never"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto parsed = json_result(result);
  ASSERT_TRUE(parsed && (*parsed)["containerId"].is_string()) << result.out;
  track_container((*parsed)["containerId"]);
  auto users = docker({"exec", (*parsed)["containerId"], "cat", "/usr/local/share/users"});
  EXPECT_EQ(users.out, "dvuser\n/home/dvuser\nsvc\n/srv/svc\n") << users.err;
}

// An option value with line breaks stays inside its RUN line and reaches install.sh byte for byte:
// its second line is no Dockerfile instruction of its own.
TEST_P(FeaturesUpTest, UpPassesAMultiLineOptionValueUnchanged) {
  const bool buildkit = GetParam();
  const std::string value = "line1\nRUN echo INJECTED > /injected\nit's \"100%\" \\n $HOME\r\nline3\n\n";
  workspace_.write(".davuriderivo/lines/davuriderivo-feature.json",
                   R"({"id": "lines", "version": "1.0.0", "options": {"text": {"type": "string", "default": ""}}})");
  workspace_.write(
      ".davuriderivo/lines/install.sh",
      "#!/bin/sh\nset -e\nmkdir -p /usr/local/share\nprintf '%s' \"$TEXT\" > /usr/local/share/lines-text\n");
  workspace_.write(
      ".davuriderivo/davuriderivo.json",
      nlohmann::json{{"image", bed().busybox_image}, {"features", {{"./lines", {{"text", value}}}}}}.dump());
  std::vector<std::string> args = {"up", "--buildkit", buildkit ? "auto" : "never"};
  if (buildkit) args.push_back("--omit-syntax-directive");
  std::string image = "davuriderivo-" + workspace_.path().filename().string();
  std::transform(image.begin(), image.end(), image.begin(), [](unsigned char c) { return std::tolower(c); });
  track_image(image);

  auto result = cli(args);
  ASSERT_EQ(result.status, 0) << result.err;
  auto parsed = json_result(result);
  ASSERT_TRUE(parsed && (*parsed)["containerId"].is_string()) << result.out;
  const std::string id = (*parsed)["containerId"];
  track_container(id);

  auto text = docker({"exec", id, "cat", "/usr/local/share/lines-text"});
  EXPECT_EQ(text.out, value) << text.err;
  EXPECT_NE(docker({"exec", id, "test", "-e", "/injected"}).status, 0);
}

// A Feature whose install fails: the message names the script's own error. The classic builder
// prints that on standard output and only its verdict on standard error.
TEST_P(FeaturesUpTest, AFailedInstallNamesItsCause) {
  const bool buildkit = GetParam();
  workspace_.write(".davuriderivo/broken/davuriderivo-feature.json", R"({"id": "broken", "version": "1.0.0"})");
  workspace_.write(".davuriderivo/broken/install.sh", "#!/bin/sh\necho 'broken: no widget to install' >&2\nexit 3\n");
  workspace_.write(".davuriderivo/davuriderivo.json",
                   nlohmann::json{{"image", bed().busybox_image}, {"features", {{"./broken", {}}}}}.dump());
  std::vector<std::string> args = {"up", "--buildkit", buildkit ? "auto" : "never"};
  if (buildkit) args.push_back("--omit-syntax-directive");
  std::string image = "davuriderivo-" + workspace_.path().filename().string();
  std::transform(image.begin(), image.end(), image.begin(), [](unsigned char c) { return std::tolower(c); });
  track_image(image);

  auto result = cli(args);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("broken: no widget to install"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("code: 3"), std::string::npos) << result.err;
  expect_no_temporary_files_left();
}

// The lines of a program's output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A second `up` of a Features workspace with a non-root remote user reuses its container, running
// and then stopped, with the result of the first byte for byte; the engine builds, pulls and
// inspects no image for it, and the lockfile stays as the first `up` wrote it.
TEST_F(FeaturesImageTest, ASecondUpReusesTheContainerWithTheSameResult) {
  workspace_.write(".davuriderivo/Dockerfile", "FROM " + own_image(bed().debian_image) + "\nRUN useradd -m dev\n");
  workspace_.write(".davuriderivo/davuriderivo.json",
                   nlohmann::json{{"build", {{"dockerfile", "Dockerfile"}}},
                                  {"features", greeter_features()},
                                  {"remoteUser", "dev"},
                                  {"postStartCommand", "echo started >> /tmp/starts"}}
                       .dump());
  const std::string image = image::derive_image_name({}, workspace_.path());
  track_image(image);
  track_image(image + "-base");
  const std::vector<std::string> args = {"up", "--buildkit", "never", "--include-merged-configuration"};

  auto first = cli(args);
  ASSERT_EQ(first.status, 0) << first.err;
  auto parsed = json_result(first);
  ASSERT_TRUE(parsed && (*parsed)["containerId"].is_string()) << first.out;
  const std::string id = (*parsed)["containerId"];
  track_container(id);
  // The UID-update image the first `up` made, by the name its build gave it.
  for (const auto& line : lines_of(docker({"images", "--format", "{{.Repository}}"}).out)) {
    if (line.starts_with("qel-") && line.ends_with("-uid")) {
      track_image(line);
    }
  }
  ASSERT_EQ(lockfile(), kEmptyLockfile);

  // A wrapper that logs each engine call's first two words, so the second `up` shows what it asked.
  TempDir tools;
  const auto logger = tools.write("docker", "#!/bin/sh\necho \"$1 $2\" >> '" + (tools.path() / "calls").string() +
                                                "'\nexec '" + bed().docker_path + "' \"$@\"\n");
  fs::permissions(logger, fs::perms::owner_all);
  const auto up_logged = [&] {
    std::vector<std::string> words = args;
    words.insert(words.begin() + 1, {"--docker-path", logger.string(), "--workspace-folder", folder()});
    return run_cli(words, folder(), {{"TMPDIR", tmp_.path().string()}});
  };
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped" : "running");
    if (stop_first) {
      ASSERT_EQ(docker({"stop", "-t", "0", id}).status, 0);
    }
    fs::remove(tools.path() / "calls");
    auto again = up_logged();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    const std::string calls = tools.read("calls").value_or("");
    for (const auto& call : lines_of(calls)) {
      EXPECT_FALSE(call.starts_with("build") || call.starts_with("image ") || call.starts_with("pull") ||
                   call.starts_with("run ") || call.starts_with("tag"))
          << calls;
    }
  }
  EXPECT_EQ(docker({"exec", id, "cat", "/tmp/starts"}).out, "started\nstarted\n");
  EXPECT_EQ(docker({"exec", id, "cat", kMarks}).out, kExpectedMarks);
  EXPECT_EQ(lockfile(), kEmptyLockfile);
  expect_no_temporary_files_left();
}

INSTANTIATE_TEST_SUITE_P(Builders, FeaturesUpTest, testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "BuildKit" : "Classic"; });

TEST_F(FeaturesImageTest, BuildLaysTheFeaturesOverTheDockerfilesBaseImage) {
  workspace_.write(".davuriderivo/Dockerfile",
                   "FROM " + own_image(bed().busybox_image) + "\nRUN echo base > /base-mark\n");
  workspace_.write(".davuriderivo/davuriderivo.json",
                   nlohmann::json{{"build", {{"dockerfile", "Dockerfile"}}}, {"features", greeter_features()}}.dump());
  const std::string name = unique_name("davuriderivo-e2e-features");
  track_image(name);
  track_image(name + "-base");

  auto result = cli({"build", "--buildkit", "never", "--image-name", name});
  ASSERT_EQ(result.status, 0) << result.err;
  auto parsed = json_result(result);
  ASSERT_TRUE(parsed) << result.out;
  EXPECT_EQ((*parsed)["imageName"], name);

  // The base image is the Dockerfile alone; the final one adds the Features on top of it.
  EXPECT_EQ(read_in_image(name + "-base", "/base-mark"), "base\n");
  EXPECT_NE(docker({"run", "--rm", name + "-base", "test", "-e", kMarks}).status, 0);
  EXPECT_EQ(read_in_image(name, "/base-mark"), "base\n");
  EXPECT_EQ(read_in_image(name, kMarks), kExpectedMarks);
  EXPECT_EQ(lockfile(), kEmptyLockfile);
  expect_no_temporary_files_left();
}

class FeatureImageRegistryTest : public FeaturesImageTest {
 protected:
  void SetUp() override {
    FeaturesImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (bed().registry.empty()) {
      if (under_ci()) GTEST_FAIL() << "registry settings missing: run through scripts/test";
      GTEST_SKIP() << "registry settings missing: run through scripts/test";
    }
  }
  void TearDown() override {
    for (const auto& [repository, digest] : pushed_) delete_registry_manifest(bed().registry, repository, digest);
    FeaturesImageTest::TearDown();
  }

  std::string registry_url(const std::string& repository) const {
    return "http://" + bed().registry + "/v2/" + repository;
  }

  // The registry's manifest digest of repository:tag; empty when there is none.
  std::string manifest_digest(const std::string& repository, const std::string& tag) {
    auto head = run_program({"curl", "-sS", "-f", "-I", "-H",
                             "Accept: application/vnd.oci.image.manifest.v1+json, "
                             "application/vnd.docker.distribution.manifest.v2+json",
                             registry_url(repository) + "/manifests/" + tag});
    const auto at = head.out.find("Docker-Content-Digest: ");
    if (head.status != 0 || at == std::string::npos) return "";
    return trimmed(head.out.substr(at + 23, head.out.find('\n', at) - at - 23));
  }

  // Publishes the greeter Feature (packaged by the binary itself) as an OCI artifact; returns
  // the manifest digest.
  std::string publish_greeter(const std::string& repository, const std::string& tag) {
    TempDir source;
    source.write(
        "greeter/davuriderivo-feature.json",
        R"({"id": "greeter", "version": "1.0.0", "options": {"greeting": {"type": "string", "default": "hello"}}})");
    source.write("greeter/install.sh", std::string("#!/bin/sh\nset -e\nmkdir -p /usr/local/share\n"
                                                   "printf 'greeter %s\\n' \"$GREETING\" >> ") +
                                           kMarks + "\n");
    auto packaged = run_cli({"features", "package", "greeter"}, source.path().string());
    EXPECT_EQ(packaged.status, 0) << packaged.err;
    const std::string layer = read_file(source.path() / "feature-greeter.tgz").value_or("");
    EXPECT_FALSE(layer.empty());
    const std::string text = push_feature_artifact(
        bed().registry, repository, {layer, "application/vnd.davuriderivos.layer.v1+tar+gzip", "feature-greeter.tgz"},
        R"({"id":"greeter","version":"1.0.0","options":{"greeting":{"type":"string","default":"hello"}}})", {tag});
    pushed_.emplace_back(repository, sha256_digest(text));
    return sha256_digest(text);
  }

  std::vector<std::pair<std::string, std::string>> pushed_;
};

TEST_F(FeatureImageRegistryTest, BuildPushesTheFeaturesImageToTheRegistry) {
  workspace_.write(".davuriderivo/davuriderivo.json",
                   nlohmann::json{{"image", own_image(bed().busybox_image)}, {"features", greeter_features()}}.dump());
  const std::string repository = "davuriderivo-test/" + unique_name("pushed");
  const std::string name = bed().registry + "/" + repository + ":1";
  track_image(name);

  auto result = cli({"build", "--buildkit", "never", "--image-name", name, "--push"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ((*json_result(result))["imageName"], name);
  const std::string digest = manifest_digest(repository, "1");
  ASSERT_FALSE(digest.empty()) << "the registry holds no " << name;
  pushed_.emplace_back(repository, digest);

  // What the registry holds is the Features image: pulled back afresh, it carries the marks.
  ASSERT_EQ(docker({"image", "rm", name}).status, 0);
  ASSERT_EQ(docker({"pull", name}).status, 0);
  EXPECT_EQ(read_in_image(name, kMarks), kExpectedMarks);
}

TEST_F(FeatureImageRegistryTest, AFeaturePublishedInTheRegistryIsInstalledAndLocked) {
  const std::string repository = "davuriderivo-test/" + unique_name("features") + "/greeter";
  const std::string digest = publish_greeter(repository, "1.0.0");
  // The client speaks plain http to localhost only.
  const std::string port = bed().registry.substr(bed().registry.rfind(':'));
  const std::string reference = "localhost" + port + "/" + repository + ":1.0.0";
  workspace_.write(".davuriderivo/davuriderivo.json",
                   nlohmann::json{{"image", own_image(bed().busybox_image)},
                                  {"features", {{reference, {{"greeting", "from the registry"}}}}}}
                       .dump());
  const std::string name = unique_name("davuriderivo-e2e-registry-feature");
  track_image(name);

  auto result = cli({"build", "--buildkit", "auto", "--omit-syntax-directive", "--image-name", name});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_in_image(name, kMarks), "greeter from the registry\n");
  const std::string resource = "localhost" + port + "/" + repository;
  EXPECT_EQ(lockfile(), "{\n  \"features\": {\n    \"" + reference + "\": {\n      \"version\": \"1.0.0\",\n" +
                            "      \"resolved\": \"" + resource + "@" + digest + "\",\n      \"integrity\": \"" +
                            digest + "\"\n    }\n  }\n}\n");
  expect_no_temporary_files_left();
}

// The exact build words through the recording stand-in engine.
class FeaturesStandinTest : public testing::Test {
 protected:
  void SetUp() override { write_local_features(workspace_); }

  CliResult cli(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--docker-path", engine_.path(), "--workspace-folder", folder()});
    auto env = engine_.env();
    env["TMPDIR"] = tmp_.path().string();
    return run_cli(args, folder(), env);
  }

  void write_dockerfile_configuration() {
    workspace_.write(".davuriderivo/Dockerfile", "FROM base:1\n");
    workspace_.write(
        ".davuriderivo/davuriderivo.json",
        nlohmann::json{{"build", {{"dockerfile", "Dockerfile"}}}, {"features", greeter_features()}}.dump());
  }

  std::vector<std::vector<std::string>> build_calls() const {
    std::vector<std::vector<std::string>> builds;
    for (const auto& words : engine_.call_args()) {
      if (!words.empty() && words.front() == "build") builds.push_back(words);
    }
    return builds;
  }

  std::string folder() const { return workspace_.path().string(); }

  StandinEngine engine_;
  TempDir workspace_;
  TempDir tmp_;
};

TEST_F(FeaturesStandinTest, DockerfileBuildThenFeaturesLayerWithTheirOwnWords) {
  write_dockerfile_configuration();
  auto result = cli({"build", "--image-name", "img", "--output", "type=tar,dest=out.tar", "--label", "k=v"});
  ASSERT_EQ(result.status, 0) << result.err;

  // Between the two builds the base image's user is read (the stand-in reports none: root).
  const auto calls = engine_.calls();
  ASSERT_EQ(calls.size(), 3u) << nlohmann::json(engine_.call_args()).dump();
  const auto base = calls[0]["args"].get<std::vector<std::string>>();
  const std::string config_folder = folder() + "/.davuriderivo";
  EXPECT_EQ(base, (std::vector<std::string>{"build", "--tag", "img-base", "--file", config_folder + "/Dockerfile",
                                            "--build-arg", "BUILDKIT_INLINE_CACHE=1", "--label", "k=v",
                                            config_folder + "/."}));

  const auto inspect = calls[1]["args"].get<std::vector<std::string>>();
  EXPECT_EQ(std::vector<std::string>(inspect.begin(), inspect.begin() + 2),
            (std::vector<std::string>{"image", "inspect"}));
  EXPECT_EQ(inspect.back(), "img-base");

  const auto layer = calls[2]["args"].get<std::vector<std::string>>();
  const std::string context = layer.back();
  EXPECT_TRUE(context.starts_with(tmp_.path().string() + "/davuriderivo-feature-build-")) << context;
  EXPECT_EQ(layer, (std::vector<std::string>{"build", "--tag", "img", "--file", context + "/Dockerfile", "--build-arg",
                                             "BUILDKIT_INLINE_CACHE=1", "--label", "k=v", "--output",
                                             "type=tar,dest=out.tar", context}));
  // Nothing names a user and the stand-in's base has none: each Feature installs for root.
  const image::FeatureInstallUsers root;
  const std::string users = image::format_install_users_setup(root) + " && " + image::format_install_users_env(root);
  EXPECT_EQ(calls[2]["files"].value(context + "/Dockerfile", ""),
            "# syntax=docker/dockerfile:1.4\n"
            "FROM img-base\n"
            "COPY feature-0-base-tools /tmp/davuriderivo-features/feature-0-base-tools\n"
            "RUN cd /tmp/davuriderivo-features/feature-0-base-tools && /bin/sh -lc " +
                image::quote_shell_word("chmod +x install.sh && " + users + " ./install.sh") +
                "\n"
                "COPY feature-1-greeter /tmp/davuriderivo-features/feature-1-greeter\n"
                "RUN cd /tmp/davuriderivo-features/feature-1-greeter && /bin/sh -lc " +
                image::quote_shell_word("chmod +x install.sh && " + users +
                                        " GREETING=" + image::quote_shell_word(kGreeting) + " ./install.sh") +
                "\n");
  EXPECT_FALSE(fs::exists(context));
}

TEST_F(FeaturesStandinTest, ImageWithFeaturesBuildsTheLayerThenPushes) {
  workspace_.write(".davuriderivo/davuriderivo.json",
                   nlohmann::json{{"image", "base:1"}, {"features", greeter_features()}}.dump());
  auto result = cli({"build", "--image-name", "img", "--push", "--omit-syntax-directive"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto calls = engine_.calls();
  ASSERT_EQ(calls.size(), 3u) << nlohmann::json(engine_.call_args()).dump();
  EXPECT_EQ(calls[0]["args"].back(), "base:1");
  const auto layer = calls[1]["args"].get<std::vector<std::string>>();
  ASSERT_GE(layer.size(), 3u);
  EXPECT_TRUE(calls[1]["files"].value(layer.back() + "/Dockerfile", "").starts_with("FROM base:1\nCOPY "));
  EXPECT_EQ(calls[2]["args"], nlohmann::json({"push", "img"}));
  EXPECT_EQ(workspace_.read(".davuriderivo/davuriderivo-lock.json"), kEmptyLockfile);
}

TEST_F(FeaturesStandinTest, AFrozenLockfileFailsBeforeAnyBuild) {
  write_dockerfile_configuration();
  auto missing = cli({"build", "--image-name", "img", "--frozen-lockfile"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Lockfile does not exist.\n");

  const std::string stale =
      R"({"features": {"ghcr.io/x/y/z:1": {"version": "1.0.0", "resolved": "r", "integrity": "i"}}})";
  workspace_.write(".davuriderivo/davuriderivo-lock.json", stale);
  auto out_of_date = cli({"up", "--frozen-lockfile"});
  EXPECT_EQ(out_of_date.status, 1);
  EXPECT_EQ(out_of_date.err, "Lockfile at " + folder() +
                                 "/.davuriderivo/davuriderivo-lock.json is out of date for the current feature "
                                 "configuration\n");
  EXPECT_EQ(build_calls(), std::vector<std::vector<std::string>>{});
  EXPECT_EQ(workspace_.read(".davuriderivo/davuriderivo-lock.json"), stale);
}

}  // namespace
}  // namespace davuriderivo::testbed
