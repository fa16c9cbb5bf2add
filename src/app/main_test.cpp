// Runs the built program itself: what users and editors see on their terminal.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::app {
namespace {

using base::ProcessOutput;

// Starts the built binary as a process of its own and collects its streams and exit code. A failed
// launch is recorded as a test failure and returns empty streams with exit code -1, so the
// caller's checks can go on without dereferencing an empty result.
ProcessOutput run_program(std::vector<std::string> args, base::EnvMap env = {}) {
  base::ProcessCommand command;
  command.program = DAVURIDERIVO_BINARY;
  command.args = std::move(args);
  command.env = std::move(env);
  auto output = base::run_process_capture(command);
  EXPECT_TRUE(output) << output.error();
  return output ? *output : ProcessOutput{"", "", -1};
}

// Running without words and running with --help give the same page and status 0. That differs from
// a command line holding only a global option, which prints this page too but returns 2.
TEST(Program, HelpAndVersion) {
  const ProcessOutput root = run_program({});
  EXPECT_EQ(root.exit_code, 0);
  EXPECT_TRUE(root.stdout.starts_with("davuriderivo <command>\n\nCommands:\n  davuriderivo up  "));
  EXPECT_EQ(std::count(root.stdout.begin(), root.stdout.end(), '\n'), 19);
  EXPECT_EQ(root.stderr, "");
  EXPECT_EQ(run_program({"--help"}).stdout, root.stdout);

  const ProcessOutput version = run_program({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.stdout, "0.0.66\n");

  const ProcessOutput page = run_program({"templates", "apply", "--help"});
  EXPECT_EQ(page.exit_code, 0);
  EXPECT_TRUE(page.stdout.starts_with("davuriderivo templates apply\n\nApply a template to the project\n\nOptions:\n"));
  // Option lines end in a bracketed note such as the type, so this shows that the page stops right
  // after its option list.
  EXPECT_TRUE(page.stdout.ends_with("]\n"));
}

// Repeats a few usage errors through the real process, where arguments arrive as raw bytes. In the
// last row the number counts from 1 after the program name, so the bad bytes are argument 3. The
// encoding check comes before parsing, or "ok" would be reported first as an unknown argument.
TEST(Program, UsageErrorsExitTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"bogus"}, "Unsupported command: bogus\n"},
      {{"build", "--pull"}, "Unknown option: --pull: davuriderivo build\n"},
      {{"--log-format", "xml", "up"}, "Unsupported log format: xml\n"},
      {{"up", "--oci-auth-hardening", "--oci-auth-hardening=false"},
       "Option --oci-auth-hardening may not be repeated with conflicting values\n"},
      {{"up", "ok", "\xff\xfe"}, "Argument 3 is not valid UTF-8; davuriderivo only accepts UTF-8 arguments.\n"},
  };
  for (const auto& [args, err] : cases) {
    const ProcessOutput output = run_program(args);
    EXPECT_EQ(output.exit_code, 2) << testing::PrintToString(args);
    EXPECT_EQ(output.stdout, "") << testing::PrintToString(args);
    EXPECT_EQ(output.stderr, err) << testing::PrintToString(args);
  }
  // Kept out of the table because this usage error prints the root page, while the loop requires
  // standard output to be empty.
  EXPECT_EQ(run_program({"--log-format", "json"}).exit_code, 2);
}

// features package has no output folder of its own: asking for one (or for it emptied) is a usage
// error before anything is written, and its help page says so and what the target is.
TEST(Program, FeaturesPackageRefusesTheOutputFolderOptions) {
  const testbed::TempDir dir;
  // The write returns the path of the new file, and its parent is the Feature folder that goes on
  // the command line.
  const std::string feature =
      dir.write("f/davuriderivo-feature.json", R"({"id": "f", "version": "1.0.0"})").parent_path().string();
  const std::string out = (dir.path() / "out").string();
  // The shared end of both messages. They name the long option even when the short -o or -f was
  // typed.
  const std::string not_implemented =
      " is recognized for this command but is not yet implemented in the native Ostrel CLI: davuriderivo features "
      "package\n";
  // Being present is enough to be refused: --force-clean-output-folder fails even with the value
  // false.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"features", "package", feature, "-o", out}, "Option --output-folder" + not_implemented},
      {{"features", "package", feature, "--output-folder=" + out}, "Option --output-folder" + not_implemented},
      {{"features", "package", "-f", feature}, "Option --force-clean-output-folder" + not_implemented},
      {{"features", "package", feature, "--force-clean-output-folder", "false"},
       "Option --force-clean-output-folder" + not_implemented},
  };
  for (const auto& [args, err] : cases) {
    const ProcessOutput output = run_program(args);
    EXPECT_EQ(output.exit_code, 2) << testing::PrintToString(args);
    EXPECT_EQ(output.stdout, "") << testing::PrintToString(args);
    EXPECT_EQ(output.stderr, err) << testing::PrintToString(args);
    // The archive would land beside the Feature folder, named after the id "f". All rows share one
    // temporary folder, so a file left by one row fails the later ones too.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "feature-f.tgz")) << testing::PrintToString(args);
    EXPECT_FALSE(std::filesystem::exists(out)) << testing::PrintToString(args);
  }
  const std::string marker = "  [not yet implemented in native Ostrel CLI]";
  const std::string page = run_program({"features", "package", "--help"}).stdout;
  // The lines are matched with their column padding, so a wider option column needs a change here.
  // The target line includes its newline, which shows that no marker follows it, unlike the two
  // options.
  for (const std::string& line : std::vector<std::string>{
           "  target  Folder of one Feature, holding its davuriderivo-feature.json  [string]\n",
           "  -o, --output-folder                 Folder to write the archives to (default: ./output)  [string]" +
               marker,
           "  -f, --force-clean-output-folder     Empty the output folder first  [boolean]" + marker,
       }) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
  }
  EXPECT_EQ(page.find("collection"), std::string::npos) << page;
  // Without them it packages as before, beside the Feature.
  EXPECT_EQ(run_program({"features", "package", feature}).exit_code, 0);
  // This run has to stay after the loop, which requires the same archive to be absent.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "feature-f.tgz"));
}

// The log format stands before the command word and the log level behind it, and both must be
// accepted. /bin/false serves as the engine: it fails at once, so the test needs no container
// engine. Status 1 tells a handler that ran and failed from a usage error or an unsupported path,
// which give 2.
TEST(Program, ReadConfigurationTakesTheLogLevelOfItsPage) {
  const ProcessOutput output = run_program({"--log-format", "json", "read-configuration", "--log-level", "debug",
                                            "--container-id", "abc", "--docker-path", "/bin/false"},
                                           {{"DAVURIDERIVO_NATIVE_ONLY", " yes "}});
  // The handler runs: the engine call is traced at debug level and its failure reported.
  EXPECT_EQ(output.exit_code, 1) << output.stderr;
  EXPECT_EQ(output.stdout, "");
  EXPECT_TRUE(output.stderr.starts_with("+ /bin/false inspect abc\n")) << output.stderr;
}

// A file read for the user that cannot be read names itself and what it was read as; the messages
// of the program's own checks (no configuration found, text that is not UTF-8) stay as they are.
TEST(Program, FailedReadsNameTheFileAndWhatItWasReadAs) {
  // One failing read: a folder made under the shared root, the files written into it, those then
  // set to mode 0, the words to run and the line expected on standard error. "{w}" in words and
  // message stands for the case's folder, whose path is known only at run time.
  struct Case {
    std::string folder;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> unreadable;
    std::vector<std::string> args;
    std::string message;
  };
  const testbed::TempDir tmp;
  // Resolved up front, so the expected paths still match if the program resolves symbolic links in
  // the temporary path.
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  const std::string config = ".davuriderivo/davuriderivo.json";
  const std::string compose = R"({"dockerComposeFile": "docker-compose.yml", "service": "app"})";
  const std::string service = "services: {app: {image: x}}\n";
  // Refers to the Feature folder f beside the configuration. The "./" is kept when the path is
  // joined, which is why the messages contain "/./f/".
  const std::string feature = R"({"image": "x", "features": {"./f": {}}})";
  const std::string metadata = R"({"id": "f", "version": "1.0.0"})";
  // No engine exists at this path, so these cases pass only if the file error is reported ahead of
  // any engine error. The list ends in an option that needs a value, so the words a row adds must
  // begin with the folder.
  const std::vector<std::string> up = {"up", "--docker-path", "/nonexistent", "--workspace-folder"};
  // Takes the words by value, so the shared list for up is unchanged for the next row.
  const auto with = [](std::vector<std::string> words, std::vector<std::string> more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  // A missing file gives os error 2 and a file of mode 0 gives os error 13. Where a later file is
  // under test, those read before it stay readable: "lockfile" and "control-manifest" include good
  // Feature metadata so that the run gets as far as their own file. The README entries serve only
  // to make a folder exist.
  const std::vector<Case> cases = {
      {"config",
       {{config, "{}"}},
       {config},
       {"read-configuration", "--workspace-folder", "{w}"},
       "Cannot read the configuration file {w}/.davuriderivo/davuriderivo.json: Permission denied (os error 13)"},
      {"no-config",
       {{"README", ""}},
       {},
       {"read-configuration", "--workspace-folder", "{w}"},
       "Unable to locate a dev container config at {w}/.davuriderivo.json"},
      {"not-utf8",
       {{config, "{\"image\": \"\xff\"}"}},
       {},
       {"read-configuration", "--workspace-folder", "{w}"},
       "stream did not contain valid UTF-8"},
      {"override",
       {{config, "{}"}, {"o.json", "{}"}},
       {"o.json"},
       {"read-configuration", "--workspace-folder", "{w}", "--override-config", "{w}/o.json"},
       "Cannot read the override configuration file {w}/o.json: Permission denied (os error 13)"},
      {"compose-missing",
       {{config, compose}},
       {},
       with(up, {"{w}"}),
       "Cannot read the compose file {w}/.davuriderivo/docker-compose.yml: No such file or directory (os error 2)"},
      {"compose",
       {{config, compose}, {".davuriderivo/docker-compose.yml", service}},
       {".davuriderivo/docker-compose.yml"},
       with(up, {"{w}"}),
       "Cannot read the compose file {w}/.davuriderivo/docker-compose.yml: Permission denied (os error 13)"},
      {"compose-env",
       {{config, compose}, {".davuriderivo/docker-compose.yml", service}, {".davuriderivo/.env", "A=1\n"}},
       {".davuriderivo/.env"},
       with(up, {"{w}"}),
       "Cannot read the compose .env file {w}/.davuriderivo/.env: Permission denied (os error 13)"},
      {"lockfile",
       {{config, feature},
        {".davuriderivo/f/davuriderivo-feature.json", metadata},
        {".davuriderivo/davuriderivo-lock.json", "{}"}},
       {".davuriderivo/davuriderivo-lock.json"},
       with(up, {"{w}"}),
       "Cannot read the lockfile {w}/.davuriderivo/davuriderivo-lock.json: Permission denied (os error 13)"},
      {"feature-missing",
       {{config, R"({"image": "x", "features": {"./gone": {}}})"}},
       {},
       {"read-configuration", "--workspace-folder", "{w}"},
       "Cannot read the Feature metadata {w}/.davuriderivo/./gone/davuriderivo-feature.json: No such file or "
       "directory (os error 2)"},
      {"feature",
       {{config, feature}, {".davuriderivo/f/davuriderivo-feature.json", metadata}},
       {".davuriderivo/f/davuriderivo-feature.json"},
       {"read-configuration", "--workspace-folder", "{w}"},
       "Cannot read the Feature metadata {w}/.davuriderivo/./f/davuriderivo-feature.json: Permission denied (os "
       "error 13)"},
      {"control-manifest",
       {{config, feature},
        {".davuriderivo/f/davuriderivo-feature.json", metadata},
        {"data/control-manifest.json", "{}"}},
       {"data/control-manifest.json"},
       with(up, {"{w}", "--user-data-folder", "{w}/data"}),
       "Cannot read the control manifest {w}/data/control-manifest.json: Permission denied (os error 13)"},
      {"package",
       {{"feature/install.sh", ""}},
       {},
       {"features", "package", "{w}/feature"},
       "Cannot read the Feature metadata {w}/feature/davuriderivo-feature.json: No such file or directory (os error "
       "2)"},
      {"publish",
       {{"feature/install.sh", ""}},
       {},
       {"features", "publish", "{w}/feature", "--output-dir", "{w}/out"},
       "Cannot read the Feature metadata {w}/feature/davuriderivo-feature.json: No such file or directory (os error "
       "2)"},
      {"template",
       {{"t/davuriderivo-template.json", R"({"id": "t"})"}, {"t/src/a.txt", ""}, {"w/README", ""}},
       {"t/davuriderivo-template.json"},
       {"templates", "apply", "{w}/t", "--workspace-folder", "{w}/w"},
       "Cannot read the Template metadata {w}/t/davuriderivo-template.json: Permission denied (os error 13)"},
  };
  // Used for the arguments and for the expected message alike, so both name the same folder.
  const auto fill = [](const std::string& text, const std::string& folder) {
    return testbed::fill_marks(text, {{"{w}", folder}});
  };
  // The commands run as an unprivileged user, for whom a file of mode 0 cannot be read.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // The unprivileged user cannot write to the root, which has mode 0755, so the commands get a
  // temporary folder open to all. The sticky bit in 01777 keeps users from removing each other's
  // files.
  const std::string scratch = root + "/tmp";
  ASSERT_TRUE(std::filesystem::create_directory(scratch));
  ASSERT_EQ(::chmod(scratch.c_str(), 01777), 0);
  // Done by the parent before the child changes user. Within a case the files are written first
  // and closed to reading afterwards.
  for (const Case& c : cases) {
    for (const auto& [path, content] : c.files) tmp.write(c.folder + "/" + path, content);
    for (const auto& path : c.unreadable) ASSERT_EQ(::chmod((root + "/" + c.folder + "/" + path).c_str(), 0), 0);
  }
  // The change of user happens in a child, so the test process keeps its rights for cleaning up
  // and for later tests. The child hands back one string: the standard error of each run followed
  // by the byte 0x1E, or a text starting with "skip:".
  const auto child = testbed::report_from_child([&]() -> std::string {
    if (!testbed::become_unprivileged()) return "skip: no unprivileged user to run as";
    std::string report;
    for (const Case& c : cases) {
      base::ProcessCommand command{DAVURIDERIVO_BINARY};
      for (const auto& word : c.args) command.args.push_back(fill(word, root + "/" + c.folder));
      command.env = {{"TMPDIR", scratch}};
      const auto output = base::run_process_capture(command);
      // A launch that fails puts its error text in the same place, so the entries stay in step
      // with the cases and the fault shows up in the comparison.
      report += (output ? output->stderr : output.error()) + '\x1e';
    }
    return report;
  });
  ASSERT_TRUE(child);
  // Skipping is left to the parent, because a skip recorded in the child would not reach this
  // process's test result.
  if (child->text.starts_with("skip:")) GTEST_SKIP() << child->text;
  std::vector<std::string> seen;
  // The separator ends each entry instead of joining them, so "a", separator, "b", separator gives
  // two entries, and an empty message still counts as one.
  for (std::size_t start = 0, end; (end = child->text.find('\x1e', start)) != std::string::npos; start = end + 1) {
    seen.push_back(child->text.substr(start, end - start));
  }
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(seen.size(), cases.size()) << child->text;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i], fill(cases[i].message, root + "/" + cases[i].folder) + "\n") << cases[i].folder;
  }
}

// A secrets file that cannot serve ends every command that takes one (set-up takes none) before the
// engine is asked anything, whether or not a command would have run in the container to read it.
TEST(Program, ASecretsFileIsCheckedBeforeAnythingStarts) {
  const testbed::TempDir dir;
  const std::string root = dir.path().string();
  dir.write(".davuriderivo/davuriderivo.json", R"({"image": "img:1"})");
  dir.write("array.json", R"(["secret"])");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but the quote after it is no continuation
  // byte, so the text is invalid.
  dir.write("latin1.json", "{\"token\": \"caf\xe9\"}");
  // The file inside is there only to create the folder, which can be opened as a path but not read
  // as a file.
  dir.write("folder/keep", "");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"missing.json", "Cannot read the --secrets-file {f}: No such file or directory (os error 2)"},
      {"array.json", "--secrets-file must point to a JSON object"},
      {"latin1.json", "Cannot read the --secrets-file {f}: stream did not contain valid UTF-8"},
      {"folder", "Cannot read the --secrets-file {f}: Is a directory (os error 21)"},
  };
  // exec carries the option within its row, because words behind "true" belong to the command
  // being executed. For the other two it is appended in the loop.
  const std::vector<std::vector<std::string>> commands = {
      {"up", "--workspace-folder", root},
      {"run-user-commands", "--workspace-folder", root},
      {"exec", "--workspace-folder", root, "--secrets-file", "{f}", "true"},
  };
  for (const auto& command : commands) {
    for (const auto& [file, message] : files) {
      // A new engine for each pair of command and file, so the calls checked at the end are those
      // of this run alone.
      const testbed::StandinEngine engine;
      const std::string path = root + "/" + file;
      std::vector<std::string> args;
      for (const std::string& word : command) args.push_back(word == "{f}" ? path : word);
      if (command.front() != "exec") args.insert(args.end(), {"--secrets-file", path});
      // Placed right behind the command word, which for exec is still ahead of the command to
      // execute.
      args.insert(args.begin() + 1, {"--docker-path", engine.path()});
      const auto result = testbed::run_cli(args, "", engine.env());
      const std::string expected = testbed::fill_marks(message, {{"{f}", path}});
      EXPECT_EQ(result.status, 1) << command.front() << " " << file;
      EXPECT_EQ(result.out, "") << command.front() << " " << file;
      EXPECT_EQ(result.err, expected + "\n") << command.front() << " " << file;
      // The empty call list is what shows the order; status and message alone would also fit a
      // check made after the engine had been asked.
      EXPECT_EQ(engine.call_args(), std::vector<std::vector<std::string>>{}) << command.front() << " " << file;
    }
  }
}

}  // namespace
}  // namespace davuriderivo::app
