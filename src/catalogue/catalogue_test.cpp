/*
 * Exercises the reference splitters, the built-in Feature and Template lookups and the reader of
 * local OCI layouts, comparing their results with literal expectations. Most tests walk a table of
 * cases under SCOPED_TRACE, so a failure names the reference or case that caused it. The built-in
 * lookups need no setup. The layout tests share a fixture that gives each test its own temporary
 * workspace, into which they write an index and manifest blobs before reading them back through
 * read_local_layout_template. The last test joins both halves by checking that a layout on disk
 * takes precedence over the built-in Templates.
 */
#include "catalogue/catalogue.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/paths.hpp"
#include "base/settings.hpp"

namespace davuriderivo::catalogue {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kHost(base::kDefaultRegistryHost);
// The trailing slash is part of the prefix, so tests append a bare id such as "java". The explicit
// std::string conversion makes the concatenation work whatever string-like type the base constant
// has.
const std::string kF = std::string(base::kDefaultFeaturesNamespace) + "/";
const std::string kT = std::string(base::kTestNamespacePath) + "/";
const std::string kHex64 = std::string(64, 'a');

// ---- Reference texts ----------------------------------------------------------------------------

TEST(ReferenceText, SplitsRepositoryTagAndId) {
  struct Case {
    std::string reference, repository, tag, id;
  };
  // A colon counts as a tag separator only after the last slash, so "host:5000/feat" keeps its
  // port and gets "latest". An "@" is split off first: "team/feat:1@sha256:0a1b" has tag
  // "sha256:0a1b", while ":1" stays in the repository and so in the id "feat:1". A colon that
  // opens the text separates nothing. Only the id is lower-cased, and the two bytes of the
  // accented letter pass through unchanged.
  const std::vector<Case> cases = {
      {"node", "node", "latest", "node"},
      {"team/Node:1.2", "team/Node", "1.2", "node"},
      {"host:5000/team/feat", "host:5000/team/feat", "latest", "feat"},
      {"host:5000/team/feat:2", "host:5000/team/feat", "2", "feat"},
      {"host:5000/feat", "host:5000/feat", "latest", "feat"},
      {"team/feat@sha256:0a1b", "team/feat", "sha256:0a1b", "feat"},
      {"team/feat:1@sha256:0a1b", "team/feat:1", "sha256:0a1b", "feat:1"},
      {"feat:", "feat", "latest", "feat"},  // an empty tag is none
      {":feat", ":feat", "latest", ":feat"},
      {"@x", "", "x", ""},
      {"team/", "team/", "latest", ""},
      {"", "", "latest", ""},
      {"Team/Caf\xc3\xa9-X:T", "Team/Caf\xc3\xa9-X", "T", "caf\xc3\xa9-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(extract_reference_repository(c.reference), c.repository);
    EXPECT_EQ(extract_reference_tag(c.reference), c.tag);
    EXPECT_EQ(extract_reference_id(c.reference), c.id);
  }
}

TEST(ReferenceText, FormatsIdAsTitle) {
  struct Case {
    std::string id, title;
  };
  // Only the first letter of a piece changes, so "my-ID" keeps its capitals as "My ID", and a
  // piece that begins with a digit stays as it is. Text without any non-empty piece gives an empty
  // title, not a stray space.
  const std::vector<Case> cases = {
      {"docker-in-docker", "Docker In Docker"},
      {"node-mongo", "Node Mongo"},
      {"-a--b-", "A B"},
      {"my-ID", "My ID"},
      {"1st-x", "1st X"},
      {"", ""},
      {"-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(format_id_as_title(c.id), c.title);
  }
}

// ---- Feature catalogue --------------------------------------------------------------------------

TEST(FeatureCatalogue, KeysIgnoreCaseAndTagWhileTheFallbackIsCaseSensitive) {
  // An absent id marks a reference that must find nothing; name and version are then not looked
  // at.
  struct Case {
    std::string reference;
    std::optional<std::string> id, name, version;
  };
  // A key is matched on the whole base, not on the id: bare "node" is a key, bare "python" is not,
  // and the default-namespace "node" gets the generic name "Node" instead of "Node.js". A
  // catalogue hit reports its own version whatever tag was asked for, so "Node:2" gives 1.6.3,
  // while the generic document echoes the tag. For "team/features/Tool:1@sha256:0a1b" the generic
  // id drops the inner tag too and is "tool", unlike extract_reference_id, which would keep ":1".
  const std::vector<Case> cases = {
      {"node", "node", "Node.js", "1.6.3"},
      {"NODE", "node", "Node.js", "1.6.3"},
      {"Node:2", "node", "Node.js", "1.6.3"},
      {"Java", "java", "Java", "1.6.3"},
      {kF + "java@sha256:" + kHex64, "java", "Java", "1.6.3"},
      {"REGISTRY.davuriderivo.dev/davuriderivos/features/Python:1", "python", "Python", "1.8.1"},
      {kT + "features/python", "python", "Python", "1.0.0"},
      {kT + "dependson/E", "E", "FeatureE", "2.0.0"},
      {kF + "common-utils", "common-utils", "Common Utilities", "2.5.4"},
      {kF + "feature-with-advisory", "feature-with-advisory", "Feature With Advisory", "1.0.9"},
      // Not keys: the generic document for any repository holding "/features/".
      {kF + "node", "node", "Node", "latest"},
      {"team/features/my-tool:1.2", "my-tool", "My Tool", "1.2"},
      {"team/features/my-tool@sha256:0a1b", "my-tool", "My Tool", "sha256:0a1b"},
      {"team/features/Tool:1@sha256:0a1b", "tool", "Tool", "sha256:0a1b"},
      {kF + "docker-in-docker-x", "docker-in-docker-x", "Docker In Docker X", "latest"},
      // Misses.
      {"team/Features/my-tool", std::nullopt, std::nullopt, std::nullopt},
      {"python", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {kT + "dependson", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto doc = lookup_catalogue_feature(c.reference);
    // Stops the test here on a mismatch, because the lines below dereference both the document and
    // the expected id.
    ASSERT_EQ(doc.has_value(), c.id.has_value());
    if (!doc) continue;
    EXPECT_EQ(doc->at("id"), *c.id);
    EXPECT_EQ(doc->at("name"), *c.name);
    EXPECT_EQ(doc->at("version"), *c.version);
    EXPECT_TRUE(doc->at("options").is_object());
  }
}

TEST(FeatureCatalogue, BuildsWholeDocuments) {
  // The dependsOn fixture in full, as compact text with sorted keys.
  EXPECT_EQ(lookup_catalogue_feature(kT + "dependson/b")->dump(),
            "{\"dependsOn\":{\"" + kT + "dependson/C\":{\"magicNumber\":\"20\"},\"" + kT +
                "dependson/D\":{\"magicNumber\":\"30\"}},\"id\":\"B\",\"name\":\"FeatureB\","
                "\"options\":{\"magicNumber\":{\"default\":\"0\",\"description\":\"The magic number\","
                "\"type\":\"string\"}},\"version\":\"2.0.0\"}");

  // The generic document has exactly four members.
  EXPECT_EQ(lookup_catalogue_feature(kF + "node")->dump(),
            R"({"id":"node","name":"Node","options":{},"version":"latest"})");

  // The bare id and the default-namespace key share one Java document.
  const auto java = lookup_catalogue_feature("java");
  // Compares whole documents, so a member changed under one key but not under the other fails
  // here.
  EXPECT_EQ(java, lookup_catalogue_feature(kF + "java"));
  EXPECT_EQ(java->at("/customizations/vscode/settings/java.server.launchMode"_json_pointer), "Standard");
  EXPECT_EQ(java->at("/customizations/vscode/extensions"_json_pointer).size(), 1u);

  // Option defaults are strings, never booleans or numbers.
  const auto utils = lookup_catalogue_feature(kF + "common-utils");
  // The expected value is an object: nlohmann reads a braced list of pairs that each start with a
  // string as members. The extra parentheses stop the preprocessor from splitting the list at its
  // commas into several macro arguments.
  EXPECT_EQ(utils->at("/options/installZsh"_json_pointer), (json{{"default", "true"}, {"type", "string"}}));
  EXPECT_EQ(lookup_catalogue_feature(kF + "github-cli")->at("options"), json::object());
  EXPECT_FALSE(lookup_catalogue_feature(kT + "dependson/d")->contains("dependsOn"));

  // Every dependsOn reference of the fixtures resolves in the catalogue, though written in upper case.
  for (const std::string id : {"a", "b", "c"}) {
    // Held in a local: the loop would otherwise walk a temporary that is already gone.
    const auto feature = lookup_catalogue_feature(kT + "dependson/" + id);
    // Fatal on purpose, since the loop header dereferences the optional.
    ASSERT_TRUE(feature.has_value());
    for (const auto& [dependency, values] : feature->at("dependsOn").items()) {
      SCOPED_TRACE(dependency);
      const auto target = lookup_catalogue_feature(dependency);
      ASSERT_TRUE(target.has_value());
      // The fixture ids are single upper-case letters, so the last character of the dependency is
      // the expected id: a reference ending in "dependson/C" must lead to the document with id
      // "C". The lookup lower-cases its key but returns the id as the document spells it.
      EXPECT_EQ(target->at("id"), dependency.substr(dependency.size() - 1));
      EXPECT_TRUE(values.at("magicNumber").is_string());
    }
  }
}

TEST(FeatureCatalogue, PinsManifestDigestsOfSevenFeaturesOnly) {
  struct Case {
    std::string reference;
    std::optional<std::string_view> digest;
  };
  // The pin depends on the base alone. A digest written in the reference is ignored, so
  // "dependson/E@sha256:aaa..." still yields the pinned digest of E, and a tag does not matter
  // either. Being in the catalogue does not imply a pin: java has a document but no digest.
  const std::vector<Case> cases = {
      {kT + "dependson/a", kCatalogueDigestDependsOnA},
      {kT + "dependson/A:2", kCatalogueDigestDependsOnA},
      {kT + "dependson/b", kCatalogueDigestDependsOnB},
      {kT + "dependson/c", kCatalogueDigestDependsOnC},
      {kT + "dependson/d", kCatalogueDigestDependsOnD},
      {kT + "dependson/E@sha256:" + kHex64, kCatalogueDigestDependsOnE},
      {kT + "features/python", kCatalogueDigestTestPython},
      {kF + "python:1.8.1", kCatalogueDigestPython},
      {kF + "java", std::nullopt},
      {"node", std::nullopt},
      {"python", std::nullopt},
      {kT + "versioning/foo", std::nullopt},
      {"team/features/python", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    // Two empty optionals compare equal, so this one line covers both hits and misses.
    EXPECT_EQ(lookup_catalogue_manifest_digest(c.reference), c.digest);
  }
}

TEST(FeatureCatalogue, DigestConstantsAreDistinctSha256Digests) {
  // This list is kept by hand. A digest constant added to the header is checked for form and
  // uniqueness only once it is also named here.
  const std::vector<std::string_view> digests = {
      kCatalogueDigestDependsOnA,          kCatalogueDigestDependsOnB,          kCatalogueDigestDependsOnC,
      kCatalogueDigestDependsOnD,          kCatalogueDigestDependsOnE,          kCatalogueDigestDependsOnE_1_0_0,
      kCatalogueDigestTestPython,          kCatalogueDigestDoesNotExist_0_1_2,  kCatalogueDigestVersioningFoo_2_11_1,
      kCatalogueDigestVersioningFoo_0_3_1, kCatalogueDigestVersioningBar_1_0_0, kCatalogueDigestPython,
      kCatalogueDigestGit_1_2_0,           kCatalogueDigestGit_1_1_5,           kCatalogueDigestGit_1_0_5,
      kCatalogueDigestGit_1_0_4,           kCatalogueDigestGitLfs_1_0_6,        kCatalogueDigestAzureCli_1_2_1,
      kCatalogueDigestGithubCli_1_0_9,     kCatalogueDigestTarballFeatureA,     kCatalogueDigestTarballFeatureB,
  };
  std::set<std::string_view> seen;
  for (const auto digest : digests) {
    SCOPED_TRACE(digest);
    // Must be fatal and come first: the next line cuts off the 7 characters of "sha256:", and
    // substr throws when the text is shorter than that.
    ASSERT_TRUE(digest.starts_with("sha256:"));
    EXPECT_TRUE(is_layout_blob_hex(digest.substr(7)));
    // The second member of insert's result is false when the set already held the value, which
    // reveals a digest pasted under two names.
    EXPECT_TRUE(seen.insert(digest).second) << "digest used twice";
  }
}

TEST(TarballCatalogue, AnswersExactlyTheThreeAddresses) {
  EXPECT_EQ(lookup_catalogue_tarball_feature(kCatalogueTarballFeatureA)->dump(),
            "{\"dependsOn\":{\"" + kT +
                "dependson/E\":{\"magicNumber\":\"50\"}},\"id\":\"A\","
                "\"name\":\"FeatureA\",\"options\":{\"magicNumber\":{\"default\":\"0\","
                "\"description\":\"The magic number\",\"type\":\"string\"}},\"version\":\"0.0.2\"}");
  // Feature B is checked by a few members only; its version 0.0.2 tells it apart from the registry
  // Feature B, which is 2.0.0.
  const auto b = lookup_catalogue_tarball_feature(kCatalogueTarballFeatureB);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->at("version"), "0.0.2");
  EXPECT_EQ(b->at("dependsOn").size(), 2u);
  EXPECT_EQ(
      lookup_catalogue_tarball_feature(kCatalogueTarballDockerInDocker)->dump(),
      R"({"id":"docker-in-docker","name":"Docker in Docker","options":{"version":{"default":"latest","type":"string"}},"version":"0.0.2"})");

  const std::string a(kCatalogueTarballFeatureA);
  std::string upper = a;
  // Counting back 5 from the end passes the four characters of ".tgz" and lands on the letter
  // before the dot.
  upper[upper.size() - 5] = 'a';  // "...-A.tgz" -> "...-a.tgz"
  // Each text differs from a known address in one respect: scheme, trailing slash, query, letter
  // case or leading space. The first drops the 5 characters of "https" and puts "http" in their
  // place. The last two are a registry reference, which has a document in the other lookup, and
  // the empty text.
  for (const std::string& miss :
       {"http" + a.substr(5), a + "/", a + "?x=1", upper, std::string(" ") + a, kT + "dependson/a", std::string()}) {
    SCOPED_TRACE(miss);
    EXPECT_FALSE(lookup_catalogue_tarball_feature(miss).has_value());
  }
}

// ---- Template catalogue -------------------------------------------------------------------------

TEST(TemplateCatalogue, FixedEntryThenIdThenGenericRule) {
  struct Case {
    std::string reference;
    std::optional<std::string> id, name, version, description;
  };
  const std::string dfd = kHost + "/davuriderivos/templates/docker-from-docker";
  // Rows follow the order in which the rules are tried. The fixed entry ignores the tag, so ":2.3"
  // still gives version 1.0.0, but it is case-sensitive: "Docker-from-docker:7" falls to the
  // generic rule, which makes the title "Docker From Docker" and takes "7" as version. A built-in
  // id wins from any host and also inside "/templates/", so "a/templates/node-mongo" is "Node.js &
  // Mongo DB" and not the generic "Node Mongo".
  const std::vector<Case> cases = {
      {dfd + ":2.3", "docker-from-docker", "Docker from Docker", "1.0.0",
       "Create a dev container with Docker available inside the container."},
      {kHost + "/davuriderivos/templates/Docker-from-docker:7", "docker-from-docker", "Docker From Docker", "7", ""},
      {kHost + "/davuriderivos/templates/Docker-from-docker", "docker-from-docker", "Docker From Docker", "latest", ""},
      {"elsewhere.io:5000/x/cpp:9", "cpp", "C++", "1.0.0", std::nullopt},
      {"cpp", "cpp", "C++", "1.0.0", std::nullopt},
      {"team/MyTemplate", "mytemplate", "My Template", "1.0.0", "Simple test"},
      {"a/templates/node-mongo", "node-mongo", "Node.js & Mongo DB", "1.0.0", std::nullopt},
      {"alpine@sha256:" + kHex64, "alpine", "Alpine", "1.0.0", std::nullopt},
      {"team/templates/my-env:2", "my-env", "My Env", "2", ""},
      {"team/other", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"team/Templates/x", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto doc = lookup_catalogue_template(c.reference, std::nullopt);
    ASSERT_EQ(doc.has_value(), c.id.has_value());
    if (!doc) continue;
    EXPECT_EQ(doc->at("id"), *c.id);
    EXPECT_EQ(doc->at("name"), *c.name);
    EXPECT_EQ(doc->at("version"), *c.version);
    // An expected empty string and an absent one differ: generic documents carry an empty
    // description, whereas cpp, node-mongo and alpine must have no such member at all.
    if (c.description) {
      EXPECT_EQ(doc->at("description"), *c.description);
    } else {
      EXPECT_FALSE(doc->contains("description"));
    }
  }
  EXPECT_EQ(lookup_catalogue_template(dfd, std::nullopt)->size(), 4u);
}

TEST(TemplateCatalogue, BuildsWholeDocumentsAndSourceFolders) {
  const std::string site(base::kHostingSiteBase);
  const std::string ns(base::kTestNamespace);
  // nlohmann's default object type keeps its keys sorted, so the dump is stable and can be
  // compared as text. A new member has to be inserted at its sorted place in this literal.
  EXPECT_EQ(lookup_catalogue_template_by_id("mytemplate")->dump(),
            "{\"description\":\"Simple test\",\"documentationURL\":\"" + site + "/" + ns +
                "/templates/tree/main/src/test\",\"id\":\"mytemplate\",\"licenseURL\":\"" + site +
                "/davuriderivos/templates/blob/main/LICENSE\",\"name\":\"My Template\","
                "\"optionalPaths\":[\".github/*\",\"example-projects/exampleA/*\",\"c1.ts\"],"
                "\"options\":{\"anOption\":{\"default\":\"8.0\",\"description\":\"A great option\","
                "\"proposals\":[\"8.0\",\"7.0\",\"6.0\"],\"type\":\"string\"},\"userUid\":{\"default\":"
                "\"1000\",\"description\":\"The user's UID\",\"proposals\":[\"1000\",\"1001\",\"1002\"],"
                "\"type\":\"string\"}},\"platforms\":[\"Any\"],\"publisher\":\"" +
                ns + "\",\"version\":\"1.0.0\"}");
  const auto node_mongo = lookup_catalogue_template_by_id("x/node-mongo:1");
  EXPECT_EQ(node_mongo->at("/options/imageVariant/proposals"_json_pointer).size(), 9u);
  EXPECT_EQ(node_mongo->at("/options/imageVariant/default"_json_pointer), "16-bullseye");
  EXPECT_EQ(node_mongo->at("platforms"), (json{"Node.js", "JavaScript", "Mongo DB"}));
  // The fixed entry is reached through its full reference only, never by id; otherwise
  // "docker-from-docker" from any host would receive it.
  EXPECT_FALSE(lookup_catalogue_template_by_id("docker-from-docker").has_value());

  const fs::path root(kTemplateSourceRoot);
  EXPECT_EQ(locate_catalogue_template_source("cpp"), root / "cpp");
  EXPECT_EQ(locate_catalogue_template_source("other.io/x/templates/MyTemplate:1"), root / "mytemplate");
  // Having a metadata document does not imply having a source folder: the fixed entry and a
  // generic Template are both described by lookup_catalogue_template yet have no folder here.
  EXPECT_FALSE(locate_catalogue_template_source(kHost + "/davuriderivos/templates/docker-from-docker"));
  EXPECT_FALSE(locate_catalogue_template_source("team/templates/my-env"));
}

// ---- Local OCI layouts --------------------------------------------------------------------------

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before anything reads it. Binary mode keeps bytes such as 0xff unchanged.
  std::ofstream(path, std::ios::binary) << content;
}

// Makes a well-formed blob name from one lower-case hex digit. It is not the hash of the blob's
// content, which works because read_local_layout_template does not compare the two.
std::string hex_of(char c) { return std::string(64, c); }

// The metadata is dumped first, so the annotation holds JSON text inside a JSON string, as the
// reader expects. A null `layers` leaves the member out, while json::array() writes an empty list;
// tests use both to cover the two ways a manifest can lack a first layer.
std::string manifest_text(const json& metadata, const json& layers) {
  json manifest = {{"schemaVersion", 2}, {"annotations", {{"dev.containers.metadata", metadata.dump()}}}};
  if (!layers.is_null()) manifest["layers"] = layers;
  return manifest.dump();
}

json index_entry(const std::string& ref_name, const std::string& digest) {
  return {{"digest", digest}, {"annotations", {{"org.opencontainers.image.ref.name", ref_name}}}};
}

// Gives each test a fresh root with a workspace folder below it. The extra level leaves room for
// files that lie outside the workspace but are still removed with the root.
class LocalLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::create_temp_dir("catalog-layout-test");
    // A fatal failure in SetUp keeps the test body from running, so no test writes through an
    // empty root_.
    ASSERT_TRUE(dir) << dir.error();
    root_ = *dir;
    workspace_ = root_ / "workspace";
    fs::create_directories(workspace_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot fail a test. Symbolic
    // links are removed themselves and not followed, which matters for the link to /dev/zero made
    // below.
    fs::remove_all(root_, ec);
  }

  // Joins the repository unchecked, unlike the code under test, so tests can use it to build paths
  // that contain "..".
  fs::path layout(const std::string& repository) const {
    return workspace_ / ".davuriderivo" / "oci-layouts" / repository;
  }

  // A layout at `folder` with the given index entries; manifests are written by the caller.
  static void write_layout(const fs::path& folder, const json& manifests) {
    write_file(folder / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    write_file(folder / "index.json", json{{"schemaVersion", 2}, {"manifests", manifests}}.dump());
  }

  static void write_blob(const fs::path& folder, const std::string& hex, const std::string& content) {
    write_file(folder / "blobs" / "sha256" / hex, content);
  }

  std::optional<LocalLayoutTemplate> read(const std::string& reference) const {
    return read_local_layout_template(reference, workspace_);
  }

  fs::path root_;
  fs::path workspace_;
};

TEST_F(LocalLayoutTest, FindsTheManifestByTagOrDigest) {
  const fs::path folder = layout("team/tmpl");
  // Two tags lead to two manifests, so picking the wrong index entry shows up as the wrong id.
  write_layout(folder, json::array({index_entry("1.0", "sha256:" + hex_of('1')),
                                    index_entry("latest", "sha256:" + hex_of('2'))}));
  write_blob(folder, hex_of('1'),
             manifest_text({{"id", "one"}}, json::array({{{"digest", "sha256:" + hex_of('9')}, {"size", 12}}})));
  write_blob(folder, hex_of('2'), manifest_text({{"id", "two"}}, nullptr));

  const auto tagged = read("team/tmpl:1.0");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->metadata, (json{{"id", "one"}}));
  // No blob named by 9s is ever written: the reader builds the layer's path from the descriptor
  // and does not require the file to exist.
  EXPECT_EQ(tagged->layer_path, folder / "blobs" / "sha256" / hex_of('9'));
  EXPECT_EQ(tagged->layer_size, 12u);

  const auto latest = read("team/tmpl");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->metadata, (json{{"id", "two"}}));
  EXPECT_FALSE(latest->layer_path);

  // A digest names the blob directly; index.json is not consulted.
  const auto pinned = read("team/tmpl@sha256:" + hex_of('1'));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->metadata, (json{{"id", "one"}}));

  // With a tag and a digest the repository keeps the tag, so the folder is team/tmpl:1.0.
  EXPECT_FALSE(read("team/tmpl:1.0@sha256:" + hex_of('1')));
  const fs::path tagged_folder = layout("team/tmpl:1.0");
  write_layout(tagged_folder, json::array());
  write_blob(tagged_folder, hex_of('3'), manifest_text({{"id", "three"}}, nullptr));
  EXPECT_EQ(read("team/tmpl:1.0@sha256:" + hex_of('3'))->metadata, (json{{"id", "three"}}));

  // The repository is taken as written: another letter case is another folder.
  EXPECT_FALSE(read("Team/tmpl:1.0"));
  EXPECT_FALSE(read("team/tmpl:2.0"));
}

TEST_F(LocalLayoutTest, TakesAnyMetadataValueAndOnlyAUsableFirstLayer) {
  const fs::path folder = layout("reg.io/t/x");
  write_layout(folder,
               json::array({index_entry("a", "sha256:" + hex_of('1')), index_entry("b", "sha256:" + hex_of('2'))}));
  // The first layer has an md5 digest and the second a sha256 one. The second must not stand in
  // for the first, so the Template is found with no layer path or size. The metadata here is a
  // list, which shows that an object is not required.
  write_blob(folder, hex_of('1'),
             manifest_text(json::array({1, "two"}),
                           json::array({{{"digest", "md5:" + hex_of('9')}}, {{"digest", "sha256:" + hex_of('8')}}})));
  write_blob(folder, hex_of('2'), manifest_text({{"id", "x"}}, json::array()));

  const auto list = read("reg.io/t/x:a");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->metadata, json::array({1, "two"}));
  EXPECT_FALSE(list->layer_path);
  EXPECT_FALSE(list->layer_size);
  const auto no_layers = read("reg.io/t/x:b");
  ASSERT_TRUE(no_layers);
  EXPECT_FALSE(no_layers->layer_path);
}

TEST_F(LocalLayoutTest, EveryFailureIsNotFound) {
  struct Case {
    std::string name;
    std::optional<std::string> oci_layout;  // none: no oci-layout file
    std::string index;
    std::optional<std::string> manifest;  // blob of hex '1'
  };
  // These two are valid together. Each failing row below spoils one part and keeps the others
  // good, so nothing else can explain the miss.
  const std::string good_manifest = manifest_text({{"id", "x"}}, nullptr);
  const std::string good_index =
      json{{"manifests", json::array({index_entry("latest", "sha256:" + hex_of('1'))})}}.dump();
  // The control row must stay first, because the loop expects success at index 0 alone. Its empty
  // oci-layout file shows that the file has to exist but that its content does not decide. In
  // "first match has a bad digest" a usable entry follows the bad one, yet the search ends at the
  // first entry with the tag instead of moving on.
  const std::vector<Case> cases = {
      {"control: found", "", good_index, good_manifest},
      {"no oci-layout", std::nullopt, good_index, good_manifest},
      {"index with a comment", "", "// c\n" + good_index, good_manifest},
      {"invalid index", "", "{", good_manifest},
      {"manifests not a list", "", R"({"manifests":{}})", good_manifest},
      {"no manifests", "", "{}", good_manifest},
      {"index is a list", "", "[]", good_manifest},
      {"ref.name not a string", "",
       json{{"manifests", json::array({{{"digest", "sha256:" + hex_of('1')},
                                        {"annotations", {{"org.opencontainers.image.ref.name", 1}}}}})}}
           .dump(),
       good_manifest},
      {"first match has a bad digest", "",
       json{{"manifests", json::array({index_entry("latest", "sha512:" + hex_of('1')),
                                       index_entry("latest", "sha256:" + hex_of('1'))})}}
           .dump(),
       good_manifest},
      {"digest not a string", "",
       json{{"manifests",
             json::array({{{"digest", 5}, {"annotations", {{"org.opencontainers.image.ref.name", "latest"}}}}})}}
           .dump(),
       good_manifest},
      {"upper-case hex", "",
       json{{"manifests", json::array({index_entry("latest", "sha256:" + std::string(64, 'A'))})}}.dump(),
       good_manifest},
      {"missing manifest blob", "", good_index, std::nullopt},
      {"invalid manifest", "", good_index, "{\"annotations\":"},
      {"manifest not UTF-8", "", good_index, "{\"annotations\":{\"dev.containers.metadata\":\"\xff\"}}"},
      {"no metadata annotation", "", good_index, R"({"annotations":{}})"},
      {"metadata not a string", "", good_index, R"({"annotations":{"dev.containers.metadata":{"id":"x"}}})"},
      {"metadata not JSON", "", good_index, R"({"annotations":{"dev.containers.metadata":"{id"}})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A folder per case keeps the files of one row from completing the layout of another.
    const std::string repository = "case/" + std::to_string(i);
    const fs::path folder = layout(repository);
    if (c.oci_layout) write_file(folder / "oci-layout", *c.oci_layout);
    write_file(folder / "index.json", c.index);
    if (c.manifest) write_blob(folder, hex_of('1'), *c.manifest);
    EXPECT_EQ(read(repository).has_value(), i == 0);
  }

  // No base folder, an oci-layout that is a folder, and a digest with nothing after it.
  EXPECT_FALSE(read_local_layout_template("case/0", std::nullopt));
  fs::create_directories(layout("dir/x") / "oci-layout");
  EXPECT_FALSE(read("dir/x"));
  EXPECT_FALSE(read("case/0@sha256:"));
}

// A cloned repository's layout cannot hang or swell the lookup: a device, a FIFO or a document
// past 4 MiB in place of the index or the manifest is not found, at once.
TEST_F(LocalLayoutTest, OnlyRegularFilesOfAtMostFourMebibytesAreRead) {
  const std::string good_manifest = manifest_text({{"id", "x"}}, nullptr);
  const json index = json::array({index_entry("latest", "sha256:" + hex_of('1'))});
  // Opening a FIFO for reading blocks until a writer appears, so a reader that opened it before
  // checking the file type would hang the test instead of failing it.
  const auto fifo = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  const auto oversized = [](const fs::path& path) {
    write_file(path, "");
    // Grows the empty file to 4194305 bytes, one more than the limit, without building that much
    // text in memory.
    fs::resize_file(path, 4 * 1024 * 1024 + 1);
  };
  const fs::path blob = fs::path("blobs") / "sha256" / hex_of('1');
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;  // given the layout folder
  };
  const std::vector<Case> cases = {
      {"index linked to /dev/zero",
       [](const fs::path& folder) {
         // write_layout has already created index.json, and neither a symbolic link nor a FIFO can
         // be made over an existing name.
         fs::remove(folder / "index.json");
         fs::create_symlink("/dev/zero", folder / "index.json");
       }},
      {"index a FIFO",
       [&](const fs::path& folder) {
         fs::remove(folder / "index.json");
         fifo(folder / "index.json");
       }},
      {"index past 4 MiB", [&](const fs::path& folder) { oversized(folder / "index.json"); }},
      {"manifest a FIFO", [&](const fs::path& folder) { fifo(folder / blob); }},
      {"manifest past 4 MiB", [&](const fs::path& folder) { oversized(folder / blob); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string repository = "spoilt/" + std::to_string(i);
    write_layout(layout(repository), index);
    cases[i].spoil(layout(repository));
    // Has to follow the spoiling step. It supplies a good manifest only where none was put, so an
    // index case fails through its index alone, and a spoilt manifest is not overwritten. Testing
    // for existence does not open the file and so cannot block on a FIFO.
    if (!fs::exists(layout(repository) / blob)) write_blob(layout(repository), hex_of('1'), good_manifest);
    EXPECT_FALSE(read(repository));
  }
}

TEST_F(LocalLayoutTest, CraftedReferencesAndDigestsStayInsideTheLayout) {
  // Each target below is a complete layout or manifest outside the workspace's layouts folder that
  // a naive path join would reach.
  const std::string manifest =
      manifest_text({{"id", "escaped"}}, json::array({{{"digest", "sha256:../../../../../layer"}}}));
  const json index = json::array({index_entry("latest", "sha256:" + hex_of('1'))});

  // A repository that climbs out of the layouts folder, or an absolute one.
  fs::create_directories(layout("team"));
  const fs::path outside = root_ / "outside";
  write_layout(outside, index);
  write_blob(outside, hex_of('1'), manifest);
  // Proves that the plain join really reaches the outside layout. Without this, the misses below
  // could merely mean that the path led nowhere.
  ASSERT_TRUE(fs::is_regular_file(layout("team/../../../../outside") / "oci-layout"));
  EXPECT_FALSE(read("../../../outside"));
  EXPECT_FALSE(read("team/../../../../outside"));
  // Joining an absolute path with the filesystem "/" operator discards the left side, so an
  // unchecked join would open this folder directly.
  EXPECT_FALSE(read(outside.string()));

  // Blob names from index.json or the reference that climb out of blobs/sha256.
  const fs::path folder = layout("team/crafted");
  write_layout(folder,
               json::array({index_entry("latest", "sha256:../../../../../../../outside/blobs/sha256/" + hex_of('1')),
                            index_entry("ok", "sha256:" + hex_of('2'))}));
  // Also creates blobs/sha256, which the next check needs in order to walk upwards. The seven
  // steps from there pass blobs, crafted, team, oci-layouts, .davuriderivo and workspace and end
  // at the root.
  write_blob(folder, hex_of('2'), manifest);
  ASSERT_TRUE(fs::is_regular_file(folder / "blobs/sha256/../../../../../../../outside/blobs/sha256" / hex_of('1')));
  EXPECT_FALSE(read("team/crafted"));
  // The same name now comes from the reference itself, a path that bypasses the index, so the hex
  // check has to hold for both sources.
  EXPECT_FALSE(read("team/crafted@sha256:../../../../../../../outside/blobs/sha256/" + hex_of('1')));

  // The manifest itself is fine, but its layer digest climbs out: found without a layer path.
  const auto found = read("team/crafted:ok");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->metadata, (json{{"id", "escaped"}}));
  EXPECT_FALSE(found->layer_path);
}

TEST_F(LocalLayoutTest, LayoutWinsOverEveryBuiltInTemplate) {
  const std::string dfd = kHost + "/davuriderivos/templates/docker-from-docker";
  // One repository for each built-in rule: the fixed entry, a known id and the generic
  // "/templates/" rule.
  for (const std::string& repository : {dfd, std::string("team/cpp"), std::string("team/templates/x")}) {
    SCOPED_TRACE(repository);
    const fs::path folder = layout(repository);
    write_layout(folder, json::array({index_entry("3", "sha256:" + hex_of('1'))}));
    write_blob(folder, hex_of('1'), manifest_text({{"id", "local"}}, nullptr));
    EXPECT_EQ(lookup_catalogue_template(repository + ":3", workspace_), (json{{"id", "local"}}));
    // A tag the layout lacks falls through to the built-in entries.
    EXPECT_NE(lookup_catalogue_template(repository + ":4", workspace_), (json{{"id", "local"}}));
  }
  // Uses the team/cpp layout left by the loop, which only has tag 3, and confirms that the
  // fallback is the real built-in document and not just an empty result.
  EXPECT_EQ(lookup_catalogue_template("team/cpp:4", workspace_)->at("name"), "C++");
}

}  // namespace
}  // namespace davuriderivo::catalogue
