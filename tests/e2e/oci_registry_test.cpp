// The registry client against the test bed's real registries on 127.0.0.1: anonymous manifest,
// tag-list and blob reads with digest checks, and Basic auth with every credential source.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "oci/credentials.hpp"
#include "oci/oci.hpp"
#include "oci/registry.hpp"
#include "oci/url.hpp"
#include "oci/version.hpp"
#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

using testbed::as_localhost;
using testbed::bed;
using testbed::ScopedEnv;
using testbed::sha256_digest;
using testbed::TempDir;

// Pushes a small Feature to a real registry, reads it back through the client and compares tags,
// manifest, layer and digests with what was pushed. The fixture checks the registry settings
// first, notes every push it makes and deletes the pushed manifests at teardown. Pushing uses the
// test bed's own registry address, while reading uses its as_localhost form, and the credential
// sources are written for that second form. Credential helpers are shell scripts in a temporary
// directory that stands first in PATH.
constexpr const char* kManifestAccept =
    "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";

// A Feature pushed with curl: a config blob, one layer and one manifest under several tags.
struct PushedFeature {
  std::string repository;
  std::string layer;
  std::string layer_digest;
  std::string manifest;
  // Hashed locally from the pushed bytes, so the registry's own digest header can be checked
  // against it. It is also the handle by which TearDown deletes the manifest.
  std::string manifest_digest;
};

class BedRegistry : public testbed::OciCommandTest {
 protected:
  // Reading dir_ here relies on dir_ being declared before path_, since members are built in
  // declaration order. The bin directory need not exist yet: helper() writes into it later.
  BedRegistry() : path_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")) {}

  // Both macros return from SetUp, and the test body then does not run. Missing settings fail
  // under CI, so a broken setup cannot pass there as a skip.
  void SetUp() override {
    if (bed().registry.empty() || bed().auth_registry.empty() || bed().auth_password.empty()) {
      if (testbed::under_ci()) GTEST_FAIL() << "registry settings missing: run through scripts/test";
      GTEST_SKIP() << "registry settings missing: run through scripts/test";
    }
  }
  void TearDown() override {
    for (const auto& [registry, feature] : pushed_) {
      testbed::delete_registry_manifest(registry, feature.repository, feature.manifest_digest);
    }
  }

  PushedFeature push_feature(const std::string& registry, const std::vector<std::string>& tags) {
    PushedFeature feature;
    feature.repository = testbed::unique_test_namespace("registry") + "/hello";
    feature.layer = "layer bytes of the hello Feature";
    feature.layer_digest = sha256_digest(feature.layer);
    feature.manifest = testbed::push_feature_artifact(registry, feature.repository,
                                                      {feature.layer, "application/vnd.davuriderivos.layer.v1+tar", ""},
                                                      R"({"id":"hello","version":"1.2.0"})", tags);
    feature.manifest_digest = sha256_digest(feature.manifest);
    // The registry is kept with the Feature because the two tests push to different ones, and the
    // deletion must go to the right one.
    pushed_.emplace_back(registry, feature);
    return feature;
  }

  // The script answers only the `get` verb, and only when its input is exactly this registry, so a
  // client that asks for another spelling of the host gets an exit status and no credentials.
  // helper("bedstore", ...) writes docker-credential-bedstore, the program that a credsStore of
  // "bedstore" stands for.
  void helper(const std::string& name, const std::string& registry) {
    const auto path =
        dir_.write("bin/docker-credential-" + name,
                   "#!/bin/sh\n[ \"$1\" = get ] || exit 2\n[ \"$(cat)\" = '" + registry + "' ] || exit 3\n" +
                       "printf '{\"ServerURL\":\"%s\",\"Username\":\"%s\",\"Secret\":\"%s\"}' '" + registry + "' '" +
                       bed().auth_user + "' '" + bed().auth_password + "'\n");
    // Without the execute bit the script could not be started from PATH.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // The credential helpers the tests write, put first in PATH.
  TempDir dir_;

 private:
  ScopedEnv path_;
  std::vector<std::pair<std::string, PushedFeature>> pushed_;
};

TEST_F(BedRegistry, ReadsManifestTagsAndBlobsAnonymouslyAndVerifiesDigests) {
  const PushedFeature feature = push_feature(bed().registry, {"1.0.0", "1.2.0", "latest"});
  // A failure recorded while pushing does not leave the test body by itself, so the test stops
  // here before reading a Feature that may not be there.
  ASSERT_FALSE(HasFailure());
  const std::string registry = as_localhost(bed().registry);
  const OciReference reference = parse_oci_reference(registry + "/" + feature.repository + ":1");

  const auto tags = fetch_tag_list(reference);
  ASSERT_TRUE(tags) << tags.error();
  // The registry's order is its own; the choice must not depend on it.
  std::vector<std::string> sorted = *tags;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"1.0.0", "1.2.0", "latest"}));
  // The reference carries the tag "1", which was never pushed. As a selector it fits 1.0.0 and
  // 1.2.0, and the higher one wins.
  const auto chosen = choose_tag_for_selector(*tags, *parse_version_selector(*reference.tag));
  EXPECT_EQ(chosen, "1.2.0");

  const std::string url = registry_base_url(registry) + "v2/" + feature.repository + "/manifests/" + *chosen;
  const auto manifest = send_authenticated_request(registry, url, {{"Accept", kManifestAccept}});
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->body, feature.manifest);
  EXPECT_EQ(manifest->headers.at("docker-content-digest"), feature.manifest_digest);
  EXPECT_TRUE(verify_digest(manifest->headers.at("docker-content-digest"), manifest->body, "OCI registry manifest"));

  const auto layer = fetch_blob(reference, feature.layer_digest, feature.layer.size());
  ASSERT_TRUE(layer) << layer.error();
  EXPECT_EQ(testbed::read_file(layer->path()), feature.layer);
  EXPECT_EQ(layer->size(), feature.layer.size());
  EXPECT_TRUE(compare_digest(feature.layer_digest, layer->digest(), "Feature layer"));
  // The manifest's digest is passed as the expected one on purpose, to pin the wording and the
  // order of expected and actual.
  EXPECT_EQ(compare_digest(feature.manifest_digest, layer->digest(), "Feature layer").error(),
            "Feature layer digest mismatch: expected " + feature.manifest_digest + ", got " + feature.layer_digest);

  const auto missing = send_authenticated_request(
      registry, registry_base_url(registry) + "v2/" + feature.repository + "/manifests/9.9.9",
      {{"Accept", kManifestAccept}});
  // An HTTP 404 still counts as an answered request here, so the result holds a response.
  // fetch_blob below turns the same status into an error.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  const std::string unknown = "sha256:" + std::string(64, '0');
  EXPECT_EQ(fetch_blob(reference, unknown, 1).error(), "OCI registry returned HTTP 404 for blob " + unknown);

  const auto flags = snapshot_oci_auth_diagnostics();
  EXPECT_TRUE(flags.report);
  EXPECT_FALSE(flags.auth_lookup_would_be_blocked || flags.registry_redirect_would_prevent_credential_forwarding ||
               flags.auth_server_redirect);
}

TEST_F(BedRegistry, BasicAuthWorksWithEveryCredentialSource) {
  const PushedFeature feature = push_feature(bed().auth_registry, {"1.0.0"});
  ASSERT_FALSE(HasFailure());
  const std::string registry = as_localhost(bed().auth_registry);
  const OciReference reference = parse_oci_reference(registry + "/" + feature.repository + ":1.0.0");
  // Drops the six characters of "Basic ", leaving the encoded user and password that the "auth"
  // field of config.json holds.
  const std::string auth_value = format_basic_authorization(bed().auth_user, bed().auth_password).substr(6);
  helper("bedstore", registry);
  helper("bedhelper", registry);

  struct Source {
    std::string name;
    std::optional<std::string> env;
    std::string config;
    bool reads;
  };
  // Two entries also test precedence and matching. The environment value lists another registry
  // first, which must be passed over, and the credHelpers entry has a wrong login under "auths"
  // for the same registry, so it reads only if the helper wins.
  const std::vector<Source> sources = {
      {"no credentials", std::nullopt, "{}", false},
      {"DAVURIDERIVOS_OCI_AUTH", "other|a|b," + registry + "|" + bed().auth_user + "|" + bed().auth_password, "{}",
       true},
      {"a wrong password", registry + "|" + bed().auth_user + "|wrong", "{}", false},
      {"auths", std::nullopt, R"({"auths": {")" + registry + R"(": {"auth": ")" + auth_value + R"("}}})", true},
      {"credsStore", std::nullopt, R"({"credsStore": "bedstore"})", true},
      {"credHelpers", std::nullopt,
       R"({"credHelpers": {")" + registry + R"(": "bedhelper"}, "auths": {")" + registry +
           R"(": {"username": "x", "password": "y"}}})",
       true},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    ScopedEnv env("DAVURIDERIVOS_OCI_AUTH", source.env);
    // Each round overwrites the same file, so credentials from the round before cannot let the
    // next one in.
    config_dir_.write("config.json", source.config);
    const auto tags = fetch_tag_list(reference);
    if (!source.reads) {
      EXPECT_EQ(tags.error(), "OCI registry returned HTTP 401 for tag list " + reference.resource);
      continue;
    }
    ASSERT_TRUE(tags) << tags.error();
    EXPECT_EQ(*tags, std::vector<std::string>{"1.0.0"});
    const auto layer = fetch_blob(reference, feature.layer_digest, feature.layer.size());
    ASSERT_TRUE(layer) << layer.error();
    EXPECT_TRUE(compare_digest(feature.layer_digest, layer->digest(), "Feature layer"));
  }
}

}  // namespace
}  // namespace davuriderivo::oci
