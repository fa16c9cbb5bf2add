#pragma once
// Helpers for tests that talk to registries: the OCI auth state of one command, and pushing
// Features to and removing them from the test bed's registries with curl and skopeo.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "oci/oci.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {

/// Installs fresh OCI auth options and diagnostics for this thread when made (as a command does
/// when it starts) and puts the previous ones back when destroyed.
class ScopedOciAuthState {
 public:
  ScopedOciAuthState();
  ~ScopedOciAuthState();
  ScopedOciAuthState(const ScopedOciAuthState&) = delete;
  ScopedOciAuthState& operator=(const ScopedOciAuthState&) = delete;

 private:
  oci::OciAuthOptions saved_options_;
  oci::OciAuthDiagnostics saved_diagnostics_;
};

/// A test that runs as one command against registries: fresh OCI auth state and no credentials
/// but those it sets (DAVURIDERIVOS_OCI_AUTH and GITHUB_TOKEN unset, DOCKER_CONFIG the empty
/// folder `config_dir_`).
class OciCommandTest : public ::testing::Test {
 protected:
  OciCommandTest();

  TempDir config_dir_;

 private:
  ScopedEnv auth_, docker_config_, github_token_;
  ScopedOciAuthState auth_state_;
};

/// "sha256:" and the lower-case hex SHA-256 of `bytes`.
std::string sha256_digest(std::string_view bytes);

/// "localhost:<port>" for a registry's "<host>:<port>": the test bed listens on 127.0.0.1, and the
/// client speaks plain http only to localhost.
std::string as_localhost(const std::string& authority);

/// "davuriderivo-test/<stem>-<pid>-<n>": a repository namespace no other test or process uses.
std::string unique_test_namespace(const std::string& stem);

/// curl -sS with `args` against a test bed registry; for the auth registry the bed's push
/// credentials go in a curl config on standard input, never on the command line.
CliResult registry_curl(const std::string& registry, const std::vector<std::string>& args);

/// Uploads `bytes` as a blob of `repository` (POST, then PUT to the Location with the digest); a
/// refusal fails the test.
void upload_registry_blob(const std::string& registry, const std::string& repository, const std::string& bytes);

/// PUTs `manifest` (an OCI image manifest text) as `repository`:`tag`; a refusal fails the test.
void put_registry_manifest(const std::string& registry, const std::string& repository, const std::string& tag,
                           const std::string& manifest);

/// The one layer of a Feature artifact pushed by `push_feature_artifact`.
struct FeatureArtifactLayer {
  std::string bytes;
  std::string media_type;  // "application/vnd.davuriderivos.layer.v1+tar" or "...+tar+gzip"
  std::string title;       // the layer's image title annotation; none when empty
};

/// Uploads an empty config and `layer` to `repository` and PUTs, as each of `tags`, an OCI image
/// manifest of a Feature whose metadata annotation is `metadata`; returns the manifest text.
std::string push_feature_artifact(const std::string& registry, const std::string& repository,
                                  const FeatureArtifactLayer& layer, const std::string& metadata,
                                  const std::vector<std::string>& tags);

/// Deletes `repository`'s manifest `digest` from a test bed registry; a failure only leaves a
/// stray manifest behind.
void delete_registry_manifest(const std::string& registry, const std::string& repository, const std::string& digest);

/// Copies tag `tag` of the OCI layout `layout` to the bed's open registry as `repository`:`tag`
/// with skopeo; returns skopeo's outcome.
CliResult copy_layout_to_registry(const std::filesystem::path& layout, const std::string& tag,
                                  const std::string& repository);

}  // namespace davuriderivo::testbed
