// The UID update on the real engine, run as the test bed's non-root host user: the derived
// image must give the remote user that user's UID and GID (and its home folder), while the
// image's own user stays in force.
#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "image/uid_update.hpp"

namespace davuriderivo::testbed {
namespace {

using config::ResolvedConfig;
using options::Args;

// The outcome of update_remote_user_uid as seen by one host user.
struct UpdateOutcome {
  bool ok = false;
  std::string text;  // the image name, or the error
};

// Runs the update in a child process that has become `user` (groups, ids and HOME), since the
// host ids it reads are those of the calling process.
UpdateOutcome update_as(const std::string& user, const ResolvedConfig& config, const Args& args,
                        const std::string& image) {
  const passwd* account = ::getpwnam(user.c_str());
  if (account == nullptr) return {false, "no such host user: " + user};
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  const std::string home = account->pw_dir;

  const auto child = testbed::report_from_child([&]() -> std::string {
    if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      return "0cannot become " + user;
    }
    ::setenv("HOME", home.c_str(), 1);
    auto result = image::update_remote_user_uid(
        config, testbed::client_of(args),
        options::parse_run_options(args).value().container.update_remote_user_uid_default, image);
    return result ? "1" + *result : "0" + result.error();
  });
  if (!child) return {false, "pipe or fork failed"};
  const std::string& report = child->text;
  if (report.empty()) return {false, "the child reported nothing"};
  return {report[0] == '1', report.substr(1)};
}

class UidUpdateTest : public EngineTest {
 protected:
  Args options() const { return {"--docker-path", bed().docker_path, "--update-remote-user-uid-default", "on"}; }

  // Builds a labelled image from Dockerfile text (no context) and tracks it.
  std::string build_image(const std::string& tag, const std::string& dockerfile) {
    const std::string name = tag + ":" + std::to_string(::getpid());
    track_image(name);
    std::vector<std::string> build{"build", "-t", name};
    for (const auto& word : label_args()) build.push_back(word);
    build.push_back("-");
    const auto built = docker(build, dockerfile);
    EXPECT_EQ(built.status, 0) << built.err;
    return name;
  }

  std::string host_id(const std::string& flag) const { return trimmed(run_program({"id", flag, bed().user}).out); }
};

TEST_F(UidUpdateTest, RemoteUserGetsTheHostUsersIdsAndTheImageUserStays) {
  const std::string user_image =
      build_image("davuriderivo-e2e-uid-base", "FROM " + own_image(bed().debian_image) + "\nUSER dvuser\n");
  struct Case {
    std::string name;
    std::string image;
    nlohmann::json config;
    std::string image_user;  // the derived image's own user
  };
  const std::vector<Case> cases = {
      {"busybox with remoteUser",
       own_image(bed().busybox_image),
       {{"image", own_image(bed().busybox_image)}, {"remoteUser", "dvuser"}},
       "root"},
      {"debian with the image's user", user_image, {{"image", user_image}}, "dvuser"},
  };
  const std::string uid = host_id("-u");
  const std::string gid = host_id("-g");
  ASSERT_FALSE(uid.empty());
  ASSERT_NE(uid, "0");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir workspace;
    const ResolvedConfig config{workspace.path(), workspace.path() / "davuriderivo.json", c.config};
    const std::string derived = image::derive_uid_image_name(workspace.path(), c.image);
    track_image(derived);

    const auto outcome = update_as(bed().user, config, options(), c.image);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    // The container is to run this build's image, named for the workspace.
    EXPECT_EQ(outcome.text, image_id(derived));

    std::vector<std::string> run{"run", "--rm"};
    for (const auto& word : label_args()) run.push_back(word);
    run.insert(run.end(), {derived, "sh", "-c", "id -u dvuser; id -g dvuser; stat -c %u:%g /home/dvuser; id -un"});
    const auto inside = docker(run);
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(inside.out, uid + "\n" + gid + "\n" + uid + ":" + gid + "\n" + c.image_user + "\n");
  }
}

TEST_F(UidUpdateTest, ARemoteUserWithoutAHomeFolderIsUpdatedToo) {
  // busybox's nobody has the home /nonexistent: there is nothing to hand over, only ids to change.
  TempDir workspace;
  const ResolvedConfig config{workspace.path(),
                              workspace.path() / "davuriderivo.json",
                              {{"image", own_image(bed().busybox_image)}, {"remoteUser", "nobody"}}};
  const std::string derived = image::derive_uid_image_name(workspace.path(), own_image(bed().busybox_image));
  track_image(derived);
  const auto outcome = update_as(bed().user, config, options(), own_image(bed().busybox_image));
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, image_id(derived));
  std::vector<std::string> run{"run", "--rm"};
  for (const auto& word : label_args()) run.push_back(word);
  run.insert(run.end(), {derived, "sh", "-c", "id -u nobody; test ! -e /nonexistent"});
  const auto inside = docker(run);
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_EQ(inside.out, host_id("-u") + "\n");
}

TEST_F(UidUpdateTest, FailedBuildIsReportedAndLeavesNoBuildFolder) {
  // No shell in this base: the generated RUN step cannot start.
  const std::string bare =
      build_image("davuriderivo-e2e-uid-bare", "FROM " + own_image(bed().busybox_image) + "\nRUN rm /bin/sh\n");
  TempDir workspace;
  TempDir tmp;
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const ResolvedConfig config{
      workspace.path(), workspace.path() / "davuriderivo.json", {{"image", bare}, {"remoteUser", "dvuser"}}};
  // BuildKit leaves no intermediate images behind a failed build, so the base can be removed.
  auto buildkit_options = options();
  buildkit_options.insert(buildkit_options.end(), {"--buildkit", "auto"});
  const auto result = image::update_remote_user_uid(
      config, testbed::client_of(buildkit_options),
      options::parse_run_options(buildkit_options).value().container.update_remote_user_uid_default, bare);
  if (old_tmp) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_NE(result.error().find("/bin/sh"), std::string::npos) << result.error();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_NE(docker({"image", "inspect", image::derive_uid_image_name(workspace.path(), bare)}).status, 0);
}

}  // namespace
}  // namespace davuriderivo::testbed
