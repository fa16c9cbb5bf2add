/*
 * Checks publishing into a local OCI image layout, from the two pure helpers that choose tags and
 * prune index entries up to whole publishes. The helper tests feed literal data; the fixture tests
 * write a small Feature folder, publish it and read back the files on disk. Blobs are found by
 * hashes the tests compute themselves, so the chain from index to manifest to archive is checked
 * by digest. Some tests publish repeatedly into one layout, and their expectations rest on the
 * index left by the publish before.
 */
#include "commands/collections/publish.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "base/settings.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::commands::collections {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Traced for 1.2.4 against the layout: 1.3.0 outranks it within major 1 and overall, so "1" and
// "latest" stay put, while within 1.2 the highest is 1.2.3, so "1.2" moves to the new version.
TEST(PublishTags, FullVersionsMoveOnlyTheTagsTheyLead) {
  // Just "1.2.3" and "1.3.0" are full versions here; the shorter tags, "latest" and "weird" must
  // not count when versions are ranked.
  const std::vector<std::string> layout = {"1", "1.2", "1.2.3", "1.3", "1.3.0", "latest", "weird"};
  struct Case {
    std::string version;
    std::vector<std::string> existing;
    std::vector<std::string> tags;
  };
  // Equal versions do not outrank each other, so 1.3.0 takes its tags again. A leading "+" or
  // zeros still make a full version: the range tags use the bare numbers, but the version's own
  // tag keeps its spelling. Two numbers, a suffix, or a patch number of twenty nines, too large
  // for 64 bits, make it plain text that yields a single tag.
  const std::vector<Case> cases = {
      {"1.0.0", {}, {"1", "1.0", "1.0.0", "latest"}},
      {"1.2.4", layout, {"1.2", "1.2.4"}},
      {"2.0.0", layout, {"2", "2.0", "2.0.0", "latest"}},
      {"1.3.0", layout, {"1", "1.3", "1.3.0", "latest"}},
      {"1.2.2", layout, {"1.2.2"}},
      {"+1.2.3", {}, {"1", "1.2", "+1.2.3", "latest"}},
      {"01.002.3", {}, {"1", "1.2", "01.002.3", "latest"}},
      {"1.2.4", {"+1.3.0"}, {"1.2", "1.2.4"}},
      {"1.0", layout, {"1.0"}},
      {"1.0.0-beta", {}, {"1.0.0-beta"}},
      {"latest", layout, {"latest"}},
      {"1.2.99999999999999999999", {}, {"1.2.99999999999999999999"}},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace is what tells which version failed.
    SCOPED_TRACE(c.version);
    EXPECT_EQ(choose_publish_tags(c.version, c.existing), c.tags);
  }
}

// A tag matches only as a JSON string: the entry annotated with the number 1 survives the dropping
// of "1". Entries without annotations, or that are not objects at all, must pass through unharmed,
// since an index may hold anything.
TEST(PublishIndex, DroppingTagsKeepsEverythingElseInOrder) {
  std::vector<json> entries = json::parse(R"([
    {"annotations": {"org.opencontainers.image.ref.name": "1"}, "digest": "a"},
    {"digest": "no annotations"},
    {"annotations": {"org.opencontainers.image.ref.name": 1}},
    {"annotations": {"org.opencontainers.image.ref.name": "2"}},
    "not an object",
    {"annotations": {"org.opencontainers.image.ref.name": "latest"}}
  ])")
                                  .get<std::vector<json>>();
  drop_index_entries_for_tags(entries, {"1", "latest"});
  // Wrapping the vector in a JSON array compares order as well as content: six entries go in, two
  // are dropped, and four remain in their first order.
  EXPECT_EQ(json(entries), json::parse(R"([{"digest": "no annotations"},
    {"annotations": {"org.opencontainers.image.ref.name": 1}},
    {"annotations": {"org.opencontainers.image.ref.name": "2"}}, "not an object"])"));
}

// GoogleTest builds a new fixture object for each test and runs SetUp first, so the tests share no
// members and may run in any order.
class PublishTest : public ::testing::Test {
 protected:
  // Creates the Feature folder but not the layout: `layout` is merely the path a publish uses when
  // no --output-dir is given, next to the Feature folder, and the first publish has to create it.
  void SetUp() override {
    dir.write("src/hello/davuriderivo-feature.json", R"({"id": "hello", "version": "1.0.0", "name": "Hi"})");
    dir.write("src/hello/install.sh", "#!/bin/sh\necho hello\n");
    target = (dir.path() / "src/hello").string();
    layout = dir.path() / "src/feature-oci-layout";
  }

  // With no words the publish runs on its defaults: default registry, no namespace, and the layout
  // folder beside the target.
  std::expected<json, std::string> publish(std::vector<std::string> words = {}) {
    return publish_collection(target, kFeatureKind, "features publish", words);
  }

  // Rewrites the whole metadata file, dropping the name, and keeps the id, so later publishes
  // still write the same archive path.
  void set_version(const std::string& version) {
    dir.write("src/hello/davuriderivo-feature.json", R"({"id": "hello", "version": ")" + version + R"("})");
  }

  // A missing index.json reads as JSON null instead of making the parser throw.
  json index() const { return json::parse(testbed::read_file(layout / "index.json").value_or("null")); }

  // Takes the first annotation value of each entry, so it needs an index whose entries all carry a
  // string there. A test that seeds an entry without annotations has to look at index() directly.
  std::vector<std::string> index_tags() const {
    std::vector<std::string> tags;
    // The loop refers into this object, so it needs a name; a temporary from index() could be gone
    // before the first pass.
    const json current = index();
    for (const json& entry : current["manifests"]) tags.push_back(entry["annotations"].begin()->get<std::string>());
    return tags;
  }

  testbed::TempDir dir;
  std::string target;
  fs::path layout;
};

// Compares whole files byte for byte, because a digest covers the exact text: a changed indent,
// key order or final newline would give the manifest another name and another index entry.
TEST_F(PublishTest, WritesTheLayoutFilesExactly) {
  const auto result = publish({"--namespace", "acme/features"});
  ASSERT_TRUE(result) << result.error();
  const std::string archive = (dir.path() / "src/feature-hello.tgz").string();
  // The layer digest and size come from the archive really written, so the test need not predict
  // the compressed bytes.
  const std::string archive_bytes = testbed::read_file(archive).value_or("");
  const std::string layer_hex = base::compute_sha256_hex(archive_bytes);
  const std::string resource = std::string(base::kDefaultRegistryHost) + "/acme/features/hello";

  EXPECT_EQ(testbed::read_file(layout / "oci-layout"), "{\n  \"imageLayoutVersion\": \"1.0.0\"\n}\n");
  EXPECT_EQ(testbed::read_file(layout / "blobs/sha256" / base::compute_sha256_hex("{}")), "{}");
  EXPECT_EQ(testbed::read_file(layout / "blobs/sha256" / layer_hex), archive_bytes);

  // The metadata is JSON stored as a string inside JSON, hence the doubled escapes. Its keys come
  // out sorted as id, name, version, although the file on disk has version before name.
  const std::string manifest =
      "{\n"
      "  \"annotations\": {\n"
      "    \"dev.containers.metadata\": "
      "\"{\\\"id\\\":\\\"hello\\\",\\\"name\\\":\\\"Hi\\\",\\\"version\\\":\\\"1.0.0\\\"}\",\n"
      "    \"org.opencontainers.image.ref.name\": \"" +
      resource +
      "\"\n"
      "  },\n"
      "  \"config\": {\n"
      "    \"digest\": \"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\",\n"
      "    \"mediaType\": \"application/vnd.oci.empty.v1+json\",\n"
      "    \"size\": 2\n"
      "  },\n"
      "  \"layers\": [\n"
      "    {\n"
      "      \"digest\": \"sha256:" +
      layer_hex +
      "\",\n"
      "      \"mediaType\": \"application/vnd.davuriderivos.layer.v1+tar+gzip\",\n"
      "      \"size\": " +
      std::to_string(archive_bytes.size()) +
      "\n"
      "    }\n"
      "  ],\n"
      "  \"mediaType\": \"application/vnd.oci.image.manifest.v1+json\",\n"
      "  \"schemaVersion\": 2\n"
      "}";
  // The blob's name is computed from the expected text, so any difference in the manifest shows up
  // as a file that is not there.
  const std::string manifest_hex = base::compute_sha256_hex(manifest);
  EXPECT_EQ(testbed::read_file(layout / "blobs/sha256" / manifest_hex), manifest);

  std::string index_text = "{\n  \"manifests\": [";
  const std::vector<std::string> tags = {"1", "1.0", "1.0.0", "latest"};
  // The four tags give four entries that differ only in the tag; all point to the same manifest
  // digest and size.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    index_text += std::string(i == 0 ? "\n" : ",\n") +
                  "    {\n"
                  "      \"annotations\": {\n"
                  "        \"org.opencontainers.image.ref.name\": \"" +
                  tags[i] +
                  "\"\n"
                  "      },\n"
                  "      \"digest\": \"sha256:" +
                  manifest_hex +
                  "\",\n"
                  "      \"mediaType\": \"application/vnd.oci.image.manifest.v1+json\",\n"
                  "      \"size\": " +
                  std::to_string(manifest.size()) +
                  "\n"
                  "    }";
  }
  index_text += "\n  ],\n  \"schemaVersion\": 2\n}";
  EXPECT_EQ(testbed::read_file(layout / "index.json"), index_text);

  // Comparing the full set of names also proves that no temporary or stray file is left among the
  // blobs.
  std::set<std::string> blobs;
  for (const auto& entry : fs::directory_iterator(layout / "blobs/sha256")) blobs.insert(entry.path().filename());
  EXPECT_EQ(blobs, (std::set<std::string>{base::compute_sha256_hex("{}"), layer_hex, manifest_hex}));

  EXPECT_EQ(*result, (json{{"archive", archive},
                           {"command", "features publish"},
                           {"digest", "sha256:" + manifest_hex},
                           {"layout", layout.string()},
                           {"mode", "local-oci-layout"},
                           {"namespace", "acme/features"},
                           {"outcome", "success"},
                           {"published", true},
                           {"publishedTags", tags},
                           {"registry", base::kDefaultRegistryHost},
                           {"resource", resource},
                           {"version", "1.0.0"}}));
}

// install.sh is a regular file, so no folder can be made beneath it, and the system answers with
// error 20, ENOTDIR.
TEST_F(PublishTest, ALayoutFolderThatCannotBeMadeIsNamed) {
  const std::string under_a_file = (dir.path() / "src/hello/install.sh/layout").string();
  const auto failed = publish({"--output-dir", under_a_file});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot create the OCI layout folder " + under_a_file + ": Not a directory (os error 20)");
}

// Without a namespace no resource name can be formed: the result holds null for both, and the
// manifest leaves out the ref name annotation instead of writing an empty one.
TEST_F(PublishTest, WithoutNamespaceThereIsNoResource) {
  const std::string out = (dir.path() / "elsewhere/layout").string();
  const auto result = publish({"--registry", "reg.example:5000", "--output-dir", out});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["namespace"], nullptr);
  EXPECT_EQ((*result)["resource"], nullptr);
  EXPECT_EQ((*result)["registry"], "reg.example:5000");
  EXPECT_EQ((*result)["layout"], out);
  EXPECT_FALSE(fs::exists(layout));
  // The digest reads "sha256:<hex>"; skipping the seven characters of the prefix leaves the blob's
  // file name.
  const std::string digest = (*result)["digest"];
  const auto manifest =
      json::parse(testbed::read_file(fs::path(out) / "blobs/sha256" / digest.substr(7)).value_or("null"));
  EXPECT_EQ(manifest["annotations"].size(), 1u);
  EXPECT_TRUE(manifest["annotations"].contains("dev.containers.metadata"));
}

TEST_F(PublishTest, VersionsAccumulateAndRepublishingIsStable) {
  ASSERT_TRUE(publish());
  const json first_index = index();
  const auto again = publish();
  ASSERT_TRUE(again);
  // This holds only if packaging is reproducible: the manifest contains the archive's digest, so
  // one byte that varied between runs would change every index entry.
  EXPECT_EQ(index(), first_index) << "the same folder publishes the same manifest under the same tags";

  set_version("1.3.0");
  ASSERT_TRUE(publish());
  set_version("1.2.4");
  const auto older = publish();
  ASSERT_TRUE(older);
  EXPECT_EQ((*older)["publishedTags"], json::parse(R"(["1.2", "1.2.4"])"));
  // The order shows the rewriting: 1.3.0 removes "1" and "latest" from their old places and
  // appends its four tags after "1.0" and "1.0.0"; 1.2.4 then appends just its two.
  EXPECT_EQ(index_tags(), (std::vector<std::string>{"1.0", "1.0.0", "1", "1.3", "1.3.0", "latest", "1.2", "1.2.4"}));

  set_version("2.0.0");
  const auto major = publish();
  ASSERT_TRUE(major);
  EXPECT_EQ((*major)["publishedTags"], json::parse(R"(["2", "2.0", "2.0.0", "latest"])"));

  // With no version in the metadata the version becomes "latest", which is not a full version, so
  // that single tag is written and no ranking applies.
  dir.write("src/hello/davuriderivo-feature.json", R"({"id": "hello"})");
  const auto unversioned = publish();
  ASSERT_TRUE(unversioned);
  EXPECT_EQ((*unversioned)["publishedTags"], json::parse(R"(["latest"])"));
  EXPECT_EQ((*unversioned)["version"], "latest");
}

// Only a published archive stays beside the folder, whichever step after packaging failed.
TEST_F(PublishTest, AFailedPublishRemovesTheArchiveItWrote) {
  const std::string archive = (dir.path() / "src/feature-hello.tgz").string();
  dir.write("blocker", "a file where a folder should be");
  struct Case {
    std::string name;
    std::vector<std::string> words;
  };
  // The first case fails on the layout folder itself, the second inside an existing one, where
  // "blobs" is a file and cannot hold sha256.
  const std::vector<Case> cases = {
      {"layout folder under a file", {"--output-dir", (dir.path() / "blocker/layout").string()}},
      {"layout blobs folder is a file", {"--output-dir", (dir.path() / "spoilt").string()}},
  };
  dir.write("spoilt/blobs", "not a folder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failed = publish(c.words);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(fs::exists(archive)) << failed.error();
  }
  // A publish that succeeds shows that the path checked above is the right one, so the absences
  // found there mean something.
  ASSERT_TRUE(publish());
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(PublishTest, ExistingIndexFilesAreReadStrictly) {
  fs::create_directories(layout);
  dir.write("src/feature-oci-layout/index.json", R"({"manifests": {"not": "an array"}, "other": 1})");
  ASSERT_TRUE(publish());
  // The two members are "manifests" and "schemaVersion"; "other" is gone, and a "manifests" that
  // is not an array counts as empty.
  EXPECT_EQ(index().size(), 2u) << "members other than manifests are not kept";
  EXPECT_EQ(index_tags(), (std::vector<std::string>{"1", "1.0", "1.0.0", "latest"}));

  dir.write("src/feature-oci-layout/index.json", R"({"manifests": [{"digest": "sha256:old"}, )"
                                                 R"({"annotations": {"org.opencontainers.image.ref.name": "1"}}]})");
  ASSERT_TRUE(publish());
  EXPECT_EQ(index()["manifests"][0], json::parse(R"({"digest": "sha256:old"})"));
  // The untagged entry stays in front, the old "1" is replaced, and the four new tags bring the
  // total to five.
  EXPECT_EQ(index()["manifests"].size(), 5u);

  const std::string broken = "{\"manifests\": [], } // comments and trailing commas are not allowed";
  dir.write("src/feature-oci-layout/index.json", broken);
  // The earlier publishes left an archive here; with it gone, one found after the failure could
  // come only from the failed publish.
  fs::remove(dir.path() / "src/feature-hello.tgz");
  const auto failed = publish();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(dir.path() / "src/feature-hello.tgz")) << "a failed publish removes its archive";
  EXPECT_EQ(testbed::read_file(layout / "index.json"), broken);

  // The folder holds Feature metadata, so publishing it as a Template fails on the metadata file
  // that kind looks for.
  const auto no_metadata = publish_collection(target, kTemplateKind, "templates publish", {});
  ASSERT_FALSE(no_metadata);
  EXPECT_EQ(no_metadata.error(), "Cannot read the Template metadata " + target +
                                     "/davuriderivo-template.json: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace davuriderivo::commands::collections
