#pragma once
// Version questions about Feature references: the versions known locally (a workspace's OCI
// layouts and the built-in tables), the newest of them, the lock data of a pinned reference, and
// the current, wanted and latest versions that `outdated` reports.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/reference.hpp"
#include "features/lockfile.hpp"

namespace davuriderivo::features {

/// A version of one to three numeric parts; missing parts compare as 0, only Full is a release.
struct PartialVersion {
  enum class Kind { Major, MajorMinor, Full };
  Kind kind = Kind::Major;
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  bool operator==(const PartialVersion&) const = default;
};

/// One known version of a Feature: the same four fields as a lockfile entry.
using VersionEntry = LockfileEntry;

/// One row of a built-in table: a reference and the version it stands for.
struct CatalogueVersionRow {
  std::string reference;
  VersionEntry entry;
};

/// A configured Feature as `outdated` hands it over: the key as written, the key without its
/// version, and the tag (after ":") or digest (after "@") that followed the base.
struct OutdatedCandidate {
  std::string key;
  std::string base;
  std::optional<std::string> tag;
  std::optional<std::string> digest;
};

/// What `outdated` reports for one Feature; each member may be absent.
struct OutdatedEntry {
  std::optional<std::string> current;
  std::optional<std::string> wanted;
  std::optional<std::string> latest;
  std::optional<std::string> wanted_major;
  std::optional<std::string> latest_major;

  bool operator==(const OutdatedEntry&) const = default;
};

/// "x", "x.y" or "x.y.z" with each part an unsigned 64-bit decimal (one optional leading "+");
/// none for anything else ("1.", ".1", "1.2.3.4", "-1", " 1").
std::optional<PartialVersion> parse_partial_version(std::string_view text);

/// Sort order that puts the higher version first (less means "goes first"): parsed versions by
/// their parts (1 and 1.0.0 are equivalent), otherwise the texts byte by byte, greater first.
std::weak_ordering compare_versions_descending(std::string_view a, std::string_view b);

/// The tags that are full "x.y.z" versions, in their order.
std::vector<std::string> keep_full_version_tags(const std::vector<std::string>& tags);

/// The reference without its tag or digest: cut at the first "@sha256:", else at the later of the
/// last ":" and the last "@" when that lies after the last "/"; the whole text otherwise
/// (catalogue::Reference::versionless of the text, classified).
std::string strip_feature_version(std::string_view reference);

/// The candidate of a configured key: the key, its text without version and the tag (after ":")
/// or digest (after "@") that follows that.
OutdatedCandidate make_outdated_candidate(const catalogue::Reference& key);

/// `<workspace>/.davuriderivo/oci-layouts/<reference>` when the reference lies under the default
/// registry host and that folder holds an "oci-layout" file; none otherwise, and for a reference
/// with a ".." component.
std::optional<std::filesystem::path> find_local_oci_layout(std::string_view reference,
                                                           const std::optional<std::filesystem::path>& workspace);

/// The version entry of one `manifests` item of a layout's index.json: its ref.name must be a full
/// version and its digest a "sha256:" one; none otherwise or when the manifest gives nothing.
std::optional<VersionEntry> parse_layout_index_entry(const nlohmann::json& entry, std::string_view reference,
                                                     const std::filesystem::path& layout);

/// The version entry read from the manifest blob `hex` of a layout: version from the metadata
/// annotation (else `version`), resolved "<reference>@sha256:<hex>", dependsOn from the metadata.
/// None when the blob (read only as a regular file of at most 4 MiB) or its metadata annotation
/// cannot be read.
std::optional<VersionEntry> read_layout_manifest_details(std::string_view reference,
                                                         const std::filesystem::path& layout, std::string_view hex,
                                                         const std::optional<std::string>& version);

/// Every known version of a reference (given without version), newest first, one entry per
/// version text (the local layout's wins); none when nothing is known. Never fails.
std::optional<std::vector<VersionEntry>> list_local_feature_versions(
    std::string_view reference, const std::optional<std::filesystem::path>& workspace);

/// The version text of the newest entry of list_local_feature_versions; none when there is none.
std::optional<std::string> find_latest_feature_version(std::string_view reference,
                                                       const std::optional<std::filesystem::path>& workspace);

/// The rows of the built-in version table.
std::vector<CatalogueVersionRow> list_catalogue_versions();

/// The rows of the built-in lock-details table.
std::vector<CatalogueVersionRow> list_catalogue_lock_details();

/// The first row from `from` on whose reference, without its version, equals `reference`;
/// `rows.end()` when none does.
std::span<const CatalogueVersionRow>::iterator find_version_entry_by_reference(
    std::span<const CatalogueVersionRow> rows, std::span<const CatalogueVersionRow>::iterator from,
    std::string_view reference);

/// The lock data of a reference: for a "@sha256:" reference the workspace layout's manifest, else
/// the built-in lock-details row of exactly that reference; none otherwise.
std::optional<VersionEntry> resolve_lock_details(const catalogue::Reference& reference,
                                                 const std::optional<std::filesystem::path>& workspace);

/// resolve_lock_details of the text, classified.
std::optional<VersionEntry> resolve_lock_details(std::string_view reference,
                                                 const std::optional<std::filesystem::path>& workspace);

/// The current, wanted and latest versions of one configured Feature; `stored` is the loaded
/// lockfile, when there is one. Fails with the fetch or tag-listing error of a registry Feature.
std::expected<OutdatedEntry, std::string> compute_outdated_entry(const OutdatedCandidate& candidate,
                                                                 const Lockfile* stored,
                                                                 const std::optional<std::filesystem::path>& workspace);

/// compute_outdated_entry of make_outdated_candidate(key), the key not classified again.
std::expected<OutdatedEntry, std::string> compute_outdated_entry(const catalogue::Reference& key,
                                                                 const Lockfile* stored,
                                                                 const std::optional<std::filesystem::path>& workspace);

/// The JSON object of an entry: only its present members, under "current", "wanted", "latest",
/// "wantedMajor" and "latestMajor".
nlohmann::json build_outdated_entry_json(const OutdatedEntry& entry);

}  // namespace davuriderivo::features
