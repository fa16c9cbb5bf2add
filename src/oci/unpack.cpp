#include "oci/unpack.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "oci/layer.hpp"
#include "oci/reference.hpp"
#include "oci/registry.hpp"
#include "oci/url.hpp"

namespace davuriderivo::oci {
namespace {

std::expected<void, std::string> verify_and_extract(std::string_view bytes, const std::string& digest,
                                                    const std::string& media_type, const std::string& destination) {
  if (auto verified = verify_digest(digest, bytes, "Feature layer"); !verified) return verified;
  return extract_feature_layer(bytes, media_type, destination);
}

// Creates or truncates the file with the default permission bits; a symbolic link at the path is
// refused rather than written through.
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(base::os_error_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error_text(errno));
    }
    written += static_cast<std::size_t>(count);
  }
  if (fd.close() != 0) return std::unexpected(base::os_error_text(errno));
  return {};
}

std::expected<void, std::string> write_synthesized(const OciFeatureArtifact& artifact, const Synthesized& layer,
                                                   const std::string& destination) {
  std::error_code error;
  std::filesystem::create_directories(destination, error);
  if (error) return std::unexpected(base::os_error_text(error.value()));
  if (auto written = write_file(base::join_path(destination, "davuriderivo-feature.json"),
                                base::to_pretty_json(artifact.metadata));
      !written) {
    return written;
  }
  return write_file(base::join_path(destination, "install.sh"), layer.install_script);
}

}  // namespace

std::expected<void, std::string> unpack_oci_feature(const OciFeatureArtifact& artifact,
                                                    const std::string& destination) {
  if (const auto* blob = std::get_if<RegistryBlob>(&artifact.layer)) {
    const OciReference reference{.reference = artifact.reference,
                                 .resource = artifact.resource,
                                 .registry = artifact.registry,
                                 .repository = artifact.repository,
                                 .tag = std::nullopt,
                                 .digest = std::nullopt};
    const auto limit = layer_read_limit(blob->size);
    if (!limit) return std::unexpected(limit.error());
    auto bytes = fetch_blob(reference, blob->layer_digest, *limit);
    if (!bytes) return std::unexpected(bytes.error());
    return verify_and_extract(*bytes, blob->layer_digest, blob->media_type, destination);
  }
  if (const auto* file = std::get_if<LayoutBlob>(&artifact.layer)) {
    const auto limit = layer_read_limit(file->size);
    if (!limit) return std::unexpected(limit.error());
    auto bytes = base::read_regular_file(file->path, *limit);
    if (!bytes) return std::unexpected(bytes.error());
    return verify_and_extract(*bytes, file->layer_digest, file->media_type, destination);
  }
  if (const auto* synthesized = std::get_if<Synthesized>(&artifact.layer)) {
    return write_synthesized(artifact, *synthesized, destination);
  }
  return std::unexpected(
      fmt::format("OCI Feature {} does not include a davuriderivo Feature layer", artifact.reference));
}

}  // namespace davuriderivo::oci
