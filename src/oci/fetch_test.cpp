/*
 * Checks how Feature references are resolved and tags listed, using real files in a temporary
 * workspace and the built-in catalogue. The LocalLayout fixture builds a layout in steps that
 * depend on each other: bytes become a blob named by a digest, a manifest refers to that digest
 * through a layer descriptor, and an index entry gives the manifest its name. Index entries gather
 * in memory and index.json is rewritten from them, so text a test writes there by hand lasts only
 * until the next add_manifest. The tests outside the fixture pass no workspace, or work on an
 * artifact built in memory.
 */
#include "oci/fetch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "base/settings.hpp"
#include "catalogue/catalogue.hpp"
#include "oci/tar_fixture_test.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

namespace fs = std::filesystem;
namespace fx = fixture;
using nlohmann::json;

// Prefix for references that spell the default namespace out, where a bare name such as "node"
// leaves it implied.
const std::string F = std::string(base::kDefaultFeaturesNamespace) + "/";
// Starts with kFeatureLayerMediaTypePrefix, which is what makes a layer count as the Feature
// layer.
constexpr const char* kGzipMedia = "application/vnd.davuriderivos.layer.v1+tar+gzip";

std::string sha256_digest(std::string_view bytes) { return "sha256:" + base::compute_sha256_hex(bytes); }

// Gives an empty string on success, so comparing it with an expected error text also fails when
// the call unexpectedly succeeds.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// A workspace holding the local OCI layout of one resource, written blob by blob as publish would.
class LocalLayout : public testing::Test {
 protected:
  // Not under any catalogue namespace, so nothing but the layout (or a registry) can answer.
  const std::string resource_ = "localhost:1/team/hello";
  // Must stay declared before layout_, whose initializer calls workspace_.path(); members are
  // initialized in declaration order.
  testbed::TempDir workspace_;
  fs::path layout_ = workspace_.path() / ".davuriderivo" / "oci-layouts" / "localhost:1" / "team" / "hello";
  // The index entries so far, in the order added. write_index writes them all, so clearing this
  // vector and adding again starts a fresh index while old blobs stay on disk.
  std::vector<json> manifests_;
  std::map<std::string, std::size_t> sizes_;  // of the blobs stored, by digest

  // Makes the blob folder first because an ofstream creates files but not folders. No index.json
  // is written here, so the layout has its marker but no readable index until a test writes one.
  void SetUp() override {
    fs::create_directories(layout_ / "blobs" / "sha256");
    write("oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
  // are in the file before the next call reads it.
  void write(const std::string& relative, const std::string& bytes) const {
    std::ofstream(layout_ / relative, std::ios::binary) << bytes;
  }

  std::string blob(const std::string& bytes) { return store(sha256_digest(bytes), bytes); }

  // Stores `bytes` as the blob of `digest`, whether or not that is their digest.
  std::string store(const std::string& digest, const std::string& bytes) {
    // Dropping the first 7 characters removes "sha256:" and leaves the hex part as the file name.
    write("blobs/sha256/" + digest.substr(7), bytes);
    sizes_[digest] = bytes.size();
    return digest;
  }

  // A gzip tar with the metadata under `path` and an install.sh beside it. Tests change the path
  // to move the metadata file, or the text to break its JSON.
  static std::string metadata_layer(const std::string& path = "./davuriderivo-feature.json",
                                    const std::string& metadata = R"({"id":"hello","version":"1.0.0"})") {
    return fx::gzip(fx::folder("./") + fx::file(path, metadata) + fx::file("./install.sh", "#!/bin/sh\n", "0000755") +
                    fx::end());
  }

  // The descriptor of a stored blob gives its size; of any other, one byte.
  json layer_descriptor(const std::string& digest, const std::string& media_type = kGzipMedia) const {
    const auto size = sizes_.find(digest);
    return {{"mediaType", media_type}, {"digest", digest}, {"size", size == sizes_.end() ? 1 : size->second}};
  }

  // The annotation is JSON text inside a JSON string, not a nested object, so a test can pass
  // malformed text such as "{oops" and still have a valid manifest.
  static json manifest_with(json layers, std::optional<std::string> metadata_annotation = std::nullopt) {
    json manifest = {{"schemaVersion", 2},
                     {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"config", {{"mediaType", "application/vnd.davuriderivos"}, {"digest", "sha256:0"}, {"size", 0}}},
                     {"layers", std::move(layers)}};
    if (metadata_annotation) manifest["annotations"] = {{"dev.containers.metadata", *metadata_annotation}};
    return manifest;
  }

  // Stores the manifest and names it in the index; returns its digest.
  std::string add_manifest(const json& manifest, std::optional<std::string> name) {
    // The digest is taken over exactly these bytes, so the same string has to be hashed, stored
    // and measured. Serializing a second time with another layout would give another digest.
    const std::string text = base::to_pretty_json(manifest);
    const std::string digest = blob(text);
    json entry = {
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"}, {"digest", digest}, {"size", text.size()}};
    // An entry without this annotation can't be found by tag and adds nothing to the tag list.
    if (name) entry["annotations"] = {{"org.opencontainers.image.ref.name", *name}};
    manifests_.push_back(std::move(entry));
    write_index();
    return digest;
  }

  // A published version whose metadata lives only in its gzip layer.
  std::string publish(const std::string& name) {
    // The version name goes into the index entry alone; neither the layer nor the manifest holds
    // it, and the metadata says 1.0.0 whatever `name` is.
    const std::string layer = blob(metadata_layer());
    return add_manifest(manifest_with(json::array({layer_descriptor(layer)})), name);
  }

  void write_index() const {
    write("index.json", base::to_pretty_json(json{{"schemaVersion", 2}, {"manifests", manifests_}}));
  }

  std::expected<OciFeatureArtifact, std::string> fetch(const std::string& text) const {
    return fetch_oci_feature(text, workspace_.path());
  }
};

TEST_F(LocalLayout, ResolvesATagThroughTheIndexAndReadsMetadataFromTheLayer) {
  const std::string digest = publish("1.0.0");
  // Only "1.0.0" is published, so "1" and "1.0" have to work as partial versions that select it.
  for (const std::string& tag : {std::string("1.0.0"), std::string("1"), std::string("1.0")}) {
    auto artifact = fetch(resource_ + ":" + tag);
    ASSERT_TRUE(artifact) << tag << ": " << artifact.error();
    // The reference keeps the text that was asked for, while the tag below is the version it
    // resolved to: asking for "1" gives reference "...:1" and tag "1.0.0".
    EXPECT_EQ(artifact->reference, resource_ + ":" + tag);
    EXPECT_EQ(artifact->resource, resource_);
    EXPECT_EQ(artifact->registry, "localhost:1");
    EXPECT_EQ(artifact->repository, "team/hello");
    EXPECT_EQ(artifact->manifest_digest, digest);
    EXPECT_EQ(artifact->tag, "1.0.0") << tag;
    // Set only when the reference itself pins a digest; the digest found through the index goes
    // into manifest_digest.
    EXPECT_EQ(artifact->digest, std::nullopt);
    EXPECT_EQ(artifact->metadata, json::parse(R"({"id":"hello","version":"1.0.0"})"));
    EXPECT_EQ(artifact->manifest["layers"][0]["mediaType"], kGzipMedia);
    const auto* layer = std::get_if<LayoutBlob>(&artifact->layer);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->media_type, kGzipMedia);
    EXPECT_EQ(layer->path, (layout_ / "blobs" / "sha256" / layer->layer_digest.substr(7)).string());
  }
}

// "hello:" asks for what "hello" asks for: the layout's "latest", not a manifest named "".
TEST_F(LocalLayout, AnEmptyTagReadsTheLatestManifest) {
  publish("1.0.0");
  const std::string latest = publish("latest");
  auto artifact = fetch(resource_ + ":");
  ASSERT_TRUE(artifact) << artifact.error();
  // The text keeps its trailing colon, but the resource is cut before it, which is why the layout
  // folder is still found.
  EXPECT_EQ(artifact->reference, resource_ + ":");
  EXPECT_EQ(artifact->resource, resource_);
  EXPECT_EQ(artifact->manifest_digest, latest);
  EXPECT_EQ(artifact->tag, fetch(resource_)->tag);
}

TEST_F(LocalLayout, APinnedDigestIsReadDirectlyAndGivesNoTag) {
  const std::string digest = publish("1.0.0");
  auto artifact = fetch(resource_ + "@" + digest);
  ASSERT_TRUE(artifact) << artifact.error();
  // A digest takes the place of the version here, and a "sha256:" version is not turned into a
  // tag.
  EXPECT_EQ(artifact->tag, std::nullopt);
  EXPECT_EQ(artifact->digest, digest);
  EXPECT_EQ(artifact->manifest_digest, digest);

  // The lockfile road: the tag stays beside the pinned digest, the digest decides.
  auto pinned = fetch_oci_feature_at_digest(resource_ + ":9.9.9", digest, workspace_.path());
  ASSERT_TRUE(pinned) << pinned.error();
  // No 9.9.9 is in the index, so success here shows that the tag was not looked up; it isn't
  // reported as the artifact's tag either.
  EXPECT_EQ(pinned->tag, std::nullopt);
  EXPECT_EQ(pinned->digest, digest);

  // A pinned blob the layout lacks ends the road: no catalogue, no registry.
  const std::string absent = "sha256:" + std::string(64, 'b');
  // The digest is well formed, so it passes the format check and the error is the one from opening
  // a file that doesn't exist.
  EXPECT_EQ(error_of(fetch(resource_ + "@" + absent)), "No such file or directory (os error 2)");
}

TEST_F(LocalLayout, PrefersTheFeatureLayerAndTheAnnotationOverTheLayer) {
  // The annotation answers; the layer is not even read (its blob is missing).
  const std::string missing_layer = "sha256:" + std::string(64, 'c');
  // The first layer has a general OCI media type and the second a Feature one, so the choice has
  // to go by media type and not by position. Neither blob is stored, which would make any read
  // fail.
  add_manifest(
      manifest_with(
          json::array({layer_descriptor("sha256:" + std::string(64, 'd'), "application/vnd.oci.image.layer.v1.tar"),
                       layer_descriptor(missing_layer, "application/vnd.davuriderivos.layer.v1+tar")}),
          R"({"id":"annotated"})"),
      "2.0.0");
  auto artifact = fetch(resource_ + ":2.0.0");
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(artifact->metadata, json::parse(R"({"id":"annotated"})"));
  const auto* layer = std::get_if<LayoutBlob>(&artifact->layer);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->layer_digest, missing_layer);
  EXPECT_EQ(layer->media_type, "application/vnd.davuriderivos.layer.v1+tar");
  // A descriptor without a size is no matter while the layer need not be read.
  json unsized = layer_descriptor(missing_layer, "application/vnd.davuriderivos.layer.v1+tar");
  unsized.erase("size");
  add_manifest(manifest_with(json::array({unsized}), R"({"id":"annotated"})"), "2.0.1");
  auto annotated = fetch(resource_ + ":2.0.1");
  ASSERT_TRUE(annotated) << annotated.error();
  // The missing size is carried in the artifact as no value, leaving the refusal to whoever reads
  // the layer later.
  EXPECT_EQ(std::get<LayoutBlob>(annotated->layer).size, std::nullopt);

  // An annotation without a Feature layer gives a Missing layer; without the annotation, no metadata.
  add_manifest(manifest_with(json::array(), R"({"id":"bare"})"), "3.0.0");
  auto bare = fetch(resource_ + ":3.0.0");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(std::holds_alternative<Missing>(bare->layer));
  // The single layer has no Feature media type and there is no annotation, so neither source of
  // metadata is left.
  add_manifest(manifest_with(json::array({layer_descriptor(missing_layer, "application/vnd.oci.image.layer.v1.tar")})),
               "4.0.0");
  EXPECT_EQ(error_of(fetch(resource_ + ":4.0.0")), "OCI Feature " + resource_ + ":4.0.0 does not provide metadata");
}

TEST_F(LocalLayout, FindsTheMetadataFileInAnyFolderOfTheLayer) {
  // The entry sits in "src/" and has no leading "./", so the search has to match the file name and
  // not one fixed path.
  const std::string layer = blob(metadata_layer("src/davuriderivo-feature.json", R"({"id":"nested"})"));
  add_manifest(manifest_with(json::array({layer_descriptor(layer)})), "1.0.0");
  auto artifact = fetch(resource_ + ":1.0.0");
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(artifact->metadata, json::parse(R"({"id":"nested"})"));
}

TEST_F(LocalLayout, ReportsEachBrokenPieceWithItsOwnText) {
  const std::string good_layer = blob(metadata_layer());
  const std::string no_metadata_layer = blob(fx::gzip(fx::file("install.sh", "#!/bin/sh\n") + fx::end()));
  const std::string bad_json_layer = blob(metadata_layer("davuriderivo-feature.json", "{oops"));
  // The size on record is the true one, so the read succeeds and only the digest comparison can
  // reject these bytes.
  const std::string forged = store("sha256:" + std::string(64, 'e'), "not what the digest says");
  json unsized = layer_descriptor(good_layer);
  unsized.erase("size");
  json negative = layer_descriptor(good_layer);
  negative["size"] = -1;
  json fractional = layer_descriptor(good_layer);
  fractional["size"] = 1.5;
  json understated = layer_descriptor(good_layer);
  // One byte less than the blob holds. The digest is still right, so the refusal has to come from
  // the size limit.
  understated["size"] = sizes_[good_layer] - 1;
  const std::string fifo = "sha256:" + std::string(64, 'f');
  // An ordinary blocking open of a pipe waits for a writer, and none exists here, so code that
  // opened it before checking the file type could hang instead of failing. The pipe serves both a
  // layer case and a manifest case.
  ASSERT_EQ(::mkfifo((layout_ / "blobs/sha256" / fifo.substr(7)).c_str(), 0600), 0);
  // 4194305 bytes, one over the 4 MiB limit. The name isn't the digest of the content, so the
  // expected size error also shows that the limit applies before the digest is compared.
  const std::string oversized = store("sha256:" + std::string(64, '9'), std::string(4 * 1024 * 1024 + 1, ' '));
  const auto blob_path = [&](const std::string& digest) {
    return (layout_ / "blobs/sha256" / digest.substr(7)).string();
  };
  // Right length and valid hex digits, so the upper case alone is what gets it refused.
  const std::string upper = "sha256:" + std::string(64, 'E');
  // Stored under its true digest, so the digest check passes and the JSON parser is reached.
  const std::string not_json = blob("not json");

  struct Case {
    std::string tag;
    json manifest;  // null: the index entry points at `digest` instead
    std::string digest;
    std::string error;
  };
  // Each tag must be used once, since entries pile up in one index as the loop runs. The expected
  // errors are beginnings only, because the parser's own wording follows some of them.
  const std::vector<Case> table = {
      {"1.0.1", manifest_with(json::array({json{{"mediaType", kGzipMedia}}})), "",
       "OCI Feature layer descriptor is missing a digest"},
      {"1.0.2", manifest_with(json::array({layer_descriptor("sha512:abc")})), "",
       "Unsupported OCI Feature layer digest: sha512:abc"},
      // Only 64 lower-case hex digits ever become a blob file name.
      {"1.0.3", manifest_with(json::array({layer_descriptor(upper)})), "",
       "Unsupported OCI Feature layer digest: " + upper},
      {"1.0.4", manifest_with(json::array({layer_descriptor(good_layer)}), "{oops"), "",
       "OCI Feature metadata annotation is invalid JSON: "},
      {"1.0.5", manifest_with(json::array({layer_descriptor(no_metadata_layer)})), "",
       "OCI Feature layer does not contain davuriderivo-feature.json"},
      {"1.0.6", manifest_with(json::array({layer_descriptor(forged)})), "",
       "Feature layer digest mismatch: expected " + forged + ", got " + sha256_digest("not what the digest says")},
      {"1.0.7", manifest_with(json::array({layer_descriptor(bad_json_layer)})), "", "syntax error"},
      // A layer is read only as a regular file, and only as far as its descriptor's size.
      {"1.0.8", manifest_with(json::array({unsized})), "", "OCI Feature layer descriptor is missing a size"},
      {"1.0.9", manifest_with(json::array({negative})), "", "OCI Feature layer descriptor is missing a size"},
      {"1.0.10", manifest_with(json::array({fractional})), "", "OCI Feature layer descriptor is missing a size"},
      {"1.0.11", manifest_with(json::array({understated})), "",
       blob_path(good_layer) + " is larger than " + std::to_string(sizes_[good_layer] - 1) + " bytes"},
      {"1.0.12", manifest_with(json::array({layer_descriptor(fifo)})), "", blob_path(fifo) + " is not a regular file"},
      {"2.0.1", nullptr, "sha512:abc", "Unsupported OCI digest: sha512:abc"},
      {"2.0.2", nullptr, "sha256:../../../../etc/passwd", "Unsupported OCI digest: sha256:../../../../etc/passwd"},
      {"2.0.3", nullptr, forged,
       "OCI layout manifest digest mismatch: expected " + forged + ", got " +
           sha256_digest("not what the digest says")},
      {"2.0.4", nullptr, not_json, "OCI layout manifest " + not_json + " is invalid JSON: "},
      {"2.0.5", nullptr, fifo, blob_path(fifo) + " is not a regular file"},
      {"2.0.6", nullptr, oversized, blob_path(oversized) + " is larger than 4 MiB"},
  };
  for (const Case& c : table) {
    if (c.manifest.is_null()) {
      // The entry is written by hand because add_manifest computes a true digest, and these cases
      // need one that is malformed, forged or names a special file.
      manifests_.push_back({{"digest", c.digest}, {"annotations", {{"org.opencontainers.image.ref.name", c.tag}}}});
      write_index();
    } else {
      add_manifest(c.manifest, c.tag);
    }
    const std::string error = error_of(fetch(resource_ + ":" + c.tag));
    EXPECT_TRUE(error.starts_with(c.error)) << c.tag << ": " << error;
    EXPECT_FALSE(error.empty()) << c.tag;
  }
}

TEST_F(LocalLayout, AnUnreadableIndexEndsTheRoadButAMissingManifestFallsThrough) {
  // Nothing has written an index yet, so this removes nothing; std::filesystem::remove returns
  // false for an absent path instead of throwing.
  fs::remove(layout_ / "index.json");
  EXPECT_EQ(error_of(fetch(resource_ + ":1.0.0")), "No such file or directory (os error 2)");
  write("index.json", "{\"manifests\": [,]}");
  EXPECT_TRUE(error_of(fetch(resource_ + ":1.0.0")).find("at line 1 column") != std::string::npos);
  // A cloned repository's index is read only when it is a regular file of at most 4 MiB.
  const std::string index = (layout_ / "index.json").string();
  write("index.json", std::string(4 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(error_of(fetch(resource_ + ":1.0.0")), index + " is larger than 4 MiB");
  fs::remove(layout_ / "index.json");
  // The device yields bytes without end. The expected text shows that it is refused for its file
  // type, with the link followed, and not for its size. The earlier index.json had to go first, as
  // create_symlink fails on an existing path.
  fs::create_symlink("/dev/zero", layout_ / "index.json");
  EXPECT_EQ(error_of(fetch(resource_ + ":1.0.0")), index + " is not a regular file");
  fs::remove(layout_ / "index.json");

  // A catalogue Feature whose layout lacks the tag is answered by the catalogue.
  const fs::path node_layout = workspace_.path() / ".davuriderivo" / "oci-layouts" / base::kDefaultRegistryHost /
                               "davuriderivos" / "features" / "node";
  fs::create_directories(node_layout);
  std::ofstream(node_layout / "oci-layout") << "{}";
  // Names only 1.0.0 and gives it a malformed digest, so one index serves both steps: "node" asks
  // for latest, which isn't here, and "node:1" selects this entry.
  std::ofstream(node_layout / "index.json")
      << R"({"manifests":[{"digest":"sha256:1","annotations":{"org.opencontainers.image.ref.name":"1.0.0"}}]})";
  auto node = fetch_oci_feature("node", workspace_.path());
  ASSERT_TRUE(node) << node.error();
  EXPECT_TRUE(std::holds_alternative<Synthesized>(node->layer));
  // A layout that answers wins over the catalogue.
  EXPECT_EQ(error_of(fetch_oci_feature("node:1", workspace_.path())), "Unsupported OCI digest: sha256:1");
}

TEST_F(LocalLayout, OnlyAFolderWithAnOciLayoutFileCounts) {
  EXPECT_EQ(find_oci_layout_for_resource(resource_, workspace_.path()), layout_);
  EXPECT_EQ(find_oci_layout_for_resource(resource_, std::nullopt), std::nullopt);
  fs::remove(layout_ / "oci-layout");
  EXPECT_EQ(find_oci_layout_for_resource(resource_, workspace_.path()), std::nullopt);
  fs::create_directories(layout_ / "oci-layout");  // a folder is no layout marker
  EXPECT_EQ(find_oci_layout_for_resource(resource_, workspace_.path()), std::nullopt);
  fs::remove(layout_ / "oci-layout");
  // The link is made before its target exists, which is allowed; the marker counts by the time of
  // the check because the next line writes the target.
  fs::create_symlink(layout_ / "blobs" / "marker", layout_ / "oci-layout");
  std::ofstream(layout_ / "blobs" / "marker") << "{}";
  EXPECT_EQ(find_oci_layout_for_resource(resource_, workspace_.path()), layout_);

  // A resource that climbs out of the layouts folder never names a layout, even one that exists.
  const fs::path outside = workspace_.path() / "escaped";
  fs::create_directories(outside);
  std::ofstream(outside / "oci-layout") << "{}";
  // From .davuriderivo/oci-layouts/localhost, three steps up lead to the workspace root, and
  // "escaped" there holds a marker. The folder would pass as a layout, so only the check on the
  // path can turn it away.
  EXPECT_EQ(find_oci_layout_for_resource("localhost/../../../escaped", workspace_.path()), std::nullopt);
}

TEST_F(LocalLayout, ReadsIndexEntriesOfAnyTypeInOrder) {
  write("index.json", R"({"manifests":[1,"x",{"digest":"sha256:1"},null]})");
  auto entries = read_oci_layout_index(layout_);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(json(*entries), json::parse(R"([1,"x",{"digest":"sha256:1"},null])"));
  // A "manifests" that is no array, a document that is no object, and a missing key all count as
  // an empty index, not as an error.
  for (const std::string text : {R"({"manifests":{}})", R"([])", R"({})"}) {
    write("index.json", text);
    auto empty = read_oci_layout_index(layout_);
    ASSERT_TRUE(empty) << text;
    EXPECT_TRUE(empty->empty()) << text;
  }
}

TEST_F(LocalLayout, ListsManifestNamesInIndexOrder) {
  publish("1.0.0");
  add_manifest(manifest_with(json::array(), "{}"), std::nullopt);
  publish("latest");
  publish("1.0.0");
  auto tags = list_published_tags(resource_, workspace_.path());
  ASSERT_TRUE(tags) << tags.error();
  // Four entries give three names: the unnamed one is skipped, and the repeated 1.0.0 stays
  // because a layout's names aren't sorted or made unique.
  EXPECT_EQ(*tags, (std::vector<std::string>{"1.0.0", "latest", "1.0.0"}));

  // A layout without names is final: neither the catalogue nor the registry is asked.
  manifests_.clear();
  // add_manifest rewrites index.json from the cleared vector, so the index now holds this one
  // unnamed entry although the earlier blobs remain.
  add_manifest(manifest_with(json::array(), "{}"), std::nullopt);
  auto none = list_published_tags(resource_, workspace_.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(ListPublishedTags, CatalogueVersionsInByteOrder) {
  auto git = list_published_tags(F + "git:1", std::nullopt);
  ASSERT_TRUE(git) << git.error();
  // Byte order is text order, not version order: a 10.0.0 would come before a 2.0.0.
  EXPECT_EQ(*git, (std::vector<std::string>{"1.0.4", "1.0.5", "1.1.5", "1.2.0"}));
  auto foo = list_published_tags(std::string(base::kTestNamespacePath) + "/versioning/foo", std::nullopt);
  ASSERT_TRUE(foo) << foo.error();
  EXPECT_EQ(*foo, (std::vector<std::string>{"0.3.1", "2.11.1"}));
}

TEST(ResolveOciFeature, CatalogueFeaturesOfBothNamespacesNeedNoNetwork) {
  struct Case {
    std::string text;
    std::string tag;
    std::string digest;
  };
  // An empty digest means that the manifest digest isn't compared. Among git's versions 1.0.4,
  // 1.0.5, 1.1.5 and 1.2.0, the selector 1.1 picks 1.1.5 and an empty tag picks 1.2.0, while for
  // "anything-else" the tag asked for comes back as it is.
  const std::vector<Case> table = {
      {"node", "latest", ""},
      {"node:", "latest", ""},
      {F + "git:", "1.2.0", ""},
      {F + "git:1.1", "1.1.5", std::string(catalogue::kCatalogueDigestGit_1_1_5)},
      {F + "anything-else:2", "2", ""},
      {std::string(base::kTestNamespacePath) + "/dependson/e:1", "1.0.0",
       std::string(catalogue::kCatalogueDigestDependsOnE_1_0_0)},
      {std::string(base::kTestNamespacePath) + "/features/python", "latest",
       std::string(catalogue::kCatalogueDigestTestPython)},
  };
  for (const Case& c : table) {
    auto artifact = fetch_oci_feature(c.text, std::nullopt);
    ASSERT_TRUE(artifact) << c.text << ": " << artifact.error();
    EXPECT_EQ(artifact->tag, c.tag) << c.text;
    if (!c.digest.empty()) {
      EXPECT_EQ(artifact->manifest_digest, c.digest) << c.text;
    }
    // A Synthesized layer marks an answer from the catalogue, as a layout would give a LayoutBlob.
    EXPECT_TRUE(std::holds_alternative<Synthesized>(artifact->layer)) << c.text;
  }
  const std::string pinned = F + "git@" + std::string(catalogue::kCatalogueDigestGit_1_0_4);
  auto at_digest = fetch_oci_feature(pinned, std::nullopt);
  ASSERT_TRUE(at_digest) << at_digest.error();
  // The catalogue maps a known digest back to its version, unlike a layout, where a pinned digest
  // leaves the tag empty.
  EXPECT_EQ(at_digest->tag, "1.0.4");
  EXPECT_EQ(at_digest->digest, catalogue::kCatalogueDigestGit_1_0_4);
}

TEST(BuildFeatureRefJson, TakesIdAndVersionFromTheMetadataWhenTheyAreTexts) {
  // The tag and digest are left unset so that the first comparison sees the fallbacks, and the two
  // keys have to be absent from the object.
  OciFeatureArtifact artifact{.reference = "localhost:5000/team/hello:1",
                              .resource = "localhost:5000/team/hello",
                              .registry = "localhost:5000",
                              .repository = "team/hello",
                              .manifest_digest = "sha256:" + std::string(64, '1')};
  // Neither value is text, so the id falls back to the last part of the path, "hello", and the
  // version, with no tag set, to "latest".
  artifact.metadata = json::parse(R"({"id": 7, "version": null})");
  EXPECT_EQ(build_feature_ref_json(artifact),
            json::parse(R"({"registry":"localhost:5000","path":"team/hello","resource":"localhost:5000/team/hello",
                            "id":"hello","version":"latest"})"));
  artifact.tag = "1.2.0";
  // Differs from manifest_digest on purpose of the comparison below: the "digest" key has to hold
  // this value, not the one ending in 1s.
  artifact.digest = "sha256:" + std::string(64, '2');
  // The metadata version is still null, so the tag now comes before the "latest" fallback.
  EXPECT_EQ(build_feature_ref_json(artifact)["version"], "1.2.0");
  // Texts in the metadata win over both fallbacks: the id keeps its capital letter, and the
  // version is 1.2.3 while the tag stays 1.2.0.
  artifact.metadata = json::parse(R"({"id": "Hello", "version": "1.2.3"})");
  EXPECT_EQ(build_feature_ref_json(artifact), json({{"registry", "localhost:5000"},
                                                    {"path", "team/hello"},
                                                    {"resource", "localhost:5000/team/hello"},
                                                    {"id", "Hello"},
                                                    {"version", "1.2.3"},
                                                    {"tag", "1.2.0"},
                                                    {"digest", "sha256:" + std::string(64, '2')}}));
}

}  // namespace
}  // namespace davuriderivo::oci
