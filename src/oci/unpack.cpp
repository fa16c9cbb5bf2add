#include "oci/unpack.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "oci/byte_stream.hpp"
#include "oci/layer.hpp"
#include "oci/reference.hpp"
#include "oci/registry.hpp"
#include "oci/url.hpp"

namespace davuriderivo::oci {
namespace {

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

std::expected<std::optional<VerifiedLayer>, std::string> fetch_verified_layer(const OciReference& reference,
                                                                              const FeatureLayerSource& layer) {
  std::optional<BlobFile> file;
  std::string_view digest;
  std::string_view media_type;
  if (const auto* blob = std::get_if<RegistryBlob>(&layer)) {
    const auto limit = layer_read_limit(blob->size);
    if (!limit) return std::unexpected(limit.error());
    auto fetched = fetch_blob(reference, blob->layer_digest, *limit);
    if (!fetched) return std::unexpected(fetched.error());
    file.emplace(std::move(*fetched));
    digest = blob->layer_digest;
    media_type = blob->media_type;
  } else if (const auto* copy = std::get_if<LayoutBlob>(&layer)) {
    const auto limit = layer_read_limit(copy->size);
    if (!limit) return std::unexpected(limit.error());
    auto copied = copy_to_blob_file(copy->path, *limit);
    if (!copied) return std::unexpected(copied.error());
    file.emplace(std::move(*copied));
    digest = copy->layer_digest;
    media_type = copy->media_type;
  } else {
    return std::nullopt;
  }
  if (auto verified = compare_digest(digest, file->digest(), "Feature layer"); !verified) {
    return std::unexpected(verified.error());
  }
  return VerifiedLayer{std::move(*file), std::string(media_type)};
}

std::expected<TarReader, std::string> open_verified_layer(const VerifiedLayer& layer) {
  auto source = FileSource::open(layer.file.path());
  if (!source) return std::unexpected(source.error());
  return open_layer_reader(std::move(*source), layer.media_type);
}

std::expected<void, std::string> unpack_oci_feature(const OciFeatureArtifact& artifact,
                                                    const std::string& destination) {
  if (const auto* synthesized = std::get_if<Synthesized>(&artifact.layer)) {
    return write_synthesized(artifact, *synthesized, destination);
  }
  const OciReference reference{.reference = artifact.reference,
                               .resource = artifact.resource,
                               .registry = artifact.registry,
                               .repository = artifact.repository,
                               .tag = std::nullopt,
                               .digest = std::nullopt};
  auto layer = fetch_verified_layer(reference, artifact.layer);
  if (!layer) return std::unexpected(layer.error());
  if (!*layer) {
    return std::unexpected(
        fmt::format("OCI Feature {} does not include a davuriderivo Feature layer", artifact.reference));
  }
  auto reader = open_verified_layer(**layer);
  if (!reader) return std::unexpected(reader.error());
  return extract_feature_layer(*reader, destination);
}

}  // namespace davuriderivo::oci
