// The exec command against containers of the real engine: target lookup, user, folder,
// environment, exit status and terminal handling.

#include <filesystem>

#include <gtest/gtest.h>

#include "config/substitution.hpp"
#include "support/testbed.hpp"

namespace davuriderivo {
namespace {

using testbed::bed;
using testbed::run_cli;

// One single-quoted shell word.
std::string sh_quote(const std::string& text) {
  std::string out = "'";
  // Nothing is special inside single quotes except the quote itself, so each one closes the word,
  // adds an escaped quote and opens the word again: it's becomes 'it'\''s'. An empty text gives
  // ''.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ExecEngineTest : public testbed::EngineTest {
 protected:
  std::string start_container(std::vector<std::string> labels) {
    std::vector<std::string> args = {"run", "-d"};
    for (const auto& word : label_args()) args.push_back(word);
    for (const auto& label : labels) args.insert(args.end(), {"--label", label});
    // A container lives as long as its main process; without the long sleep it would end at once
    // and exec would have nothing to run in.
    args.insert(args.end(), {bed().busybox_image, "sleep", "3600"});
    const auto run = docker(args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string id = run.out.substr(0, run.out.find('\n'));
    track_container(id);
    return id;
  }
};

TEST_F(ExecEngineTest, ContainerIdWithoutConfiguration) {
  testbed::TempDir folder;
  // The folder used as the current directory is empty, so the /etc in the expected output has to
  // come from this label.
  const std::string id = start_container({"davuriderivo.metadata=[{\"workspaceFolder\":\"/etc\"}]"});
  const std::vector<std::string> base = {"exec", "--docker-path", bed().docker_path, "--container-id", id};
  struct Case {
    const char* name;
    std::vector<std::string> command;
    int status;
    std::string out;
  };
  // In the third case "--" is dropped and --version is left to echo; read as an option of exec, it
  // would not reach the container.
  const std::vector<Case> cases = {
      {"exit status passes through", {"sh", "-c", "exit 3"}, 3, ""},
      {"only the command's output, in the metadata's folder, no terminal",
       {"sh", "-c", "pwd; [ -t 0 ] || echo no-tty"},
       0,
       "/etc\nno-tty\n"},
      {"words after -- unchanged", {"--", "echo", "--version"}, 0, "--version\n"},
  };
  for (const auto& c : cases) {
    auto args = base;
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto result = run_cli(args, folder.path().string());
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.name;
  }
}

TEST_F(ExecEngineTest, ConfigurationGivesUserFolderAndEnvironment) {
  testbed::TempDir workspace;
  // The comment and the comma before the closing brace are not plain JSON, so this also checks
  // that the configuration reader accepts both.
  workspace.write(".davuriderivo/davuriderivo.json",
                  "{ // the workspace's configuration\n"
                  "  \"image\": \"" +
                      bed().busybox_image +
                      "\",\n"
                      "  \"remoteUser\": \"nobody\",\n"
                      "  \"workspaceFolder\": \"/tmp\",\n"
                      "  \"remoteEnv\": { \"FOO\": \"bar baz\" },\n"
                      "}\n");
  // The labels and --workspace-folder have to name the folder in the same form, and the temporary
  // path may contain links.
  const auto folder = std::filesystem::canonical(workspace.path());
  // The returned id is not used: exec has to find the container by these two labels.
  start_container({"davuriderivo.local_folder=" + folder.string(),
                   "davuriderivo.config_file=" + (folder / ".davuriderivo/davuriderivo.json").string()});
  const auto result = run_cli({"exec", "--docker-path", bed().docker_path, "--workspace-folder", folder.string(), "sh",
                               "-c", "echo \"$FOO\"; id -u; pwd"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The lines show, in order, the remoteEnv value with its space intact, the uid 65534 of nobody,
  // and the workspaceFolder.
  EXPECT_EQ(result.out, "bar baz\n65534\n/tmp\n");
}

// A container given by id that carries only this workspace's local-folder label substitutes the
// configuration again with that label, from the text read before the engine was asked about it.
TEST_F(ExecEngineTest, AGivenContainersLabelsSubstituteTheConfigurationReadOnce) {
  testbed::TempDir workspace;
  const auto folder = std::filesystem::canonical(workspace.path());
  const auto config_file = workspace.write(
      ".davuriderivo.json",
      R"({"image": "busybox", "workspaceFolder": "/tmp", "remoteEnv": {"SEEN": "first ${davuriderivoId}"}})");
  workspace.write(
      "second.json",
      R"({"image": "busybox", "workspaceFolder": "/tmp", "remoteEnv": {"SEEN": "second ${davuriderivoId}"}})");
  const std::string id = start_container({"davuriderivo.local_folder=" + folder.string()});

  // The engine program rewrites the configuration on its first call, the inspect of the given id.
  testbed::TempDir tools;
  const std::string done = (tools.path() / "done").string();
  // The script swaps the configuration once, with the marker file guarding against a second swap,
  // and then becomes the real engine with the same arguments, so output and exit status are the
  // engine's own.
  const auto engine = tools.write(
      "docker", "#!/bin/sh\n[ -e '" + done + "' ] || { cp '" + (folder / "second.json").string() + "' '" +
                    config_file.string() + "'; touch '" + done + "'; }\nexec '" + bed().docker_path + "' \"$@\"\n");
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  const auto result = run_cli({"exec", "--docker-path", engine.string(), "--workspace-folder", folder.string(),
                               "--container-id", id, "sh", "-c", "echo \"$SEEN\""});
  EXPECT_EQ(result.status, 0) << result.err;
  // Without this check the test could pass with the configuration never rewritten, as "first" is
  // also what an untouched file gives.
  EXPECT_TRUE(std::filesystem::exists(done));
  EXPECT_EQ(result.out,
            "first " + config::compute_davuriderivo_id({{"davuriderivo.local_folder", folder.string()}}) + "\n");
}

TEST_F(ExecEngineTest, Failures) {
  testbed::TempDir folder;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"exec", "--docker-path", bed().docker_path, "--workspace-folder", folder.path().string()},
       "exec requires a command to run\n"},
      {{"exec", "--docker-path", bed().docker_path, "--id-label", "davuriderivo.test=no-such", "true"},
       "Dev container not found.\n"},
  };
  for (const auto& c : cases) {
    const auto result = run_cli(c.args, folder.path().string());
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.out, "");
    // The whole of standard error is compared, so a stray log line would fail the case too.
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(ExecEngineTest, PseudoTerminalGetsTty) {
  testbed::TempDir folder;
  const std::string id = start_container({"davuriderivo.metadata=[{\"workspaceFolder\":\"/\"}]"});
  // script hands this string to a shell, so every word is quoted; the brackets, && and ; in the
  // last word then reach the container's shell unchanged.
  std::string command = sh_quote(testbed::binary_path());
  // std::string is spelled out because a braced list in a range-based for needs a single element
  // type.
  for (const std::string& word :
       {std::string("exec"), std::string("--log-level"), std::string("debug"), std::string("--docker-path"),
        bed().docker_path, std::string("--container-id"), id, std::string("sh"), std::string("-c"),
        std::string("[ -t 0 ] && [ -t 1 ] && echo both-tty; exit 4")}) {
    command += " " + sh_quote(word);
  }
  // script gives the command a pseudo-terminal on all three streams and returns its status.
  const auto result = testbed::run_program({"script", "-qec", command, "/dev/null"}, folder.path().string());
  EXPECT_EQ(result.status, 4) << result.out << result.err;
  // Searched rather than compared whole: the terminal mixes log lines written to standard error
  // into the output and ends lines with CR LF.
  EXPECT_NE(result.out.find("both-tty"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" exec -i -t --workdir / "), std::string::npos) << result.out;
}

}  // namespace
}  // namespace davuriderivo
