// Where a Feature's files come from, through the built binary: a tarball address served by a
// scripted server on 127.0.0.1 (one capped download, never globbed, no password on a command line
// or in a message, staged from that download in flat memory and installed on the real engine), a
// local Feature folder from a checkout nobody vetted (a link out of it or a FIFO in it fails at
// once), and references that have nothing of their own to install.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "oci/tar_fixture_test.hpp"
#include "support/http_server.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

namespace fs = std::filesystem;
namespace fixture = oci::fixture;
using nlohmann::json;
using namespace std::chrono_literals;

// A Feature archive as a release page serves it: its own metadata with an option default, and an
// install script that records that option.
std::string served_archive() {
  return fixture::gzip(
      fixture::folder("./") +
      fixture::file("./davuriderivo-feature.json",
                    R"({"id": "served", "version": "1.0.0",
                        "options": {"greeting": {"type": "string", "default": "from the archive"}}})") +
      fixture::file("./install.sh", "#!/bin/sh\nset -e\necho \"served $GREETING\" > /served-mark\n", "0000755") +
      fixture::end());
}

// Builds on the recording stand-in engine with a private TMPDIR, so what a build leaves behind
// shows; `before` goes in front of the binary (a time limit, a memory probe).
class FeatureSourcesTest : public testing::Test {
 protected:
  CliResult cli(std::vector<std::string> args, const std::vector<std::string>& before = {"timeout", "20"},
                std::map<std::string, std::string> env = {}) {
    args.insert(args.begin() + 1, {"--docker-path", engine_.path(), "--workspace-folder", folder()});
    for (const auto& [name, value] : engine_.env()) env[name] = value;
    env["TMPDIR"] = tmp_.path().string();
    std::vector<std::string> argv = before;
    argv.push_back(binary_path());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, folder(), env);
  }

  void configure(const json& features) {
    workspace_.write(".davuriderivo/davuriderivo.json", json{{"image", "base:1"}, {"features", features}}.dump());
  }

  std::vector<std::string> temp_left() const { return sorted_listing(tmp_.path()); }
  std::string folder() const { return workspace_.path().string(); }

  StandinEngine engine_;
  TempDir workspace_;
  TempDir tmp_;
  const std::string archive_ = served_archive();
  ScriptedHttpServer server_{[this](const ReceivedRequest& request) {
    if (request.target.find("missing") != std::string::npos) return ScriptedReply{404, {}, "not here"};
    return ScriptedReply{200, {}, archive_};
  }};
};

// A checkout's Feature folder may hold a link to any file of the host or a FIFO: the build stops
// at once naming it, before anything reaches the build context.
TEST_F(FeatureSourcesTest, ALocalFolderWithALinkOutOrAFifoFailsAtOnceNamingIt) {
  workspace_.write("secret/id_key", "key material");
  const std::string feature = folder() + "/.davuriderivo/./feat";
  const std::vector<std::pair<std::function<void(const fs::path&)>, std::string>> cases = {
      {[&](const fs::path& at) { fs::create_symlink(workspace_.path() / "secret/id_key", at); },
       "symbolic link points outside " + feature},
      {[&](const fs::path& at) { fs::create_directory_symlink(workspace_.path() / "secret", at); },
       "symbolic link points outside " + feature},
      {[&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file or folder"},
  };
  configure({{"./feat", json::object()}});
  for (const auto& [make, why] : cases) {
    SCOPED_TRACE(why);
    fs::remove_all(workspace_.path() / ".davuriderivo/feat");
    workspace_.write(".davuriderivo/feat/davuriderivo-feature.json", R"({"id": "feat"})");
    workspace_.write(".davuriderivo/feat/install.sh", "#!/bin/sh\ncat stolen\n");
    make(workspace_.path() / ".davuriderivo/feat/stolen");
    const auto started = std::chrono::steady_clock::now();
    auto result = cli({"build", "--image-name", "img"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, feature + "/stolen: " + why + "\n");
    EXPECT_EQ(temp_left(), std::vector<std::string>{});
  }
}

// The address is taken as written (one request, however it looks like a glob), downloaded once,
// and the Feature is what that download holds: its metadata's option default goes to the build.
TEST_F(FeatureSourcesTest, ATarballIsDownloadedOnceAsWrittenAndStagedFromThatDownload) {
  const std::string url = server_.url("/releases/feature[1-3]-{a,b}.tgz");
  configure({{url, json::object()}});
  auto result = cli({"build", "--image-name", "img", "--omit-syntax-directive"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/releases/feature[1-3]-{a,b}.tgz");

  const auto build = engine_.find_call({"build"});
  ASSERT_TRUE(build);
  const std::string context = (*build)["args"].back().get<std::string>();
  const std::string dockerfile = (*build)["files"].value(context + "/Dockerfile", "");
  EXPECT_TRUE(dockerfile.starts_with(
      "FROM base:1\n"
      "COPY feature-0-feature-1-3---a-b-tgz /tmp/davuriderivo-features/feature-0-feature-1-3---a-b-tgz\n"))
      << dockerfile;
  EXPECT_TRUE(dockerfile.ends_with(" GREETING='\"'\"'from the archive'\"'\"' ./install.sh'\n")) << dockerfile;
  const auto lockfile = json::parse(workspace_.read(".davuriderivo/davuriderivo-lock.json").value_or("{}"));
  EXPECT_EQ(lockfile["features"][url]["integrity"], "sha256:" + base::compute_sha256_hex(archive_));
  EXPECT_EQ(temp_left(), std::vector<std::string>{});
}

// A password written into the address reaches the server in a private header file: it is on no
// command line, in no log line and in no message, where the address shows "***" in its place.
TEST_F(FeatureSourcesTest, APasswordInTheAddressIsOnNoCommandLineAndInNoMessage) {
  const std::string curl = trimmed(run_program({"sh", "-c", "command -v curl"}).out);
  ASSERT_FALSE(curl.empty());
  TempDir bin;
  const std::string argv_log = (bin.path() / "argv").string();
  bin.write("curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + argv_log + "\nexec " + curl + " \"$@\"\n");
  fs::permissions(bin.path() / "curl", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"PATH", bin.path().string() + ":" + std::getenv("PATH")}};
  const std::string authority = "127.0.0.1:" + std::to_string(server_.port());

  configure({{"http://me:s3cret@" + authority + "/feature.tgz", json::object()}});
  auto fetched = cli({"build", "--image-name", "img", "--log-level", "trace"}, {"timeout", "20"}, env);
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(server_.requests().back().header("authorization"), "Basic bWU6czNjcmV0");

  configure({{"http://me:s3cret@" + authority + "/missing.tgz", json::object()}});
  auto missing = cli({"build", "--image-name", "img", "--log-level", "trace"}, {"timeout", "20"}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Failed to fetch direct tarball http://me:***@" + authority +
                             "/missing.tgz: curl: (22) The requested URL returned error: 404\n"),
            std::string::npos)
      << missing.err;
  // Standard error carries every message and log line (the result on standard output echoes the
  // configuration as written).
  for (const CliResult* run : {&fetched, &missing}) {
    EXPECT_EQ(run->err.find("s3cret"), std::string::npos) << run->err;
  }
  const std::string argv = read_file(argv_log).value_or("");
  EXPECT_NE(argv.find("http://" + authority + "/missing.tgz"), std::string::npos) << "curl ran: " << argv;
  EXPECT_EQ(argv.find("s3cret"), std::string::npos) << argv;
}

// An answer that would pass the cap, announced or not, ends the download there, naming the
// address, and leaves nothing in the temporary folder.
TEST_F(FeatureSourcesTest, ATarballPastTheCapFailsNamingTheAddressAndLeavesNothing) {
  const std::string piece(1 << 20, 'x');
  const std::vector<std::optional<std::uint64_t>> lengths = {std::uint64_t{1} << 40, std::nullopt};
  for (const auto& length : lengths) {
    SCOPED_TRACE(length ? "announced" : "without end");
    server_.set_handler([&](const ReceivedRequest&) {
      return ScriptedReply{200, {}, piece, EndlessBody{length, 0ms}};
    });
    const std::string url = server_.url("/endless.tgz");
    configure({{url, json::object()}});
    auto result = cli({"build", "--image-name", "img"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Failed to fetch direct tarball " + url + ": The Feature archive is larger than 512 MiB\n");
    EXPECT_EQ(temp_left(), std::vector<std::string>{});
  }
}

// A 200 MB Feature is downloaded, read and staged without being held: the command's peak memory
// stays flat.
TEST_F(FeatureSourcesTest, ALargeTarballIsStagedInFlatMemory) {
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "/usr/bin/time is missing";
  TempDir served;
  const fs::path big = served.path() / "big.tar";
  {
    constexpr std::size_t kPayload = 200'000'000;
    std::ofstream out(big, std::ios::binary);
    out << fixture::file("davuriderivo-feature.json", R"({"id": "big", "version": "1.0.0"})")
        << fixture::file("install.sh", "#!/bin/sh\n") << fixture::header({.name = "payload.bin"}, kPayload);
    const std::string chunk(1 << 20, '\x5a');
    for (std::size_t left = kPayload; left > 0; left -= std::min(left, chunk.size())) {
      out.write(chunk.data(), static_cast<std::streamsize>(std::min(left, chunk.size())));
    }
    out << std::string((512 - kPayload % 512) % 512, '\0') << fixture::end();
  }
  server_.set_handler([path = big.string()](const ReceivedRequest&) {
    ScriptedReply reply;
    reply.body_file = path;
    return reply;
  });
  configure({{server_.url("/big.tar"), json::object()}});
  auto result = cli({"build", "--image-name", "img"}, {"/usr/bin/time", "-f", "peak-kib %M"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto at = result.err.rfind("peak-kib ");
  ASSERT_NE(at, std::string::npos) << result.err;
  const long peak_kib = std::strtol(result.err.c_str() + at + 9, nullptr, 10);
  std::cout << "peak memory of a 200 MB tarball build: " << peak_kib << " KiB\n";
  EXPECT_LE(peak_kib, 32 * 1024);
  EXPECT_GT(peak_kib, 0);
  EXPECT_EQ(temp_left(), std::vector<std::string>{});
}

// A repository-form reference outside the built-in catalogue has nothing to install: the build
// fails naming it and the forms that work. What the catalogue stages from its metadata alone still
// builds, with one warning line naming the Feature.
TEST_F(FeatureSourcesTest, ReferencesThatInstallNothingAreNamed) {
  configure({{"owner/repo/feature", json::object()}});
  auto unknown = cli({"build", "--image-name", "img"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "Feature owner/repo/feature cannot be installed: a reference of the repository form (owner/repo/feature) "
            "names no source to fetch it from. Use an OCI reference (registry/namespace/feature:version), a tarball "
            "URL (https://.../feature.tgz) or a local folder (./feature).\n");
  EXPECT_FALSE(engine_.find_call({"build"}));

  configure({{"node", json::object()}});
  auto catalogue = cli({"build", "--image-name", "img"});
  ASSERT_EQ(catalogue.status, 0) << catalogue.err;
  EXPECT_EQ(catalogue.err,
            "Warning: Feature node is staged from the built-in catalogue's metadata alone: nothing of its own is "
            "installed.\n");
}

// On the real engine: the tarball's own install script runs with its own option default.
class TarballInstallTest : public EngineTest {};

TEST_F(TarballInstallTest, ATarballFeatureIsInstalledFromItsDownload) {
  TempDir workspace;
  TempDir tmp;
  const std::string archive = served_archive();
  ScriptedHttpServer server([&](const ReceivedRequest&) { return ScriptedReply{200, {}, archive}; });
  workspace.write(".davuriderivo/davuriderivo.json", json{{"image", own_image(bed().busybox_image)},
                                                          {"features", {{server.url("/served.tgz"), json::object()}}}}
                                                         .dump());
  const std::string name = unique_name("davuriderivo-e2e-tarball");
  track_image(name);
  auto result = run_cli({"build", "--docker-path", bed().docker_path, "--workspace-folder", workspace.path().string(),
                         "--buildkit", "never", "--image-name", name},
                        workspace.path().string(), {{"TMPDIR", tmp.path().string()}});
  ASSERT_EQ(result.status, 0) << result.err;
  auto ran = docker({"run", "--rm", "--label", cleanup_label(), name, "cat", "/served-mark"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "served from the archive\n");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(sorted_listing(tmp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace davuriderivo::testbed
