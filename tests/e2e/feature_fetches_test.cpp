// How often a command resolves its Features: a registry Feature served by a scripted registry on
// 127.0.0.1, whose manifest every resolution asks for once, while up and build run on the real
// engine and compose client.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "image/compose/project.hpp"
#include "support/http_server.hpp"
#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

using nlohmann::json;

class FeatureFetchesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here; otherwise the packaging below would still run for a test that will not.
    if (IsSkipped() || HasFatalFailure()) return;
    serve_greeter();
  }

  // The greeter Feature, packaged by the binary itself, as team/greeter:1.0.0.
  void serve_greeter() {
    TempDir source;
    source.write("greeter/davuriderivo-feature.json", R"({"id": "greeter", "version": "1.0.0"})");
    source.write("greeter/install.sh", "#!/bin/sh\nset -e\necho greeter > /greeter-mark\n");
    // The binary runs in the source folder and leaves feature-greeter.tgz there. The archive is
    // read into memory below, because the folder goes away when this function returns.
    auto packaged = run_cli({"features", "package", "greeter"}, source.path().string());
    ASSERT_EQ(packaged.status, 0) << packaged.err;
    const std::string layer = read_file(source.path() / "feature-greeter.tgz").value_or("");
    ASSERT_FALSE(layer.empty());
    const std::string config = "{}";
    // The digests and sizes are taken from the very strings that are served, as an OCI client may
    // check both. The manifest is dumped once for the same reason: its own digest has to match the
    // bytes sent.
    const std::string manifest =
        json{{"schemaVersion", 2},
             {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
             {"config",
              {{"mediaType", "application/vnd.davuriderivos.config.v0+json"},
               {"digest", sha256_digest(config)},
               {"size", config.size()}}},
             {"layers",
              {{{"mediaType", "application/vnd.davuriderivos.layer.v1+tar+gzip"},
                {"digest", sha256_digest(layer)},
                {"size", layer.size()},
                {"annotations", {{"org.opencontainers.image.title", "feature-greeter.tgz"}}}}}},
             {"annotations", {{"dev.containers.metadata", R"({"id":"greeter","version":"1.0.0"})"}}}}
            .dump();
    const std::map<std::string, std::string> blobs = {{sha256_digest(config), config}, {sha256_digest(layer), layer}};
    // The handler runs on the server's thread, so it owns copies.
    registry_.set_handler([manifest, digest = sha256_digest(manifest), blobs](const ReceivedRequest& request) {
      if (request.target.starts_with("/v2/team/greeter/manifests/")) {
        return ScriptedReply{
            200,
            {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}, {"Docker-Content-Digest", digest}},
            manifest};
      }
      // The last part of the path is the digest, which is also the key in blobs:
      // /v2/team/greeter/blobs/sha256:ab looks up "sha256:ab".
      const auto at = request.target.rfind('/');
      if (request.target.starts_with("/v2/team/greeter/blobs/") && blobs.contains(request.target.substr(at + 1))) {
        return ScriptedReply{200, {}, blobs.at(request.target.substr(at + 1))};
      }
      return ScriptedReply{404, {}, "{}"};
    });
  }

  // The total runs over all requests the server has recorded, whatever their method or tag, so
  // callers compare two readings.
  std::size_t manifest_requests() const {
    std::size_t count = 0;
    for (const ReceivedRequest& request : registry_.requests())
      count += request.target.find("/manifests/") != std::string::npos;
    return count;
  }

  std::string requested_targets() const {
    std::string targets;
    for (const ReceivedRequest& request : registry_.requests()) targets += request.method + " " + request.target + "\n";
    return targets;
  }

  // The authority belongs to the running server, so the reference is built at run time. Its path
  // has to agree with the prefixes the handler answers.
  std::string feature_reference() const { return registry_.authority() + "/team/greeter:1.0.0"; }

  ScriptedHttpServer registry_;
};

TEST_F(FeatureFetchesTest, EachCommandResolvesItsFeaturesOnceUnlessInitializeCommandRanBetween) {
  struct Case {
    std::string name;
    std::string command;
    json config;  // the Feature is added
    bool compose;
    std::size_t resolutions;
  };
  const json compose_config = {
      {"dockerComposeFile", "docker-compose.yml"}, {"service", "app"}, {"workspaceFolder", "/workspace"}};
  const std::string image = own_image(bed().busybox_image);
  const std::vector<Case> cases = {
      {"up of an image", "up", {{"image", image}}, false, 1},
      // The host command may change the lockfile or a Feature's files, so the build resolves anew.
      {"up with initializeCommand", "up", {{"image", image}, {"initializeCommand", "true"}}, false, 2},
      {"up of a compose service", "up", compose_config, true, 1},
      {"build of a compose service", "build", compose_config, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir workspace;
    const std::string folder = workspace.path().string();
    json config = c.config;
    config["features"] = {{feature_reference(), json::object()}};
    workspace.write(".davuriderivo/davuriderivo.json", config.dump());
    if (c.compose) {
      // The endless loop keeps the service up. The label is written into the file because compose,
      // not the test, creates this container.
      workspace.write(".davuriderivo/docker-compose.yml",
                      "version: '3.8'\nservices:\n  app:\n    image: " + image +
                          "\n    command: ['sh', '-c', 'while sleep 1; do :; done']\n    labels: ['" + cleanup_label() +
                          "']\n");
    }
    // The server is shared by the cases, so each one counts from here: after one request in the
    // first case and two in the second, the third starts at 3.
    const std::size_t before = manifest_requests();
    const auto result = run_cli({c.command, "--docker-path", bed().docker_path, "--docker-compose-path",
                                 bed().compose_path, "--workspace-folder", folder},
                                folder);
    // `build` answers no containerId and `up` no imageName: a const lookup of a missing member
    // would read past the object, so members are looked up with value().
    const json parsed = json_result(result).value_or(json::object());
    // value() needs an object, hence the empty one when there is no JSON result. A missing member
    // gives null, which is not a string and is skipped.
    if (parsed.value("imageName", json()).is_string()) track_image(parsed["imageName"]);
    if (parsed.value("containerId", json()).is_string()) {
      const std::string id = parsed["containerId"];
      if (!c.compose) track_container(id);  // compose's down below takes the service's container
      // up names no image, so the engine is asked which one the container uses. This has to happen
      // before the compose down removes the container.
      track_image(trimmed(docker({"inspect", "--format", "{{.Config.Image}}", id}).out));
    }
    // Not fatal, so that a failed command still gets to the compose down below.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(manifest_requests() - before, c.resolutions) << requested_targets();

    if (c.compose) {
      // down finds containers by project name, so this has to be the name the binary gave the
      // project: the cleaned folder name with the suffix added.
      const std::string project =
          image::compose::sanitize_compose_project_name(workspace.path().filename().string()) + "_davuriderivo";
      // This also runs after the build case, which answers no container, and has to return 0 there
      // as well.
      const auto down = run_program({bed().compose_path, "--project-name", project, "-f",
                                     folder + "/.davuriderivo/docker-compose.yml", "down", "--timeout", "0"});
      EXPECT_EQ(down.status, 0) << down.err;
    }
  }
}

}  // namespace
}  // namespace davuriderivo::testbed
