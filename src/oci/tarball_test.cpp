/*
 * Downloads feature archives end to end, with a real curl talking to a scripted server in the test
 * process. The fixture holds the archive bytes and points TMPDIR into its own folder, so a test
 * can compare three views of one fetch: the returned file or error, the requests the server
 * recorded, and what is left on disk. Tests swap the server's handler or put a wrapper before curl
 * on PATH when they need another answer or a look at the arguments. Environment changes live in
 * scoped objects, which must be alive when the fetch runs.
 */
#include "oci/tarball.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

#include "base/digest.hpp"
#include "oci/credentials.hpp"
#include "oci/tar_fixture_test.hpp"
#include "support/http_server.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

using testbed::ReceivedRequest;
using testbed::ScopedEnv;
using testbed::ScriptedReply;
using testbed::TempDir;

// Real curl against a scripted server on 127.0.0.1, with a private temporary folder to look into.
class FeatureTarball : public testing::Test {
 protected:
  // Declared first because the members below build on its path; it is also destroyed last, after
  // the server has gone.
  TempDir dir_;
  const ScopedEnv tmpdir_{"TMPDIR", (dir_.path() / "tmp").string()};
  const std::string archive_ =
      fixture::gzip(fixture::file("davuriderivo-feature.json", R"({"id": "t"})") + fixture::end());
  // The handler reads archive_ through `this`, so server_ must stay declared after it: built
  // later, destroyed earlier.
  testbed::ScriptedHttpServer server_{[this](const ReceivedRequest& request) {
    if (request.target == "/missing.tgz") return ScriptedReply{404, {}, "not here"};
    return ScriptedReply{200, {}, archive_};
  }};

  FeatureTarball() { std::filesystem::create_directories(dir_.path() / "tmp"); }
  std::vector<std::string> temp_left() const { return testbed::sorted_listing(dir_.path() / "tmp"); }
};

TEST_F(FeatureTarball, TheArchiveStaysInAPrivateFileWithTheDigestOfItsBytes) {
  {
    auto archive = fetch_feature_tarball(server_.url("/feature.tgz"));
    ASSERT_TRUE(archive.has_value()) << archive.error();
    EXPECT_EQ(testbed::read_file(archive->path()), archive_);
    EXPECT_EQ(archive->digest(), "sha256:" + base::compute_sha256_hex(archive_));
    EXPECT_EQ(testbed::mode_of(archive->path()), 0600u);
    // Only the start of the path is fixed; the process id, time and counter that follow differ
    // from run to run.
    EXPECT_TRUE(archive->path().starts_with((dir_.path() / "tmp/davuriderivo-oci-").string())) << archive->path();
    auto reader = open_feature_tarball(*archive);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    auto entry = reader->next();
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->path, "davuriderivo-feature.json");
  }
  // The BlobFile owns the request's folder, so the listing can be empty only after the block above
  // has ended its life.
  EXPECT_EQ(temp_left(), std::vector<std::string>{});
}

// A body without end, announced or not, stops at the cap at once, naming the address, and leaves
// nothing behind.
TEST_F(FeatureTarball, AnAnswerPastTheCapFailsNamingTheUrl) {
  using namespace std::chrono_literals;
  // Sixteen of these 64 KiB pieces make exactly the 1 MiB cap used below, so the body passes it
  // with the seventeenth.
  const std::string piece(64 * 1024, 'x');
  // The two cases end by different roads: an announced 1 TiB is refused by curl's --max-filesize
  // (exit 63), while a length that is not announced can be stopped by the pump closing the FIFO.
  // Both must give the same message.
  const std::vector<std::optional<std::uint64_t>> announced = {std::nullopt, std::uint64_t{1} << 40};
  for (const auto& length : announced) {
    SCOPED_TRACE(length ? "announced" : "chunked");
    // By value: the server thread may still be answering when the loop moves on.
    server_.set_handler([piece, length](const ReceivedRequest&) {
      return ScriptedReply{200, {}, piece, testbed::EndlessBody{length, 0ms}};
    });
    const std::string url = server_.url("/endless.tgz");
    const auto started = std::chrono::steady_clock::now();
    auto archive = fetch_feature_tarball(url, 1 << 20);
    ASSERT_FALSE(archive.has_value());
    EXPECT_EQ(archive.error(), "Failed to fetch direct tarball " + url + ": The Feature archive is larger than 1 MiB");
    // Ten seconds is well under curl's --max-time of 30, so passing shows that the cap ended the
    // transfer and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(temp_left(), std::vector<std::string>{});
  }
}

// An address is one request however it is written, and a personal .curlrc adds nothing to it.
TEST_F(FeatureTarball, OneAddressIsOneRequestWithoutPersonalSettings) {
  dir_.write("home/.curlrc", "header = \"X-From-Curlrc: yes\"\n");
  // Both variables lead to the same folder, so curl would find the file by either one if -q were
  // not its first argument.
  const ScopedEnv curl_home("CURL_HOME", (dir_.path() / "home").string());
  const ScopedEnv home("HOME", (dir_.path() / "home").string());
  // With globbing on, each of these would become three requests, such as /f1.tgz, /f2.tgz and
  // /f3.tgz.
  for (const std::string path : {"/f[1-3].tgz", "/{a,b,c}.tgz"}) {
    // The server keeps its record across rounds, so the count is compared with the one before this
    // fetch.
    const std::size_t before = server_.requests().size();
    auto archive = fetch_feature_tarball(server_.url(path));
    ASSERT_TRUE(archive.has_value()) << archive.error();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1) << path;
    EXPECT_EQ(requests.back().target, path);
    EXPECT_EQ(requests.back().header("x-from-curlrc"), "");
  }
}

// A password written into the address reaches the server in the request's private header file:
// never on curl's command line, never in a message.
TEST_F(FeatureTarball, CredentialsInTheAddressTravelInAHeaderOnly) {
  // The real curl is looked up before PATH changes; the wrapper needs its full path, or it would
  // start itself again.
  const auto found = testbed::run_program({"sh", "-c", "command -v curl"});
  const std::string curl = testbed::trimmed(found.out);
  ASSERT_FALSE(curl.empty());
  dir_.write("bin/curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (dir_.path() / "argv").string() + "\"\nexec " +
                             curl + " \"$@\"\n");
  std::filesystem::permissions(dir_.path() / "bin/curl", std::filesystem::perms::owner_all);
  const ScopedEnv path("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH"));

  const std::string authority = "127.0.0.1:" + std::to_string(server_.port());
  // The %40 stands for "@", so the header must carry the decoded password s3cr@t.
  auto archive = fetch_feature_tarball("http://me:s3cr%40t@" + authority + "/feature.tgz");
  ASSERT_TRUE(archive.has_value()) << archive.error();
  EXPECT_EQ(server_.requests().back().header("authorization"), format_basic_authorization("me", "s3cr@t"));

  auto missing = fetch_feature_tarball("http://me:s3cr%40t@" + authority + "/missing.tgz");
  ASSERT_FALSE(missing.has_value());
  // The transport treats a 404 as an answer, so this text in curl's style is built from the
  // status, not printed by curl.
  EXPECT_EQ(missing.error(), "Failed to fetch direct tarball http://me:***@" + authority +
                                 "/missing.tgz: curl: (22) The requested URL returned error: 404");
  const std::string argv = dir_.read("argv").value_or("");
  // This must hold for the two checks after it to mean anything: an empty log would pass them too.
  EXPECT_NE(argv.find("http://" + authority + "/missing.tgz\n"), std::string::npos) << argv;
  // The shared start "s3cr" catches both the encoded and the decoded form of the password.
  EXPECT_EQ(argv.find("s3cr"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("me:"), std::string::npos) << argv;
}

}  // namespace
}  // namespace davuriderivo::oci
