#pragma once
// Writes OCI image layouts of Features as publish lays them out, as far as version lookups read
// them: one manifest per tag whose "dev.containers.metadata" annotation holds the Feature's
// metadata (no install layer: nothing here installs them).

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {

/// One published version: the tag (ref.name) and the Feature's metadata document.
struct FeatureVersion {
  std::string tag;
  nlohmann::json metadata;
};

/// Writes a layout into `folder` (created) with one manifest per version, in order; returns the
/// manifest digest ("sha256:...") of each tag.
inline std::map<std::string, std::string> write_feature_layout(const std::filesystem::path& folder,
                                                               const std::vector<FeatureVersion>& versions) {
  std::filesystem::create_directories(folder / "blobs" / "sha256");
  const auto put = [&](const std::string& bytes) {
    const std::string hex = base::compute_sha256_hex(bytes);
    std::ofstream(folder / "blobs" / "sha256" / hex, std::ios::binary) << bytes;
    return "sha256:" + hex;
  };
  nlohmann::json index = {{"schemaVersion", 2}, {"manifests", nlohmann::json::array()}};
  std::map<std::string, std::string> digests;
  const std::string config = "{}";
  const std::string config_digest = put(config);
  for (const auto& version : versions) {
    const nlohmann::json manifest = {
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"config",
         {{"mediaType", "application/vnd.davuriderivos"}, {"digest", config_digest}, {"size", config.size()}}},
        {"layers", nlohmann::json::array()},
        {"annotations", {{"dev.containers.metadata", base::to_compact_json(version.metadata)}}}};
    const std::string text = base::to_compact_json(manifest);
    const std::string digest = put(text);
    digests[version.tag] = digest;
    index["manifests"].push_back({{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                  {"digest", digest},
                                  {"size", text.size()},
                                  {"annotations", {{"org.opencontainers.image.ref.name", version.tag}}}});
  }
  std::ofstream(folder / "index.json") << base::to_compact_json(index);
  std::ofstream(folder / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  return digests;
}

}  // namespace davuriderivo::testbed
