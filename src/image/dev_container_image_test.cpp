/*
 * Checks the commands, environment and results of the engine builds behind `up` and `build`
 * without running a real engine. A FakeEngine is passed where run options are expected; its
 * callback receives the commands, and the tests compare what it recorded with the words they
 * expect. Where a build has to report an image id, the callback plays the engine's part and writes
 * the id to the file named after "--iidfile". prepare_up_image then returns that id, while
 * build_dev_container_image returns the tag.
 */
#include "image/dev_container_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "engine/engine.hpp"
#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::image {
namespace {

using Words = std::vector<std::string>;

// "My Project" is sanitised to "My-Project", then lower-cased. The root folder has no last
// component and the byte 0xff is not UTF-8, so both fall back to "workspace". A given name skips
// these steps and keeps its capital and its tag.
TEST(ImageNames, DerivedFromTheWorkspaceFolderUnlessNamed) {
  EXPECT_EQ(sanitize_name_component("my app.beta"), "my-app-beta");
  // The first letter is two bytes in UTF-8 but gives one "-": characters are replaced, not bytes.
  EXPECT_EQ(sanitize_name_component("\u00dcber"), "-ber");
  EXPECT_EQ(derive_image_name({}, "/home/u/My Project"), "davuriderivo-my-project");
  EXPECT_EQ(derive_image_name({}, "/"), "davuriderivo-workspace");
  EXPECT_EQ(derive_image_name({}, std::string("/w/\xff")), "davuriderivo-workspace");
  EXPECT_EQ(derive_image_name("Mine:1", "/w/x"), "Mine:1");
}

// C is the number 3, not a string, so it is missing from both the words and the client's
// environment. The context ".." is joined to the configuration's folder without being normalised.
TEST(DockerfileBuild, PathsAreRelativeToTheConfigFolderAndBuildArgsSorted) {
  config::ResolvedConfig config{
      "/w", "/w/.davuriderivo/davuriderivo.json",
      nlohmann::json::parse(R"({"image":"ignored","build":{"dockerfile":"Dockerfile.dev","context":"..",
            "args":{"B":"2","A":"1","C":3}}})")};
  // The values travel in the client's environment: the words name the variables only.
  EXPECT_EQ(
      build_dockerfile_args(config, {.pull_always = true}, "img", true),
      (Words{"build", "--tag", "img", "--file", "/w/.davuriderivo/Dockerfile.dev", "--build-arg",
             "BUILDKIT_INLINE_CACHE=1", "--pull", "--build-arg", "A", "--build-arg", "B", "/w/.davuriderivo/.."}));
  EXPECT_EQ(build_arg_client_env(config.config), (base::EnvMap{{"A", "1"}, {"B", "2"}}));

  // A dockerfile member that is not a text means the default name, not the other spelling.
  config.config = nlohmann::json::parse(R"({"build":{"dockerfile":1,"dockerFile":"Other"}})");
  // Index 4 is the word after "--file": build, --tag, img, --file, path.
  EXPECT_EQ(build_dockerfile_args(config, {}, "img", true)[4], "/w/.davuriderivo/Dockerfile");
  config.config = nlohmann::json::parse(R"({"build":{"dockerFile":"/abs/Other"}})");
  EXPECT_EQ(build_dockerfile_args(config, {}, "img", true)[4], "/abs/Other");
}

TEST(DockerfileBuild, BuildArgValuesStayOffTheCommandLineAndOutOfTraces) {
  // Variables the client reads itself, and names or values the environment cannot hold, stay
  // on the command line as before.
  const config::ResolvedConfig config{"/w", "/w/davuriderivo.json",
                                      nlohmann::json{{"build",
                                                      {{"args",
                                                        {{"TOKEN", "s3cr3t"},
                                                         {"EMPTY", ""},
                                                         {"PATH", "/x"},
                                                         {"DOCKER_HOST", "tcp://x"},
                                                         {"HTTP_PROXY", "http://p"},
                                                         {"A=B", "c"},
                                                         {"NUL", std::string("a\0b", 3)}}}}}}};
  std::vector<base::ProcessCommand> calls;
  const testbed::FakeEngine answer(
      [&](const base::ProcessCommand& command) {
        calls.push_back(command);
        return base::ProcessOutput{"", "", 0};
      },
      options::parse_engine_options({"--log-level", "trace"}));
  // The engine options ask for trace logging, so capturing has to start before the build to see
  // its command on stderr.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(build_dockerfile_image(config, {}, answer, "img", true));
  const std::string trace = testing::internal::GetCapturedStderr();
  ASSERT_EQ(calls.size(), 1u);
  // Seven build args of two words each, then the context, make 15 words.
  const Words tail(calls[0].args.end() - 15, calls[0].args.end());
  // PATH, DOCKER_HOST and HTTP_PROXY would change the client itself, an environment entry splits
  // its name from its value at "=", and a NUL byte would end the value early; only EMPTY and TOKEN
  // shrink to their names. The length 7 is given because a string made from the bare literal would
  // stop at the NUL.
  EXPECT_EQ(tail, (Words{"--build-arg", "A=B=c", "--build-arg", "DOCKER_HOST=tcp://x", "--build-arg", "EMPTY",
                         "--build-arg", "HTTP_PROXY=http://p", "--build-arg", std::string("NUL=a\0b", 7), "--build-arg",
                         "PATH=/x", "--build-arg", "TOKEN", "/w/."}));
  EXPECT_EQ(calls[0].env.at("TOKEN"), "s3cr3t");
  EXPECT_EQ(calls[0].env.at("EMPTY"), "");
  EXPECT_FALSE(calls[0].env.contains("PATH"));
  EXPECT_FALSE(calls[0].env.contains("DOCKER_HOST"));
  EXPECT_EQ(trace.find("s3cr3t"), std::string::npos) << trace;
  // This value is on the command line, so its absence here shows that the trace hides build arg
  // values even when the words carry them.
  EXPECT_EQ(trace.find("tcp://x"), std::string::npos) << trace;
  // The space after TOKEN rules out "TOKEN=...". Finding the text also proves that a trace was
  // written; on empty output the two searches above would pass for nothing.
  EXPECT_NE(trace.find("--build-arg TOKEN "), std::string::npos) << trace;
}

TEST(DockerfileBuild, UpRunsTheImageIdOfItsOwnBuild) {
  // Same-named workspaces share the derived tag, so up takes the id the engine wrote for this
  // build; the build command still reports the tag.
  testbed::TempDir tmp;
  // TMPDIR points at the test's own folder, so the checks below can tell where the id file was put
  // and whether anything stayed behind.
  const testbed::ScopedEnv temp("TMPDIR", tmp.path().string());
  const config::ResolvedConfig config{"/w/app", "/w/app/davuriderivo.json",
                                      nlohmann::json{{"build", {{"dockerfile", "Dockerfile"}}}}};
  const std::string id = "sha256:" + std::string(64, 'a');
  std::vector<Words> calls;
  std::string written_to;
  const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
    calls.push_back(command.args);
    const auto flag = std::find(command.args.begin(), command.args.end(), "--iidfile");
    // Two words must follow the flag: the file and then the context. Were "--iidfile" placed
    // behind the context, no id would be written and the tag would come back instead of `id`.
    if (flag != command.args.end() && flag + 2 < command.args.end()) {
      written_to = *(flag + 1);
      std::ofstream(written_to) << id;
    }
    return base::ProcessOutput{"", "", 0};
  });
  EXPECT_EQ(prepare_up_image(config, {}, {}, answer), id);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Words(calls[0].begin(), calls[0].begin() + 3), (Words{"build", "--tag", "davuriderivo-app"}));
  EXPECT_EQ(calls[0].back(), "/w/app/.");
  EXPECT_TRUE(written_to.starts_with(tmp.path().string() + "/davuriderivo-build-")) << written_to;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_EQ(build_dev_container_image(config, {}, {}, answer), "davuriderivo-app");

  // An engine that writes no id leaves the tag to run.
  const testbed::FakeEngine silent([](const base::ProcessCommand&) { return base::ProcessOutput{"", "", 0}; });
  EXPECT_EQ(prepare_up_image(config, {}, {}, silent), "davuriderivo-app");
}

// The older form names the Dockerfile and its context at the top level, relative to the
// configuration's folder like the `build` object's; a `build` object, where there is one, wins.
TEST(DockerfileBuild, TheOlderTopLevelFormIsADockerfileConfiguration) {
  struct Case {
    const char* config;
    std::optional<Words> file_and_context;  // none: unsupported
  };
  const std::string folder = "/w/.davuriderivo/";
  // `dockerFile` takes precedence over `image`, and a context that is not a string counts as ".".
  // Even an empty `build` object hides the top-level members: "D" gives way to the default
  // "Dockerfile". At the top level only the `dockerFile` spelling with a string value counts, and
  // `context` alone selects nothing.
  const std::vector<Case> cases = {
      {R"({"dockerFile":"Dockerfile"})", Words{folder + "Dockerfile", folder + "."}},
      {R"({"dockerFile":"../Dockerfile.dev","context":".."})", Words{folder + "../Dockerfile.dev", folder + ".."}},
      {R"({"dockerFile":"/abs/D","context":"/ctx","image":"busybox"})", Words{"/abs/D", "/ctx"}},
      {R"({"dockerFile":"D","context":1})", Words{folder + "D", folder + "."}},
      {R"({"build":{"dockerfile":"B"},"dockerFile":"D","context":"/ctx"})", Words{folder + "B", folder + "."}},
      {R"({"build":{},"dockerFile":"D"})", Words{folder + "Dockerfile", folder + "."}},
      {R"({"dockerfile":"D"})", std::nullopt},
      {R"({"dockerFile":1})", std::nullopt},
      {R"({"context":".."})", std::nullopt},
  };
  const std::string unsupported =
      "Unsupported configuration: only image and build-based configs are supported natively";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const config::ResolvedConfig config{"/w", folder + "davuriderivo.json", nlohmann::json::parse(c.config)};
    std::vector<Words> calls;
    const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
      calls.push_back(command.args);
      return base::ProcessOutput{"", "", 0};
    });
    const auto built = build_dev_container_image(config, {}, {}, answer);
    const auto prepared = prepare_up_image(config, {}, {}, answer);
    if (!c.file_and_context) {
      EXPECT_EQ(built, std::unexpected(unsupported));
      EXPECT_EQ(prepared, std::unexpected(unsupported));
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_EQ(built, "davuriderivo-w");
    // This engine writes no id file, so `up` falls back to the tag derived from the folder "/w".
    EXPECT_EQ(prepared, "davuriderivo-w");
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& words : calls) {
      EXPECT_EQ(words[3], "--file");
      EXPECT_EQ((Words{words[4], words.back()}), *c.file_and_context);
    }
  }
}

// Same-named workspaces share the Features image's tag too: up takes the id the engine wrote for
// the Features layer's own build, whether it lies over an image or over the built Dockerfile.
TEST(ImageRoads, UpRunsTheFeaturesLayerByTheIdOfItsOwnBuild) {
  // The Feature "./f" is found relative to the configuration's folder, so this test needs real
  // files there.
  testbed::TempDir workspace;
  workspace.write(".davuriderivo/f/davuriderivo-feature.json", R"({"id":"f","version":"1.0.0"})");
  workspace.write(".davuriderivo/Dockerfile", "FROM busybox\n");
  const std::string config_path = (workspace.path() / ".davuriderivo/davuriderivo.json").string();
  const std::string features_id = "sha256:" + std::string(64, 'f');
  for (const char* text : {R"({"image":"busybox","features":{"./f":{}}})",
                           R"({"build":{"dockerfile":"Dockerfile"},"features":{"./f":{}}})"}) {
    SCOPED_TRACE(text);
    workspace.write(".davuriderivo/davuriderivo.json", text);
    const config::ResolvedConfig config{workspace.path(), config_path, nlohmann::json::parse(text)};
    const std::string name = derive_image_name({}, workspace.path());
    std::vector<Words> builds;
    const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
      if (command.args.front() == "image") return base::ProcessOutput{"root\nlinux/amd64\n", "", 0};
      if (command.args.front() != "build") return base::ProcessOutput{"", "", 0};
      builds.push_back(command.args);
      // The base build ("{name}-base"), were it given an id file, would write another id.
      const auto flag = std::find(command.args.begin(), command.args.end(), "--iidfile");
      if (flag != command.args.end())
        std::ofstream(*(flag + 1)) << (command.args[2] == name ? features_id : "sha256:b");
      return base::ProcessOutput{"", "", 0};
    });
    EXPECT_EQ(prepare_up_image(config, {}, {}, answer), features_id);
    // The Features layer is built last, after any base build, and carries the plain tag. back() is
    // undefined on an empty vector, hence the assertion first.
    ASSERT_FALSE(builds.empty());
    EXPECT_EQ(builds.back()[2], name);
    EXPECT_EQ(build_dev_container_image(config, {}, {}, answer), name);
  }
}

// `build` is a string here, not an object, and there is no `image` or `dockerFile` to use instead.
TEST(ImageRoads, UnsupportedAndConflictingRequestsFailBeforeAnyEngineCall) {
  config::ResolvedConfig config{"/w", "/w/davuriderivo.json", nlohmann::json::parse(R"({"build":"Dockerfile"})")};
  const std::string unsupported =
      "Unsupported configuration: only image and build-based configs are supported natively";
  const testbed::FakeEngine run_options([](const base::ProcessCommand&) { return base::ProcessOutput{"", "", 0}; });
  EXPECT_EQ(prepare_up_image(config, {}, {}, run_options).error(), unsupported);
  EXPECT_EQ(build_dev_container_image(config, {}, {}, run_options).error(), unsupported);
  // The configuration is still the unsupported one, yet the error is about the options: --push
  // with --output is checked before the kind of configuration.
  EXPECT_EQ(build_dev_container_image(config, {}, {.push = true, .output = "x"}, run_options).error(),
            "--push true cannot be used with --output.");
  config.config = nlohmann::json::parse(R"({"image":"busybox"})");
  // Without Features a plain image is returned under its own name, not a derived one.
  EXPECT_EQ(prepare_up_image(config, {}, {}, run_options).value(), "busybox");
  EXPECT_EQ(build_dev_container_image(config, {}, {.push = true}, run_options).value(), "busybox");
}

}  // namespace
}  // namespace davuriderivo::image
