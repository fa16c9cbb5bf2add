/*
 * Checks how the command environment is put together, first in pieces and then through the engine.
 * The first tests take plain text: listing lines, quoted words, the lookup script, passwd lines,
 * the choice of HOME and the exec words. The later ones hand a scripted engine to
 * resolve_container_command_env or add_remote_user_home and compare the HOME they return, the
 * calls the engine received, or the error. Inspect and account lookup may run at the same time, so
 * these tests either accept both orders or use MeetingEngine, whose two answers wait for each
 * other.
 */
#include "container/command_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/process.hpp"
#include "container/inspect.hpp"
#include "container/standin_scope_test.hpp"
#include "support/fake_engine.hpp"

namespace davuriderivo::container {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::json;

TEST(EngineListing, YieldsIdsInOrder) {
  // Five lines take part: an empty one, a blank one, "two words" with a space inside, and two ids.
  // The first three are skipped, and def456 loses its tab and spaces before it is returned.
  const auto lines = split_output_lines("\n  \r\ntwo words\r\nabc123\r\n\t def456 \r\n");
  std::span<const std::string> remaining(lines);
  Strings ids;
  while (auto id = find_first_matching_line(remaining)) ids.push_back(*id);
  EXPECT_EQ(ids, (Strings{"abc123", "def456"}));
  // The call that ended the loop found nothing more and emptied the span, so a caller can use the
  // span itself to see that the listing is used up.
  EXPECT_TRUE(remaining.empty());

  // Unicode white space (no-break space, ideographic space) counts as blank too.
  const auto unicode = split_output_lines("\u00a0\nid\u3000x\n\u2003id2\u00a0\n");
  // The first line trims to nothing, the second has an ideographic space between its letters, and
  // the third has wide spaces at its ends only, so id2 is the single match.
  std::span<const std::string> rest(unicode);
  EXPECT_EQ(find_first_matching_line(rest), "id2");
  EXPECT_EQ(find_first_matching_line(rest), std::nullopt);
}

TEST(ShellQuoting, SingleQuotesStayOneWord) {
  EXPECT_EQ(quote_shell_word("a b"), "'a b'");
  // Without the C++ escapes the word reads 'it'\''s': the quote closes, an escaped quote follows,
  // and a new quoted part opens. The shell joins the three parts into one word.
  EXPECT_EQ(quote_shell_word("it's"), "'it'\\''s'");
  // The path is quoted on its own in both halves. An absent path passes through the first half, so
  // a HOME that has not been created yet is accepted.
  EXPECT_EQ(build_writability_test("/home/o'k"), "[ ! -e '/home/o'\\''k' ] || [ -w '/home/o'\\''k' ]");
}

TEST(AccountLookup, ScriptText) {
  // The user goes in twice, once as a quoted word for getent and once inside the grep pattern. The
  // pattern is anchored to the name field or to the third field, and the closing "|| true" turns
  // "no such user" into exit 0 with empty output.
  EXPECT_EQ(build_account_lookup_script("dev"),
            " (command -v getent >/dev/null 2>&1 && getent passwd 'dev' || grep -E "
            "'^dev:|^[^:]*:[^:]*:dev:' /etc/passwd || true)");
  // The two uses need different escapes: getent gets the dot as it is, while the pattern gets "\."
  // because a bare dot would match any character. The quote is written the shell way in both.
  EXPECT_EQ(build_account_lookup_script("a.b'c"),
            " (command -v getent >/dev/null 2>&1 && getent passwd 'a.b'\\''c' || grep -E "
            "'^a\\.b'\\''c:|^[^:]*:[^:]*:a\\.b'\\''c:' /etc/passwd || true)");
}

// Runs the lookup script with /bin/sh against a fixture passwd file, without getent on PATH,
// so the grep alternative answers.
std::string run_grep_fallback(const std::string& user, const std::string& passwd) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's folder.
  // Calls within one process share the name, which works because each call removes the folder when
  // it ends.
  const fs::path dir = fs::temp_directory_path() / ("container-env-test-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  { std::ofstream(dir / "passwd") << passwd; }
  const char* grep = fs::exists("/usr/bin/grep") ? "/usr/bin/grep" : "/bin/grep";
  // create_symlink fails when the name exists, so a link left by an interrupted run with the same
  // process id has to go first.
  fs::remove(dir / "bin" / "grep");
  fs::create_symlink(grep, dir / "bin" / "grep");

  std::string script = build_account_lookup_script(user);
  // 11 is the length of "/etc/passwd", so exactly that path is swapped for the fixture's and the
  // rest of the script runs as built.
  script.replace(script.find("/etc/passwd"), 11, (dir / "passwd").string());
  // The shell is named by its full path because PATH holds just the folder with the grep link.
  // There "command -v getent" fails and the script goes on to grep.
  base::ProcessCommand command{
      "/bin/sh", {"-c", script}, std::nullopt, {{"PATH", (dir / "bin").string()}}, base::TraceLevel::Info};
  const auto output = base::run_process_capture(command);
  fs::remove_all(dir);
  return output ? output->stdout : "";
}

TEST(AccountLookup, GrepFallbackMatchesWholeNameOrUid) {
  // devops stands before dev on purpose: a pattern without the ":" after the name would print the
  // devops line first, and the parser takes the first line.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "devops:x:1001:1001::/home/devops:/bin/sh\n"
      "dev:x:1000:1000::/home/dev:/bin/sh\n"
      "a.b:x:1002:1002::/home/ab:/bin/sh\n"
      "axb:x:1003:1003::/home/axb:/bin/sh\n";
  struct Case {
    std::string user;
    std::string home;
  };
  const std::vector<Case> cases = {
      {"dev", "/home/dev"},                   // not the earlier devops line
      {"1000", "/home/dev"},                  // numeric uid in the third field
      {"a.b", "/home/ab"},                    // "." is literal
      {"axb", "/home/axb"},  {"nobody", ""},  // no line: empty output, exit 0
  };
  for (const auto& c : cases) {
    const auto entry = parse_passwd_output(run_grep_fallback(c.user, passwd));
    // No entry and an entry without a home both become "" here, which is what the nobody case
    // expects.
    EXPECT_EQ(entry ? entry->home : std::string(), c.home) << c.user;
  }
}

TEST(AccountLookup, PasswdOutputFields) {
  // The leading spaces and the carriage return are trimmed away and the second line is ignored.
  // The fifth field, "Dev", has no member in PasswdEntry, so home comes from the sixth field and
  // shell from the seventh.
  const auto full = parse_passwd_output("  dev:x:1000:1001:Dev:/home/dev:/bin/bash\r\nnext\n\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "dev");
  EXPECT_EQ(full->uid, "1000");
  EXPECT_EQ(full->gid, "1001");
  EXPECT_EQ(full->home, "/home/dev");
  EXPECT_EQ(full->shell, "/bin/bash");

  // A line with too few fields still counts as an entry; the fields it lacks stay empty. Only an
  // empty first line gives none.
  const auto short_line = parse_passwd_output("u:x\n");
  ASSERT_TRUE(short_line);
  EXPECT_EQ(short_line->uid, "");
  EXPECT_EQ(short_line->home, "");
  EXPECT_EQ(parse_passwd_output("\n\n"), std::nullopt);
  EXPECT_EQ(parse_passwd_output(""), std::nullopt);
}

TEST(HomeLadder, DecidesInOrder) {
  const PasswdEntry dev{"dev", "1000", "1000", "/home/dev", "/bin/sh"};
  const PasswdEntry root{"root", "0", "0", "/root", "/bin/sh"};
  const PasswdEntry app{"app", "1001", "1001", "/home/app", "/bin/sh"};
  // An account that exists but names no home. With no candidate its empty home is returned as it
  // is; "/root" is for the case where there is no account either.
  const PasswdEntry no_home{"x", "5", "5", "", ""};
  struct Case {
    std::string name;
    std::optional<std::string> candidate;
    std::optional<PasswdEntry> entry;
    std::optional<bool> writable;  // none: the test must not run
    std::string home;
  };
  // The rows follow the order of the decision. For example /data/home differs from app's /home/app
  // and app is not root, so the writable answer decides: true keeps /data/home, false gives
  // /home/app.
  const std::vector<Case> cases = {
      {"account agrees", "/home/dev", dev, std::nullopt, "/home/dev"},
      {"root account keeps candidate", "/srv/home", root, std::nullopt, "/srv/home"},
      {"writable candidate", "/data/home", app, true, "/data/home"},
      {"unwritable candidate gives account home", "/data/home", app, false, "/home/app"},
      {"no account, writable", "/data/home", std::nullopt, true, "/data/home"},
      {"no account, unwritable", "/data/home", std::nullopt, false, "/root"},
      {"no candidate", std::nullopt, app, std::nullopt, "/home/app"},
      {"no candidate, empty account home", std::nullopt, no_home, std::nullopt, ""},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "/root"},
  };
  for (const auto& c : cases) {
    // Set by the callback and later compared with whether the row has a writable answer, so a test
    // that runs without need fails the row just as a missing one does.
    bool tested = false;
    const auto result = decide_home(c.candidate, c.entry, [&](const std::string& path) {
      tested = true;
      EXPECT_EQ(path, *c.candidate);
      // A row without an answer should not get here; false merely gives the callback something to
      // return, and the check of `tested` reports the call.
      return std::expected<bool, std::string>(c.writable.value_or(false));
    });
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, c.home) << c.name;
    EXPECT_EQ(tested, c.writable.has_value()) << c.name;
  }
  // With no account to agree with, the candidate has to be tested, so the callback's error becomes
  // the result instead of a fallback home.
  const auto failed = decide_home("/x", std::nullopt, [](const std::string&) {
    return std::expected<bool, std::string>(std::unexpected("engine gone"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "engine gone");
}

TEST(ContainerEnvArgs, ValuesTravelOutsideTheCommandLine) {
  // The length 3 keeps the zero byte and the "b" after it; built from the bare literal, the value
  // would end at "a".
  const ContainerCommandEnv env = {
      {"API_TOKEN", "s3cret"},    {"EMPTY", ""},    {"HOME", "/home/dev"},          {"PATH", "/bin:/x"},
      {"DOCKER_HOST", "tcp://x"}, {"", "nameless"}, {"NUL", std::string("a\0b", 3)}};
  const auto out = build_container_env_args(env);
  // The words follow the sorted names, the empty name first. API_TOKEN and EMPTY stand there by
  // name alone. HOME, PATH and DOCKER_HOST would change the engine client's own behaviour, and an
  // empty name or a zero byte cannot be held by an environment, so those keep their value inline.
  // The 7 is four bytes of "NUL=" plus three of value.
  const Strings expected_args = {"-e", "=nameless",   "-e", "API_TOKEN",      "-e", "DOCKER_HOST=tcp://x",
                                 "-e", "EMPTY",       "-e", "HOME=/home/dev", "-e", std::string("NUL=a\0b", 7),
                                 "-e", "PATH=/bin:/x"};
  EXPECT_EQ(out.args, expected_args);
  const std::map<std::string, std::string> expected_env = {{"API_TOKEN", "s3cret"}, {"EMPTY", ""}};
  EXPECT_EQ(out.child_env, expected_env);
}

TEST(ContainerCommandEnvResolution, NoProbeWhenHomeIsGiven) {
  StandinScope standin;
  // "HOME=" sets HOME to an empty value, and that counts as set, so no home is looked for. The
  // null member B leaves no entry.
  const auto env = resolve_container_command_env({.remote_env = {"HOME="}}, standin.client(),
                                                 {{"remoteEnv", {{"A", "1"}, {"B", nullptr}}}}, "c1");
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(*env, (ContainerCommandEnv{{"A", "1"}, {"HOME", ""}}));
  // A HOME that is given must cost no engine call at all, not even the inspect.
  EXPECT_TRUE(standin.engine.call_args().empty());
}

TEST(ContainerCommandEnvResolution, EngineCallsOfTheProbe) {
  StandinScope standin;
  // The 7 in Env is not a string and has to be passed over without an error. Config.User is not
  // used here, since remoteUser is configured.
  standin.engine.add_rule(
      {{"inspect", "c1"}, R"([{"Config":{"User":"1000:1000","Env":["HOME=/srv/home","PATH=/bin",7]}}])"});
  // The rules give just the first words of a call. The account lookup names the container right
  // after "-i", while the writability test has "--user" there, so each gets its own answer; exit 1
  // means not writable.
  standin.engine.add_rule({{"exec", "-i", "c1", "/bin/sh"}, "app:x:1000:1000::/home/app:/bin/sh\n"});
  standin.engine.add_rule({{"exec", "-i", "--user"}, "", "", 1});
  // The container's own HOME, /srv/home, overlays the one in containerEnv, so /ignored must not
  // show up in the writability test below.
  const json config = {{"remoteUser", "it's"}, {"containerEnv", {{"HOME", "/ignored"}}}};
  const auto env = resolve_container_command_env({}, standin.client(), config, "c1");
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->at("HOME"), "/home/app");  // the candidate /srv/home failed the test
  auto calls = standin.engine.call_args();
  // An assertion that stops the test, because the lines below index three calls.
  ASSERT_EQ(calls.size(), 3u);
  // The configured user's lookup runs beside the inspect: either may start first.
  if (calls[0][0] == "exec") std::swap(calls[0], calls[1]);
  EXPECT_EQ(calls[0], (Strings{"inspect", "c1"}));
  EXPECT_EQ(calls[1], (Strings{"exec", "-i", "c1", "/bin/sh", "-lc", build_account_lookup_script("it's")}));
  // The lookup above runs without "--user", but this test has to run as the configured user, since
  // "-w" answers for whoever runs it.
  EXPECT_EQ(calls[2], (Strings{"exec", "-i", "--user", "it's", "c1", "/bin/sh", "-lc",
                               "[ ! -e '/srv/home' ] || [ -w '/srv/home' ]"}));
}

TEST(ContainerCommandEnvResolution, LookupUserAndFailures) {
  struct UserCase {
    json config;
    std::optional<std::string> image_user;
    std::string user;
  };
  // "1000:1000" is cut to "1000". In the fourth row the number in remoteUser is not usable, yet
  // containerUser is not tried after it and the image user is taken. In the fifth the empty
  // containerUser becomes root instead of falling through to the image user.
  const std::vector<UserCase> users = {
      {json::object(), "1000:1000", "1000"},
      {{{"remoteUser", "0"}}, "node", "root"},
      {{{"containerUser", "root:root"}}, std::nullopt, "root"},
      {{{"remoteUser", 5}, {"containerUser", "dev"}}, "img", "img"},
      {{{"containerUser", ""}}, "img", "root"},
      {json::object(), std::nullopt, "root"},
  };
  for (const auto& c : users) {
    EXPECT_EQ(select_lookup_user(c.config, c.image_user), c.user) << c.config.dump();
  }

  // The "[]" answer holds no container but is not an error by itself: the lookup still runs, and
  // its failure is what gets reported. The "gone" rule fails the inspect itself, so its stderr
  // becomes the error.
  StandinScope standin;
  standin.engine.add_rule({{"inspect", "text"}, "not json"});
  standin.engine.add_rule({{"inspect", "gone"}, "", "Error: No such object: gone", 1});
  standin.engine.add_rule({{"inspect", "empty"}, "[]"});
  standin.engine.add_rule({{"exec", "-i", "empty"}, "", "OCI runtime exec failed", 126});
  EXPECT_TRUE(resolve_container_command_env({}, standin.client(), json::object(), "text")
                  .error()
                  .starts_with("Invalid inspect JSON: "));
  EXPECT_EQ(resolve_container_command_env({}, standin.client(), json::object(), "gone").error(),
            "Error: No such object: gone");
  EXPECT_EQ(resolve_container_command_env({}, standin.client(), json::object(), "empty").error(),
            "OCI runtime exec failed");
}

// An engine whose inspect and account lookup each answer only once the other has arrived (else,
// after a few seconds, they fail): what passes only when the two run side by side.
class MeetingEngine {
 public:
  explicit MeetingEngine(std::string inspect_answer) : inspect_answer_(std::move(inspect_answer)) {}

  std::expected<base::ProcessOutput, base::SpawnError> answer(const base::ProcessCommand& command) {
    // The word at index 2 tells the two kinds of exec apart: "--user" there marks the writability
    // test, which is answered at once with success and does not take part in the meeting.
    const bool inspect = command.args[0] == "inspect";
    const bool lookup = command.args[0] == "exec" && command.args[2] != "--user";
    if (!inspect && !lookup) return base::ProcessOutput{"", "", 0};
    // Guards both flags. The wait below releases it while sleeping, which is what lets the other
    // call come in and raise its own flag.
    std::unique_lock lock(mutex_);
    (inspect ? inspect_arrived_ : lookup_arrived_) = true;
    arrived_.notify_all();
    // Whoever comes second finds both flags raised and goes straight on; the first is woken by the
    // notify. The limit of five seconds turns one-after-the-other calls into a failed test instead
    // of a hang.
    const bool met =
        arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return inspect_arrived_ && lookup_arrived_; });
    if (!met) return base::ProcessOutput{"", "not side by side", 1};
    if (inspect) return base::ProcessOutput{inspect_answer_, "", 0};
    return base::ProcessOutput{"dev:x:1000:1000::/home/dev:/bin/sh\n", "", 0};
  }

 private:
  std::string inspect_answer_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool inspect_arrived_ = false;
  bool lookup_arrived_ = false;
};

// A configured user is looked up beside the inspect; once both answered, HOME is decided from
// both as before (the container's HOME agrees with the account), with one call each.
TEST(ContainerCommandEnvResolution, ConfiguredUserIsLookedUpBesideTheInspect) {
  // Config.User says root while the configuration says dev, so a lookup that used the inspect's
  // user would show up in the recorded scripts. HOME equals the account's home, so no writability
  // test is needed.
  MeetingEngine meeting(R"([{"Config":{"User":"root","Env":["HOME=/home/dev"]}}])");
  const testbed::FakeEngine client([&](const base::ProcessCommand& command) { return meeting.answer(command); });
  for (const char* member : {"remoteUser", "containerUser"}) {
    const json config = {{member, "dev"}};
    // Each round gets its own scope so that it makes its own inspect; the count of four calls
    // below relies on that.
    InspectMemoScope fresh;
    const auto env = resolve_container_command_env({}, client, config, "c1");
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->at("HOME"), "/home/dev");
  }
  std::vector<Strings> lookups;
  for (const auto& call : client.calls()) {
    if (call.args[0] == "exec") lookups.push_back(call.args);
  }
  // Two rounds, each with one inspect and one lookup.
  EXPECT_EQ(client.calls().size(), 4u);
  EXPECT_EQ(lookups,
            std::vector<Strings>(2, {"exec", "-i", "c1", "/bin/sh", "-lc", build_account_lookup_script("dev")}));
}

// A Config.User known without the inspect (a container just made from an inspected image) is
// looked up beside the inspect like a configured user; the inspect has the last word, so a user
// it contradicts is looked up again and HOME is that account's.
TEST(ContainerCommandEnvResolution, AKnownUserIsLookedUpBesideTheInspectWhichHasTheLastWord) {
  // Env is empty, so there is no candidate and HOME can come from the account alone.
  MeetingEngine meeting(R"([{"Config":{"User":"dev","Env":[]}}])");
  const testbed::FakeEngine beside([&](const base::ProcessCommand& command) { return meeting.answer(command); });
  const auto env = add_remote_user_home({}, beside, json::object(), "c1", "dev");
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->at("HOME"), "/home/dev");
  // The inspect confirmed dev, so the first lookup's answer is used and there is no second one.
  EXPECT_EQ(beside.calls().size(), 2u);

  // Answers by the script's text: the script for app gets app's account and any other gets dev's,
  // so the HOME below shows which lookup was used in the end.
  const testbed::FakeEngine contradicted([](const base::ProcessCommand& command) {
    if (command.args[0] == "inspect") return base::ProcessOutput{R"([{"Config":{"User":"app"}}])", "", 0};
    const std::string& script = command.args.back();
    if (script == build_account_lookup_script("app"))
      return base::ProcessOutput{"app:x:1:1::/home/app:/bin/sh\n", "", 0};
    return base::ProcessOutput{"dev:x:2:2::/home/dev:/bin/sh\n", "", 0};
  });
  const auto corrected = add_remote_user_home({}, contradicted, json::object(), "c1", "dev");
  ASSERT_TRUE(corrected) << corrected.error();
  EXPECT_EQ(corrected->at("HOME"), "/home/app");
  std::vector<std::string> looked_up;
  for (const auto& call : contradicted.calls()) {
    if (call.args[0] == "exec") looked_up.push_back(call.args.back());
  }
  // dev is looked up on the strength of the known user; app follows once the inspect has named it.
  // The order is fixed because the second lookup needs the inspect's answer.
  EXPECT_EQ(looked_up, (Strings{build_account_lookup_script("dev"), build_account_lookup_script("app")}));
}

// When both fail, the inspect's error is the one reported, as when the lookup followed it; a
// lookup that alone fails is reported as before.
TEST(ContainerCommandEnvResolution, InspectErrorComesFirstBesideTheLookup) {
  const json config = {{"remoteUser", "dev"}};
  const testbed::FakeEngine both_fail([](const base::ProcessCommand& command) {
    if (command.args[0] == "inspect") return base::ProcessOutput{"", "Error: No such object: c1", 1};
    return base::ProcessOutput{"", "OCI runtime exec failed", 126};
  });
  // Either call may fail first in time, so the error must be picked by rank and not by arrival.
  EXPECT_EQ(resolve_container_command_env({}, both_fail, config, "c1").error(), "Error: No such object: c1");
  const testbed::FakeEngine lookup_fails([](const base::ProcessCommand& command) {
    // A Config without User or Env is enough here, since the configured user needs neither; the
    // failed lookup is then the one error left.
    if (command.args[0] == "inspect") return base::ProcessOutput{R"([{"Config":{}}])", "", 0};
    return base::ProcessOutput{"", "OCI runtime exec failed", 126};
  });
  EXPECT_EQ(resolve_container_command_env({}, lookup_fails, config, "c1").error(), "OCI runtime exec failed");
}

}  // namespace
}  // namespace davuriderivo::container
