/*
 * Runs the command line against a scripted HTTP server to show that oversized registry answers are
 * cut off, and tests the header filter and the challenge word directly. For each oversized answer
 * the server gets a new handler and a watcher thread samples the temporary folder while the
 * command runs. Exit status, error text, duration and peak folder size are then compared with what
 * a prompt stop at the cap would give.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "oci/registry.hpp"
#include "support/http_server.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testbed::EndlessBody;
using testbed::ReceivedRequest;
using testbed::ScriptedReply;

// The most bytes below `folder` at any moment while it is watched.
class FolderSizeWatch {
 public:
  explicit FolderSizeWatch(fs::path folder)
      : folder_(std::move(folder)), thread_([this] {
          // Sampling pauses a millisecond between walks, so a shorter peak can be missed. The load
          // and the store of `most_` are separate steps, which is enough because only this thread
          // writes it.
          while (!done_) {
            most_ = std::max(most_.load(), size_now());
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~FolderSizeWatch() { stop(); }
  // May be called twice: the test calls it for the result and the destructor calls it again, when
  // joinable() is false. After the join nothing writes `most_`, so the returned value is final.
  std::uintmax_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  // The command creates and deletes files during the walk, so errors are taken as codes and the
  // total so far is returned. An exception leaving the watcher's thread function would end the
  // whole test process.
  std::uintmax_t size_now() const {
    std::uintmax_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
      // A file removed in between counts nothing.
      std::error_code gone;
      if (!it->is_regular_file(gone)) continue;
      const std::uintmax_t size = it->file_size(gone);
      if (!gone) total += size;
    }
    return total;
  }

  fs::path folder_;
  std::atomic<bool> done_{false};
  std::atomic<std::uintmax_t> most_{0};
  // Must stay the last member: members are initialised in declaration order, and the thread reads
  // `folder_`, `done_` and `most_` as soon as it starts.
  std::thread thread_;
};

// A registry's answer holds at most its cap: 4 MiB for a JSON document, its descriptor's size for a
// blob (4 MiB when that is smaller, so an error answer fits). An answer past it, an endless one
// chunked or announced too long among them, ends the command at once naming what it was, and the
// temporary folder never holds more than the cap.
TEST(RegistryAnswers, StopAtTheirCapNamingWhatTheyWere) {
  constexpr std::uintmax_t kCap = 4 * 1024 * 1024;
  testbed::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  fs::create_directories(dir.path() / "docker");
  testbed::ScriptedHttpServer server;
  const std::string repository = server.authority() + "/team/hello";
  const std::string reference = repository + ":1.0.0";
  const std::string piece(64 * 1024, 'x');
  const EndlessBody chunked{std::nullopt, 5ms};
  // Announces 2^40 bytes, 1 TiB, so the length alone shows that the answer is too long. The
  // chunked body gives no length, and only counting the received bytes can stop it.
  const EndlessBody announced{std::uint64_t{1} << 40, 5ms};
  // Well formed, but not the digest of the bodies served below. That does not matter, because the
  // blob cases fail on size first.
  const std::string layer_digest = "sha256:" + std::string(64, 'a');
  const std::string manifest =
      json{{"schemaVersion", 2},
           {"layers", json::array({{{"mediaType", "application/vnd.davuriderivos.layer.v1+tar"},
                                    {"digest", layer_digest},
                                    {"size", 100}}})}}
          .dump();
  // The handlers run on the server's thread, which ends only after every local here is gone: they
  // hold copies, never references. The manifest, and `blob` for the layer.
  const auto registry_with_blob = [&](ScriptedReply blob) {
    // Only a target with "/blobs/" gets the blob; any other request gets the manifest, whose one
    // layer leads the command to that blob.
    return [manifest, blob](const ReceivedRequest& request) {
      if (request.target.find("/blobs/") != std::string::npos) return blob;
      return ScriptedReply{200, {}, manifest, std::nullopt};
    };
  };
  const std::string challenge = "Bearer realm=\"" + server.url("/token") + "\",service=\"s\"";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    testbed::ScriptedHttpServer::Handler registry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"manifest of unknown length",
       {"features", "info", "manifest", reference},
       [=](const ReceivedRequest&) {
         return ScriptedReply{200, {}, piece, chunked};
       },
       "OCI registry manifest " + reference + " is larger than 4 MiB"},
      {"manifest announced too long",
       {"features", "info", "manifest", reference},
       [=](const ReceivedRequest&) {
         return ScriptedReply{200, {}, piece, announced};
       },
       "OCI registry manifest " + reference + " is larger than 4 MiB"},
      {"tag list",
       {"features", "info", "tags", repository},
       [=](const ReceivedRequest&) {
         return ScriptedReply{200, {}, piece, chunked};
       },
       "OCI registry tag list for " + repository + " is larger than 4 MiB"},
      {"token answer",
       {"features", "info", "manifest", reference},
       [=](const ReceivedRequest& request) {
         // One server plays both registry and token service. The token path is tested first,
         // because otherwise the token request would itself be answered with 401.
         if (request.target.starts_with("/token")) return ScriptedReply{200, {}, piece, chunked};
         return ScriptedReply{401, {{"WWW-Authenticate", challenge}}, "{}", std::nullopt};
       },
       "OCI token service answer for " + server.authority() + " is larger than 4 MiB"},
      {"blob past its descriptor's size",
       {"features", "info", "manifest", reference},
       registry_with_blob({200, {}, std::string(101, 'x'), std::nullopt}),
       "OCI registry blob " + layer_digest + " of " + reference + " is larger than 100 bytes"},
      {"blob without end",
       {"features", "info", "manifest", reference},
       registry_with_blob({200, {}, piece, chunked}),
       "OCI registry blob " + layer_digest + " of " + reference + " is larger than 4 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server itself stays the same throughout, so the authority inside `reference` and the
    // expected errors holds for every case.
    server.set_handler(c.registry);
    FolderSizeWatch watch(tmp);
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        testbed::run_cli(c.args, "", {{"TMPDIR", tmp.string()}, {"DOCKER_CONFIG", (dir.path() / "docker").string()}});
    const auto took = std::chrono::steady_clock::now() - started;
    const std::uintmax_t most = watch.stop();
    EXPECT_EQ(result.status, 1);
    // Compares the whole of standard error, so an extra line, such as an auth diagnostics notice,
    // would fail the case too.
    EXPECT_EQ(result.err, c.error + "\n");
    // The bodies have no end within reach, so a command that read on instead of stopping at the
    // cap would run past this bound.
    EXPECT_LT(took, 10s) << std::chrono::duration<double>(took).count() << " s";
    // The cap, and the response headers beside it.
    EXPECT_LE(most, kCap + 4096);
    // The command must also remove its partial download when it fails.
    EXPECT_EQ(testbed::sorted_listing(tmp), std::vector<std::string>{});
  }
}

TEST(ForwardedHeaders, AuthorizationStaysOnTheOriginUnderHardening) {
  const HttpHeaders headers{{"Accept", "a"}, {"AUTHORIZATION", "Basic x"}, {"authorization", "Bearer y"}, {"X", "1"}};
  // Both spellings go and the other headers keep their order. The two calls after this one change
  // one condition each, showing that hardening and a foreign origin are needed together.
  EXPECT_EQ(filter_forwarded_headers(headers, true, false), (HttpHeaders{{"Accept", "a"}, {"X", "1"}}));
  EXPECT_EQ(filter_forwarded_headers(headers, true, true), headers);
  EXPECT_EQ(filter_forwarded_headers(headers, false, false), headers);
  EXPECT_TRUE(keep_request_header("Authorizations", true, false));
}

TEST(ChallengeScheme, IsTheFirstWordAfterAnyWhiteSpace) {
  EXPECT_EQ(challenge_scheme_word("BASIC realm=x"), "BASIC");
  EXPECT_EQ(challenge_scheme_word(" \t Basic\trealm=x"), "Basic");
  // A no-break space before the word and an em space after it take two and three bytes in UTF-8,
  // so a scan for ASCII spaces would return the wrong word.
  EXPECT_EQ(challenge_scheme_word("\u00a0Basic\u2003realm"), "Basic");
  EXPECT_EQ(challenge_scheme_word("Bearer"), "Bearer");
  EXPECT_EQ(challenge_scheme_word("   "), "");
  EXPECT_EQ(challenge_scheme_word(""), "");
}

}  // namespace
}  // namespace davuriderivo::oci
