/*
 * Turns a Feature reference as written into a ResolvedFeature with its metadata, source, identity,
 * lock data and option values. fetch_feature looks for a lockfile pin, gets the content through
 * the thread's memo, then adds what depends on the requester's options. The content step
 * classifies the reference and branches on its kind: folders are read from disk, tarballs come
 * from the catalogue or a download, the repository form needs no fetch, and OCI references go to
 * the registry code. Each branch fills feature.metadata, from which shared steps derive ids and
 * dependency requests. Failures travel back as text in std::expected.
 */
#include "features/source.hpp"

#include <cerrno>
#include <limits>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/folder_walk.hpp"
#include "base/jsonc.hpp"
#include "base/os_error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "catalogue/catalogue.hpp"
#include "config/merge.hpp"
#include "features/version_lookup.hpp"
#include "oci/fetch.hpp"
#include "oci/layer.hpp"
#include "oci/tarball.hpp"
#include "oci/url.hpp"

namespace davuriderivo::features {

using nlohmann::json;

namespace {

constexpr std::string_view kFeatureFileName = "davuriderivo-feature.json";

// Gives the path with links and dot segments resolved, or the path unchanged when canonical fails,
// as it does for a missing folder. That failure is not lost: fetch_feature_content reads the
// metadata next, and the read reports it.
std::string canonical_path_text(const std::string& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return path;
  return canonical.string();
}

std::vector<std::string> read_known_ids(const json& metadata) {
  std::vector<std::string> ids;
  // A currentId member displaces id even when it is not a string, so {"currentId": 5, "id": "old"}
  // yields neither. The chosen id is added ahead of the legacyIds.
  const json* current = base::find_member(metadata, "currentId");
  const json* chosen = current ? current : base::find_member(metadata, "id");
  if (chosen && chosen->is_string()) ids.push_back(chosen->get<std::string>());
  if (const json* legacy = base::find_member(metadata, "legacyIds"); legacy && legacy->is_array()) {
    for (const json& id : *legacy) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
  }
  return ids;
}

// The object form of dependsOn gives requests, because its member values are the options to pass
// on. An array yields an empty list here, although read_depends_on_references does take its
// strings for the lock data.
std::vector<FeatureRequest> read_depends_on_requests(const json& metadata) {
  std::vector<FeatureRequest> requests;
  if (const json* depends = base::find_member(metadata, "dependsOn"); depends && depends->is_object()) {
    for (const auto& [reference, options] : depends->items()) requests.push_back({reference, options});
  }
  return requests;
}

std::vector<FeatureRequest> read_installs_after_requests(const json& metadata) {
  std::vector<FeatureRequest> requests;
  if (const json* after = base::find_member(metadata, "installsAfter"); after && after->is_array()) {
    for (const json& reference : *after) {
      if (reference.is_string()) requests.push_back({reference.get<std::string>(), json::object()});
    }
  }
  return requests;
}

// The Feature's metadata file, read only when it is a regular file inside the Feature folder (a
// link to one there counts), opened without blocking: a folder in a cloned repository may hold a
// FIFO or a link to any file of the host in its place.
std::expected<json, std::string> read_folder_metadata(const std::string& folder) {
  constexpr std::string_view kWhat = "Feature metadata";
  const std::string path = base::join_path(folder, kFeatureFileName);
  struct stat info {};
  // lstat does not follow links, so this step catches a name that does not exist and lets a link
  // through to the walk below. Because it runs before real_path, a missing folder is reported as a
  // failed read of the metadata file.
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(base::file_read_error_text(kWhat, path, errno));
  auto root = base::real_path(folder);
  if (!root) return std::unexpected(root.error());
  // The walk is rooted at the folder's real path and judges a link by where it leads: a link to
  // "real/meta.json" in the same folder passes, one to a file elsewhere is refused.
  auto entry = base::ConfinedFolderWalk(*root).look(path);
  if (!entry) return std::unexpected(base::file_read_error_text(kWhat, path, entry.error()));
  if (entry->refusal == base::WalkRefusal::LinkOutside) {
    return std::unexpected(fmt::format("{}: symbolic link points outside {}", path, folder));
  }
  auto text = base::read_regular_text_file(entry->path, std::numeric_limits<std::uint64_t>::max(), kWhat);
  if (!text) return std::unexpected(text.error());
  return base::parse_jsonc(*text);
}

// The tarball at `url`, compared with the lockfile's pin when there is one.
std::expected<oci::BlobFile, std::string> download_tarball(const std::string& url,
                                                           const std::optional<std::string>& pinned) {
  auto archive = oci::fetch_feature_tarball(url);
  if (!archive) return std::unexpected(archive.error());
  // The whole text is compared, algorithm prefix included ("sha256:<hex>"), so a pin has to be
  // written the way digest() writes it. On a mismatch the caller gets the error and no archive.
  if (pinned && archive->digest() != *pinned) {
    return std::unexpected(fmt::format("Digest did not match for {}. Expected {}, got {}.",
                                       oci::redact_url_password(url), *pinned, archive->digest()));
  }
  return archive;
}

// The metadata a downloaded archive carries, read as a Feature folder's own file is.
std::expected<json, std::string> read_tarball_metadata(const oci::BlobFile& archive, const std::string& url) {
  const auto failed = [&](const std::string& reason) {
    return std::unexpected(fmt::format("Failed to read direct tarball {}: {}", oci::redact_url_password(url), reason));
  };
  auto reader = oci::open_feature_tarball(archive);
  if (!reader) return failed(reader.error());
  auto text = oci::read_layer_text_file(*reader, kFeatureFileName);
  if (!text) return failed(text.error());
  auto metadata = base::parse_jsonc(*text);
  if (!metadata) return failed(metadata.error());
  return metadata;
}

// The direct tarball's lock record: the digest of the archive resolution downloaded; else a
// pinned integrity is verified by downloading; known lock details answer without a download;
// otherwise the download gives the integrity.
std::expected<FeatureLockRecord, std::string> direct_tarball_lock_record(const catalogue::Reference& reference,
                                                                         const json& metadata,
                                                                         const std::optional<std::string>& pinned,
                                                                         const std::filesystem::path& workspace,
                                                                         const oci::BlobFile* archive) {
  const std::string& url = reference.reference;
  std::optional<std::string> verified;
  // An archive passed in came from download_tarball, which has already compared it with the pin,
  // so its digest is taken without a second check.
  if (archive != nullptr) {
    verified = archive->digest();
  } else if (pinned) {
    // No archive means the catalogue supplied the metadata, so the pin is still unchecked. The
    // file is downloaded for that check and dropped at the end of this branch; its digest is what
    // remains.
    auto downloaded = download_tarball(url, pinned);
    if (!downloaded) return std::unexpected(downloaded.error());
    verified = downloaded->digest();
  }
  FeatureLockRecord record;
  record.key = url;
  // Known details fill in version, address and dependencies, but a digest measured above wins over
  // the integrity they list, so the record describes the bytes that were fetched.
  if (auto details = resolve_lock_details(reference, workspace)) {
    record.version = details->version;
    record.resolved = details->resolved;
    record.integrity = verified ? *verified : details->integrity;
    record.depends_on = details->depends_on;
    return record;
  }
  record.version = base::string_member(metadata, "version").value_or("latest");
  record.resolved = url;
  if (verified) {
    record.integrity = *verified;
  } else {
    // Reached with no archive, no pin and no known details. There is nothing to compare with, so
    // the digest of this download becomes the recorded integrity.
    auto downloaded = download_tarball(url, std::nullopt);
    if (!downloaded) return std::unexpected(downloaded.error());
    record.integrity = downloaded->digest();
  }
  record.depends_on = read_depends_on_references(metadata);
  return record;
}

// curl's own message names a host at most: the Feature that was being fetched is named beside it.
std::string name_failed_fetch(std::string_view reference, std::string error) {
  // Texts without one of these prefixes pass through unchanged. For the others, trimming removes
  // the line end of curl's output, so the message does not finish with a newline.
  if (!error.starts_with("curl: ") && !error.starts_with("curl exited with status ")) return error;
  return fmt::format("Failed to fetch Feature {}: {}", reference, base::trim_unicode_white_space(error));
}

}  // namespace

std::string_view feature_source_kind_name(FeatureSourceKind kind) {
  switch (kind) {
    case FeatureSourceKind::FilePath:
      return "file-path";
    case FeatureSourceKind::Oci:
      return "oci";
    case FeatureSourceKind::DirectTarball:
      return "direct-tarball";
    case FeatureSourceKind::GithubRepo:
      return "github-repo";
  }
  return "oci";
}

FeatureLocation locate_feature_reference(const catalogue::Reference& reference,
                                         const std::filesystem::path& base_folder) {
  const std::string& text = reference.reference;
  if (reference.kind != FeatureSourceKind::FilePath) return {reference.kind, text};
  if (text.starts_with("file://")) return {FeatureSourceKind::FilePath, text.substr(7)};
  // front() needs a non-empty text, which holds because a folder reference without the prefix
  // starts with "." or "/". Joining does not normalise: "./f" under "/base" becomes "/base/./f".
  return {FeatureSourceKind::FilePath, text.front() == '/' ? text : base::join_path(base_folder.string(), text)};
}

FeatureLocation classify_feature_reference(std::string_view reference, const std::filesystem::path& base_folder) {
  return locate_feature_reference(catalogue::classify_reference(reference), base_folder);
}

namespace {

// Everything of a Feature that its reference and pin decide: all but the requester's options.
std::expected<ResolvedFeature, std::string> fetch_feature_content(std::string_view reference,
                                                                  const std::filesystem::path& base_folder,
                                                                  const std::filesystem::path& workspace_folder,
                                                                  const std::optional<std::string>& pinned) {
  ResolvedFeature feature;
  feature.user_reference = std::string(reference);
  feature.resolved_reference = std::string(reference);
  feature.reference = catalogue::classify_reference(reference);
  const catalogue::Reference& parsed = feature.reference;
  const FeatureLocation location = locate_feature_reference(parsed, base_folder);
  switch (location.kind) {
    case FeatureSourceKind::FilePath: {
      // The canonical path is the identity, so two spellings of one folder count as the same
      // Feature. The metadata read and FilePathSource use the joined path instead.
      const std::string resolved = canonical_path_text(location.location);
      auto metadata = read_folder_metadata(location.location);
      if (!metadata) return std::unexpected(metadata.error());
      feature.metadata = std::move(*metadata);
      feature.source_information = {
          {"type", "file-path"}, {"resolvedFilePath", resolved}, {"userFeatureId", reference}};
      feature.source = FilePathSource{location.location};
      feature.identity = {FeatureSourceKind::FilePath, resolved, {}, std::nullopt};
      break;
    }
    case FeatureSourceKind::DirectTarball: {
      const std::string& url = location.location;
      std::shared_ptr<const oci::BlobFile> archive;
      // A catalogue hit gives the metadata without a download and leaves `archive` null. That null
      // later tells direct_tarball_lock_record that a pin has not been checked yet.
      if (auto metadata = catalogue::lookup_catalogue_tarball_feature(url)) {
        feature.metadata = std::move(*metadata);
      } else {
        auto downloaded = download_tarball(url, pinned);
        if (!downloaded) return std::unexpected(downloaded.error());
        auto read = read_tarball_metadata(*downloaded, url);
        if (!read) return std::unexpected(read.error());
        feature.metadata = std::move(*read);
        // The metadata must be read before this move empties `downloaded`. Shared ownership lets
        // copies of the ResolvedFeature, such as those the memo hands out, refer to one file.
        archive = std::make_shared<const oci::BlobFile>(std::move(*downloaded));
      }
      feature.source_information = {{"type", "direct-tarball"}, {"tarballUri", url}, {"userFeatureId", reference}};
      feature.source = DirectTarballSource{url, std::move(archive)};
      feature.identity = {FeatureSourceKind::DirectTarball, url, {}, std::nullopt};
      break;
    }
    case FeatureSourceKind::GithubRepo: {
      const std::string without_version(parsed.repository_form_base());
      // When the catalogue does not know the reference, minimal metadata is made from its text:
      // "owner/repo/common-utils@2" gives id "common-utils" and version "2".
      auto metadata = catalogue::lookup_catalogue_feature(parsed);
      feature.metadata =
          metadata ? std::move(*metadata) : synthesize_feature_metadata(parsed.repository_form_id, parsed.tag_text());
      feature.source_information = {
          {"type", "github-repo"}, {"userFeatureId", reference}, {"userFeatureIdWithoutVersion", without_version}};
      feature.source = GithubRepoSource{std::string(reference)};
      feature.identity = {FeatureSourceKind::GithubRepo, without_version, {}, std::nullopt};
      break;
    }
    case FeatureSourceKind::Oci: {
      const std::optional<std::filesystem::path> workspace = workspace_folder;
      // With a pin the manifest is requested by digest, so the lockfile decides the content even
      // if the tag has moved since. Without one the reference itself is resolved.
      auto artifact = pinned ? oci::fetch_oci_feature_at_digest(parsed, *pinned, workspace)
                             : oci::resolve_oci_feature(parsed, workspace);
      if (!artifact) return std::unexpected(name_failed_fetch(reference, std::move(artifact.error())));
      // Copied, not moved, because the whole artifact goes into OciSource at the end of this
      // branch. That move has to stay last: the lines before it still read from the artifact.
      feature.metadata = artifact->metadata;
      feature.source_information = {{"type", "oci"},
                                    {"userFeatureId", reference},
                                    {"userFeatureIdWithoutVersion", artifact->resource},
                                    {"featureRef", oci::build_feature_ref_json(*artifact)},
                                    {"manifestDigest", artifact->manifest_digest},
                                    {"manifest", artifact->manifest}};
      feature.identity = {FeatureSourceKind::Oci, artifact->resource, artifact->manifest_digest, artifact->tag};
      feature.resolved_reference = fmt::format("{}@{}", artifact->resource, artifact->manifest_digest);
      // The version falls back in steps: the metadata's own, then the artifact's tag, then
      // "latest". The key is the reference as written, the same text fetch_feature uses to find a
      // pin.
      feature.lock_record = FeatureLockRecord{
          .key = std::string(reference),
          .version = base::string_member(feature.metadata, "version").value_or(artifact->tag.value_or("latest")),
          .resolved = feature.resolved_reference,
          .integrity = artifact->manifest_digest,
          .depends_on = read_depends_on_references(feature.metadata),
      };
      feature.source = OciSource{std::move(*artifact)};
      break;
    }
  }

  // The lock record needs the source and metadata that the switch has just set. The archive
  // pointer is borrowed for this call, while feature.source keeps the file alive.
  if (location.kind == FeatureSourceKind::DirectTarball) {
    const auto& tarball = std::get<DirectTarballSource>(feature.source);
    auto record = direct_tarball_lock_record(parsed, feature.metadata, pinned, workspace_folder, tarball.archive.get());
    if (!record) return std::unexpected(record.error());
    feature.lock_record = std::move(*record);
  }
  // These steps read nothing but the metadata, so they work alike for a file, a download, a
  // catalogue entry or synthesised metadata. Missing ids or dependencies give empty lists.
  feature.metadata_entry = config::extract_config_metadata_entry(feature.metadata);
  feature.known_ids = read_known_ids(feature.metadata);
  feature.depends_on = read_depends_on_requests(feature.metadata);
  feature.installs_after = read_installs_after_requests(feature.metadata);
  return feature;
}

// fetch_feature_content through the live memo, when there is one.
std::expected<ResolvedFeature, std::string> fetch_feature_content_once(std::string_view reference,
                                                                       const std::filesystem::path& base_folder,
                                                                       const std::filesystem::path& workspace_folder,
                                                                       const std::optional<std::string>& pinned) {
  // Keyed by everything the content depends on, the reference exactly as written: two texts
  // that name one Feature still differ in what the report and the lockfile show of them.
  const std::vector<std::string> key{std::string(reference), base_folder.string(), workspace_folder.string(),
                                     pinned.value_or("")};
  // The lambda runs when the memo has no answer for this key, or when no scope is alive, in which
  // case each call fetches. Errors are remembered like successes, so a failed fetch is not retried
  // within a scope.
  return FeatureFetchMemoScope::lookup_or_compute(
      key, [&] { return fetch_feature_content(reference, base_folder, workspace_folder, pinned); });
}

}  // namespace

std::expected<ResolvedFeature, std::string> fetch_feature(std::string_view reference, const json& options,
                                                          const std::filesystem::path& base_folder,
                                                          const std::filesystem::path& workspace_folder,
                                                          const std::optional<Lockfile>& lockfile) {
  std::optional<std::string> pinned;
  if (lockfile) {
    // The lookup takes the reference text exactly as written, so an entry under another spelling
    // does not pin this one. An entry with an empty integrity counts as no pin.
    if (auto entry = lockfile->features.find(std::string(reference));
        entry != lockfile->features.end() && !entry->second.integrity.empty()) {
      pinned = entry->second.integrity;
    }
  }

  auto feature = fetch_feature_content_once(reference, base_folder, workspace_folder, pinned);
  if (!feature) return feature;
  // `feature` is this call's own copy, so setting these members leaves the remembered answer
  // untouched. Requests with {"a": 1} and then {"a": 2} can share one download and still get their
  // own values.
  feature->option_env = build_feature_option_env(feature->metadata, options);
  feature->option_values = collect_feature_option_values(feature->metadata, options);
  feature->options = options;
  return feature;
}

std::expected<FeatureDependency, std::string> resolve_feature_request(const FeatureRequest& request,
                                                                      const std::filesystem::path& base_folder,
                                                                      const std::filesystem::path& workspace_folder,
                                                                      const std::optional<Lockfile>& lockfile) {
  auto feature = fetch_feature(request.reference, request.options, base_folder, workspace_folder, lockfile);
  if (!feature) return std::unexpected(feature.error());
  return FeatureDependency{std::move(*feature), request};
}

json synthesize_feature_metadata(std::string_view id, std::string_view version) {
  return json{
      {"id", id}, {"name", catalogue::format_id_as_title(id)}, {"version", version}, {"options", json::object()}};
}

std::optional<std::vector<std::string>> read_depends_on_references(const json& metadata) {
  std::vector<std::string> references;
  if (const json* depends = base::find_member(metadata, "dependsOn")) {
    // Elements of an array that are not strings are dropped; for an object the member names count
    // and the options are left out, so {"z": {}, "a": 1} gives "a", "z".
    if (depends->is_array()) {
      for (const json& reference : *depends) {
        if (reference.is_string()) references.push_back(reference.get<std::string>());
      }
    } else if (depends->is_object()) {
      for (const auto& [reference, value] : depends->items()) references.push_back(reference);
    }
  }
  // An array without any string, such as [1], ends here too, so a returned list has at least one
  // element.
  if (references.empty()) return std::nullopt;
  return references;
}

}  // namespace davuriderivo::features
