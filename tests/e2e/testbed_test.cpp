// Proves the test bed that every other end-to-end suite stands on: the project's own runner
// drives the real engine, the base images hold what suites expect, builds work from them, the
// registries and the non-root user are in place, and labelled leftovers can be removed.
#include "support/testbed.hpp"
#include "support/fake_engine.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "engine/engine.hpp"

namespace davuriderivo::testbed {
namespace {

using options::Args;

// Sends engine commands through the project's runner and compares exit codes and output with exact
// text. engine() hands the words of options() to client_of and turns a runner that cannot start
// into a test failure, so the tests need only look at the engine's own answer. Containers, images
// and volumes made here carry a label or are tracked for removal. The registry and user tests call
// host programs through run_program instead.
class TestbedTest : public EngineTest {
 protected:
  Args options() const { return {"--docker-path", bed().docker_path}; }

  // The engine's exit code and output for `args`, run through the project's runner.
  base::ProcessOutput engine(const std::vector<std::string>& args) const {
    auto output = testbed::client_of(options()).run(args);
    if (!output) {
      // This records a failure without leaving the function, because googletest's fatal assertions
      // need a function that returns void.
      ADD_FAILURE() << "cannot run the engine: " << output.error();
      return {};
    }
    return *output;
  }
};

TEST_F(TestbedTest, RunnerStartsExecsInAndRemovesABusyboxContainer) {
  std::vector<std::string> run{"run", "-d"};
  for (const auto& word : label_args()) run.push_back(word);
  // The sleep keeps the detached container running, as exec is refused once the main process has
  // ended.
  run.insert(run.end(), {bed().busybox_image, "sleep", "3600"});
  auto started = engine(run);
  ASSERT_EQ(started.exit_code, 0) << started.stderr;
  std::string id = trimmed(started.stdout);
  // Tracked at once, so the container is still cleaned up if the test stops before its own rm.
  track_container(id);

  // The three expected lines are uid 0, one root entry in passwd and three non-empty lines in
  // group.
  auto exec = engine({"exec", id, "sh", "-c", "id -u; grep -c '^root:' /etc/passwd; grep -c . /etc/group"});
  EXPECT_EQ(exec.exit_code, 0) << exec.stderr;
  EXPECT_EQ(exec.stdout, "0\n1\n3\n");

  auto removed = engine({"rm", "-f", id});
  EXPECT_EQ(removed.exit_code, 0) << removed.stderr;
  // With --type container, an image or volume cannot answer for the id, so a failing inspect means
  // the container is gone.
  auto gone = engine({"inspect", "--type", "container", id});
  EXPECT_NE(gone.exit_code, 0);
}

TEST_F(TestbedTest, BaseImagesHoldTheToolsSuitesRelyOn) {
  struct Case {
    std::string image;
    std::string script;
    std::string expected;
  };
  // The scripts print a "missing" line just for what is absent. An image without sed would put
  // "missing sed" ahead of the ids, so the failed comparison names the tool.
  const std::vector<Case> cases = {
      {bed().busybox_image,
       "for t in sh sleep grep sed find id; do command -v $t >/dev/null || echo missing $t; done; "
       "id -un; id -u dvuser",
       "root\n1000\n"},
      {bed().debian_image,
       "for t in bash git getent; do command -v $t >/dev/null || echo missing $t; done; "
       "test -s /etc/ssl/certs/ca-certificates.crt || echo missing certificates; "
       "getent passwd dvuser | cut -d: -f3; . /etc/os-release; echo $VERSION_CODENAME",
       "1000\nbookworm\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> run{"run", "--rm"};
    for (const auto& word : label_args()) run.push_back(word);
    run.insert(run.end(), {c.image, "sh", "-c", c.script});
    auto output = engine(run);
    EXPECT_EQ(output.exit_code, 0) << c.image << ": " << output.stderr;
    EXPECT_EQ(output.stdout, c.expected) << c.image;
  }
}

TEST_F(TestbedTest, BuildKitBuildsFromLocalImagesAndLabelledObjectsAreRemoved) {
  TempDir context;
  context.write("Dockerfile", "FROM " + bed().busybox_image + "\nRUN echo built > /built\n");
  // A label of its own, so this test removes only what it made here.
  const std::string label = cleanup_label() + ".own";
  const std::string image = "davuriderivo-testbed-probe:" + std::to_string(getpid());
  track_image(image);

  Args build_options = options();
  build_options.insert(build_options.end(), {"--buildkit", "auto"});
  // The client is called directly because engine() uses the plain options, without --buildkit. The
  // two assertions below tell a runner that could not start from a build that failed.
  auto built = testbed::client_of(build_options).run({"build", "--label", label, "-t", image, context.path().string()});
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_EQ(built->exit_code, 0) << built->stderr;

  auto volume = engine({"volume", "create", "--label", label});
  ASSERT_EQ(volume.exit_code, 0) << volume.stderr;
  std::string volume_name = trimmed(volume.stdout);
  track_volume(volume_name);
  // The container mounts the volume, and the engine refuses to remove a volume in use, so the
  // clean-up below succeeds only if the container goes first.
  auto created = engine({"create", "--label", label, "-v", volume_name + ":/data", image, "cat", "/built"});
  ASSERT_EQ(created.exit_code, 0) << created.stderr;
  // Attaching makes start wait for the container and pass on its output, here the file written by
  // the RUN step.
  auto ran = engine({"start", "-a", trimmed(created.stdout)});
  EXPECT_EQ(ran.stdout, "built\n");

  EXPECT_EQ(remove_labelled(bed().docker_path, label), "");
  // With -q a listing prints bare ids or names without a header, so empty output means nothing is
  // left. ps also needs -a, since this container has already exited.
  for (const auto& listing : std::vector<std::vector<std::string>>{{"ps", "-a", "-q", "--filter", "label=" + label},
                                                                   {"volume", "ls", "-q", "--filter", "label=" + label},
                                                                   {"images", "-q", "--filter", "label=" + label}}) {
    auto left = engine(listing);
    EXPECT_EQ(left.exit_code, 0) << left.stderr;
    EXPECT_EQ(left.stdout, "") << listing[0] << " still lists labelled objects";
  }
}

TEST_F(TestbedTest, RegistriesAnswerAndTheAuthOneWantsItsCredentials) {
  if (bed().registry.empty() || bed().auth_registry.empty()) {
    // GTEST_FAIL returns from the test, so under CI missing settings fail it and the skip below is
    // not reached.
    if (under_ci()) GTEST_FAIL() << "registry settings missing: run through scripts/test";
    GTEST_SKIP() << "registry settings missing: run through scripts/test";
  }
  struct Case {
    std::string registry;
    std::vector<std::string> auth;
    std::string status;
  };
  const std::string credentials = bed().auth_user + ":" + bed().auth_password;
  // The auth registry must turn down both a missing and a wrong password; otherwise the final 200
  // would not show that the credentials matter.
  const std::vector<Case> cases = {
      {bed().registry, {}, "200"},
      {bed().auth_registry, {}, "401"},
      {bed().auth_registry, {"-u", bed().auth_user + ":wrong"}, "401"},
      {bed().auth_registry, {"-u", credentials}, "200"},
  };
  for (const auto& c : cases) {
    // The body is discarded and only the status code is printed, so the output is exactly "200" or
    // "401". curl prints "000" if no HTTP answer arrives.
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), c.auth.begin(), c.auth.end());
    argv.push_back("http://" + c.registry + "/v2/");
    auto answer = run_program(argv);
    // Each credential takes two words, "-u" and its value, so the message counts 0 or 1.
    EXPECT_EQ(answer.out, c.status) << c.registry << " with " << c.auth.size() / 2 << " credentials";
  }
}

TEST_F(TestbedTest, NonRootUserReachesTheEngine) {
  // The server's version has to come from the daemon, so having a client program that starts is
  // not enough.
  auto answer =
      run_program({"runuser", "-u", bed().user, "--", bed().docker_path, "info", "--format", "{{.ServerVersion}}"});
  EXPECT_EQ(answer.status, 0) << answer.err;
  // If this user were root, the check above would say nothing about access without root rights.
  auto uid = run_program({"id", "-u", bed().user});
  EXPECT_NE(trimmed(uid.out), "0");
}

}  // namespace
}  // namespace davuriderivo::testbed
