// read-configuration --container-id against a container of the real engine: the labels and the
// environment come from the engine's own inspect output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

using nlohmann::json;

// Runs read-configuration against a container on the real engine and compares the printed JSON as
// exact text. The first test creates a container whose labels and environment hold everything the
// command needs, then reads it three ways: with its workspace folder, from an empty folder asking
// for features, and from that folder asking for the merged configuration. The second test asks for
// a container that does not exist and checks how the failure is printed.
class ReadConfigurationOnEngine : public EngineTest {};

TEST_F(ReadConfigurationOnEngine, MergesAContainersLabelWithItsConfiguration) {
  TempDir dir;
  // Both this configuration and the label below set postStartCommand, so the merged result has to
  // show two commands and their order.
  dir.write("proj/.davuriderivo/davuriderivo.json",
            R"({"image":"i","remoteEnv":{"GREETING":"${containerEnv:GREETING}"},"postStartCommand":"cfg"})");
  // Symlinks are resolved first because this text goes into the label and into the expected
  // output, and both must spell the folder alike.
  const std::string folder = std::filesystem::canonical(dir.path() / "proj").string();
  const std::string config = folder + "/.davuriderivo/davuriderivo.json";
  // The label holds its placeholders unexpanded. For this container
  // ${localWorkspaceFolderBasename} is to become "proj" and ${containerEnv:GREETING} "hello
  // world".
  const std::string label =
      R"([{"remoteUser":"dev","postStartCommand":"${localWorkspaceFolderBasename}",)"
      R"("containerEnv":{"TOOL":"${containerEnv:GREETING}"},"workspaceFolder":"/workspaces/proj"}])";

  std::vector<std::string> create = {"create",
                                     "--label",
                                     "davuriderivo.local_folder=" + folder,
                                     "--label",
                                     "davuriderivo.metadata=" + label,
                                     "-e",
                                     "GREETING=hello world"};
  // These options must precede the image, since the engine takes whatever follows the image as the
  // container's command.
  for (const auto& word : label_args()) create.push_back(word);
  create.push_back(bed().busybox_image);
  create.push_back("true");
  const CliResult created = docker(create);
  ASSERT_EQ(created.status, 0) << created.err;
  // The engine ends the id with a newline, which must not reach later arguments. For blank output
  // find_last_not_of gives npos, npos + 1 wraps to 0, and the id is empty.
  const std::string id = created.out.substr(0, created.out.find_last_not_of(" \n") + 1);
  track_container(id);

  const std::string diagnostics =
      R"("ociAuthDiagnostics":{"authLookupWouldBeBlocked":false,"authServerRedirect":false,)"
      R"("registryRedirectWouldPreventCredentialForwarding":false})";

  // The configuration found beside the container: its own entry comes last.
  const CliResult with_config = run_cli({"read-configuration", "--docker-path", bed().docker_path, "--workspace-folder",
                                         folder, "--container-id", id, "--include-merged-configuration"});
  ASSERT_EQ(with_config.status, 0) << with_config.err;
  // "configuration" keeps the file's single postStartCommand, while the merged part gathers both
  // into postStartCommands, the label's "proj" before the file's "cfg". TOOL and remoteUser come
  // from the label alone.
  EXPECT_EQ(with_config.out,
            R"({"configuration":{"configFilePath":")" + config +
                R"(","image":"i","postStartCommand":"cfg","remoteEnv":{"GREETING":"hello world"}},)"
                R"("mergedConfiguration":{"configFilePath":")" +
                config +
                R"(","containerEnv":{"TOOL":"hello world"},"image":"i","postStartCommands":["proj","cfg"],)"
                R"("remoteEnv":{"GREETING":"hello world"},"remoteUser":"dev","workspaceFolder":"/workspaces/proj"},)" +
                diagnostics +
                R"(,"workspace":{"workspaceFolder":"/workspaces/proj","workspaceMount":"type=bind,source=)" + folder +
                R"(,target=/workspaces/proj"}})" + "\n");

  // No configuration where the command runs: only the container's label speaks.
  TempDir elsewhere;
  const CliResult alone = run_cli({"read-configuration", "--docker-path", bed().docker_path, "--container-id", id,
                                   "--include-features-configuration"},
                                  elsewhere.path().string());
  ASSERT_EQ(alone.status, 0) << alone.err;
  // The merged part was not asked for, so the label's values do not show up here.
  EXPECT_EQ(alone.out, R"({"configuration":null,"featuresConfiguration":{"featureSets":[]},)" + diagnostics + "}\n");

  const CliResult merged_alone = run_cli({"read-configuration", "--docker-path", bed().docker_path, "--container-id",
                                          id, "--include-merged-configuration"},
                                         elsewhere.path().string());
  ASSERT_EQ(merged_alone.status, 0) << merged_alone.err;
  // "proj" still comes out although the command runs in another folder, so the name cannot be
  // taken from the current directory. remoteEnv is gone because only the configuration file set
  // it.
  EXPECT_EQ(merged_alone.out,
            R"({"configuration":null,"mergedConfiguration":{"containerEnv":{"TOOL":"hello world"},)"
            R"("postStartCommands":["proj"],"remoteUser":"dev","workspaceFolder":"/workspaces/proj"},)" +
                diagnostics + "}\n");
}

TEST_F(ReadConfigurationOnEngine, ReportsTheEnginesMessageForAnUnknownContainer) {
  TempDir elsewhere;
  // The process id keeps the name from matching a container of another run.
  const std::string name = "davuriderivo-missing-" + std::to_string(::getpid());
  const CliResult result = run_cli({"read-configuration", "--docker-path", bed().docker_path, "--container-id", name},
                                   elsewhere.path().string());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
  // Exactly one newline may end the message: "x\n" passes, "x" and "x\n\n" do not.
  EXPECT_TRUE(result.err.ends_with("\n") && !result.err.ends_with("\n\n")) << result.err;
}

}  // namespace
}  // namespace davuriderivo::testbed
