/*
 * Publishes a source folder into an OCI layout on the local disk. publish_collection reads the
 * metadata, writes the archive and passes both to publish_archive, which locks the layout, reads
 * its index, chooses the tags and has write_oci_layout add the blobs and the new index. The index
 * is the state that publishes share, so it is read and rewritten under one lock. Blobs are stored
 * under their digests, and index.json is written last because it is what makes them reachable.
 */
#include "commands/collections/publish.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>
#include <tuple>

#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/env.hpp"
#include "base/folder_walk.hpp"
#include "base/interrupt.hpp"
#include "base/jsonc.hpp"
#include "base/lock.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "catalogue/catalogue.hpp"
#include "commands/collections/package.hpp"
#include "oci/fetch.hpp"
#include "oci/version.hpp"

namespace davuriderivo::commands::collections {

namespace {

using nlohmann::json;

using catalogue::kMetadataAnnotation;
using catalogue::kRefNameAnnotation;
constexpr std::string_view kManifestMediaType = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kEmptyConfig = "{}";
constexpr std::string_view kOciLayoutText = "{\n  \"imageLayoutVersion\": \"1.0.0\"\n}\n";

std::unexpected<std::string> fs_failure(const std::error_code& error) {
  return std::unexpected(base::os_error_text(error.value()));
}

json descriptor(std::string_view media_type, std::string_view digest, std::uint64_t size) {
  return json{{"mediaType", media_type}, {"digest", digest}, {"size", size}};
}

// The caller passes the digest along with the bytes, and hex must be the SHA-256 of exactly these
// bytes, since the file name is how a blob is found.
std::expected<void, std::string> write_blob(const std::string& blobs, std::string_view bytes, const std::string& hex) {
  return base::replace_file_atomically(base::join_path(blobs, hex), bytes);
}

struct LayerBlob {
  // Bare hex as used for the blob's file name; the "sha256:" prefix is added where a descriptor
  // needs it.
  std::string hex;
  // Counts the bytes of the compressed archive as they are copied, so it matches the content that
  // was hashed.
  std::uint64_t size = 0;
};

// The archive goes into the layout hashed as it is copied, so a large Feature is never held; the
// blob takes its digest's name only once complete.
std::expected<LayerBlob, std::string> copy_layer_blob(const std::string& blobs, const std::string& archive_path) {
  // The pending file is made in the blobs folder itself, under a working name, because the digest
  // is not known until the last byte has been read.
  auto pending = base::PendingFile::create(blobs, "layer");
  if (!pending) return std::unexpected(pending.error());
  base::Sha256 hash;
  LayerBlob blob;
  const auto take = [&](std::string_view piece) -> std::expected<void, std::string> {
    // Tested for each piece, so an interrupt stops the copy of a large archive midway; the error
    // ends the read and nothing is committed.
    if (base::interrupted()) return std::unexpected(std::string(base::kInterruptedMessage));
    hash.update(piece);
    blob.size += piece.size();
    return pending->write(piece);
  };
  // The limit is the largest 64-bit value, so in effect an archive is not refused for its size.
  auto copied = base::read_regular_file_pieces(archive_path, std::numeric_limits<std::uint64_t>::max(), take);
  if (!copied) return std::unexpected(copied.error());
  blob.hex = hash.finish_hex();
  if (auto committed = pending->commit(base::join_path(blobs, blob.hex)); !committed) {
    return std::unexpected(committed.error());
  }
  return blob;
}

// Collects the tag names the index already holds. An entry whose annotation is missing or not a
// string is passed over here, but it stays in the index.
std::vector<std::string> existing_tags(const std::vector<json>& entries) {
  std::vector<std::string> tags;
  for (const json& entry : entries) {
    if (auto tag = base::string_member(base::member_or_null(entry, "annotations"), kRefNameAnnotation)) {
      tags.push_back(std::move(*tag));
    }
  }
  return tags;
}

// One publish into a layout at a time: each reads index.json, adds its tags and writes it back, so
// two that overlapped would each drop the other's tags. The lock is named after the layout's real
// path, so every spelling of one folder takes the same lock.
std::expected<base::FileLock, std::string> lock_oci_layout(const std::string& layout) {
  std::error_code error;
  // The folder is created before the lock is taken because its real path can be resolved only once
  // it exists.
  std::filesystem::create_directories(layout, error);
  if (error) {
    return std::unexpected(
        fmt::format("Cannot create the OCI layout folder {}: {}", layout, base::os_error_text(error.value())));
  }
  auto real = base::real_path(layout);
  if (!real) return std::unexpected(real.error());
  // Hashing the real path gives a lock name of fixed length without slashes, however deep the
  // layout lies.
  return base::lock_named(fmt::format("oci-layout-{}.lock", base::compute_sha256_hex(*real)));
}

std::optional<std::string> utf8_path(std::string path) {
  if (!base::is_valid_utf8(path)) return std::nullopt;
  return path;
}

const std::string kInvalidPathText = "path contains invalid UTF-8 characters";

// Everything of a publish after its archive is written.
std::expected<json, std::string> publish_archive(const std::string& target_folder, const CollectionKind& kind,
                                                 const std::string& command_name, const options::Args& words,
                                                 const json& metadata, const std::string& archive) {
  // A version that is missing or not a string becomes "latest", and choose_publish_tags then
  // returns that as the only tag.
  const std::string version = base::string_member(metadata, "version").value_or("latest");

  const std::string registry =
      options::get_option_value(words, "--registry").value_or(std::string(base::kDefaultRegistryHost));
  const auto namespace_ = options::get_option_value(words, "--namespace");
  const std::string output_dir =
      options::get_option_value(words, "--output-dir").value_or(collection_paths(target_folder, kind).default_layout);
  std::optional<std::string> resource;
  // The full name needs both the option and an id in the metadata. Registry "ghcr.io", namespace
  // "me/tools" and id "hello" give "ghcr.io/me/tools/hello"; without either one the resource is
  // null in the result and left out of the manifest.
  if (const auto id = base::string_member(metadata, "id"); namespace_ && id) {
    resource = fmt::format("{}/{}/{}", registry, *namespace_, *id);
  }

  // Taken before the index is read and held until the new one is written, so the tags are chosen
  // from a state no other publish can change in between.
  auto layout_lock = lock_oci_layout(output_dir);
  if (!layout_lock) return std::unexpected(layout_lock.error());
  auto entries = read_oci_layout_index_entries(output_dir);
  if (!entries) return std::unexpected(entries.error());
  const std::vector<std::string> tags = choose_publish_tags(version, existing_tags(*entries));
  const auto digest = write_oci_layout(output_dir, archive, metadata, resource, tags, std::move(*entries));
  if (!digest) return std::unexpected(digest.error());
  *layout_lock = base::FileLock();

  const auto archive_text = utf8_path(archive);
  const auto layout_text = utf8_path(output_dir);
  // nlohmann::json throws when it prints text that is not valid UTF-8, so such a path is turned
  // into an ordinary error before it enters the result.
  if (!archive_text || !layout_text) return std::unexpected(kInvalidPathText);
  return json{
      {"archive", *archive_text},
      {"command", command_name},
      {"digest", *digest},
      {"layout", *layout_text},
      {"mode", "local-oci-layout"},
      {"namespace", namespace_ ? json(*namespace_) : json(nullptr)},
      {"outcome", "success"},
      {"published", true},
      {"publishedTags", tags},
      {"registry", registry},
      {"resource", resource ? json(*resource) : json(nullptr)},
      {"version", version},
  };
}

}  // namespace

// Removes the entries that carry one of the given tags, so each tag can point to one manifest once
// the new entries are added. Entries without a text name are kept.
void drop_index_entries_for_tags(std::vector<json>& entries, const std::vector<std::string>& tags) {
  std::erase_if(entries, [&](const json& entry) {
    const json& name = base::member_or_null(base::member_or_null(entry, "annotations"), kRefNameAnnotation);
    if (!name.is_string()) return false;
    const auto& text = name.get_ref<const std::string&>();
    return std::find(tags.begin(), tags.end(), text) != tags.end();
  });
}

// Chooses the version itself plus the shorter tags that should move to it. With nothing published,
// 1.2.3 gets "1", "1.2", "1.2.3" and "latest". If 1.3.0 and 2.0.0 exist, "1" stays with 1.3.0 and
// "latest" with 2.0.0, so only "1.2" and "1.2.3" are returned.
std::vector<std::string> choose_publish_tags(std::string_view version, const std::vector<std::string>& existing) {
  const auto triple = oci::parse_full_version(version);
  // A version that is not a full three-part one cannot be ranked against others, so it is
  // published under its own text alone.
  if (!triple) return {std::string(version)};
  bool major_taken = false;
  bool minor_taken = false;
  bool latest_taken = false;
  for (const std::string& tag : existing) {
    const auto other = oci::parse_full_version(tag);
    // Tags that are not full versions say nothing about which release is newest and take no part
    // in the comparison.
    if (!other) continue;
    if (other->major == triple->major &&
        std::tie(other->minor, other->patch) > std::tie(triple->minor, triple->patch)) {
      major_taken = true;
    }
    if (other->major == triple->major && other->minor == triple->minor && other->patch > triple->patch) {
      minor_taken = true;
    }
    if (*other > *triple) latest_taken = true;
  }
  std::vector<std::string> tags;
  if (!major_taken) tags.push_back(fmt::format("{}", triple->major));
  if (!minor_taken) tags.push_back(fmt::format("{}.{}", triple->major, triple->minor));
  tags.emplace_back(version);
  if (!latest_taken) tags.emplace_back("latest");
  return tags;
}

// Returns the exact text that is stored as the manifest blob. The caller hashes this string, so
// any change in its keys or spacing gives a new digest for the same content.
std::string build_oci_manifest_text(const json& metadata, const std::optional<std::string>& resource,
                                    std::string_view layer_digest, std::uint64_t layer_size) {
  // The whole metadata document is embedded as compact JSON text, so it can be read from the
  // manifest without unpacking the layer.
  json annotations{{std::string(kMetadataAnnotation), base::to_compact_json(metadata)}};
  // In the manifest this annotation holds the full resource name, whereas in the index entries the
  // same key holds a tag.
  if (resource) annotations[std::string(kRefNameAnnotation)] = *resource;
  const json manifest{
      {"schemaVersion", 2},
      {"mediaType", kManifestMediaType},
      {"config", descriptor("application/vnd.oci.empty.v1+json", "sha256:" + base::compute_sha256_hex(kEmptyConfig),
                            kEmptyConfig.size())},
      {"layers",
       json::array({descriptor("application/vnd.davuriderivos.layer.v1+tar+gzip", layer_digest, layer_size)})},
      {"annotations", std::move(annotations)},
  };
  return base::to_pretty_json(manifest);
}

std::expected<std::vector<json>, std::string> read_oci_layout_index_entries(const std::string& layout) {
  std::error_code error;
  // A layout without index.json is a new one and gives an empty list. With the error_code form a
  // missing file is not an error, so an error set here means the path could not be examined.
  if (!std::filesystem::exists(base::join_path(layout, "index.json"), error)) {
    if (error) return fs_failure(error);
    return std::vector<json>{};
  }
  return oci::read_oci_layout_index(layout);
}

// Expects the caller to hold the layout's lock and to pass the entries read under it. Returns the
// digest of the manifest that every given tag now points to.
std::expected<std::string, std::string> write_oci_layout(const std::string& output_dir, const std::string& archive_path,
                                                         const json& metadata,
                                                         const std::optional<std::string>& resource,
                                                         const std::vector<std::string>& tags,
                                                         std::vector<json> existing_entries) {
  const std::string blobs = base::join_path(output_dir, "blobs/sha256");
  std::error_code error;
  std::filesystem::create_directories(blobs, error);
  if (error) return fs_failure(error);
  if (auto written = base::replace_file_atomically(base::join_path(output_dir, "oci-layout"), kOciLayoutText);
      !written) {
    return std::unexpected(written.error());
  }
  // The manifest refers to the two bytes "{}" as its config, so that blob must be present in the
  // layout as well.
  if (auto written = write_blob(blobs, kEmptyConfig, base::compute_sha256_hex(kEmptyConfig)); !written) {
    return std::unexpected(written.error());
  }

  // The layer is copied before the manifest is built, because the manifest records the layer's
  // digest and size.
  const auto layer = copy_layer_blob(blobs, archive_path);
  if (!layer) return std::unexpected(layer.error());

  const std::string manifest = build_oci_manifest_text(metadata, resource, "sha256:" + layer->hex, layer->size);
  std::string manifest_digest = "sha256:" + base::compute_sha256_hex(manifest);
  // The first 7 characters are the "sha256:" prefix; the blob's file name is the hex after it.
  if (auto written = write_blob(blobs, manifest, manifest_digest.substr(7)); !written) {
    return std::unexpected(written.error());
  }

  // Old entries for these tags go before the new ones are added, so a moved tag is not listed
  // twice. Entries for other tags, such as an earlier full version, stay in place.
  drop_index_entries_for_tags(existing_entries, tags);
  // Each tag gets its own entry with the same digest and size, so four tags add four entries but
  // only one manifest blob.
  for (const std::string& tag : tags) {
    json entry = descriptor(kManifestMediaType, manifest_digest, manifest.size());
    entry["annotations"] = json{{std::string(kRefNameAnnotation), tag}};
    existing_entries.push_back(std::move(entry));
  }
  const json index{{"schemaVersion", 2}, {"manifests", std::move(existing_entries)}};
  // Written last and replaced as a whole: a failure in any step before this leaves the old index
  // in place, and the new one names a manifest whose blobs are already stored.
  if (auto written =
          base::replace_file_atomically(base::join_path(output_dir, "index.json"), base::to_pretty_json(index));
      !written) {
    return std::unexpected(written.error());
  }
  return manifest_digest;
}

// Runs the whole publish and returns the JSON result. The command name is only copied into that
// result.
std::expected<json, std::string> publish_collection(const std::string& target_folder, const CollectionKind& kind,
                                                    const std::string& command_name, const options::Args& words) {
  const auto metadata = base::read_json_file(target_folder, std::string(kind.metadata_file), metadata_role(kind));
  if (!metadata) return std::unexpected(metadata.error());
  // Uses the variant without the metadata check, since the document was read just above and is
  // passed on to the manifest.
  const auto archive = write_collection_package(target_folder, kind);
  if (!archive) return std::unexpected(archive.error());
  auto published = publish_archive(target_folder, kind, command_name, words, *metadata, *archive);
  // A publish that fails leaves no archive behind: only a published one is kept beside the folder.
  if (!published) ::unlink(archive->c_str());
  return published;
}

}  // namespace davuriderivo::commands::collections
