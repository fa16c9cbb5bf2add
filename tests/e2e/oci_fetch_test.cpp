// The Feature fetch road against registries: a Feature published to the test bed's registry with
// skopeo from an OCI layout the test writes, and scripted registries on 127.0.0.1 for the answers
// a real registry does not give (wrong digests, broken manifests).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/jsonc.hpp"
#include "oci/fetch.hpp"
#include "oci/oci.hpp"
#include "oci/unpack.hpp"
#include "support/http_server.hpp"
#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testbed::as_localhost;
using testbed::bed;
using testbed::CliResult;
using testbed::mode_of;
using testbed::ReceivedRequest;
using testbed::run_program;
using testbed::ScriptedHttpServer;
using testbed::ScriptedReply;
using testbed::sha256_digest;
using testbed::TempDir;

// Goes into the manifests as the layer's media type and is expected back unchanged in the fetched
// artifact.
constexpr const char* kGzipMedia = "application/vnd.davuriderivos.layer.v1+tar+gzip";

// Success gives an empty string, so comparing with an expected message also fails, readably, when
// the call unexpectedly succeeds.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// A tar entry made by hand (ustar, octal fields), so the archive under test is not our own writer's.
std::string tar_entry(const std::string& name, char flag, const std::string& content, unsigned mode) {
  // A tar header is one block of 512 bytes. Starting from zeros ends each text field with a NUL
  // and leaves the unused fields empty.
  std::string block(512, '\0');
  // Overwrites as many bytes as the text has, so the block keeps its length. The text must fit its
  // field, or it runs into the next one.
  auto put = [&](std::size_t offset, const std::string& text) { block.replace(offset, text.size(), text); };
  // Zero-padded octal without a terminator: 0755 with 7 digits gives "0000755", and the field's
  // eighth byte remains the NUL it started as.
  auto octal = [](unsigned long long value, int digits) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llo", digits, value);
    return std::string(buffer);
  };
  put(0, name);
  put(100, octal(mode, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  // The size field counts the content alone, without its padding. A content of 29 bytes is written
  // as "00000000035".
  put(124, octal(content.size(), 11));
  put(136, octal(0, 11));
  // The entry type: '5' marks a directory and '0' a regular file.
  block[156] = flag;
  // The literal is split because "\000" would be read as a single octal escape. The length 8 is
  // given because the constructor would otherwise stop at the first NUL; it covers "ustar", the
  // NUL and the version "00".
  put(257, std::string("ustar\0"
                       "00",
                       8));
  // The checksum is defined over the header with its own field filled with spaces, so this has to
  // come after every other field and before the sum.
  block.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  // Summing as unsigned char keeps bytes of 0x80 and above from counting as negative where char is
  // signed.
  for (unsigned char c : block) sum += c;
  // Six digits, then the NUL set on the next line, then the space left over from the fill: the
  // usual layout of this field.
  put(148, octal(sum, 6));
  block[154] = '\0';
  std::string padded = content;
  // Fills up to the next full block: 29 bytes get 483 zeros. The outer remainder makes it 0 for an
  // empty content or an exact multiple of 512, where a whole extra block would shift the next
  // header.
  padded.append((512 - padded.size() % 512) % 512, '\0');
  return block + padded;
}

// The archive `features package` makes of a Feature folder: "./", the metadata file and install.sh.
std::string feature_archive(const std::string& version) {
  // The version appears in the metadata and in the script, so each version has its own bytes and
  // digest and a test can tell which one was unpacked. The 1024 zeros are the two empty blocks
  // that end a tar archive.
  const std::string tar =
      tar_entry("./", '5', "", 0755) +
      tar_entry("./davuriderivo-feature.json", '0', R"({"id":"hello","version":")" + version + R"("})", 0644) +
      tar_entry("./install.sh", '0', "#!/bin/sh\necho hello " + version + "\n", 0755) + std::string(1024, '\0');
  TempDir dir;
  const auto file = dir.write("layer.tar", tar);
  // With -n gzip stores neither file name nor time, so the digest of the layer does not depend on
  // the temporary file.
  const CliResult gz = run_program({"gzip", "-n", "-c", file.string()});
  EXPECT_EQ(gz.status, 0) << gz.err;
  return gz.out;
}

// Each test runs as one command: fresh auth state and no credentials.
using FetchCommand = testbed::OciCommandTest;

// ---- The test bed's registry ------------------------------------------------------------------

class BedFetch : public FetchCommand {
 protected:
  // Without a registry the tests are skipped on a developer's machine but fail under CI, where a
  // skip could go unnoticed.
  void SetUp() override {
    if (bed().registry.empty()) {
      if (testbed::under_ci()) GTEST_FAIL() << "registry settings missing: run through scripts/test";
      GTEST_SKIP() << "registry settings missing: run through scripts/test";
    }
    // A namespace of its own keeps versions from other runs out of the tag list, which one test
    // compares in full.
    repository_ = testbed::unique_test_namespace("fetch") + "/hello";
    resource_ = as_localhost(bed().registry) + "/" + repository_;
    // These folders must exist before publish() stores its first blob.
    fs::create_directories(layout_.path() / "blobs" / "sha256");
    layout_.write("oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  }
  // Manifests are removed by digest. GoogleTest also calls this after a skip or failure in SetUp;
  // the list is empty then and nothing is sent.
  void TearDown() override {
    for (const std::string& digest : published_) testbed::delete_registry_manifest(bed().registry, repository_, digest);
  }

  // Stores bytes under the name the OCI layout prescribes, the bare hash: substr(7) cuts off
  // "sha256:". Storing equal bytes twice ends in the same file, as happens with the "{}" config of
  // every version.
  std::string blob(const std::string& bytes) {
    const std::string digest = sha256_digest(bytes);
    layout_.write("blobs/sha256/" + digest.substr(7), bytes);
    return digest;
  }

  // Writes one version into the layout, as publish does (metadata in the layer only), and copies it
  // to the bed's registry under its version tag; returns the manifest digest.
  std::string publish(const std::string& version) {
    const std::string layer = feature_archive(version);
    const std::string config = "{}";
    // There are no annotations, so a client has to download the layer to learn the Feature's
    // metadata.
    const json manifest = {
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"config", {{"mediaType", "application/vnd.davuriderivos"}, {"digest", blob(config)}, {"size", config.size()}}},
        {"layers", json::array({{{"mediaType", kGzipMedia}, {"digest", blob(layer)}, {"size", layer.size()}}})},
    };
    // The same string is hashed, stored and measured. Serialising the manifest again with other
    // spacing would give another digest.
    const std::string text = base::to_pretty_json(manifest);
    const std::string digest = blob(text);
    // Entries add up over the calls, so index.json lists every version published so far and not
    // just the latest one. The ref name is the tag by which a version is found in the layout.
    index_.push_back({{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                      {"digest", digest},
                      {"size", text.size()},
                      {"annotations", {{"org.opencontainers.image.ref.name", version}}}});
    // Has to be written before the copy, which looks the version up in this layout.
    layout_.write("index.json", base::to_pretty_json(json{{"schemaVersion", 2}, {"manifests", index_}}));
    const CliResult copied = testbed::copy_layout_to_registry(layout_.path(), version, repository_);
    // EXPECT records a failure without stopping, since a function with a return value cannot use
    // ASSERT. Callers therefore check HasFailure() after publishing.
    EXPECT_EQ(copied.status, 0) << copied.err;
    published_.push_back(digest);
    return digest;
  }

  TempDir layout_;
  std::string repository_;
  std::string resource_;

 private:
  // Kept across publish() calls: this list feeds index.json, and the one below tells TearDown what
  // to delete.
  std::vector<json> index_;
  std::vector<std::string> published_;
};

TEST_F(BedFetch, ResolvesAPartialVersionAndADigestAndUnpacksTheLayer) {
  publish("1.0.0");
  const std::string digest_1_4 = publish("1.4.0");
  // A higher major version is present so that ":1" cannot pass by simply taking the newest tag.
  publish("2.0.0");
  ASSERT_FALSE(HasFailure());

  // The selector 1 fits 1.0.0 and 1.4.0, and the higher one wins; 2.0.0 is outside it.
  auto artifact = fetch_oci_feature(resource_ + ":1", std::nullopt);
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(artifact->tag, "1.4.0");
  // This field holds a digest the user wrote in the reference, and there was none. The digest of
  // the manifest that was found is kept separately.
  EXPECT_EQ(artifact->digest, std::nullopt);
  EXPECT_EQ(artifact->manifest_digest, digest_1_4);
  EXPECT_EQ(artifact->registry, as_localhost(bed().registry));
  EXPECT_EQ(artifact->repository, repository_);
  // No metadata annotation: it was read from the layer blob.
  EXPECT_EQ(artifact->metadata, json::parse(R"({"id":"hello","version":"1.4.0"})"));
  // The layer comes from the registry and not from a layout on disk; the variant records which.
  const auto* layer = std::get_if<RegistryBlob>(&artifact->layer);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->media_type, kGzipMedia);
  EXPECT_EQ(build_feature_ref_json(*artifact), json({{"registry", as_localhost(bed().registry)},
                                                     {"path", repository_},
                                                     {"resource", resource_},
                                                     {"id", "hello"},
                                                     {"version", "1.4.0"},
                                                     {"tag", "1.4.0"}}));

  // The target folder does not exist yet; unpacking creates it.
  TempDir out;
  const fs::path destination = out.path() / "hello";
  ASSERT_TRUE(unpack_oci_feature(*artifact, destination.string()));
  EXPECT_EQ(testbed::read_file(destination / "install.sh"), "#!/bin/sh\necho hello 1.4.0\n");
  // The mode comes from the tar header, so the script stays executable.
  EXPECT_EQ(mode_of(destination / "install.sh"), 0755u);
  EXPECT_EQ(testbed::read_file(destination / "davuriderivo-feature.json"), R"({"id":"hello","version":"1.4.0"})");

  auto pinned = fetch_oci_feature(resource_ + "@" + digest_1_4, std::nullopt);
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(pinned->tag, std::nullopt);
  EXPECT_EQ(pinned->digest, digest_1_4);
  EXPECT_EQ(pinned->metadata, artifact->metadata);
  // The reference says 2 but the digest belongs to 1.4.0, and the digest decides.
  auto locked = fetch_oci_feature_at_digest(resource_ + ":2", digest_1_4, std::nullopt);
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(locked->manifest_digest, digest_1_4);

  // The selector in the reference does not filter this list: all three versions come back for
  // ":1". They are sorted first because the registry's order is not part of the check.
  auto tags = list_published_tags(resource_ + ":1", std::nullopt);
  ASSERT_TRUE(tags) << tags.error();
  std::sort(tags->begin(), tags->end());
  EXPECT_EQ(*tags, (std::vector<std::string>{"1.0.0", "1.4.0", "2.0.0"}));

  // The two failures arise at different steps. A partial version is matched against the tag list
  // and finds nothing, while a full version is requested directly and gets the registry's 404.
  EXPECT_EQ(error_of(fetch_oci_feature(resource_ + ":3", std::nullopt)),
            "No published versions of " + resource_ + " match selector 3");
  EXPECT_EQ(error_of(fetch_oci_feature(resource_ + ":9.9.9", std::nullopt)),
            "OCI registry returned HTTP 404 for manifest " + resource_ + ":9.9.9");
}

TEST_F(BedFetch, TheWorkspaceLayoutOfTheResourceAnswersBeforeTheRegistry) {
  const std::string digest = publish("1.0.0");
  ASSERT_FALSE(HasFailure());
  TempDir workspace;
  // The resource contains slashes, so this is a nested path with one folder per part of the
  // registry and repository name.
  const fs::path local = workspace.path() / ".davuriderivo" / "oci-layouts" / resource_;
  // Only the parent is created; the recursive copy makes the last folder itself.
  fs::create_directories(local.parent_path());
  fs::copy(layout_.path(), local, fs::copy_options::recursive);
  auto artifact = fetch_oci_feature(resource_ + ":1.0.0", workspace.path());
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(artifact->manifest_digest, digest);
  // The registry holds the same manifest, so the digest cannot tell the sources apart. The blob's
  // type does.
  EXPECT_TRUE(std::holds_alternative<LayoutBlob>(artifact->layer));
  // The layout has no "latest": the registry is asked, and has none either.
  EXPECT_EQ(error_of(fetch_oci_feature(resource_, workspace.path())),
            "OCI registry returned HTTP 404 for manifest " + resource_);
}

// ---- Scripted registries ----------------------------------------------------------------------

class ScriptedFetch : public FetchCommand {
 protected:
  // Serves one manifest under every name, the tags and the blobs given; the handler owns copies, as
  // it runs on the server's thread.
  void serve(const std::string& manifest, std::optional<std::string> content_digest, std::vector<std::string> tags = {},
             std::map<std::string, std::string> blobs = {}) {
    registry_.set_handler([manifest, content_digest, tags, blobs](const ReceivedRequest& request) {
      // The tag list and blob paths are recognised first; any other target gets the manifest,
      // whatever tag or digest it names.
      if (request.target.ends_with("/tags/list")) {
        return ScriptedReply{200, {}, json{{"name", "team/hello"}, {"tags", tags}}.dump()};
      }
      if (request.target.find("/blobs/") != std::string::npos) {
        // The digest is the last part of the path, as in "/v2/team/hello/blobs/sha256:...".
        const std::string digest = request.target.substr(request.target.rfind('/') + 1);
        const auto found = blobs.find(digest);
        // A digest that was not given gets a 404, so calling serve() without blobs is how a test
        // makes a layer missing.
        if (found == blobs.end()) return ScriptedReply{404, {}, "{}"};
        return ScriptedReply{200, {}, found->second};
      }
      ScriptedReply reply{200, {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}}, manifest};
      // The header is left out entirely when no digest is given, which is a different case for the
      // client from a wrong value.
      if (content_digest) reply.headers.emplace_back("Docker-Content-Digest", *content_digest);
      return reply;
    });
  }

  // Returns the targets of all requests since the test began, tag lists and blobs included. Only
  // those for manifests have their Accept header checked on the way.
  std::vector<std::string> manifest_requests() const {
    std::vector<std::string> targets;
    for (const ReceivedRequest& request : registry_.requests()) {
      if (request.target.find("/manifests/") != std::string::npos) {
        EXPECT_EQ(request.header("accept"), kManifestAccept);
      }
      targets.push_back(request.target);
    }
    return targets;
  }

  // The suffix brings its own separator, ":" for a tag or "@" for a digest; an empty one gives the
  // bare resource.
  std::string reference(const std::string& suffix) const { return registry_.authority() + "/team/hello" + suffix; }

  ScriptedHttpServer registry_;
};

// The metadata is a JSON text inside an annotation, so a fetch need not touch the layer. Its
// digest of 64 times 'a' is a placeholder that no blob is served for.
const std::string kAnnotated =
    json({{"schemaVersion", 2},
          {"layers", json::array({{{"mediaType", kGzipMedia}, {"digest", "sha256:" + std::string(64, 'a')}}})},
          {"annotations", {{"dev.containers.metadata", R"({"id":"hello"})"}}}})
        .dump();

TEST_F(ScriptedFetch, AskedForTagsAreRequestedUnchangedAndSelectorsListTagsFirst) {
  serve(kAnnotated, sha256_digest(kAnnotated), {"1.9.0", "2.0.0", "2.1.0", "latest"});
  struct Case {
    std::string suffix;
    std::vector<std::string> targets;
    std::optional<std::string> tag;
  };
  // A full version, a word or a digest costs one request. A partial version lists the tags first
  // and then asks for the highest match: 2 picks 2.1.0 over 2.0.0, and "latest" is not taken for a
  // version.
  const std::vector<Case> table = {
      {"", {"/v2/team/hello/manifests/latest"}, "latest"},
      {":1.2.3", {"/v2/team/hello/manifests/1.2.3"}, "1.2.3"},
      {":stable", {"/v2/team/hello/manifests/stable"}, "stable"},
      // An empty tag is none: the registry has no manifest "".
      {":", {"/v2/team/hello/manifests/latest"}, "latest"},
      {":2", {"/v2/team/hello/tags/list", "/v2/team/hello/manifests/2.1.0"}, "2.1.0"},
      {":1.9", {"/v2/team/hello/tags/list", "/v2/team/hello/manifests/1.9.0"}, "1.9.0"},
      {"@" + sha256_digest(kAnnotated), {"/v2/team/hello/manifests/" + sha256_digest(kAnnotated)}, std::nullopt},
  };
  // manifest_requests() returns the whole history, so this remembers where the current case
  // starts. It is 4 after the four one-request cases and 6 after ":2".
  std::size_t seen = 0;
  for (const Case& c : table) {
    auto artifact = fetch_oci_feature(reference(c.suffix), std::nullopt);
    ASSERT_TRUE(artifact) << c.suffix << ": " << artifact.error();
    EXPECT_EQ(artifact->tag, c.tag) << c.suffix;
    EXPECT_EQ(artifact->metadata, json::parse(R"({"id":"hello"})"));
    const std::vector<std::string> all = manifest_requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), c.targets) << c.suffix;
    seen = all.size();
  }
  EXPECT_EQ(error_of(fetch_oci_feature(reference(":3"), std::nullopt)),
            "No published versions of " + reference("") + " match selector 3");
}

TEST_F(ScriptedFetch, ManifestAnswersAreCheckedAgainstTheirDigests) {
  const std::string body_digest = sha256_digest(kAnnotated);
  // Well formed but matching no body used here, so the failure is one of comparison and not of
  // parsing.
  const std::string other = "sha256:" + std::string(64, 'f');
  // The header disagrees with the body although the tag itself was fine; the error names both
  // digests.
  serve(kAnnotated, other);
  EXPECT_EQ(error_of(fetch_oci_feature(reference(":1.0.0"), std::nullopt)),
            "OCI registry manifest digest mismatch for " + reference(":1.0.0") + ": header " + other + ", body " +
                body_digest);
  // Without the header only a pinned digest is compared.
  serve(kAnnotated, std::nullopt);
  EXPECT_TRUE(fetch_oci_feature(reference(":1.0.0"), std::nullopt));
  // A pinned digest is compared with the hash of the received body, so a mismatch is found even
  // when the server sends no digest header.
  EXPECT_EQ(error_of(fetch_oci_feature(reference("@" + other), std::nullopt)),
            "OCI registry manifest digest mismatch for " + reference("@" + other) + ": expected " + other + ", got " +
                body_digest);

  serve("{not json", std::nullopt);
  const std::string invalid = error_of(fetch_oci_feature(reference(":1.0.0"), std::nullopt));
  EXPECT_TRUE(invalid.starts_with("OCI registry returned an invalid manifest for " + reference(":1.0.0") + ": "))
      << invalid;
  // The error tells where the parser stopped, which helps to find the fault in a manifest.
  EXPECT_NE(invalid.find("at line 1 column"), std::string::npos) << invalid;

  registry_.set_handler([](const ReceivedRequest&) { return ScriptedReply{500, {}, "oops"}; });
  EXPECT_EQ(error_of(fetch_oci_feature(reference(":1.0.0"), std::nullopt)),
            "OCI registry returned HTTP 500 for manifest " + reference(":1.0.0"));
}

TEST_F(ScriptedFetch, LayerBlobsAreVerifiedForMetadataAndForUnpacking) {
  const std::string layer = feature_archive("1.0.0");
  const std::string layer_digest = sha256_digest(layer);
  // Without a metadata annotation the fetch itself has to download the layer, so a bad blob is
  // noticed before any unpacking.
  const std::string manifest =
      json({{"schemaVersion", 2},
            {"layers", json::array({{{"mediaType", kGzipMedia}, {"digest", layer_digest}, {"size", layer.size()}}})}})
          .dump();
  // The registry serves other bytes under the layer's digest.
  serve(manifest, std::nullopt, {}, {{layer_digest, "tampered"}});
  // The served bytes are not even gzip data, yet the error is about the digest: the check comes
  // before decompression.
  EXPECT_EQ(error_of(fetch_oci_feature(reference(":1.0.0"), std::nullopt)),
            "Feature layer digest mismatch: expected " + layer_digest + ", got " + sha256_digest("tampered"));
  serve(manifest, std::nullopt);
  EXPECT_EQ(error_of(fetch_oci_feature(reference(":1.0.0"), std::nullopt)),
            "OCI registry returned HTTP 404 for blob " + layer_digest);

  serve(manifest, std::nullopt, {}, {{layer_digest, layer}});
  // This fetch sees the right bytes, so the artifact is valid. What goes wrong next can only come
  // from the second download.
  auto artifact = fetch_oci_feature(reference(":1.0.0"), std::nullopt);
  ASSERT_TRUE(artifact) << artifact.error();
  // Unpacking downloads the blob again and checks it again.
  serve(manifest, std::nullopt, {}, {{layer_digest, "tampered"}});
  TempDir out;
  EXPECT_EQ(error_of(unpack_oci_feature(*artifact, (out.path() / "f").string())),
            "Feature layer digest mismatch: expected " + layer_digest + ", got " + sha256_digest("tampered"));
  // A failed check leaves no folder behind, which also lets the next attempt use the same
  // destination.
  EXPECT_FALSE(fs::exists(out.path() / "f"));
  serve(manifest, std::nullopt, {}, {{layer_digest, layer}});
  // The artifact refers to the blob by its digest, so it can be used again once the registry
  // serves the right bytes.
  ASSERT_TRUE(unpack_oci_feature(*artifact, (out.path() / "f").string()));
  EXPECT_EQ(testbed::read_file(out.path() / "f" / "install.sh"), "#!/bin/sh\necho hello 1.0.0\n");
}

}  // namespace
}  // namespace davuriderivo::oci
