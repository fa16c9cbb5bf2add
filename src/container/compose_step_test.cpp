/*
 * Drives the compose step with a fake engine that records the words of each call and answers
 * through a function the test sets. Some tests call the report and the create and reuse functions
 * directly; the last goes through ensure_dev_container and checks which calls each starting state
 * leads to. Compose calls and plain engine calls land in the same list, so their order can be
 * compared. An answer function may capture local variables by reference, which lets a test change
 * the engine's state between calls.
 */
#include "container/compose_step.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "container/lookup.hpp"
#include "engine/engine.hpp"
#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::container {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// "dc" stands in for the compose executable; the message about a missing executable further down
// has to name it.
const Strings kArgs = {"--docker-compose-path", "dc"};

// The file, service and project name here come back in the expected command words and report
// texts, so a change here has to be made there as well.
image::compose::ComposeProject demo_project() {
  image::compose::ComposeProject project;
  project.compose_files = {"/w/.davuriderivo/docker-compose.yml"};
  project.service = "app";
  project.project_name = "demo";
  project.service_info.image = "img";
  return project;
}

// Answers compose and engine calls by their first distinguishing word.
class ComposeStepTest : public ::testing::Test {
 protected:
  using Answer = std::function<std::expected<base::ProcessOutput, base::SpawnError>(const Strings&)>;

  // Can be called again within a test: the client reads answer_ at each call, so the new function
  // serves from the next call on.
  void answer(Answer answer) { answer_ = std::move(answer); }

  std::vector<Strings> calls;
  const config::ResolvedConfig configuration{"/w", "/w/.davuriderivo/davuriderivo.json",
                                             json{{"dockerComposeFile", "docker-compose.yml"}, {"service", "app"}}};
  const options::RunOptions run_options = options::parse_run_options(kArgs).value();
  // The words are recorded before the answer is made, so a call that fails to start is listed too.
  // An unset answer_ cannot be called, hence the plain success. answer_ is declared last and
  // therefore built after the client, so the client must not be used while the fixture is being
  // constructed.
  const testbed::FakeEngine client{[this](const base::ProcessCommand& command) {
                                     calls.push_back(command.args);
                                     return answer_ ? answer_(command.args) : base::ProcessOutput{"", "", 0};
                                   },
                                   run_options.engine};
  const image::compose::ComposeProject project = demo_project();
  const options::MountOptions mounts;
  // Built from the members above it. Members are initialised in the order of declaration, so this
  // one has to stay below configuration, client, run_options, mounts and project.
  const ContainerRunRequest request{configuration, client,  run_options.container, mounts, "img",
                                    "/workspace",  &project};

 private:
  Answer answer_;
};

// Compares whole words, so "up" is not found inside a path or a project name.
bool has(const Strings& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(ComposeDiagnostics, SectionsAreTrimmedSkippedWhenEmptyAndCutOnACharacterBoundary) {
  std::string report = "head";
  // The title is left out together with the blank text, so the next section follows directly on
  // "head".
  append_diagnostic_section(report, "Empty", " \n\t");
  append_diagnostic_section(report, "Text", "\n  some text \n");
  EXPECT_EQ(report, "head\n\nText:\nsome text");

  const std::string note = "\n... truncated compose diagnostic output after 16384 bytes ...";
  std::string ascii;
  append_diagnostic_section(ascii, "T", std::string(20000, 'a'));
  EXPECT_EQ(ascii, "\n\nT:\n" + std::string(16384, 'a') + note);

  // "é" takes the 16384th and 16385th bytes, so the kept prefix stops before it.
  std::string split;
  // The text has 16383 + 2 + 10 = 16395 bytes, which is over the limit. Cutting at 16384 would
  // leave half of the two-byte character, so 16383 bytes are kept while the note still says 16384.
  append_diagnostic_section(split, "T", std::string(16383, 'a') + "\xC3\xA9" + std::string(10, 'b'));
  EXPECT_EQ(split, "\n\nT:\n" + std::string(16383, 'a') + note);

  std::string exact;
  // Exactly at the limit nothing is cut, and so no note is added.
  append_diagnostic_section(exact, "T", std::string(16384, 'a'));
  EXPECT_EQ(exact, "\n\nT:\n" + std::string(16384, 'a'));
}

TEST_F(ComposeStepTest, ReportNamesAMissingServiceAndLogsThatSaidNothing) {
  answer([](const Strings& words) -> std::expected<base::ProcessOutput, base::SpawnError> {
    // A single space counts as no output. Both log sections are skipped, and the status line is
    // what remains to tell that logs failed.
    if (has(words, "logs")) return base::ProcessOutput{"", " ", 1};
    return base::ProcessOutput{"", "", 0};
  });
  // The listing is empty, so the service is reported as not found. The blank stdout leaves no
  // section, and stderr loses its final line feed.
  auto report = report_compose_up_failure(project, client, {"demo", "app", "  ", "Creating app ... done\n"});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report,
            "Dev container service 'app' for compose project 'demo' was not found after compose up.\n\n"
            "Compose up stderr:\nCreating app ... done\n"
            "Compose logs exited with status 1 without output.");
  // The logs are fetched last and for the one service, with the same project name and file that
  // the project holds.
  EXPECT_EQ(calls.back(),
            (Strings{"--project-name", "demo", "-f", "/w/.davuriderivo/docker-compose.yml", "logs", "app"}));
}

TEST_F(ComposeStepTest, ReportNamesAStoppedContainerWithItsLogsOrWhyThereAreNone) {
  // Captured by reference, so raising it later changes the answers without setting a new function.
  bool compose_missing = false;
  answer([&](const Strings& words) -> std::expected<base::ProcessOutput, base::SpawnError> {
    if (has(words, "ps")) return base::ProcessOutput{"dead1\n", "", 0};
    if (has(words, "logs")) {
      // ENOENT on starting the process means there is no such executable. The report must still be
      // made, with that message in place of the logs.
      if (compose_missing) return std::unexpected(base::SpawnError{ENOENT});
      return base::ProcessOutput{"app | exec: not found\n", "warn\n", 0};
    }
    return base::ProcessOutput{"", "", 0};
  });
  auto report = report_compose_up_failure(project, client, {"demo", "app", "up out", ""});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(
      *report,
      "Dev container service 'app' for compose project 'demo' was created but is not running (container dead1).\n\n"
      "Compose up stdout:\nup out\n\nCompose logs stdout:\napp | exec: not found\n\nCompose logs stderr:\nwarn");

  // The container is still listed by ps, so the headline stays the same and just the part about
  // the logs changes.
  compose_missing = true;
  report = report_compose_up_failure(project, client, {"demo", "app", "", ""});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(
      *report,
      "Dev container service 'app' for compose project 'demo' was created but is not running (container dead1).\n\n"
      "Compose logs unavailable:\nContainer compose executable not found: dc. Verify --docker-compose-path or "
      "DAVURIDERIVO_DOCKER_COMPOSE_PATH, or install the requested compose CLI.");
}

TEST_F(ComposeStepTest, CreateReportsTheRunningServiceOrTheFailureReport) {
  answer([](const Strings& words) -> std::expected<base::ProcessOutput, base::SpawnError> {
    // The listing with "-a" is empty on purpose: the id must come from the listing of running
    // containers.
    if (has(words, "ps")) return base::ProcessOutput{has(words, "-a") ? "" : "run1\n", "", 0};
    return base::ProcessOutput{"", "", 0};
  });
  auto created = compose_up_and_find_container(project, request, {});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->container_id, "run1");
  EXPECT_EQ(created->labels, std::nullopt);
  EXPECT_EQ(created->lifecycle_mode, LifecycleMode::Created);
  // One up and one ps. The labels stay unset because creation does not inspect the container.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(has(calls[0], "--no-recreate"));

  // Compose up succeeds but neither listing shows a container, so what it wrote to stderr is
  // carried into the report.
  answer([](const Strings& words) -> std::expected<base::ProcessOutput, base::SpawnError> {
    if (has(words, "up")) return base::ProcessOutput{"", "up said this", 0};
    return base::ProcessOutput{"", "", 0};
  });
  created = compose_up_and_find_container(project, request, {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(),
            "Dev container service 'app' for compose project 'demo' was not found after compose up.\n\n"
            "Compose up stderr:\nup said this");

  // When up itself fails, its stderr is the whole error and no report is built around it.
  answer([](const Strings& words) -> std::expected<base::ProcessOutput, base::SpawnError> {
    if (has(words, "up")) return base::ProcessOutput{"", "no such image", 1};
    return base::ProcessOutput{"", "", 0};
  });
  EXPECT_EQ(compose_up_and_find_container(project, request, {}).error(), "no such image");
}

TEST_F(ComposeStepTest, TheRuntimeOverrideCarriesTheRequestsLabelsAndMounts) {
  std::string override_text;
  answer([&](const Strings& words) -> std::expected<base::ProcessOutput, base::SpawnError> {
    if (has(words, "up")) {
      // The override file is the word just before "up", the last of the files named. It is read
      // inside the answer, while the call that uses it is still in progress.
      const auto up = std::find(words.begin(), words.end(), "up");
      override_text = testbed::read_file(*(up - 1)).value_or("");
    }
    if (has(words, "ps")) return base::ProcessOutput{"run1\n", "", 0};
    // Reuse inspects the container for its labels; an object without any is enough to let it
    // succeed.
    if (has(words, "inspect")) return base::ProcessOutput{"[{}]", "", 0};
    return base::ProcessOutput{"", "", 0};
  });
  const options::MountOptions mounts_given{.mounts = {"type=volume,source=data,target=/data"}};
  const ContainerRunRequest with_mounts{configuration, client,  run_options.container, mounts_given, "img",
                                        "/workspace",  &project};
  options::ConfigRequest config_request;
  config_request.id_labels = {"team=a"};
  // Both paths have to pass the labels and mounts on. The project is the same in both rounds; only
  // the function called differs.
  for (const bool reuse : {false, true}) {
    // Without this the reuse round could pass on the text left by the create round.
    override_text.clear();
    auto ensured = reuse ? reuse_compose_container(project, with_mounts, config_request, "run1", LifecycleMode::Running)
                         : compose_up_and_find_container(project, with_mounts, config_request);
    ASSERT_TRUE(ensured) << ensured.error();
    // The leading spaces and quotes belong to the expected YAML: the label is one item of a list,
    // and the mount below is an item with source and target on lines of their own.
    EXPECT_NE(override_text.find("      - 'team=a'\n"), std::string::npos) << override_text;
    EXPECT_NE(override_text.find("      - source: 'data'\n        target: '/data'\n"), std::string::npos)
        << override_text;
  }
}

TEST_F(ComposeStepTest, ReuseKeepsTheModeOfTheSameContainerAndCreatesForAnother) {
  // What ps reports as running. The answer reads it by reference, so changing it later makes
  // compose appear to have replaced the container.
  std::string listed = "same1\n";
  answer([&](const Strings& words) -> std::expected<base::ProcessOutput, base::SpawnError> {
    if (has(words, "ps")) return base::ProcessOutput{listed, "", 0};
    if (has(words, "inspect")) {
      return base::ProcessOutput{R"([{"Config":{"Labels":{"davuriderivo.local_folder":"/w"}}}])", "", 0};
    }
    return base::ProcessOutput{"", "", 0};
  });
  auto reused = reuse_compose_container(project, request, {}, "same1", LifecycleMode::Started);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->container_id, "same1");
  EXPECT_EQ(reused->lifecycle_mode, LifecycleMode::Started);
  EXPECT_EQ(reused->labels, (config::IdLabels{{"davuriderivo.local_folder", "/w"}}));
  // Compose up is the first call of the step, so its words are at index 0.
  EXPECT_TRUE(has(calls[0], "--no-recreate"));

  listed = "other2\n";
  reused = reuse_compose_container(project, request, {}, "same1", LifecycleMode::Running);
  ASSERT_TRUE(reused) << reused.error();
  // The id now differs from same1, so the Running that was passed in gives way to Created and no
  // labels are read, although the fake engine would supply them.
  EXPECT_EQ(reused->container_id, "other2");
  EXPECT_EQ(reused->lifecycle_mode, LifecycleMode::Created);
  EXPECT_EQ(reused->labels, std::nullopt);
}

TEST_F(ComposeStepTest, ContainerStepChoosesBetweenReuseStartRecreateAndCreate) {
  // One starting state and what must follow from it: the listings before and after compose up, the
  // calls in order, and the resulting id with its mode.
  struct Case {
    std::string name;
    options::LookupRequest lookup;
    std::string listed;    // what the listing of every state holds before compose up
    std::string after_up;  // what `ps` lists after it
    std::vector<std::string> verbs;
    std::string outcome;  // container id and mode, or "not found"
  };
  // One listing before compose up, whatever it holds: a running (or paused or restarting)
  // container is reused as running, else the first stopped one is started by compose.
  const std::vector<Case> cases = {
      {"running is reused", {}, "r1 running\n", "r1\n", {"ps -a", "up --no-recreate", "ps", "inspect"}, "r1 running"},
      {"stopped is started by compose",
       {},
       "s1 exited\n",
       "s1\n",
       {"ps -a", "up --no-recreate", "ps", "inspect"},
       "s1 started"},
      {"running listed after stopped",
       {},
       "s1 exited\nr1 running\n",
       "r1\n",
       {"ps -a", "up --no-recreate", "ps", "inspect"},
       "r1 running"},
      {"paused", {}, "s1 exited\np1 paused\n", "p1\n", {"ps -a", "up --no-recreate", "ps", "inspect"}, "p1 running"},
      {"restarting", {}, "x1 restarting\n", "x1\n", {"ps -a", "up --no-recreate", "ps", "inspect"}, "x1 running"},
      {"several running: the first",
       {},
       "r1 running\nr2 running\n",
       "r1\n",
       {"ps -a", "up --no-recreate", "ps", "inspect"},
       "r1 running"},
      {"compose replaced it", {}, "r1 running\n", "n1\n", {"ps -a", "up --no-recreate", "ps"}, "n1 created"},
      {"removed and created",
       {.remove_existing_container = true},
       "r1 running\n",
       "n1\n",
       {"ps -a", "rm", "up", "ps"},
       "n1 created"},
      {"stopped, removed and created",
       {.remove_existing_container = true},
       "s1 exited\n",
       "n1\n",
       {"ps -a", "rm", "up", "ps"},
       "n1 created"},
      {"none: created", {}, "", "n1\n", {"ps -a", "up", "ps"}, "n1 created"},
      {"none expected", {.expect_existing_container = true}, "", "", {"ps -a"}, "not found"},
  };
  for (const auto& c : cases) {
    calls.clear();
    // Separates the two listings. Until up is called, "ps -a" shows the starting state and a plain
    // ps shows nothing; afterwards both show after_up.
    bool up_done = false;
    answer([&](const Strings& words) -> std::expected<base::ProcessOutput, base::SpawnError> {
      if (has(words, "up")) up_done = true;
      if (has(words, "ps")) return base::ProcessOutput{up_done ? c.after_up : has(words, "-a") ? c.listed : "", "", 0};
      if (has(words, "inspect")) return base::ProcessOutput{"[{}]", "", 0};
      return base::ProcessOutput{"", "", 0};
    });
    const ContainerRunRequest step{configuration, client, run_options.container, mounts, "img", "/workspace", &project};
    // The empty second argument means no id labels are requested, which is also why the expected
    // message below is built from an empty value.
    const auto ensured = ensure_dev_container(step, {}, c.lookup);

    std::vector<std::string> verbs;
    for (const auto& words : calls) {
      // Each call is reduced to a short verb. Compose calls begin with their project flags, so ps
      // and up are searched for among the words; the remaining calls, rm and inspect, are named by
      // their first word.
      if (has(words, "ps")) {
        verbs.push_back(has(words, "-a") ? "ps -a" : "ps");
      } else if (has(words, "up")) {
        verbs.push_back(has(words, "--no-recreate") ? "up --no-recreate" : "up");
      } else if (!words.empty()) {
        verbs.push_back(words[0]);
      }
    }
    EXPECT_EQ(verbs, c.verbs) << c.name;
    // Expecting an existing container and finding none must end after the listing; the verbs
    // compared above have already shown that compose up was not called.
    if (c.outcome == "not found") {
      ASSERT_FALSE(ensured) << c.name;
      EXPECT_EQ(ensured.error(),
                container_not_found_message({}, configuration.workspace_folder, configuration.config_path));
      continue;
    }
    ASSERT_TRUE(ensured) << c.name << ": " << ensured.error();
    const char* mode = ensured->lifecycle_mode == LifecycleMode::Running   ? "running"
                       : ensured->lifecycle_mode == LifecycleMode::Started ? "started"
                                                                           : "created";
    // Id and mode are compared as one text, as in "s1 started", so that a right id with a wrong
    // mode fails the row.
    EXPECT_EQ(ensured->container_id + " " + mode, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace davuriderivo::container
