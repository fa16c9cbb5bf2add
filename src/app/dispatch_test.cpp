/*
 * Tests command-line dispatch inside the test process: taking out global options, the order of
 * usage errors, help pages, the unsupported path record, OCI auth state and the printing of
 * results. The larger tests are tables of word lists with the exact result expected, and a failed
 * check names its row. Output is read through gtest's stream capture, which allows one open
 * capture per stream, so the helpers end both before they return. Environment variables and the
 * thread's OCI auth state outlast a test unless put back, so tests that change them also restore
 * them. The signal test works in a forked child, because the signal ends the process that gets it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/dispatch.hpp"
#include "base/interrupt.hpp"

#include "support/testbed.hpp"

namespace davuriderivo::app {
namespace {

using Words = std::vector<std::string>;

// One extraction row: the words given, the words that must remain in their order, the host values
// collected and whether hardening ends up on. Host values are compared as raw text because
// extraction does not judge their form: an empty separate word passes here and is refused later,
// when dispatch checks the options.
struct GlobalCase {
  Words words;
  Words kept;
  Words hosts;
  bool hardening;
};

// A bare hardening flag takes the next word only if that word is a boolean: "no" and "0" are
// consumed, while "maybe" stays for the command and the flag counts as true. Repeats that agree
// are accepted, host values add up in the order given, and a longer name such as
// --oci-auth-hardening-x is left in place.
TEST(GlobalOptions, TakenOutBeforeTheCommandRuns) {
  // The exec rows show where the scan ends. A value option of exec keeps the word after it, so
  // --oci-auth-hardening behind --workspace-folder stays and hardening remains off. A boolean such
  // as --mount-workspace-git-root takes only a boolean word, so a global option behind it is still
  // taken out. An empty word already counts as the command to execute. In the last row exec is not
  // the command word, so the flag is removed as for up.
  const std::vector<GlobalCase> cases = {
      {{"--oci-auth-hardening"}, {}, {}, true},
      {{"--oci-auth-hardening", "--help"}, {"--help"}, {}, true},
      {{"--oci-auth-hardening", "no", "up"}, {"up"}, {}, false},
      {{"--oci-auth-hardening", "--oci-auth-hardening=on", "up"}, {"up"}, {}, true},
      {{"--oci-auth-hardening=false", "up", "--oci-auth-hardening", "0"}, {"up"}, {}, false},
      {{"up", "--oci-auth-hardening", "maybe"}, {"up", "maybe"}, {}, true},
      {{"up", "--allow-cross-origin-auth-host", ""}, {"up"}, {""}, false},
      {{"--allow-cross-origin-auth-host", "a=b", "bogus"}, {"bogus"}, {"a=b"}, false},
      {{"up", "--allow-cross-origin-auth-host=a=b", "--allow-cross-origin-auth-host", "c=d"},
       {"up"},
       {"a=b", "c=d"},
       false},
      {{"up", "--", "--oci-auth-hardening", "--allow-cross-origin-auth-host"},
       {"up", "--", "--oci-auth-hardening", "--allow-cross-origin-auth-host"},
       {},
       false},
      {{"up", "--oci-auth-hardening-x", "--allow-cross-origin-auth-hostx"},
       {"up", "--oci-auth-hardening-x", "--allow-cross-origin-auth-hostx"},
       {},
       false},
      // exec: global options end where the command to execute begins.
      {{"exec", "--oci-auth-hardening", "ls", "--oci-auth-hardening"},
       {"exec", "ls", "--oci-auth-hardening"},
       {},
       true},
      {{"exec", "--workspace-folder", "--oci-auth-hardening", "ls"},
       {"exec", "--workspace-folder", "--oci-auth-hardening", "ls"},
       {},
       false},
      {{"exec", "--mount-workspace-git-root", "false", "--oci-auth-hardening", "ls"},
       {"exec", "--mount-workspace-git-root", "false", "ls"},
       {},
       true},
      {{"exec", "--mount-workspace-git-root", "--oci-auth-hardening", "ls"},
       {"exec", "--mount-workspace-git-root", "ls"},
       {},
       true},
      {{"exec", "--skip-feature-auto-mapping", "ls"}, {"exec", "--skip-feature-auto-mapping", "ls"}, {}, false},
      {{"exec", "--workspace-folder=/w", "--oci-auth-hardening", "ls"},
       {"exec", "--workspace-folder=/w", "ls"},
       {},
       true},
      {{"exec", "--workspace-folder", "--", "--oci-auth-hardening"},
       {"exec", "--workspace-folder", "--", "--oci-auth-hardening"},
       {},
       false},
      {{"exec", "", "--oci-auth-hardening"}, {"exec", "", "--oci-auth-hardening"}, {}, false},
      {{"--oci-auth-hardening", "exec", "ls", "--allow-cross-origin-auth-host", "x"},
       {"exec", "ls", "--allow-cross-origin-auth-host", "x"},
       {},
       true},
      {{"up", "exec", "--oci-auth-hardening", "ls"}, {"up", "exec", "ls"}, {}, true},
  };
  for (const auto& c : cases) {
    auto extracted = extract_global_options(c.words);
    // Ends the test on a failure, since the checks below dereference the result. The streamed
    // error() is evaluated only when the assertion fails, so it is not read from a result that
    // holds a value.
    ASSERT_TRUE(extracted) << testing::PrintToString(c.words) << ": " << extracted.error();
    EXPECT_EQ(extracted->kept, c.kept) << testing::PrintToString(c.words);
    EXPECT_EQ(extracted->oci_auth.allow_cross_origin_auth_hosts, c.hosts) << testing::PrintToString(c.words);
    EXPECT_EQ(extracted->oci_auth.oci_auth_hardening, c.hardening) << testing::PrintToString(c.words);
  }
}

// Conflicts are found between parsed values, not spellings: "yes" clashes with "off", while the
// table above accepts a bare flag beside "=on". A word that is no boolean is an error only in the
// "=" form, and the match is case-sensitive, so TRUE is refused.
TEST(GlobalOptions, ConflictsAndMissingValues) {
  // What counts as missing depends on the form: nothing after "=" is missing, whereas a separate
  // empty word is a value. A following word that starts with "-" is not taken as the value either,
  // not even a lone "-".
  const std::string missing = "Missing value for option: --allow-cross-origin-auth-host";
  const std::string conflict = "Option --oci-auth-hardening may not be repeated with conflicting values";
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"up", "--oci-auth-hardening", "--oci-auth-hardening=false"}, conflict},
      {{"--oci-auth-hardening", "false", "up", "--oci-auth-hardening"}, conflict},
      {{"--oci-auth-hardening=yes", "--oci-auth-hardening", "off"}, conflict},
      {{"--oci-auth-hardening=maybe", "up"},
       "Invalid value for option --oci-auth-hardening: maybe. Expected true or false"},
      {{"--oci-auth-hardening=", "up"}, "Invalid value for option --oci-auth-hardening: . Expected true or false"},
      {{"--oci-auth-hardening=TRUE"}, "Invalid value for option --oci-auth-hardening: TRUE. Expected true or false"},
      {{"up", "--allow-cross-origin-auth-host="}, missing},
      {{"up", "--allow-cross-origin-auth-host"}, missing},
      {{"up", "--allow-cross-origin-auth-host", "--oci-auth-hardening"}, missing},
      {{"up", "--allow-cross-origin-auth-host", "-x"}, missing},
      {{"exec", "--allow-cross-origin-auth-host", "-", "ls"}, missing},
  };
  for (const auto& [words, message] : cases) {
    auto extracted = extract_global_options(words);
    // Guards the next line, because error() may be read only from a result without a value.
    ASSERT_FALSE(extracted) << testing::PrintToString(words);
    EXPECT_EQ(extracted.error(), message) << testing::PrintToString(words);
  }
}

// The exit status with both streams in full, so that a case can also require a stream to have
// stayed empty.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs one command line in this process, without a program name in front. Both captures end before
// the return; gtest aborts when a capture starts while another is open on the same stream.
Outcome dispatch(const Words& words) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = dispatch_command_line(words);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {status, std::move(out), std::move(err)};
}

// An empty command line prints the root page, so the expected text comes from the program itself
// and the rows need no copy of it.
std::string root_help() { return dispatch({}).out; }

// The rows pin which answer wins when several could apply. A leading help or version flag ends the
// run before later words are looked at, so "--version --bogus" succeeds. Global options without a
// command print the root page but return 2. A command's own option errors come before the
// hardening rule, so --bogus is reported even when a host is allowed without hardening.
TEST(Dispatch, HelpVersionAndUsageErrorsInOrder) {
  const std::string root = root_help();
  // Ties the captured page to known text; without this the rows below would agree with whatever
  // the program printed.
  ASSERT_TRUE(root.starts_with("davuriderivo <command>\n\nCommands:\n"));
  const std::string version = "0.0.66\n";
  struct Case {
    Words words;
    int status;
    std::string out;
    std::string err;
  };
  // A leading log format is recognised only as two separate words: a lone --log-format and the "="
  // spelling are both reported as an unsupported command. A value option does not swallow an
  // option of the command, so "build --image-name --log-level info" is a missing value, not an
  // image called --log-level. A boolean option leaves "maybe" alone, which then fails as an
  // unknown argument.
  const std::vector<Case> cases = {
      {{"-h"}, 0, root, ""},
      {{"--help", "up"}, 0, root, ""},
      {{"--version"}, 0, version, ""},
      {{"--version", "--bogus"}, 0, version, ""},
      {{"--log-format", "json"}, 2, root, ""},
      {{"--log-format", "xml", "up"}, 2, "", "Unsupported log format: xml\n"},
      {{"--log-format"}, 2, "", "Unsupported command: --log-format\n"},
      {{"--log-format=json", "up"}, 2, "", "Unsupported command: --log-format=json\n"},
      {{"--log-format", "json", "--version"}, 0, version, ""},
      {{"--oci-auth-hardening"}, 2, root, ""},
      {{"--oci-auth-hardening", "--help"}, 0, root, ""},
      {{"--oci-auth-hardening", "true", "--version"}, 0, version, ""},
      {{"--oci-auth-hardening=maybe", "up"},
       2,
       "",
       "Invalid value for option --oci-auth-hardening: maybe. Expected true or false\n"},
      {{"--allow-cross-origin-auth-host", "a=b", "bogus"}, 2, "", "Unsupported command: bogus\n"},
      {{"Up"}, 2, "", "Unsupported command: Up\n"},
      {{"up", "--version"}, 0, version, ""},
      {{"features", "test", "--version"}, 0, version, ""},
      {{"up", "--bogus"}, 2, "", "Unknown option: --bogus: davuriderivo up\n"},
      {{"up", "-f", "x"}, 2, "", "Unknown option: -f: davuriderivo up\n"},
      {{"up", "--pull=always"},
       2,
       "",
       "Option --pull is not supported by davuriderivo up. Use --pull-always instead.\n"},
      {{"up", "--", "x"}, 2, "", "Unknown argument: x: davuriderivo up\n"},
      {{"features", "info", "a", "b", "c"}, 2, "", "Unknown argument: c: davuriderivo features info\n"},
      // A value option needs a value that is no option of the command, global options included.
      {{"build", "--image-name", "--log-level", "info"}, 2, "", "Missing value for option: --image-name\n"},
      {{"build", "--label", "--push"}, 2, "", "Missing value for option: --label\n"},
      {{"up", "--workspace-folder", "--allow-cross-origin-auth-host", "a=b"},
       2,
       "",
       "Missing value for option: --workspace-folder\n"},
      {{"exec", "--workspace-folder", "--oci-auth-hardening", "ls"},
       2,
       "",
       "Missing value for option: --workspace-folder\n"},
      {{"up", "--remove-existing-container", "maybe"}, 2, "", "Unknown argument: maybe: davuriderivo up\n"},
      {{"features", "publish", "--output-dir", "", "x"},
       2,
       "",
       "Empty value for option --output-dir: a path is required.\n"},
      // The hardening rule comes after validation and before any handler.
      {{"--allow-cross-origin-auth-host", "a=b", "up"},
       2,
       "",
       "--allow-cross-origin-auth-host requires --oci-auth-hardening.\n"},
      {{"up", "--bogus", "--allow-cross-origin-auth-host", "a=b"}, 2, "", "Unknown option: --bogus: davuriderivo up\n"},
      {{"--oci-auth-hardening", "--allow-cross-origin-auth-host", "a/x=b", "up"},
       2,
       "",
       "Invalid cross-origin auth host 'a/x=b'. Expected '<registry-host>=<auth-host>'.\n"},
      {{"--oci-auth-hardening", "--allow-cross-origin-auth-host", "", "up"},
       2,
       "",
       "Invalid cross-origin auth host ''. Expected '<registry-host>=<auth-host>'.\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = dispatch(c.words);
    EXPECT_EQ(outcome.status, c.status) << testing::PrintToString(c.words);
    EXPECT_EQ(outcome.out, c.out) << testing::PrintToString(c.words);
    EXPECT_EQ(outcome.err, c.err) << testing::PrintToString(c.words);
  }
}

// The path is read only up to the help flag: "features test -h" shows the page of the subcommand,
// while "features --help test" shows that of features, because "test" comes after the flag.
TEST(Dispatch, CommandHelpComesFromTheDeepestPath) {
  const Outcome test_page = dispatch({"features", "test", "-h"});
  EXPECT_EQ(test_page.status, 0);
  EXPECT_TRUE(test_page.out.starts_with("davuriderivo features test [target]\n\nTest Features\n")) << test_page.out;
  const Outcome features_page = dispatch({"--oci-auth-hardening", "features", "--help", "test"});
  EXPECT_TRUE(features_page.out.starts_with("davuriderivo features\n\nFeatures commands\n")) << features_page.out;
  const Outcome up_page = dispatch({"up", "--help"});
  EXPECT_TRUE(up_page.out.starts_with("davuriderivo up\n\nCreate and run dev container\n\nOptions:\n"));
  // The fixed count, final newline included, makes a line added to or lost from the page show up,
  // which the prefix check would miss.
  EXPECT_EQ(std::count(up_page.out.begin(), up_page.out.end(), '\n'), 51);
}

using testbed::ScopedEnv;

// Calls the report directly, since read-configuration has a handler and dispatching it would not
// end here. The words hold only what follows the command word.
Outcome report(std::string_view log_format, const Words& words) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = report_unsupported_path(log_format, "read-configuration", words);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {status, std::move(out), std::move(err)};
}

// The log format changes only the record on standard output; the line on standard error is plain
// text in both cases. Words are joined as given, so "--log-level=debug" keeps its "=".
TEST(Dispatch, UnsupportedPathRecord) {
  // Unset first, so that a value inherited from the caller's environment cannot add the
  // native-only sentence to the lines checked before the switch is turned on.
  const ScopedEnv native_only("DAVURIDERIVO_NATIVE_ONLY", nullptr);
  const Outcome text = report("text", {"--log-level=debug"});
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.out, "Unsupported native command path.\n");
  EXPECT_EQ(text.err, "Unsupported native command path: read-configuration --log-level=debug\n");

  const Outcome json = report("json", {"--log-level", "debug"});
  EXPECT_EQ(json.status, 2);
  // The timestamp differs from run to run, so the text before and after it is matched separately.
  EXPECT_TRUE(json.out.starts_with(R"({"level":3,"text":"Unsupported native command path.","timestamp":)")) << json.out;
  EXPECT_TRUE(json.out.ends_with(",\"type\":\"text\"}\n")) << json.out;
  EXPECT_EQ(json.err, "Unsupported native command path: read-configuration --log-level debug\n");
  // The space after the command word is written even when no words follow, hence the trailing
  // blank.
  EXPECT_EQ(report("text", {}).err, "Unsupported native command path: read-configuration \n");

  // Locals are destroyed in reverse order, so this inner setting ends before the outer one on the
  // same variable.
  const ScopedEnv enabled("DAVURIDERIVO_NATIVE_ONLY", "1");
  EXPECT_EQ(report("text", {"--log-level", "debug"}).err,
            "Unsupported native command path: read-configuration --log-level debug Native-only mode is enabled.\n");
}

// Every option on read-configuration's page reaches its handler, as on every other command.
TEST(Dispatch, ReadConfigurationTakesTheOptionsOfItsPage) {
  const ScopedEnv native_only("DAVURIDERIVO_NATIVE_ONLY", "1");
  testbed::TempDir dir;
  dir.write(".davuriderivo.json", R"({"image":"i"})");
  const std::string folder = dir.path().string();
  // Each option set runs alone after the same base words, so a refused option is named in the
  // failure. --log-format=json is accepted here, behind the command word, though the same word in
  // front of a command is an unsupported command.
  for (const Words& extra : std::vector<Words>{{"--log-level", "debug"},
                                               {"--log-format=json"},
                                               {"--terminal-columns", "80", "--terminal-rows", "24"},
                                               {"--user-data-folder", folder},
                                               {"--include-merged-configuration", "true"}}) {
    Words words = {"read-configuration", "--workspace-folder", folder};
    words.insert(words.end(), extra.begin(), extra.end());
    const Outcome outcome = dispatch(words);
    EXPECT_EQ(outcome.status, 0) << testing::PrintToString(extra) << outcome.err;
    EXPECT_TRUE(outcome.out.starts_with(R"({"configuration":{"configFilePath":)")) << outcome.out;
  }
}

// Only the listed negatives turn the switch off, so "off" itself leaves it on. A value of blanks
// trims to empty and is off, and the byte 0xFF cannot occur in UTF-8.
TEST(Dispatch, NativeOnlySwitch) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, false},  {"", false}, {"  ", false}, {"0", false},   {"no", false}, {" FALSE ", false},
      {"\tNo\n", false}, {"1", true}, {"yes", true}, {"true", true}, {"off", true}, {"\xff", false},
  };
  for (const auto& [value, expected] : cases) {
    const ScopedEnv env("DAVURIDERIVO_NATIVE_ONLY", value);
    EXPECT_EQ(handlers_only_enabled(), expected) << (value ? value : "(unset)");
  }
}

// Opens two scopes one after the other on top of a known outer state: one by hand, one through
// run_command_handler. Afterwards the outer host and both diagnostic flags must be back.
TEST(OciScope, RestoredAfterEveryCommand) {
  // The call returns the options it replaced, so outer_options holds what was in force before the
  // test, while "outer=auth" is now installed. The diagnostics below are swapped in the same way.
  const oci::OciAuthOptions outer_options = oci::install_oci_auth_options({{"outer=auth"}, true});
  const oci::OciAuthDiagnostics outer_diagnostics =
      oci::exchange_oci_auth_diagnostics({.auth_lookup_would_be_blocked = true, .report = true});

  // The returned struct has no destructor that restores anything, so it must be handed to
  // end_oci_auth_scope for the outer state to return.
  OciAuthScope saved = begin_oci_auth_scope({{"inner=auth"}, true});
  EXPECT_EQ(oci::snapshot_oci_auth_options().allow_cross_origin_auth_hosts, Words{"inner=auth"});
  // Both flags were true just before the scope opened, so false here shows that the scope did not
  // inherit the outer record.
  const oci::OciAuthDiagnostics cleared = oci::snapshot_oci_auth_diagnostics();
  EXPECT_FALSE(cleared.report || cleared.auth_lookup_would_be_blocked);
  oci::mark_oci_auth_diagnostics_reportable();
  end_oci_auth_scope(std::move(saved));

  // run_command_handler closes its scope also when no handler takes the command.
  const CommandHandlerOutcome outcome = run_command_handler("no-such-command", {}, {{"cmd=auth"}, true});
  // No handler ran, yet the options with "cmd=auth" were passed in; the checks below would find
  // them if this outcome skipped the restore.
  EXPECT_TRUE(outcome.not_handled);
  EXPECT_EQ(oci::snapshot_oci_auth_options().allow_cross_origin_auth_hosts, Words{"outer=auth"});
  EXPECT_TRUE(oci::snapshot_oci_auth_options().oci_auth_hardening);
  const oci::OciAuthDiagnostics after = oci::snapshot_oci_auth_diagnostics();
  EXPECT_TRUE(after.auth_lookup_would_be_blocked);
  EXPECT_TRUE(after.report);

  // Later tests on this thread would otherwise see the test's state. The checks above are all
  // EXPECT, so a failed one does not skip these lines.
  oci::restore_oci_auth_options(outer_options);
  oci::exchange_oci_auth_diagnostics(outer_diagnostics);
}

// The diagnostics call adds its key only to objects; the array [1] comes out unchanged. Keys print
// sorted because nlohmann::json keeps objects in an ordered map, so "a" precedes "b" although "b"
// was given first.
TEST(Results, PrintedCompactWithDiagnosticsOnObjects) {
  // An empty record makes the output independent of earlier tests: the plain call adds no
  // diagnostics and the other one prints its three flags as false.
  const oci::OciAuthDiagnostics saved = oci::exchange_oci_auth_diagnostics({});
  testing::internal::CaptureStdout();
  EXPECT_EQ(emit_command_result(nlohmann::json{{"b", 1}, {"a", {1, "x y"}}}), 0);
  EXPECT_EQ(emit_command_result_with_diagnostics(nlohmann::json{{"outcome", "success"}}), 0);
  EXPECT_EQ(emit_command_result_with_diagnostics(nlohmann::json::array({1})), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"a\":[1,\"x y\"],\"b\":1}\n"
            "{\"ociAuthDiagnostics\":{\"authLookupWouldBeBlocked\":false,\"authServerRedirect\":false,"
            "\"registryRedirectWouldPreventCredentialForwarding\":false},\"outcome\":\"success\"}\n"
            "[1]\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(emit_command_result(std::unexpected(std::string("Dev container not found."))), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Dev container not found.\n");
  oci::exchange_oci_auth_diagnostics(saved);
}

// The child points its streams at files, installs the interrupt handling, signals itself and then
// emits a result. The parent expects exit status 128 + SIGTERM, which is 143 where SIGTERM is 15,
// and no trace of the result.
TEST(Results, NothingPrintedOnceASignalIsEndingTheCommand) {
  struct Case {
    std::string name;
    CommandResult result;
  };
  // Both kinds are needed, since a success would go to standard output and a failure to standard
  // error.
  const std::vector<Case> cases = {
      {"a success", nlohmann::json{{"outcome", "success"}}},
      {"a failure", std::unexpected(std::string("Dev container not found."))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::TempDir dir;
    const std::filesystem::path out = dir.path() / "out";
    const std::filesystem::path err = dir.path() / "err";
    // The signal decides the child's exit status, so the value returned by emit_command_result
    // travels to the parent through this file.
    const std::filesystem::path returned = dir.path() / "returned";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not return into gtest. It ends in wait_if_interrupted, or else in _exit(0),
    // which the parent's status check rejects; _exit also skips flushing buffers copied from the
    // parent.
    if (pid == 0) {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      // Has to come before the kill: the default action of SIGTERM would end the child by signal
      // and WIFEXITED would be false.
      base::install_interrupt_handling();
      ::kill(::getpid(), SIGTERM);
      // Polls once per millisecond for at most 5000 rounds, about five seconds, so a flag that is
      // never set fails the test instead of hanging it.
      for (int wait = 0; wait < 5000 && !base::interrupted(); ++wait) ::usleep(1000);
      // The command returns its result after the signal came: the dispatcher has it printed.
      std::ofstream(returned) << emit_command_result(c.result);
      // The temporary stream above was closed at the end of its statement, so the "1" is already
      // in the file when the process ends here.
      base::wait_if_interrupted();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    // An unreadable file turns into "none", which cannot match, so a child that ended too early is
    // told apart from one that returned another status.
    EXPECT_EQ(testbed::read_file(returned).value_or("none"), "1");
    EXPECT_EQ(testbed::read_file(out).value_or("?"), "");
    // The one line allowed here comes from the interrupt handling; in the failure case the error
    // text must not appear beside it.
    EXPECT_EQ(testbed::read_file(err).value_or("?"), "Interrupted\n");
  }
}

// One capture spans both calls, so the final comparison also shows that the call without a message
// wrote nothing.
TEST(Results, UsageErrorOnlyWhenThereIsAMessage) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(print_usage_error(std::nullopt));
  EXPECT_TRUE(print_usage_error(std::string("Unknown option: -x: davuriderivo up")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown option: -x: davuriderivo up\n");
}

}  // namespace
}  // namespace davuriderivo::app
