/*
 * Gives registry tests their auth state and a way to push and remove image manifests by running
 * curl and skopeo as child processes through `run_program`. A push runs in the order OCI
 * registries expect: config and layer blobs first, then a manifest that names both by digest, PUT
 * once per tag. The blob and manifest helpers write their payload to a scratch folder and hand
 * curl the file name. They send requests through `registry_curl`, which decides whether
 * credentials go along by comparing the registry with the one in `bed()`.
 */
#include "support/registry_fixture.hpp"

#include <unistd.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"

namespace davuriderivo::testbed {

// What each call returns is kept as the state to hand back in the destructor, so these objects
// must be destroyed in the reverse order of their making.
ScopedOciAuthState::ScopedOciAuthState()
    : saved_options_(oci::install_oci_auth_options({})), saved_diagnostics_(oci::exchange_oci_auth_diagnostics({})) {}

ScopedOciAuthState::~ScopedOciAuthState() {
  oci::restore_oci_auth_options(saved_options_);
  oci::exchange_oci_auth_diagnostics(saved_diagnostics_);
}

// `config_dir_` is declared before the environment guards, so the folder exists by the time
// DOCKER_CONFIG is set to its path, and it is deleted only after the variable is restored.
OciCommandTest::OciCommandTest()
    : auth_("DAVURIDERIVOS_OCI_AUTH", nullptr),
      docker_config_("DOCKER_CONFIG", config_dir_.path().string()),
      github_token_("GITHUB_TOKEN", nullptr) {}

std::string sha256_digest(std::string_view bytes) { return "sha256:" + base::compute_sha256_hex(bytes); }

std::string as_localhost(const std::string& authority) { return "localhost" + authority.substr(authority.rfind(':')); }

// The pid keeps processes apart and the counter keeps calls within one process apart: stem "pull"
// in process 41 gives "davuriderivo-test/pull-41-0", then "davuriderivo-test/pull-41-1".
std::string unique_test_namespace(const std::string& stem) {
  static std::atomic<int> counter{0};
  return "davuriderivo-test/" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

CliResult registry_curl(const std::string& registry, const std::vector<std::string>& args) {
  // "-K -" makes curl read its config from standard input on each call; for other registries that
  // input is empty, which is a valid config.
  std::vector<std::string> argv{"curl", "-sS", "-K", "-"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string config;
  // An unset auth registry is an empty string, so it is ruled out before the comparison.
  if (!bed().auth_registry.empty() && registry == bed().auth_registry) {
    config = "user = \"" + bed().auth_user + ":" + bed().auth_password + "\"\n";
  }
  return run_program(argv, "", {}, config);
}

void upload_registry_blob(const std::string& registry, const std::string& repository, const std::string& bytes) {
  // "-D -" sends the response headers to standard output and the body is dropped, so `started.out`
  // holds headers only. "-f" turns an HTTP error into a non-zero exit status.
  const CliResult started = registry_curl(registry, {"-f", "-D", "-", "-o", "/dev/null", "-X", "POST",
                                                     "http://" + registry + "/v2/" + repository + "/blobs/uploads/"});
  // ASSERT returns from this helper alone: a caller such as `push_feature_artifact` goes on to its
  // next request, with the test already marked failed.
  ASSERT_EQ(started.status, 0) << started.err;
  const auto at = started.out.find("Location: ");
  ASSERT_NE(at, std::string::npos) << started.out;
  // 10 is the length of "Location: "; the value runs from there to the CR or LF that ends the
  // header line.
  const std::string location = started.out.substr(at + 10, started.out.find_first_of("\r\n", at) - at - 10);
  const TempDir scratch;
  const auto file = scratch.write("blob", bytes);
  // The digest is joined with "&", so the Location must already carry a query string.
  const CliResult put =
      registry_curl(registry, {"-f", "-X", "PUT", "-H", "Content-Type: application/octet-stream", "--data-binary",
                               "@" + file.string(), location + "&digest=" + sha256_digest(bytes)});
  ASSERT_EQ(put.status, 0) << put.err;
}

void put_registry_manifest(const std::string& registry, const std::string& repository, const std::string& tag,
                           const std::string& manifest) {
  const TempDir scratch;
  const auto file = scratch.write("manifest", manifest);
  // "--data-binary" sends the file unchanged; the registry's digest is taken over these exact
  // bytes.
  const CliResult put = registry_curl(
      registry, {"-f", "-X", "PUT", "-H", "Content-Type: application/vnd.oci.image.manifest.v1+json", "--data-binary",
                 "@" + file.string(), "http://" + registry + "/v2/" + repository + "/manifests/" + tag});
  // EXPECT rather than ASSERT, so the remaining tags of a push are still tried.
  EXPECT_EQ(put.status, 0) << put.err;
}

std::string push_feature_artifact(const std::string& registry, const std::string& repository,
                                  const FeatureArtifactLayer& layer, const std::string& metadata,
                                  const std::vector<std::string>& tags) {
  const std::string config = "{}";
  upload_registry_blob(registry, repository, config);
  upload_registry_blob(registry, repository, layer.bytes);
  nlohmann::json layer_descriptor = {
      {"mediaType", layer.media_type}, {"digest", sha256_digest(layer.bytes)}, {"size", layer.bytes.size()}};
  // The annotations key is left out altogether for an empty title, rather than written with an
  // empty value.
  if (!layer.title.empty()) layer_descriptor["annotations"] = {{"org.opencontainers.image.title", layer.title}};
  const nlohmann::json manifest = {
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config",
       {{"mediaType", "application/vnd.davuriderivos.config.v0+json"},
        {"digest", sha256_digest(config)},
        {"size", config.size()}}},
      {"layers", nlohmann::json::array({layer_descriptor})},
      {"annotations", {{"dev.containers.metadata", metadata}}},
  };
  // Serialized once so that each tag gets identical bytes. `sha256_digest` of the returned text is
  // therefore the manifest digest that `delete_registry_manifest` takes.
  const std::string text = manifest.dump();
  for (const std::string& tag : tags) put_registry_manifest(registry, repository, tag, text);
  return text;
}

void delete_registry_manifest(const std::string& registry, const std::string& repository, const std::string& digest) {
  registry_curl(registry, {"-o", "/dev/null", "-X", "DELETE",
                           "http://" + registry + "/v2/" + repository + "/manifests/" + digest});
}

CliResult copy_layout_to_registry(const std::filesystem::path& layout, const std::string& tag,
                                  const std::string& repository) {
  // The tag names both the source image in the layout and the destination; switching TLS
  // verification off lets skopeo use a plain http registry.
  return run_program({"skopeo", "copy", "--quiet", "--dest-tls-verify=false", "oci:" + layout.string() + ":" + tag,
                      "docker://" + bed().registry + "/" + repository + ":" + tag});
}

}  // namespace davuriderivo::testbed
