// Where a Feature's files come from, through the built binary: a local Feature folder from a
// checkout nobody vetted (a link out of it or a FIFO in it fails at once).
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

}  // namespace
}  // namespace davuriderivo::testbed
