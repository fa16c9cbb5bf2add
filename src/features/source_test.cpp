/*
 * Checks how references are classified and fetched, and what a ResolvedFeature holds afterwards,
 * for folders, the repository form, failing OCI fetches and direct tarballs. Folder tests build
 * their input in a temporary directory, and connection failures come from a loopback port where
 * nothing listens. The DirectTarball fixture serves archives from a local scripted server and
 * points TMPDIR at its own directory, so tests can count requests and see whether a downloaded
 * file is left behind. Because of that, a test has to drop its fetched features before it checks
 * that the directory is empty.
 */
#include "features/source.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.hpp"
#include "base/os_error.hpp"
#include "oci/tar_fixture_test.hpp"
#include "oci/tarball.hpp"
#include "support/http_server.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::features {
namespace {

using nlohmann::json;
using testbed::TempDir;

// Classification works on the text alone, so none of these folders or hosts has to exist. The
// table pairs near neighbours whose kinds differ: "localhost/x:1" is OCI while "LOCALHOST/x" is
// the repository form, because the host name is matched by case.
TEST(FeatureSources, ClassifiesReferences) {
  struct Case {
    std::string reference;
    FeatureSourceKind kind;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"./f", FeatureSourceKind::FilePath, "/base/./f"},
      {"../f", FeatureSourceKind::FilePath, "/base/../f"},
      {"/abs/f", FeatureSourceKind::FilePath, "/abs/f"},
      {"file://rel/f", FeatureSourceKind::FilePath, "rel/f"},  // not joined to the base folder
      {"file://", FeatureSourceKind::FilePath, ""},
      {"https://example.test/f.tgz", FeatureSourceKind::DirectTarball, "https://example.test/f.tgz"},
      {"http://example.test/f.tgz", FeatureSourceKind::DirectTarball, "http://example.test/f.tgz"},
      {"localhost:5000/a/b", FeatureSourceKind::Oci, "localhost:5000/a/b"},
      {"my.registry/a/b", FeatureSourceKind::Oci, "my.registry/a/b"},
      {"host:1/x", FeatureSourceKind::Oci, "host:1/x"},
      {"localhost/x:1", FeatureSourceKind::Oci, "localhost/x:1"},
      {"LOCALHOST/x", FeatureSourceKind::GithubRepo, "LOCALHOST/x"},
      {"owner/repo/feature", FeatureSourceKind::GithubRepo, "owner/repo/feature"},
      {"owner/repo/feature@2", FeatureSourceKind::GithubRepo, "owner/repo/feature@2"},
      {"node", FeatureSourceKind::Oci, "node"},
      {"node:1.2", FeatureSourceKind::Oci, "node:1.2"},
      {"", FeatureSourceKind::Oci, ""},
  };
  for (const Case& c : cases) {
    // "/base" shows up in the expected location of the two relative folder references and nowhere
    // else, which proves that other kinds ignore the base folder.
    const FeatureLocation location = classify_feature_reference(c.reference, "/base");
    EXPECT_EQ(location.kind, c.kind) << c.reference;
    EXPECT_EQ(location.location, c.location) << c.reference;
  }
}

// Follows one metadata file through each derived member. It mixes in values of the wrong type (3
// in legacyIds, 5 in installsAfter) that have to be skipped without failing the fetch.
TEST(FeatureSources, FolderFeatureReadsItsMetadataAndDerivesEverything) {
  TempDir dir;
  dir.write("cfg/feat/davuriderivo-feature.json", R"({
    // a Feature's own file may carry comments
    "id": "old", "currentId": "feat", "legacyIds": ["Older", 3], "version": "1.0.0",
    "options": {"version": {"type": "string", "default": "lts"}},
    "dependsOn": {"./dep": {"x": 1}}, "installsAfter": ["./other", 5],
    "containerEnv": {"A": "1"}, "name": "Feat"
  })");
  // The base folder and the workspace folder differ here, so "./feat" is found only if it is
  // joined to the base folder.
  const auto base = dir.path() / "cfg";
  auto feature = fetch_feature("./feat", json{{"flag", true}}, base, dir.path(), std::nullopt);
  ASSERT_TRUE(feature.has_value()) << feature.error();
  const std::string resolved = std::filesystem::canonical(base / "feat").string();
  // The source keeps the joined path with its "./", while the identity checked below holds the
  // canonical one.
  EXPECT_EQ(std::get<FilePathSource>(feature->source).path, (base / "./feat").string());
  EXPECT_EQ(feature->identity.kind, FeatureSourceKind::FilePath);
  EXPECT_EQ(feature->identity.text, resolved);
  EXPECT_EQ(feature->resolved_reference, "./feat");
  EXPECT_EQ(feature->source_information,
            json({{"type", "file-path"}, {"resolvedFilePath", resolved}, {"userFeatureId", "./feat"}}));
  // currentId "feat" displaces id "old", which does not appear at all, and the number in legacyIds
  // is dropped.
  EXPECT_EQ(feature->known_ids, (std::vector<std::string>{"feat", "Older"}));
  // No "./dep" folder exists in the temporary directory. The fetch still succeeds, because
  // dependencies are recorded as requests and not followed.
  ASSERT_EQ(feature->depends_on.size(), 1u);
  EXPECT_EQ(feature->depends_on[0].reference, "./dep");
  EXPECT_EQ(feature->depends_on[0].options, json({{"x", 1}}));
  ASSERT_EQ(feature->installs_after.size(), 1u);
  EXPECT_EQ(feature->installs_after[0].reference, "./other");
  // The metadata declares no "flag" option, yet the requester's value is kept; "version" was not
  // given, so its default "lts" fills in.
  EXPECT_EQ(feature->option_values, json({{"flag", true}, {"version", "lts"}}));
  // Names are upper-cased for the environment and the boolean true becomes the text "true". The
  // pairs come in name order, FLAG before VERSION.
  EXPECT_EQ(feature->option_env, (std::vector<OptionEnvPair>{{"FLAG", "true"}, {"VERSION", "lts"}}));
  // Members such as id, options and dependsOn stay out of the metadata entry; of this document
  // containerEnv alone belongs in it.
  EXPECT_EQ(feature->metadata_entry, json({{"containerEnv", {{"A", "1"}}}}));
  EXPECT_EQ(feature->options, json({{"flag", true}}));
  // A host folder has no digest to pin, and its branch of the fetch leaves the lock record unset.
  EXPECT_FALSE(feature->lock_record.has_value());
}

// Covers the two ways a plain folder fails: the metadata file is absent, or it is there but does
// not parse.
TEST(FeatureSources, FolderFeatureErrorsAreTheReadErrors) {
  TempDir dir;
  dir.write("bad/davuriderivo-feature.json", "{");
  auto missing = fetch_feature("./nowhere", json::object(), dir.path(), dir.path(), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // The expected text names the metadata file and ENOENT even though the folder itself is missing,
  // since the lstat of the file comes before the folder's real path is looked up.
  EXPECT_EQ(missing.error(),
            base::file_read_error_text("Feature metadata",
                                       (dir.path() / "./nowhere/davuriderivo-feature.json").string(), ENOENT));
  auto invalid = fetch_feature("./bad", json::object(), dir.path(), dir.path(), std::nullopt);
  ASSERT_FALSE(invalid.has_value());
  // "{" ends before the object is closed. The check asks for the position and leaves the parser's
  // wording open.
  EXPECT_NE(invalid.error().find("line 1"), std::string::npos) << invalid.error();
}

// A folder in a cloned repository may hold anything in the metadata file's place: it is read only
// as a regular file inside the folder, and nothing else is opened, so a FIFO cannot hang the read.
TEST(FeatureSources, FolderMetadataIsARegularFileInsideTheFolder) {
  TempDir dir;
  dir.write("secret.json", R"({"id": "stolen"})");
  dir.write("inside/real/meta.json", R"({"id": "inside"})");
  // A relative link target is resolved from the link's own folder, so this leads to
  // inside/real/meta.json and stays within the Feature folder.
  std::filesystem::create_symlink("real/meta.json", dir.path() / "inside/davuriderivo-feature.json");
  dir.write("outside/install.sh", "");
  // The target lies in the temporary directory but outside the "outside" folder. The limit is the
  // Feature folder itself, not the base folder around it.
  std::filesystem::create_symlink(dir.path() / "secret.json", dir.path() / "outside/davuriderivo-feature.json");
  std::filesystem::create_directories(dir.path() / "fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo/davuriderivo-feature.json").c_str(), 0600), 0);

  auto inside = fetch_feature("./inside", json::object(), dir.path(), dir.path(), std::nullopt);
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ(inside->metadata, json({{"id", "inside"}}));

  const std::string base = dir.path().string();
  // Both messages keep the "/./" of the joined path, because the reference is not normalised
  // before it is reported.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"./outside", base + "/./outside/davuriderivo-feature.json: symbolic link points outside " + base + "/./outside"},
      {"./fifo", base + "/./fifo/davuriderivo-feature.json is not a regular file"},
  };
  for (const auto& [reference, message] : refused) {
    const auto started = std::chrono::steady_clock::now();
    // Each fetch runs in a child process, whose alarm does not affect the test run. The child
    // sends back the error text, or "read: " and the metadata if the file was wrongly accepted.
    const auto report = testbed::report_from_child([&, reference = reference] {
      ::alarm(5);  // a blocked open ends the child, not the test run
      auto feature = fetch_feature(reference, json::object(), dir.path(), dir.path(), std::nullopt);
      return feature ? std::string("read: ") + feature->metadata.dump() : feature.error();
    });
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->text, message) << reference;
    // One second is well below the five of the alarm, so a read that blocked until the signal
    // fails this check as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << reference;
  }
}

// curl's own message names a host at most; the Feature being fetched is named beside it.
TEST(FeatureSources, AnOciFetchThatCurlFailsNamesTheReference) {
  // Nothing listens on port 1 of the loopback address, so curl fails at once.
  const std::string reference = "localhost:1/team/feature:1.0.0";
  // "localhost" as the host part makes this an OCI reference. Neither "/b" nor "/nowhere" has to
  // exist, as the fetch fails at the connection.
  auto feature = fetch_feature(reference, json::object(), "/b", "/nowhere", std::nullopt);
  ASSERT_FALSE(feature.has_value());
  // 7 is curl's exit code for a failed connection. The match stops there, leaving the rest of
  // curl's text open.
  EXPECT_TRUE(feature.error().starts_with("Failed to fetch Feature " + reference + ": curl: (7) ")) << feature.error();
  EXPECT_FALSE(feature.error().ends_with("\n"));
}

// Shows how id, version and identity are cut from the text. An "@" after the last "/" splits off
// the version, while in "owner/repo/Tool:1.2" the ":1.2" gives the version but stays in the
// identity, and the id is lower-cased to "tool".
TEST(FeatureSources, RepositoryFormIsSynthesisedWithoutNetwork) {
  struct Case {
    std::string reference;
    std::string without_version;
    json metadata;
  };
  const std::vector<Case> cases = {
      {"owner/repo/common-utils@2",
       "owner/repo/common-utils",
       {{"id", "common-utils"}, {"name", "Common Utils"}, {"version", "2"}, {"options", json::object()}}},
      {"owner/repo/plain",
       "owner/repo/plain",
       {{"id", "plain"}, {"name", "Plain"}, {"version", "latest"}, {"options", json::object()}}},
      {"owner/repo/Tool:1.2",
       "owner/repo/Tool:1.2",
       {{"id", "tool"}, {"name", "Tool"}, {"version", "1.2"}, {"options", json::object()}}},
      // The "@" before the last "/" is no version separator.
      {"owner/repo@1/feature",
       "owner/repo@1/feature",
       {{"id", "repo"}, {"name", "Repo"}, {"version", "1/feature"}, {"options", json::object()}}},
  };
  for (const Case& c : cases) {
    // The options value is the bare string "latest" and not an object. It must neither fail the
    // fetch nor alter the version in the metadata.
    auto feature = fetch_feature(c.reference, "latest", "/nowhere", "/nowhere", std::nullopt);
    ASSERT_TRUE(feature.has_value()) << feature.error();
    EXPECT_EQ(feature->identity.text, c.without_version) << c.reference;
    EXPECT_EQ(feature->metadata, c.metadata) << c.reference;
    EXPECT_EQ(feature->source_information, json({{"type", "github-repo"},
                                                 {"userFeatureId", c.reference},
                                                 {"userFeatureIdWithoutVersion", c.without_version}}));
    EXPECT_EQ(std::get<GithubRepoSource>(feature->source).reference, c.reference);
    EXPECT_EQ(feature->option_values, json::object()) << "a string options value sets nothing";
    EXPECT_FALSE(feature->lock_record.has_value());
  }
}

TEST(FeatureSources, SynthesisedNamesAndDependsOnReferences) {
  // Empty words between dashes add nothing, so "--x" becomes "X" without leading spaces.
  EXPECT_EQ(synthesize_feature_metadata("--x", "1")["name"], "X");
  EXPECT_EQ(synthesize_feature_metadata("docker-in-docker", "1")["name"], "Docker In Docker");
  EXPECT_EQ(read_depends_on_references(json::parse(R"({"dependsOn": ["a", 1, "b"]})")),
            (std::vector<std::string>{"a", "b"}));
  // The object lists "z" first, but nlohmann::json keeps members sorted by key, so "a" comes out
  // first.
  EXPECT_EQ(read_depends_on_references(json::parse(R"({"dependsOn": {"z": {}, "a": 1}})")),
            (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(read_depends_on_references(json::parse(R"({"dependsOn": []})")), std::nullopt);
  // A lone string is neither an array nor an object and gives no value, as does metadata that is
  // itself an array and so has no members.
  EXPECT_EQ(read_depends_on_references(json::parse(R"({"dependsOn": "a"})")), std::nullopt);
  EXPECT_EQ(read_depends_on_references(json::array()), std::nullopt);
}

TEST(FeatureSources, DirectTarballDownloadFailureNamesTheUrl) {
  // Nothing listens on port 1 of the loopback address, so curl fails at once.
  const std::string url = "http://127.0.0.1:1/feature.tgz";
  const std::string failed = "Failed to fetch direct tarball " + url + ": curl: (7)";
  // The download is tried on its own first, to show that fetch_feature below passes its message on
  // without another prefix.
  auto digest = oci::fetch_feature_tarball(url);
  ASSERT_FALSE(digest.has_value());
  EXPECT_TRUE(digest.error().starts_with(failed)) << digest.error();
  // Without lock data the download gives the integrity, so the fetch fails with it (curl's own
  // text says how many milliseconds it tried, which differs from one run to the next).
  auto feature = fetch_feature(url, json::object(), "/b", "/w", std::nullopt);
  ASSERT_FALSE(feature.has_value());
  EXPECT_TRUE(feature.error().starts_with(failed)) << feature.error();
}

// Members are initialised in the order declared, and that order matters: TMPDIR needs temp, body
// needs metadata, digest needs body. The server comes last because its handler reads body and bare
// through `this`, and so it is also destroyed first.
class DirectTarball : public ::testing::Test {
 protected:
  TempDir temp;
  const testbed::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
  const json metadata = {{"id", "served"},
                         {"version", "1.2.0"},
                         {"options", {{"greeting", {{"type", "string"}, {"default", "hi"}}}}},
                         {"dependsOn", {{"./dep", json::object()}}}};
  // Entry names carry a leading "./", as tar writes them when packing a folder, so the metadata
  // must be found under that spelling too.
  const std::string body = oci::fixture::gzip(
      oci::fixture::folder("./") + oci::fixture::file("./davuriderivo-feature.json", metadata.dump()) +
      oci::fixture::file("./install.sh", "echo served\n", "0000755") + oci::fixture::end());
  // The digest covers the gzip bytes as served, not the tar inside, because the downloaded file is
  // what gets hashed.
  const std::string digest = "sha256:" + base::compute_sha256_hex(body);
  // A valid archive with no metadata file, for the case where the download succeeds and reading
  // the metadata fails.
  const std::string bare = oci::fixture::gzip(oci::fixture::file("./install.sh", "echo bare\n") + oci::fixture::end());
  testbed::ScriptedHttpServer server{[this](const testbed::ReceivedRequest& request) {
    if (request.target == "/feature.tgz") return testbed::ScriptedReply{200, {}, body};
    if (request.target == "/bare.tgz") return testbed::ScriptedReply{200, {}, bare};
    return testbed::ScriptedReply{404, {}, "not here"};
  }};

  // True when the temporary directory holds anything at all, so a test using this must not put
  // files of its own there.
  bool downloads_left() const { return !testbed::sorted_listing(temp.path()).empty(); }
};

// Resolution reads the metadata out of the one download and keeps that archive for staging.
TEST_F(DirectTarball, DownloadGivesTheMetadataAndIntegrityOfAnUnknownTarball) {
  const std::string url = server.url("/feature.tgz");
  auto feature = fetch_feature(url, json{{"a", 1}}, "/b", temp.path(), std::nullopt);
  ASSERT_TRUE(feature.has_value()) << feature.error();
  EXPECT_EQ(feature->identity.kind, FeatureSourceKind::DirectTarball);
  // A reference into `feature`, so it may be used only until `feature` is overwritten further
  // down.
  const auto& source = std::get<DirectTarballSource>(feature->source);
  EXPECT_EQ(source.url, url);
  EXPECT_EQ(feature->metadata, metadata);
  EXPECT_EQ(feature->option_values, json({{"a", 1}, {"greeting", "hi"}}));
  ASSERT_EQ(feature->depends_on.size(), 1u);
  EXPECT_EQ(feature->depends_on[0].reference, "./dep");
  EXPECT_EQ(feature->source_information,
            json({{"type", "direct-tarball"}, {"tarballUri", url}, {"userFeatureId", url}}));
  ASSERT_TRUE(feature->lock_record.has_value());
  EXPECT_EQ(feature->lock_record->key, url);
  EXPECT_EQ(feature->lock_record->version, "1.2.0");
  EXPECT_EQ(feature->lock_record->resolved, url);
  EXPECT_EQ(feature->lock_record->integrity, digest);
  EXPECT_EQ(feature->lock_record->depends_on, (std::vector<std::string>{"./dep"}));
  EXPECT_EQ(server.requests().size(), 1u) << "downloaded once, for the metadata and the integrity";
  ASSERT_TRUE(source.archive);
  EXPECT_EQ(source.archive->digest(), digest);
  EXPECT_EQ(testbed::read_file(source.archive->path()), body);
  EXPECT_TRUE(source.archive->path().starts_with(temp.path().string() + "/"));
  // Assigning an empty ResolvedFeature releases the last owner of the archive, which deletes the
  // file. No memo scope is alive here that could hold another copy.
  feature.value() = ResolvedFeature{};
  EXPECT_FALSE(downloads_left()) << "the archive goes with the last copy of its source";

  auto bare_feature = fetch_feature(server.url("/bare.tgz"), json::object(), "/b", temp.path(), std::nullopt);
  EXPECT_EQ(bare_feature.error(), "Failed to read direct tarball " + server.url("/bare.tgz") +
                                      ": OCI Feature layer does not contain davuriderivo-feature.json");
  EXPECT_FALSE(downloads_left());
}

TEST_F(DirectTarball, PinnedIntegrityIsVerified) {
  const std::string url = server.url("/feature.tgz");
  Lockfile lockfile;
  // The entry is stored under the URL exactly as it is requested, which is how fetch_feature finds
  // its pin.
  lockfile.features[url] = {"1.0.0", url, digest, std::nullopt};
  auto pinned = fetch_feature(url, json::object(), "/b", temp.path(), lockfile);
  ASSERT_TRUE(pinned.has_value()) << pinned.error();
  EXPECT_EQ(pinned->lock_record->integrity, digest);
  EXPECT_EQ(server.requests().size(), 1u) << "the verified download serves as the integrity";
  // Releases the first archive, so that the directory check at the end speaks for the mismatched
  // download alone.
  pinned.value() = ResolvedFeature{};

  // 64 hex digits make a well-formed SHA-256 digest, so the fetch fails on the comparison and not
  // on the pin's form.
  const std::string other = "sha256:" + std::string(64, 'a');
  lockfile.features[url].integrity = other;
  auto mismatch = fetch_feature(url, json::object(), "/b", temp.path(), lockfile);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "Digest did not match for " + url + ". Expected " + other + ", got " + digest + ".");
  EXPECT_FALSE(downloads_left());
}

TEST_F(DirectTarball, MemoScopeFetchesEachReferenceOnce) {
  const std::string url = server.url("/feature.tgz");
  const std::string missing = server.url("/missing.tgz");
  Lockfile lockfile;
  lockfile.features[url] = {"1.0.0", url, digest, std::nullopt};
  {
    // The scope lives in its own block. Leaving the block ends the memo and the features fetched
    // in it, which the empty-directory check at the end relies on.
    const FeatureFetchMemoScope scope;
    auto first = fetch_feature(url, json{{"a", 1}}, "/b", temp.path(), std::nullopt);
    auto again = fetch_feature(url, json{{"a", 2}}, "/b", temp.path(), std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(server.requests().size(), 1u) << "the second call is answered by the first";
    // What the options decide is each call's own.
    EXPECT_EQ(first->options, json({{"a", 1}}));
    EXPECT_EQ(again->options, json({{"a", 2}}));
    EXPECT_EQ(again->option_values, json({{"a", 2}, {"greeting", "hi"}}));
    EXPECT_EQ(again->option_env, (std::vector<OptionEnvPair>{{"A", "2"}, {"GREETING", "hi"}}));
    EXPECT_EQ(again->lock_record->integrity, digest);

    // A failure is answered the same way.
    auto failed = fetch_feature(missing, json::object(), "/b", temp.path(), std::nullopt);
    auto failed_again = fetch_feature(missing, json::object(), "/b", temp.path(), std::nullopt);
    ASSERT_FALSE(failed.has_value());
    ASSERT_FALSE(failed_again.has_value());
    EXPECT_EQ(failed_again.error(), failed.error());
    // One request for the good URL and one for the missing one: the repeated calls added none.
    EXPECT_EQ(server.requests().size(), 2u);

    // Another text for the same tarball, or the same text under a lockfile pin, may answer
    // otherwise, so each is fetched anew.
    auto written_otherwise =
        fetch_feature(server.url("/./feature.tgz"), json::object(), "/b", temp.path(), std::nullopt);
    // curl removes the "/./" from the path before sending, so the server sees "/feature.tgz" and
    // answers 200. The memo compares the text as written and therefore fetches again.
    ASSERT_TRUE(written_otherwise.has_value()) << written_otherwise.error();
    EXPECT_EQ(written_otherwise->user_reference, server.url("/./feature.tgz"));
    auto pinned = fetch_feature(url, json::object(), "/b", temp.path(), lockfile);
    ASSERT_TRUE(pinned.has_value()) << pinned.error();
    // Two requests from before, one for the other spelling and one for the pinned call make 4.
    EXPECT_EQ(server.requests().size(), 4u);
  }
  // Without a scope every call fetches.
  ASSERT_TRUE(fetch_feature(url, json::object(), "/b", temp.path(), std::nullopt).has_value());
  ASSERT_TRUE(fetch_feature(url, json::object(), "/b", temp.path(), std::nullopt).has_value());
  // The two calls outside the block bring the 4 requests to 6. Their results are temporaries, so
  // their archives are gone when each statement ends.
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_FALSE(downloads_left());
}

TEST_F(DirectTarball, HttpFailureIsCurlsMessage) {
  const std::string url = server.url("/missing.tgz");
  auto result = oci::fetch_feature_tarball(url);
  ASSERT_FALSE(result.has_value());
  // 22 is curl's exit code for an HTTP error status. The whole message is compared, so a trailing
  // newline or an added prefix would fail the test.
  EXPECT_EQ(result.error(),
            "Failed to fetch direct tarball " + url + ": curl: (22) The requested URL returned error: 404");
  EXPECT_FALSE(downloads_left());
}

}  // namespace
}  // namespace davuriderivo::features
