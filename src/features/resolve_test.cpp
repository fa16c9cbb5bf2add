/*
 * Checks Feature resolution and install ordering against exact expected results, from three kinds
 * of input: Feature folders written to a temporary workspace, a scripted HTTP registry whose
 * requests are counted, and random graphs handed straight to compute_install_order. The fixtures
 * write metadata or manifests first, then run resolve_features on a configuration given as JSON,
 * and the tests compare the install order, the error text or fields of the resolution. The random
 * graphs go both through compute_install_order and through a slow reference version in namespace
 * oracle, and the two must agree on names, order and error text.
 */
#include "features/resolve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/settings.hpp"
#include "catalogue/catalogue.hpp"
#include "catalogue/reference.hpp"
#include "features/identity.hpp"
#include "oci/tar_fixture_test.hpp"
#include "support/http_server.hpp"
#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::features {
namespace {

using nlohmann::json;
using testbed::TempDir;

// A workspace whose configuration lies in .davuriderivo/, with Feature folders beside it that
// the configuration names as "./<name>".
class FolderFeatures : public ::testing::Test {
 protected:
  // One folder plays two parts, workspace and user data folder, so a control-manifest.json written
  // at its root takes effect in the resolution. GoogleTest builds a new fixture object for each
  // test, so no Feature folder carries over to the next one.
  TempDir dir;
  std::filesystem::path config_folder() const { return dir.path() / ".davuriderivo"; }
  // The configuration reaches resolve_features as JSON and this path only says where it would lie,
  // so most tests never create the file.
  std::filesystem::path config_path() const { return config_folder() / "davuriderivo.json"; }

  // The metadata is taken by value so that the default id can be added to the copy. The id
  // defaults to the whole name, so feature("sub/x") gets the id "sub/x" unless the caller sets
  // one.
  void feature(const std::string& name, json metadata = json::object()) const {
    if (!metadata.contains("id")) metadata["id"] = name;
    dir.write(".davuriderivo/" + name + "/davuriderivo-feature.json", metadata.dump());
  }

  // Three outcomes are possible: an error text, an empty optional when no Feature is asked for, or
  // a resolution. Callers have to look at both layers before reading the result.
  std::expected<std::optional<FeatureResolution>, std::string> resolve(const json& config,
                                                                       options::FeaturesRequest request = {}) const {
    // Overwrites whatever the caller put in the request, so no test here can point the resolution
    // at another user data folder.
    request.user_data_folder = dir.path().string();
    return resolve_features(request, dir.path(), config_path(), config);
  }

  // An error and an empty resolution both come back as an empty list, but only the error marks the
  // test as failed here. The comparison at the call site catches the other case.
  std::vector<std::string> order(const json& config, options::FeaturesRequest request = {}) const {
    auto resolution = resolve(config, std::move(request));
    // The streamed error() is evaluated only if the check fails. That matters because error() on a
    // std::expected that holds a value is undefined behaviour.
    EXPECT_TRUE(resolution.has_value()) << resolution.error();
    if (!resolution || !*resolution) return {};
    return (*resolution)->install_order;
  }

  // If the resolution unexpectedly succeeds, the empty string stands in for the error, so error()
  // is not read and the caller's comparison with a real message fails as well.
  std::string failure(const json& config, options::FeaturesRequest request = {}) const {
    auto resolution = resolve(config, std::move(request));
    EXPECT_FALSE(resolution.has_value());
    return resolution ? "" : resolution.error();
  }
};

// The references become keys of a JSON object, which nlohmann::json keeps sorted. The order of the
// argument list is therefore lost, and a reference given twice counts once.
json features(std::initializer_list<std::string> references) {
  json object = json::object();
  for (const std::string& reference : references) object[reference] = json::object();
  return json{{"features", object}};
}

// In the last case a "features" value that is not an object counts as no Features, and the
// override entry alone asks for nothing: the folder ./a does not exist, yet no read error comes
// back.
TEST_F(FolderFeatures, NothingAskedForResolvesToNothing) {
  for (const auto& [config, request] : std::vector<std::pair<json, options::FeaturesRequest>>{
           {json{{"image", "x"}}, {}},
           {json{{"features", json::object()}}, {.additional_features = "{}"}},
           {json{{"image", "x"}}, {.additional_features = "{}"}},
           {json{{"features", "not an object"}, {"overrideFeatureInstallOrder", {"./a"}}}, {}},
       }) {
    auto resolution = resolve(config, request);
    ASSERT_TRUE(resolution.has_value()) << resolution.error();
    EXPECT_FALSE(resolution->has_value()) << config.dump();
  }
}

TEST_F(FolderFeatures, AdditionalFeaturesLayOverTheConfiguration) {
  feature("x", {{"options", {{"a", {{"default", 0}}}}}});
  feature("y");
  const json config = {{"features", {{"./x", {{"a", 5}}}}}};

  // The text has a comment and a trailing comma, so it passes only with a lenient JSON reader. For
  // "./x" the request's value wins over the configuration's: a is 1 in the result, not 5 and not
  // the default 0.
  auto replaced = resolve(config, {.additional_features = R"({"./x": {"a": 1}, /* c */ "./y": {},})"});
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ((*replaced)->install_order, (std::vector<std::string>{"./x", "./y"}));
  EXPECT_EQ((*replaced)->resolved_features[0].second, json({{"a", 1}}));

  // Without the request ./y is gone, which shows that it came from the additional Features alone.
  EXPECT_EQ(order(config), (std::vector<std::string>{"./x"}));

  // Valid JSON of the wrong type has a message of its own. For text that does not parse, only the
  // position is checked, so the parser's wording may change without breaking the test.
  EXPECT_EQ(failure(config, {.additional_features = "[1]"}), "--additional-features must be a JSON object");
  EXPECT_NE(failure(config, {.additional_features = "{"}).find("line 1"), std::string::npos);
}

TEST_F(FolderFeatures, WorkedExampleInstallsInPasses) {
  // A needs D; B installs after E; E is raised by the override: E alone first, then B and D
  // (ready together, equal priority, path order), then A.
  feature("a", {{"dependsOn", {{"./d", json::object()}}}});
  // In nlohmann::json a braced list becomes an object only if each element is a pair starting with
  // a string. The outer list is such a list, while {"./e"} becomes an array of one string.
  feature("b", {{"installsAfter", {"./e"}}});
  feature("d");
  feature("e");
  json config = features({"./a", "./b", "./e"});
  config["overrideFeatureInstallOrder"] = {"./e"};
  EXPECT_EQ(order(config), (std::vector<std::string>{"./e", "./b", "./d", "./a"}));
}

TEST_F(FolderFeatures, PassesDifferFromAOneAtATimeTopologicalSort) {
  // b becomes ready only once a is installed, so it comes after c, which was ready with a in
  // the first pass, although b sorts before c.
  feature("a");
  feature("b", {{"installsAfter", {"./a"}}});
  feature("c");
  EXPECT_EQ(order(features({"./a", "./b", "./c"})), (std::vector<std::string>{"./a", "./c", "./b"}));

  // A ready priority-0 Feature waits while a higher-priority one is ready.
  json config = features({"./a", "./b", "./c"});
  // The passes are c alone by its priority, then a, then b, which had to wait for a. Without the
  // override a and c would share the first pass.
  config["overrideFeatureInstallOrder"] = {"./c"};
  EXPECT_EQ(order(config), (std::vector<std::string>{"./c", "./a", "./b"}));
}

TEST_F(FolderFeatures, OverrideRanksNamedFeaturesButNeverBreaksDependsOn) {
  feature("x", {{"dependsOn", {{"./z", json::object()}}}});
  feature("y");
  feature("z");
  json config = features({"./x", "./y", "./z"});
  // The 7 is not a string, and the order below shows that such an entry does not make the
  // resolution fail.
  config["overrideFeatureInstallOrder"] = {"./x", "./y", 7};
  // x has the highest priority but waits for z; y (priority 1) beats z (0) in the first pass.
  EXPECT_EQ(order(config), (std::vector<std::string>{"./y", "./z", "./x"}));

  config["overrideFeatureInstallOrder"] = {"./missing"};
  EXPECT_EQ(failure(config),
            base::file_read_error_text("Feature metadata",
                                       (config_folder() / "./missing/davuriderivo-feature.json").string(), ENOENT))
      << "an override entry is fetched";
}

TEST_F(FolderFeatures, EqualPriorityOrderIsTheFeatureOrderNotTheKeyOrder) {
  feature("a");
  feature("b");
  // Creates the folder sub. On POSIX systems a path such as sub/../a cannot be opened when sub is
  // missing, even though the path leaves it again at once.
  feature("sub/x");
  // "./b" sorts before "./sub/../a" as a key, but the resolved paths put a first.
  EXPECT_EQ(order(features({"./b", "./sub/../a"})), (std::vector<std::string>{"./sub/../a", "./b"}));
}

TEST_F(FolderFeatures, SharedDependencyInstalledOnceBeforeBoth) {
  feature("a", {{"dependsOn", {{"./common", json::object()}}}});
  feature("b", {{"dependsOn", {{"./sub/../common", json::object()}}}});
  feature("common");
  feature("sub/x");
  // Both spellings lead to one folder with equal options, so there is one node. It is listed under
  // a's spelling, "./common", and not under b's "./sub/../common".
  EXPECT_EQ(order(features({"./a", "./b"})), (std::vector<std::string>{"./common", "./a", "./b"}));
}

TEST_F(FolderFeatures, InstallsAfterAbsentFeatureImposesNothing) {
  feature("a", {{"installsAfter", {"./z"}}});
  feature("b");
  // The folder must exist even for the first check below, where z is not installed: an
  // installsAfter target is read in any case, and a missing one ends the resolution, as
  // DependencyFetchErrorsEndTheResolution shows.
  feature("z");
  EXPECT_EQ(order(features({"./a", "./b"})), (std::vector<std::string>{"./a", "./b"}));
  // Once z is asked for, the condition counts: b and z are ready in the first pass and a follows
  // in the second. In the line above a was ready at once and went before b by path.
  EXPECT_EQ(order(features({"./a", "./b", "./z"})), (std::vector<std::string>{"./b", "./z", "./a"}));
}

TEST_F(FolderFeatures, SameFeatureWithEqualOptionsIsOneNodeWithDifferentOptionsTwo) {
  feature("a", {{"options", {{"version", {{"default", "1"}}}}}});
  feature("sub/x");
  // Both keys lead to one folder and both have the options {}, so one node is left, listed under
  // "./a", the key that sorts first.
  EXPECT_EQ(order(features({"./a", "./sub/../a"})), (std::vector<std::string>{"./a"}));

  const json config = {{"features", {{"./a", {{"version", "18"}}}, {"./sub/../a", json::object()}}}};
  auto resolution = resolve(config);
  ASSERT_TRUE(resolution.has_value()) << resolution.error();
  // Same path: options {} sorts before {"version": "18"} (fewer members).
  EXPECT_EQ((*resolution)->install_order, (std::vector<std::string>{"./sub/../a", "./a"}));
  ASSERT_EQ((*resolution)->install_features.size(), 2u);
  // The option name is upper-cased for the environment. The entry without options gets the
  // declared default "1", while the other keeps the "18" it was given.
  EXPECT_EQ((*resolution)->install_features[0].option_env, (std::vector<OptionEnvPair>{{"VERSION", "1"}}));
  EXPECT_EQ((*resolution)->install_features[1].option_env, (std::vector<OptionEnvPair>{{"VERSION", "18"}}));
}

TEST_F(FolderFeatures, CyclesFailWithEveryRemainingFeature) {
  // Neither a nor b can become ready first, so no pass can start. The message lists what is left
  // at that point, not just the members of the cycle.
  feature("a", {{"dependsOn", {{"./b", json::object()}}}});
  feature("b", {{"dependsOn", {{"./a", json::object()}}}});
  feature("c");
  feature("w", {{"dependsOn", {{"./a", json::object()}}}});
  EXPECT_EQ(failure(features({"./a", "./b"})), "Circular feature dependency detected: ./a, ./b");
  // c installs in the first pass; w waits on the cycle and is listed with it.
  EXPECT_EQ(failure(features({"./c", "./w"})), "Circular feature dependency detected: ./w, ./a, ./b");

  // A Feature that depends on itself waits for a node equal to itself to be installed, so it is a
  // cycle of length one.
  feature("self", {{"dependsOn", {{"./self", json::object()}}}});
  EXPECT_EQ(failure(features({"./self"})), "Circular feature dependency detected: ./self");
}

TEST_F(FolderFeatures, DependencyFetchErrorsEndTheResolution) {
  feature("a", {{"dependsOn", {{"./gone", json::object()}}}});
  // installsAfter does not install its target, but the target's metadata is still read, so a
  // missing folder here gives the same error as in dependsOn.
  feature("b", {{"installsAfter", {"./gone"}}});
  const std::string gone = base::file_read_error_text(
      "Feature metadata", (config_folder() / "./gone/davuriderivo-feature.json").string(), ENOENT);
  EXPECT_EQ(failure(features({"./a"})), gone);
  EXPECT_EQ(failure(features({"./b"})), gone);
}

TEST_F(FolderFeatures, RelativeReferencesFollowTheConfigurationFolder) {
  dir.write(".davuriderivo/davuriderivo.json", "{}");
  dir.write("elsewhere/f/davuriderivo-feature.json", R"({"id": "f"})");
  // The configuration folder is .davuriderivo, so "../elsewhere/f" leads to this same folder.
  // Taken from the workspace root, it would point outside the workspace.
  const std::string absolute = (dir.path() / "elsewhere" / "f").string();
  // The relative key names the result because it sorts first: the second character of
  // "../elsewhere/f" does not matter, as '.' already sorts before the '/' that starts an absolute
  // path.
  EXPECT_EQ(order(features({"../elsewhere/f", absolute})), (std::vector<std::string>{"../elsewhere/f"}))
      << "one folder written two ways is one Feature";
}

TEST_F(FolderFeatures, ReportsFeatureSetsEntriesAndSources) {
  // The metadata mixes properties that end up in different places: options and containerEnv stay
  // where they are, while the top-level extensions list is expected back under
  // customizations.vscode.
  feature("tool", {{"version", "1.0.0"},
                   {"name", "Tool"},
                   {"options", {{"flavour", {{"type", "string"}, {"default", "plain"}}}}},
                   {"extensions", {"ext.one"}},
                   {"containerEnv", {{"TOOL", "1"}}},
                   {"init", true}});
  feature("bare");
  // The options value may be a plain string. For ./bare, "latest" is reported as the value, while
  // its options remain an empty object.
  const json config = {{"features", {{"./tool", {{"flavour", "spicy"}}}, {"./bare", "latest"}}}};
  auto resolution = resolve(config);
  ASSERT_TRUE(resolution.has_value()) << resolution.error();
  const FeatureResolution& r = **resolution;
  // resolvedFilePath is compared with the canonical path, which has symbolic links resolved, so
  // the test also holds where the temporary folder lies behind a link. The install source further
  // down keeps the plain joined path, with "./" still in it.
  const std::string bare = std::filesystem::canonical(config_folder() / "bare").string();
  const std::string tool = std::filesystem::canonical(config_folder() / "tool").string();
  const json expected = {
      {"featureSets",
       {{{"features", {{{"id", "bare"}, {"included", true}, {"options", json::object()}, {"value", "latest"}}}},
         {"internalVersion", "2"},
         {"sourceInformation", {{"type", "file-path"}, {"resolvedFilePath", bare}, {"userFeatureId", "./bare"}}}},
        {{"features",
          {{{"id", "tool"},
            {"name", "Tool"},
            {"version", "1.0.0"},
            {"containerEnv", {{"TOOL", "1"}}},
            {"init", true},
            {"customizations", {{"vscode", {{"extensions", {"ext.one"}}}}}},
            {"included", true},
            {"options", {{"flavour", "spicy"}}},
            {"value", {{"flavour", "spicy"}}}}}},
         {"internalVersion", "2"},
         {"sourceInformation", {{"type", "file-path"}, {"resolvedFilePath", tool}, {"userFeatureId", "./tool"}}}}}}};
  EXPECT_EQ(r.features_configuration, expected);
  // Only containerEnv and init of ./tool make up its entry. The extension shows up in the feature
  // set above, but not here.
  EXPECT_EQ(r.metadata_entries, (std::vector<json>{{{"containerEnv", {{"TOOL", "1"}}}, {"init", true}}}))
      << "a Feature without image-metadata properties adds no entry";
  // Neither Feature has a condition, so both fall into the first pass and the path decides: bare
  // before tool. The indices below and the order of the expected feature sets rest on this.
  EXPECT_EQ(r.install_order, (std::vector<std::string>{"./bare", "./tool"}));
  ASSERT_EQ(r.resolved_features.size(), 2u);
  EXPECT_EQ(r.resolved_features[1], (std::pair<std::string, json>{"./tool", {{"flavour", "spicy"}}}));
  EXPECT_EQ(std::get<FilePathSource>(r.install_features[1].source).path, (config_folder() / "./tool").string());
  EXPECT_TRUE(r.lock_records.empty());
  EXPECT_TRUE(r.feature_advisories.empty()) << "folder Features get no advisories";
}

TEST_F(FolderFeatures, DisallowedFeatureIsRefusedBeforeAnyFetch) {
  // The folder ./missing does not exist, so any attempt to read it would give a file read error.
  // Getting the refusal instead proves that the check against the manifest comes first.
  dir.write("control-manifest.json", R"({"disallowedFeatures": [{"featureIdPrefix": "./missing"}]})");
  EXPECT_EQ(failure(features({"./missing"})),
            "Cannot use the './missing' Feature since it was reported to be problematic. Please remove this Feature "
            "from your configuration and rebuild any dev container using it before continuing.");
}

// Builds references below base::kTestNamespacePath. The tests that use it start no server and take
// the digests they expect from constants in the catalogue namespace.
std::string test_namespace(const std::string& path) { return std::string(base::kTestNamespacePath) + "/" + path; }

TEST_F(FolderFeatures, CatalogueDependsOnChainInstallsInPasses) {
  // b needs C and D; C needs A and E; A needs E. D and E are ready first, then A, then C, then b.
  const std::string b = test_namespace("dependson/b");
  auto resolution = resolve({{"features", {{b, json::object()}}}});
  ASSERT_TRUE(resolution.has_value()) << resolution.error();
  const FeatureResolution& r = **resolution;
  // The keys keep the capital letters with which the metadata names them, whereas the pinned forms
  // checked below, such as dependson/d@ followed by the digest, are lower case.
  EXPECT_EQ(r.install_order,
            (std::vector<std::string>{test_namespace("dependson/D"), test_namespace("dependson/E"),
                                      test_namespace("dependson/A"), test_namespace("dependson/C"), b}));
  // An ASSERT, because the checks that follow index up to element 4. The records follow the
  // install order: 0 is D and 4 is b.
  ASSERT_EQ(r.lock_records.size(), 5u);
  EXPECT_EQ(r.lock_records[0].key, test_namespace("dependson/D"));
  EXPECT_EQ(r.lock_records[0].version, "2.0.0");
  EXPECT_EQ(r.lock_records[0].resolved,
            test_namespace("dependson/d@") + std::string(catalogue::kCatalogueDigestDependsOnD));
  EXPECT_EQ(r.lock_records[0].integrity, catalogue::kCatalogueDigestDependsOnD);
  EXPECT_EQ(r.lock_records[4].depends_on,
            (std::vector<std::string>{test_namespace("dependson/C"), test_namespace("dependson/D")}));
  // The dependency's options come from the dependsOn member that named it.
  const auto& e_env = r.install_features[1].option_env;
  EXPECT_EQ(e_env, (std::vector<OptionEnvPair>{{"MAGICNUMBER", "50"}}));
  ASSERT_TRUE(std::holds_alternative<OciSource>(r.install_features[1].source));
  EXPECT_EQ(r.resolved_features[1].first,
            test_namespace("dependson/e@") + std::string(catalogue::kCatalogueDigestDependsOnE));
  // The feature sets follow the install order too, so index 4 is b. The resolution is const here,
  // and operator[] on a const JSON object adds no missing key but requires the key to exist.
  const json& source = r.features_configuration["featureSets"][4]["sourceInformation"];
  EXPECT_EQ(source["type"], "oci");
  EXPECT_EQ(source["userFeatureId"], b);
  EXPECT_EQ(source["userFeatureIdWithoutVersion"], test_namespace("dependson/b"));
  EXPECT_EQ(source["manifestDigest"], catalogue::kCatalogueDigestDependsOnB);
}

TEST_F(FolderFeatures, AdvisoriesForCatalogueFeaturesByTheirRepository) {
  // The range includes its start and leaves out its end: version 1.6.3 of node lies from 1.6 up to
  // but not including 1.7. The java advisory starts at 2, above the java:1 that is asked for.
  dir.write("control-manifest.json", R"({"featureAdvisories": [
    {"featureId": "node", "introducedInVersion": "1.6", "fixedInVersion": "1.7", "description": "old node"},
    {"featureId": "java", "introducedInVersion": "2", "fixedInVersion": "3", "description": "not this one"}]})");
  const json config = {{"features", {{"node", json::object()}, {"java:1", json::object()}, {"./f", json::object()}}}};
  // The folder Feature has the same version, 1.6.3, as the affected node, so a match on the
  // version alone would wrongly add a second entry.
  feature("f", {{"version", "1.6.3"}});
  auto resolution = resolve(config);
  ASSERT_TRUE(resolution.has_value()) << resolution.error();
  // documentationURL is null because the manifest entry has none: the key is reported even when
  // there is no value for it.
  EXPECT_EQ((*resolution)->feature_advisories,
            (std::vector<json>{json::parse(R"({"feature": {"id": "node", "version": "1.6.3"}, "advisories": [
              {"featureId": "node", "introducedInVersion": "1.6", "fixedInVersion": "1.7",
               "description": "old node", "documentationURL": null}]})")}));
}

TEST_F(FolderFeatures, EachReferenceIsClassifiedOncePerResolution) {
  // Catalogue Features with shared dependencies (b needs C and D, C needs A and E, A needs E, the
  // tarball needs E), a folder that names node and the repository form again, and override entries
  // that name three of them once more.
  const std::string tarball(catalogue::kCatalogueTarballFeatureA);
  const std::string repository_form = "owner/repo/thing:1";
  feature("f", {{"dependsOn", {{"node", json::object()}}}, {"installsAfter", {repository_form}}});
  json config = features({test_namespace("dependson/b"), "./f", repository_form, tarball, "node"});
  config["overrideFeatureInstallOrder"] = {"node", test_namespace("dependson/E"), "./f"};

  // The log has to exist before the resolution starts, since the texts read from it afterwards are
  // the ones classified in between.
  const catalogue::ReferenceClassificationLog log;
  auto resolution = resolve(config);
  ASSERT_TRUE(resolution.has_value()) << resolution.error();
  // The nine are b, C, D, A and E, the folder, the repository form, the tarball and node. The
  // tarball stays a Feature of its own, and the three override entries add none.
  ASSERT_EQ((*resolution)->install_order.size(), 9u);

  std::vector<std::string> expected = {test_namespace("dependson/b"), test_namespace("dependson/C"),
                                       test_namespace("dependson/D"), test_namespace("dependson/A"),
                                       test_namespace("dependson/E"), "./f", repository_form, tarball, "node",
                                       // The catalogue's own keys of the two Features it lists versions of.
                                       test_namespace("dependson/a:2.0.1"), test_namespace("dependson/e:2.0.0")};
  // Both lists are sorted, as the order of classification is not part of the rule, but duplicates
  // are kept: a text classified twice would make this list longer than the expected one and fail
  // the test.
  std::vector<std::string> classified = log.texts();
  std::sort(expected.begin(), expected.end());
  std::sort(classified.begin(), classified.end());
  EXPECT_EQ(classified, expected);
}

TEST_F(FolderFeatures, EachDependencyIsFetchedOnce) {
  // Sends temporary files of code that honours TMPDIR into the test's own folder instead of the
  // system's.
  const testbed::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  // The archive is a gzipped tar with the metadata file as its one entry. The server gives the
  // same bytes for any request, so only the number of requests can reveal a repeated download.
  const std::string archive =
      oci::fixture::gzip(oci::fixture::file("davuriderivo-feature.json", R"({"id": "dep"})") + oci::fixture::end());
  testbed::ScriptedHttpServer server([archive](const testbed::ReceivedRequest&) {
    return testbed::ScriptedReply{200, {}, archive};
  });
  const std::string url = server.url("/dep.tgz");
  feature("a", {{"dependsOn", {{url, json::object()}}}});
  feature("b", {{"dependsOn", {{url, json::object()}}}});
  EXPECT_EQ(order(features({"./a", "./b"})), (std::vector<std::string>{url, "./a", "./b"}));
  // Once as a's dependency; b's edge and the queue reuse that download.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Registry Features on a scripted registry: team/<name> at any tag answers a manifest whose
// metadata is the one set for <name>; every manifest request is counted by its path.
class RegistryFeatures : public testbed::OciCommandTest {
 protected:
  // Manifests are built and serialised up front, so the digest header is computed over exactly the
  // bytes sent. Layers are described but never served: any other request gets a 404, so a
  // resolution under these tests has to manage with the metadata annotation.
  void serve(const std::map<std::string, json>& metadata) {
    std::map<std::string, std::string> manifests;
    for (const auto& [name, document] : metadata) {
      const std::string layer = "layer of " + name;
      manifests[name] = json{{"schemaVersion", 2},
                             {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                             {"layers",
                              {{{"mediaType", "application/vnd.davuriderivos.layer.v1+tar"},
                                {"digest", testbed::sha256_digest(layer)},
                                {"size", layer.size()}}}},
                             {"annotations", {{"dev.containers.metadata", document.dump()}}}}
                            .dump();
    }
    // The handler runs on the server's thread, so it owns a copy.
    registry_.set_handler([manifests](const testbed::ReceivedRequest& request) {
      const std::string prefix = "/v2/team/";
      // For "/v2/team/a/manifests/1.0.0" the prefix is 9 characters long and the match is at 10,
      // so the name is the single character at 9, "a". The tag after it is not looked at, which
      // lets "latest" find the same manifest.
      const std::size_t at = request.target.find("/manifests/");
      if (!request.target.starts_with(prefix) || at == std::string::npos) return testbed::ScriptedReply{404, {}, "{}"};
      const auto found = manifests.find(request.target.substr(prefix.size(), at - prefix.size()));
      if (found == manifests.end()) return testbed::ScriptedReply{404, {}, "{}"};
      return testbed::ScriptedReply{200,
                                    {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"},
                                     {"Docker-Content-Digest", testbed::sha256_digest(found->second)}},
                                    found->second};
    });
  }

  // The authority is known only once the server exists, so references are put together at run
  // time. The tag is 1.0.0 whatever version the metadata states.
  std::string reference(const std::string& name) const { return registry_.authority() + "/team/" + name + ":1.0.0"; }

  // Manifest requests by path, in the order first asked.
  std::vector<std::pair<std::string, int>> manifest_requests() const {
    // A vector searched from the start keeps the order in which paths were first asked for, which
    // a map would lose. The tests compare that order as well as the counts.
    std::vector<std::pair<std::string, int>> counted;
    for (const testbed::ReceivedRequest& request : registry_.requests()) {
      // Requests for anything but a manifest are left out, so they cannot disturb the counts.
      if (request.target.find("/manifests/") == std::string::npos) continue;
      auto known =
          std::find_if(counted.begin(), counted.end(), [&](const auto& c) { return c.first == request.target; });
      if (known == counted.end()) {
        counted.emplace_back(request.target, 1);
      } else {
        ++known->second;
      }
    }
    return counted;
  }

  // Fields of the request not named here keep their defaults. The configuration path lies in a
  // folder that this fixture never creates, as these tests name only registry references.
  std::expected<std::optional<FeatureResolution>, std::string> resolve(const json& config) const {
    return resolve_features({.user_data_folder = workspace.path().string()}, workspace.path(),
                            workspace.path() / ".davuriderivo" / "davuriderivo.json", config);
  }

  testbed::TempDir workspace;
  testbed::ScriptedHttpServer registry_;
};

TEST_F(RegistryFeatures, EachDistinctReferenceIsFetchedOncePerResolution) {
  // a and b both need c; b also installs after it and the override names it: four edges to c.
  serve({{"a", {{"id", "a"}, {"version", "1.0.0"}, {"dependsOn", {{reference("c"), json::object()}}}}},
         {"b",
          {{"id", "b"},
           {"version", "1.0.0"},
           {"dependsOn", {{reference("c"), json::object()}}},
           {"installsAfter", {reference("c")}}}},
         {"c", {{"id", "c"}, {"version", "1.0.0"}}}});
  json config = {{"features", {{reference("a"), json::object()}, {reference("b"), json::object()}}}};
  config["overrideFeatureInstallOrder"] = {reference("c")};
  auto resolution = resolve(config);
  ASSERT_TRUE(resolution.has_value()) << resolution.error();
  ASSERT_TRUE(resolution->has_value());
  // The override gives c the priority, but c would come first anyway, since both others depend on
  // it. a and b then share the second pass.
  EXPECT_EQ((*resolution)->install_order, (std::vector<std::string>{reference("c"), reference("a"), reference("b")}));
  // c is asked for between a and b: the dependencies of a are followed before the next configured
  // Feature is fetched. Changing the traversal would change this list even with every count still
  // at one.
  EXPECT_EQ(manifest_requests(), (std::vector<std::pair<std::string, int>>{{"/v2/team/a/manifests/1.0.0", 1},
                                                                           {"/v2/team/c/manifests/1.0.0", 1},
                                                                           {"/v2/team/b/manifests/1.0.0", 1}}));
}

// A key with an empty tag fetches the repository's latest manifest, and is still the key
// everywhere the configuration's text is shown.
TEST_F(RegistryFeatures, AnEmptyTagFetchesLatestAndKeepsTheKeyAsWritten) {
  serve({{"a", {{"id", "a"}, {"version", "1.2.0"}}}});
  const std::string key = registry_.authority() + "/team/a:";
  auto resolution = resolve({{"features", {{key, json::object()}}}});
  ASSERT_TRUE(resolution.has_value()) << resolution.error();
  ASSERT_TRUE(resolution->has_value());
  const FeatureResolution& r = **resolution;
  // The empty tag turns into "latest" in the request only. The checks below expect the key with
  // its trailing colon, while the resolved form is pinned by digest.
  EXPECT_EQ(manifest_requests(), (std::vector<std::pair<std::string, int>>{{"/v2/team/a/manifests/latest", 1}}));
  ASSERT_EQ(r.lock_records.size(), 1u);
  EXPECT_EQ(r.lock_records[0].key, key);
  EXPECT_EQ(r.lock_records[0].version, "1.2.0");
  EXPECT_TRUE(r.lock_records[0].resolved.starts_with(registry_.authority() + "/team/a@sha256:"))
      << r.lock_records[0].resolved;
  EXPECT_EQ(r.features_configuration["featureSets"][0]["sourceInformation"]["userFeatureId"], key);
}

TEST_F(RegistryFeatures, OneFetchServesEveryOptionsValue) {
  // c asked for with two options values is two Features, each with its own options, from one fetch.
  const json c_metadata = {{"id", "c"}, {"version", "1.0.0"}, {"options", {{"v", {{"default", "1"}}}}}};
  serve(
      {{"a", {{"id", "a"}, {"version", "1.0.0"}, {"dependsOn", {{reference("c"), {{"v", "2"}}}}}}}, {"c", c_metadata}});
  auto resolution = resolve({{"features", {{reference("a"), json::object()}, {reference("c"), json::object()}}}});
  ASSERT_TRUE(resolution.has_value()) << resolution.error();
  ASSERT_TRUE(resolution->has_value());
  const FeatureResolution& r = **resolution;
  // Both entries for c are ready in the first pass and differ only in their options, where {}
  // sorts before {"v": "2"}. Index 0 is therefore the configured one with its default, and index 1
  // the one a asked for.
  ASSERT_EQ(r.install_order, (std::vector<std::string>{reference("c"), reference("c"), reference("a")}));
  EXPECT_EQ(r.install_features[0].option_env, (std::vector<OptionEnvPair>{{"V", "1"}}));
  EXPECT_EQ(r.install_features[1].option_env, (std::vector<OptionEnvPair>{{"V", "2"}}));
  EXPECT_EQ(r.resolved_features[1].second, json({{"v", "2"}}));
  EXPECT_EQ(manifest_requests(), (std::vector<std::pair<std::string, int>>{{"/v2/team/a/manifests/1.0.0", 1},
                                                                           {"/v2/team/c/manifests/1.0.0", 1}}));
}

// The install passes as first written, one scan of the installed list per condition: slow on long
// graphs, but plainly the rule, so the indexed compute_install_order is checked against it.
namespace oracle {

// Equality here is compare_features giving 0, which takes the options into account. A dependsOn
// condition is met only by the very Feature it names, not by the same source with other options.
bool is_installed(const ResolvedFeature& feature, const std::vector<FeatureNode>& installed) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const FeatureNode& node) { return compare_features(node.feature, feature) == 0; });
}

// Uses the looser match_feature_reference, with the installed Feature as first argument and the
// wanted one as second. This is the test for installsAfter conditions only.
bool is_matched_by_installed(const ResolvedFeature& target, const std::vector<FeatureNode>& installed) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const FeatureNode& node) { return match_feature_reference(node.feature, target); });
}

// A node without conditions is ready at once. An installsAfter target that matches no node can
// never be met here, so in such a graph the node stays blocked and ends up in the circular error.
bool is_ready(const FeatureNode& node, const std::vector<FeatureNode>& installed) {
  for (const FeatureDependency& dependency : node.depends_on) {
    if (!is_installed(dependency.feature, installed)) return false;
  }
  for (const FeatureDependency& after : node.installs_after) {
    if (!is_matched_by_installed(after.feature, installed)) return false;
  }
  return true;
}

// An insertion sort, because compare_features is not a strict weak ordering and std::stable_sort
// would then have undefined behaviour. The strict comparison leaves equal nodes in their incoming
// order. For such an ordering the result depends on this exact scan from right to left, so another
// algorithm could give another order.
void stable_sort_features(std::vector<FeatureNode>& nodes) {
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && compare_features(nodes[i].feature, nodes[j - 1].feature) < 0) --j;
    if (j == i) continue;
    // The node is moved out before the erase shifts its successors. As j is smaller than i, the
    // erase leaves position j unchanged and the insert lands where the scan stopped.
    FeatureNode moving = std::move(nodes[i]);
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i));
    nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(j), std::move(moving));
  }
}

// Each round installs at least one node or returns the error, so the loop ends. An empty graph
// gives an empty list, not an error.
std::expected<std::vector<FeatureNode>, std::string> compute_install_order(std::vector<FeatureNode> nodes) {
  std::vector<FeatureNode> remaining = std::move(nodes);
  std::vector<FeatureNode> installed;
  while (!remaining.empty()) {
    // Readiness is judged against the passes already finished. Nodes that become installable
    // through this pass wait for the next one, which is what sets the rule apart from a plain
    // topological sort.
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      if (is_ready(remaining[i], installed)) ready.push_back(i);
    }
    if (ready.empty()) {
      std::vector<std::string> names;
      for (const FeatureNode& node : remaining) names.push_back(node.feature.user_reference);
      return std::unexpected(fmt::format("Circular feature dependency detected: {}", fmt::join(names, ", ")));
    }
    // Only ready nodes count for the highest priority, so a blocked node of high priority does not
    // hold up the others.
    std::uint64_t highest = 0;
    for (std::size_t i : ready) highest = std::max(highest, remaining[i].install_priority);
    std::vector<FeatureNode> kept;
    for (std::size_t i : ready) {
      if (remaining[i].install_priority == highest) kept.push_back(remaining[i]);
    }
    // Removes by equality, not by index. Equal nodes that were all kept are all installed, but an
    // equal one with lower priority or an unmet condition is dropped here without being installed.
    // The result may thus be shorter than the input.
    std::erase_if(remaining, [&](const FeatureNode& node) { return is_installed(node.feature, kept); });
    stable_sort_features(kept);
    for (FeatureNode& node : kept) installed.push_back(std::move(node));
  }
  return installed;
}

}  // namespace oracle

// Random install graphs from small pools of kinds, identity texts, tags, digests, options and ids,
// so that equal Features, Features equal only through a skipped tag, former-id matches, ties of
// every compare_features step, unmet and duplicate conditions and cycles all turn up often.
class RandomInstallGraph {
 public:
  // The same seed gives the same graph within one standard library, so the seed printed by a
  // failing comparison is enough to replay it.
  explicit RandomInstallGraph(std::uint32_t seed) : random_(seed) {}

  std::vector<FeatureNode> make(std::size_t count, bool forward_edges_only) {
    std::vector<FeatureNode> nodes(count);
    // Every node gets its Feature before any edge is drawn, because targets are copied from nodes
    // that may come later in the list.
    for (std::size_t i = 0; i < count; ++i) {
      nodes[i].feature = feature();
      // The node's own name: equal Features must still be told apart in the order.
      nodes[i].feature.resolved_reference = fmt::format("node {}", i);
      nodes[i].install_priority = pick<std::uint64_t>({0, 0, 0, 0, 1, 2, 3});
    }
    for (std::size_t i = 0; i < count; ++i) {
      // Forward edges leave the last node without a target, so it has none.
      const bool last = forward_edges_only && i + 1 == count;
      // The count is drawn once, at the start of the loop: 0 to 3 dependsOn conditions here and 0
      // to 2 installsAfter conditions below. Targets are drawn independently, so one node may have
      // the same condition twice.
      for (std::size_t d = last ? 0 : below(4); d > 0; --d) {
        nodes[i].depends_on.push_back({target(nodes, i, forward_edges_only), {}});
      }
      for (std::size_t a = last ? 0 : below(3); a > 0; --a) {
        nodes[i].installs_after.push_back({target(nodes, i, forward_edges_only), {}});
      }
    }
    return nodes;
  }

 private:
  // The bound must be at least 1: for 0 the subtraction wraps around and the range becomes the
  // whole of size_t.
  std::size_t below(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

  template <typename T>
  T pick(std::initializer_list<T> values) {
    // Each position is equally likely, so a value listed several times is drawn more often. Of the
    // seven kinds below, three are Oci, which gives it a chance of 3 in 7.
    return *(values.begin() + static_cast<std::ptrdiff_t>(below(values.size())));
  }

  ResolvedFeature feature() {
    ResolvedFeature f;
    f.identity.kind =
        pick({FeatureSourceKind::Oci, FeatureSourceKind::Oci, FeatureSourceKind::Oci, FeatureSourceKind::FilePath,
              FeatureSourceKind::FilePath, FeatureSourceKind::DirectTarball, FeatureSourceKind::GithubRepo});
    if (f.identity.kind == FeatureSourceKind::Oci) {
      f.identity.text = pick<std::string>({"r.io/ns/a", "r.io/ns/b", "r.io/ns/c", "r.io/other/a", "bare"});
      f.identity.tag = pick<std::optional<std::string>>({std::nullopt, "1", "2"});
      f.identity.manifest_digest = pick<std::string>({"sha256:1", "sha256:2"});
    } else {
      // "r.io/ns/a" is in the Oci pool too, so two Features can have the same text and differ only
      // in kind.
      f.identity.text = pick<std::string>({"/w/a", "/w/b", "r.io/ns/a"});
    }
    f.user_reference = pick<std::string>({"a", "b", "c", "r.io/ns/a"});
    // The values probe the comparison of options: 1 and "1" differ only in type, 9 and 10 sort
    // differently as numbers and as text, and {1} is an array, not an object.
    f.options = pick<json>({json::object(), json::object(), {{"v", 1}}, {{"v", "1"}}, {{"v", 9}}, {{"v", 10}}, {1}});
    for (std::size_t n = below(3); n > 0; --n) f.known_ids.push_back(pick<std::string>({"a", "B", "c", "zz"}));
    return f;
  }

  // Mostly another node's Feature (perhaps with other options or without its tag, so perhaps no
  // node's any more), else a fresh one that may or may not be present; rarely so on forward edges,
  // so that long graphs install too.
  ResolvedFeature target(const std::vector<FeatureNode>& nodes, std::size_t owner, bool forward_edges_only) {
    // Up to three separate draws can spoil a target. With odds of 40 a copy stays untouched in
    // about 93 percent of cases (39/40 cubed), with odds of 10 in about 73 percent.
    const std::size_t odds = forward_edges_only ? 40 : 10;
    // Starting behind the owner rules out cycles between nodes. Otherwise any node may be picked,
    // the owner itself included.
    const std::size_t first = forward_edges_only ? owner + 1 : 0;
    if (first >= nodes.size() || below(odds) == 0) return feature();
    ResolvedFeature f = nodes[first + below(nodes.size() - first)].feature;
    if (below(odds) == 0) f.options = json{{"v", 1}};
    if (below(odds) == 0) f.identity.tag.reset();
    return f;
  }

  std::mt19937 random_;
};

// Reduces a result to names or an error text, which can be compared and printed. It reads
// resolved_reference, where the generator put a unique "node i", so swapping two equal Features is
// noticed.
std::expected<std::vector<std::string>, std::string> installed_names(
    const std::expected<std::vector<FeatureNode>, std::string>& installed) {
  if (!installed) return std::unexpected(installed.error());
  std::vector<std::string> names;
  for (const FeatureNode& node : *installed) names.push_back(node.feature.resolved_reference);
  return names;
}

TEST(InstallOrder, EqualsThePassesAsFirstWrittenOnRandomGraphs) {
  std::size_t installed = 0;
  std::size_t circular = 0;
  std::size_t long_installed = 0;
  for (std::uint32_t seed = 1; seed <= 4000; ++seed) {
    RandomInstallGraph random(seed);
    // Every 50th seed gives a graph of 60 nodes, 80 in all. The others have 0 to 12 nodes, so the
    // empty graph is covered too.
    const std::size_t count = seed % 50 == 0 ? 60 : seed % 13;
    // Seeds divisible by 3 get free edges and so most of the cycles. Of the 80 long graphs, 54
    // have forward edges only, which leaves room for the lower bound on long installs at the end.
    const std::vector<FeatureNode> nodes = random.make(count, seed % 3 != 0);
    const auto expected = installed_names(oracle::compute_install_order(nodes));
    const auto actual = installed_names(compute_install_order(nodes));
    ASSERT_EQ(actual, expected) << "seed " << seed;
    // The conditional yields one of the two counters itself, not a copy, so the increment reaches
    // it. An expected error counts as circular, the only error the reference version returns.
    ++(expected ? installed : circular);
    long_installed += count == 60 && expected;
  }
  // Both outcomes are common enough for the comparison to mean something.
  EXPECT_GT(installed, 1000u);
  EXPECT_GT(circular, 1000u);
  EXPECT_GT(long_installed, 5u);
}

TEST(InstallOrder, TagStepSkippedStillSortsStably) {
  // Three OCI Features of one resource: a digest fetch without tag between two tagged ones.
  // The order is not a strict weak ordering; the insertion sort keeps a deterministic result.
  auto node = [](std::optional<std::string> tag, std::string digest, std::string reference) {
    // No conditions are set and the priorities are equal, so all three nodes are ready in the same
    // pass and the sort alone decides the order.
    FeatureNode n;
    n.feature.user_reference = std::move(reference);
    // Aggregate initialisation goes by position: kind, text, manifest digest, tag. The lambda
    // takes the tag before the digest, so the two change places here.
    n.feature.identity = {FeatureSourceKind::Oci, "reg.io/ns/f", std::move(digest), std::move(tag)};
    n.feature.options = json::object();
    return n;
  };
  std::vector<FeatureNode> nodes = {node("2.0.0", "sha256:b", "f:2"), node(std::nullopt, "sha256:c", "f@c"),
                                    node("1.0.0", "sha256:a", "f:1")};
  auto installed = compute_install_order(nodes);
  ASSERT_TRUE(installed.has_value());
  std::vector<std::string> names;
  for (const FeatureNode& n : *installed) names.push_back(n.feature.user_reference);
  // f@c stays behind f:2, as without a tag the digests decide and c follows b. f:1 then passes f@c
  // by digest, a before c, and f:2 by tag, 1.0.0 before 2.0.0.
  EXPECT_EQ(names, (std::vector<std::string>{"f:1", "f:2", "f@c"}));
}

}  // namespace
}  // namespace davuriderivo::features
