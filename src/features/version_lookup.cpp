/*
 * Answers which versions of a Feature are known, which is newest, and what a configured Feature
 * currently uses, wants and could move to. Local answers merge the manifests of a workspace's OCI
 * layout with two built-in tables, sorted newest first so that callers can take the first match. A
 * registry Feature is instead fetched and its published tags are listed, and only that path can
 * return an error. The lockfile is only read here, and its version for a key takes precedence as
 * the current one. Almost every failed parse or read on the local path becomes an absent value,
 * which callers skip or replace with a fallback.
 */
#include "features/version_lookup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "catalogue/catalogue.hpp"
#include "oci/fetch.hpp"
#include "oci/version.hpp"

namespace davuriderivo::features {
namespace {

using nlohmann::json;

// The marker is searched in references and so includes the "@"; the prefix below is for a bare
// digest, as in a layout index.
constexpr std::string_view kPinMarker = "@sha256:";
constexpr std::string_view kSha256Prefix = "sha256:";
using catalogue::kMetadataAnnotation;
using catalogue::kRefNameAnnotation;

// The id may carry a tag, as in "git:1.1.5", which then becomes part of the reference.
std::string features_ref(std::string_view id) { return fmt::format("{}/{}", base::kDefaultFeaturesNamespace, id); }
std::string test_ref(std::string_view path) { return fmt::format("{}/{}", base::kTestNamespacePath, path); }

// A row whose resolved reference is `pinned` followed by "@" and the digest.
CatalogueVersionRow pinned_row(std::string reference, std::string_view pinned, std::string version,
                               std::string_view digest,
                               std::optional<std::vector<std::string>> depends_on = std::nullopt) {
  // The digest is used twice: inside the resolved reference and alone as the integrity value.
  // `pinned` is separate from `reference` because the row may be keyed with a tag, while the
  // resolved form replaces that tag with the digest.
  return {std::move(reference),
          {std::move(version), fmt::format("{}@{}", pinned, digest), std::string(digest), std::move(depends_on)}};
}

// A row whose resolved reference is the reference itself (a digest reference or a tarball address).
CatalogueVersionRow self_row(std::string reference, std::string version, std::string_view digest,
                             std::optional<std::vector<std::string>> depends_on = std::nullopt) {
  // The copy must come before the braces, where `reference` is moved from first.
  std::string resolved = reference;
  return {std::move(reference), {std::move(version), std::move(resolved), std::string(digest), std::move(depends_on)}};
}

// A layout manifest; one that is not a regular file of at most 4 MiB lists no version either.
std::optional<json> read_strict_json_file(const std::filesystem::path& path) {
  auto text = base::read_regular_text_file(path.string(), base::kMaxOciDocumentBytes);
  if (!text) return std::nullopt;
  auto parsed = base::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// "2.11.1" gives "2". A text that is no version, such as "latest", gives none, so the report then
// leaves out the major.
std::optional<std::string> major_text(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  const auto parsed = parse_partial_version(*version);
  if (!parsed) return std::nullopt;
  return std::to_string(parsed->major);
}

// Whether a version agrees with a partial selector: the same major, and minor when it has one.
bool agrees_with(const PartialVersion& version, const PartialVersion& selector) {
  // The patch is not compared, so a full selector has to be handled before this is called. A
  // version without a minor counts as minor 0 and agrees with "2.0" when its major is 2.
  if (version.major != selector.major) return false;
  return selector.kind == PartialVersion::Kind::Major || version.minor == selector.minor;
}

// The wanted version of a tarball Feature for the tag the configuration names.
std::optional<std::string> wanted_for_tag(const std::string& tag, std::string_view base,
                                          const std::optional<std::filesystem::path>& workspace) {
  // The tag "latest" is not a version and would fail the parse below, so it is answered first with
  // the newest known version.
  if (tag == "latest") return find_latest_feature_version(base, workspace);
  const auto versions = list_local_feature_versions(base, workspace);
  if (!versions) return std::nullopt;
  // Two dots mean an exact version, matched as text. There is no fallback to a near one: an
  // unknown "1.2.9" gives none even when 1.2.0 is known.
  if (std::count(tag.begin(), tag.end(), '.') == 2) {
    for (const auto& entry : *versions) {
      if (entry.version == tag) return entry.version;
    }
    return std::nullopt;
  }
  const auto selector = parse_partial_version(tag);
  if (!selector) return std::nullopt;
  // The list is sorted newest first, so the first agreeing entry is the highest one. With 2.11.1
  // and 0.3.1 known, "0" picks 0.3.1, while "2.1" picks nothing because minor 11 is not 1.
  for (const auto& entry : *versions) {
    const auto version = parse_partial_version(entry.version);
    if (version && agrees_with(*version, *selector)) return entry.version;
  }
  return std::nullopt;
}

std::optional<std::string> metadata_version(const oci::OciFeatureArtifact& artifact) {
  return base::string_member(artifact.metadata, "version");
}

// wanted and latest of a registry Feature: the fetched key's version, and the highest full version
// among the base's published tags (else the version of the base itself).
std::expected<OutdatedEntry, std::string> compute_registry_entry(
    const catalogue::Reference& key, const catalogue::Reference& base,
    const std::optional<std::filesystem::path>& workspace) {
  // The key keeps its tag or digest here, so the metadata describes what the configuration asks
  // for, not the newest release.
  auto fetched = oci::resolve_oci_feature(key, workspace);
  if (!fetched) return std::unexpected(fetched.error());
  OutdatedEntry entry;
  entry.wanted = metadata_version(*fetched);
  // Without a version in the metadata the tag text itself is reported, or "latest" for a key with
  // no tag, so wanted is set for every registry Feature that could be fetched.
  if (!entry.wanted) entry.wanted = key.tag.value_or("latest");

  auto tags = oci::list_published_tags(base, workspace);
  if (!tags) return std::unexpected(tags.error());
  // Moving tags such as "1", "1.2" or "latest" are dropped, since they do not name one release.
  std::vector<std::string> full = keep_full_version_tags(*tags);
  if (!full.empty()) {
    std::stable_sort(full.begin(), full.end(),
                     [](const std::string& a, const std::string& b) { return compare_versions_descending(a, b) < 0; });
    entry.latest = std::move(full.front());
  } else {
    // With no full version tag, a second fetch of the base supplies the version. Its metadata may
    // have none, and latest then stays absent without an error.
    auto untagged = oci::resolve_oci_feature(base, workspace);
    if (!untagged) return std::unexpected(untagged.error());
    entry.latest = metadata_version(*untagged);
  }
  return entry;
}

// The entry of a candidate whose key is classified already; its base is classified here, once.
std::expected<OutdatedEntry, std::string> compute_entry(const OutdatedCandidate& candidate,
                                                        const catalogue::Reference& key, const Lockfile* stored,
                                                        const std::optional<std::filesystem::path>& workspace) {
  std::optional<std::string> locked;
  if (stored != nullptr) {
    // The lockfile is searched by the key exactly as configured, tag or digest included; another
    // spelling of the same Feature finds nothing.
    if (const auto it = stored->features.find(candidate.key); it != stored->features.end()) {
      locked = it->second.version;
    }
  }

  OutdatedEntry entry;
  const catalogue::Reference base = catalogue::classify_reference(candidate.base);
  // For a registry Feature the lockfile does not affect wanted, which comes from the fetch; it
  // only decides current further down. An error ends the computation even when a locked version is
  // known.
  if (base.looks_like_oci()) {
    auto registry_entry = compute_registry_entry(key, base, workspace);
    if (!registry_entry) return registry_entry;
    entry = std::move(*registry_entry);
  } else if (!candidate.digest) {
    entry.latest = find_latest_feature_version(candidate.base, workspace);
    // A tag outranks the lockfile for wanted, because it states what the configuration asks for.
    // With neither a tag nor a locked version, wanted stays absent although latest may be known.
    if (locked && !candidate.tag) {
      entry.wanted = locked;
    } else if (candidate.tag) {
      entry.wanted = wanted_for_tag(*candidate.tag, candidate.base, workspace);
    }
  } else {
    // A digest names fixed content, so the locked version is taken as is, and the layout or
    // built-in details are consulted only when the lockfile has none.
    if (locked) {
      entry.wanted = locked;
    } else if (auto details = resolve_lock_details(key, workspace)) {
      entry.wanted = std::move(details->version);
    }
    entry.latest = find_latest_feature_version(candidate.base, workspace);
  }
  // This must follow the branches above, because wanted stands in for current when nothing is
  // locked. Both stay absent when neither is known.
  entry.current = locked ? locked : entry.wanted;
  entry.wanted_major = major_text(entry.wanted);
  entry.latest_major = major_text(entry.latest);
  return entry;
}

}  // namespace

std::optional<PartialVersion> parse_partial_version(std::string_view text) {
  // The number of dots selects the parser: "1.2.3" goes to the full one, everything else to the
  // selector parser, which handles one or two parts.
  const auto dots = std::count(text.begin(), text.end(), '.');
  if (dots == 2) {
    const auto full = oci::parse_full_version(text);
    if (!full) return std::nullopt;
    return PartialVersion{PartialVersion::Kind::Full, full->major, full->minor, full->patch};
  }
  const auto selector = oci::parse_version_selector(text);
  if (!selector) return std::nullopt;
  // The missing parts are stored as 0 and only the kind tells them apart: "1" and "1.0.0" have
  // equal numbers but are not equal as PartialVersion.
  if (!selector->minor) return PartialVersion{PartialVersion::Kind::Major, selector->major, 0, 0};
  return PartialVersion{PartialVersion::Kind::MajorMinor, selector->major, *selector->minor, 0};
}

std::weak_ordering compare_versions_descending(std::string_view a, std::string_view b) {
  const auto va = parse_partial_version(a);
  const auto vb = parse_partial_version(b);
  // For a = "1.2.0" and b = "1.1.5" this compares (1,1,5) with (1,2,0), which is less, so a goes
  // first. Numeric parts put 1.10.0 ahead of 1.9.0, which a text comparison would reverse.
  if (va && vb) {
    // Higher first: compare b against a.
    return std::tie(vb->major, vb->minor, vb->patch) <=> std::tie(va->major, va->minor, va->patch);
  }
  // Byte order (as unsigned bytes, a prefix being smaller), greater first.
  const int order = b.compare(a);
  // The operands are already swapped in the compare above, so a negative order means b is the
  // smaller text and a goes first.
  return order < 0   ? std::weak_ordering::less
         : order > 0 ? std::weak_ordering::greater
                     : std::weak_ordering::equivalent;
}

// "1.2.3" stays, while "1.2", "1" and "latest" go. The original text is returned and repeated tags
// are not merged.
std::vector<std::string> keep_full_version_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> full;
  for (const auto& tag : tags) {
    const auto version = parse_partial_version(tag);
    if (version && version->kind == PartialVersion::Kind::Full) full.push_back(tag);
  }
  return full;
}

// The result is copied into a string while the temporary classified reference still exists, so
// callers do not depend on its lifetime.
std::string strip_feature_version(std::string_view reference) {
  return std::string(catalogue::classify_reference(reference).versionless());
}

// The rest still begins with its separator, which decides the member to fill: ":1.1.5" gives the
// tag "1.1.5", and "@sha256:ab" gives the digest "sha256:ab" with its prefix kept. At most one of
// the two is set.
OutdatedCandidate make_outdated_candidate(const catalogue::Reference& key) {
  OutdatedCandidate candidate{key.reference, std::string(key.versionless()), std::nullopt, std::nullopt};
  const std::string_view rest = key.versionless_rest();
  if (rest.starts_with(':')) {
    // A bare ":" names no tag, as in the classified reference.
    if (rest.size() > 1) candidate.tag = std::string(rest.substr(1));
  } else if (rest.starts_with('@')) {
    candidate.digest = std::string(rest.substr(1));
  }
  return candidate;
}

std::optional<std::filesystem::path> find_local_oci_layout(std::string_view reference,
                                                           const std::optional<std::filesystem::path>& workspace) {
  if (!workspace) return std::nullopt;
  // The character after the host must be "/", or a longer host name starting with the same text
  // would match too. A reference that is only the host leaves an empty remainder and gives none.
  // The prefix test must come first, since it keeps the first substr within the text.
  if (!reference.starts_with(base::kDefaultRegistryHost) ||
      reference.substr(base::kDefaultRegistryHost.size()).substr(0, 1) != "/") {
    return std::nullopt;
  }
  return oci::find_oci_layout_for_resource(reference, workspace);
}

std::optional<VersionEntry> parse_layout_index_entry(const json& entry, std::string_view reference,
                                                     const std::filesystem::path& layout) {
  const auto name = base::string_member(base::member_or_null(entry, "annotations"), kRefNameAnnotation);
  if (!name) return std::nullopt;
  // Index items named "1" or "latest" are skipped here, so a manifest is read only for a name that
  // is a full version.
  const auto version = parse_partial_version(*name);
  if (!version || version->kind != PartialVersion::Kind::Full) return std::nullopt;
  const auto digest = base::string_member(entry, "digest");
  if (!digest || !digest->starts_with(kSha256Prefix)) return std::nullopt;
  // The prefix is cut off because blobs are looked up by the bare hex. The name is passed only as
  // a fallback: a version in the manifest's own metadata wins over it.
  return read_layout_manifest_details(reference, layout, std::string_view(*digest).substr(kSha256Prefix.size()), name);
}

std::optional<VersionEntry> read_layout_manifest_details(std::string_view reference,
                                                         const std::filesystem::path& layout, std::string_view hex,
                                                         const std::optional<std::string>& version) {
  // The hex names a file: anything but plain digits and letters could point outside the layout.
  if (!catalogue::is_layout_blob_hex(hex)) return std::nullopt;
  const auto manifest = read_strict_json_file(catalogue::build_layout_blob_path(layout, hex));
  if (!manifest) return std::nullopt;
  // The annotation is a string that itself holds JSON text, so it needs a second parse after the
  // manifest's.
  const auto annotation = base::string_member(base::member_or_null(*manifest, "annotations"), kMetadataAnnotation);
  if (!annotation) return std::nullopt;
  const auto metadata = base::parse_json(*annotation);
  if (!metadata) return std::nullopt;

  VersionEntry entry;
  // A lookup by digest passes no fallback version, so metadata without a version string then
  // yields no entry at all.
  if (auto own = base::string_member(*metadata, "version")) {
    entry.version = std::move(*own);
  } else if (version) {
    entry.version = *version;
  } else {
    return std::nullopt;
  }
  entry.resolved = fmt::format("{}@sha256:{}", reference, hex);
  entry.integrity = fmt::format("sha256:{}", hex);
  // The list is created before the loop, so an empty array gives a present but empty list, while a
  // missing member leaves it absent. Items that are not strings are dropped.
  if (const json* depends_on = base::find_member(*metadata, "dependsOn"); depends_on && depends_on->is_array()) {
    entry.depends_on.emplace();
    for (const auto& item : *depends_on) {
      if (item.is_string()) entry.depends_on->push_back(item.get<std::string>());
    }
  }
  return entry;
}

// References in this table carry no version, because list_local_feature_versions compares them for
// equality with a bare base. One reference may have several rows, and their order does not decide
// which is newest, since the caller sorts.
std::vector<CatalogueVersionRow> list_catalogue_versions() {
  const std::string git = features_ref("git");
  const std::string foo = test_ref("versioning/foo");
  return {
      pinned_row(git, git, "1.2.0", catalogue::kCatalogueDigestGit_1_2_0),
      pinned_row(git, git, "1.1.5", catalogue::kCatalogueDigestGit_1_1_5),
      pinned_row(git, git, "1.0.5", catalogue::kCatalogueDigestGit_1_0_5),
      pinned_row(git, git, "1.0.4", catalogue::kCatalogueDigestGit_1_0_4),
      pinned_row(features_ref("github-cli"), features_ref("github-cli"), "1.0.9",
                 catalogue::kCatalogueDigestGithubCli_1_0_9),
      pinned_row(features_ref("azure-cli"), features_ref("azure-cli"), "1.2.1",
                 catalogue::kCatalogueDigestAzureCli_1_2_1),
      pinned_row(foo, foo, "2.11.1", catalogue::kCatalogueDigestVersioningFoo_2_11_1),
      pinned_row(foo, foo, "0.3.1", catalogue::kCatalogueDigestVersioningFoo_0_3_1),
      pinned_row(test_ref("versioning/bar"), test_ref("versioning/bar"), "1.0.0",
                 catalogue::kCatalogueDigestVersioningBar_1_0_0),
  };
}

// Here references are keyed as configured, with tag or digest, because resolve_lock_details
// matches the whole text. Case matters in that match: the row for "dependson/A:2" is keyed with
// the capital letter but resolves to the lower-case path.
std::vector<CatalogueVersionRow> list_catalogue_lock_details() {
  const std::string dependency_e = test_ref("dependson/E");
  return {
      pinned_row(features_ref("azure-cli:1.2.1"), features_ref("azure-cli"), "1.2.1",
                 catalogue::kCatalogueDigestAzureCli_1_2_1),
      self_row(fmt::format("{}@{}", features_ref("git-lfs"), catalogue::kCatalogueDigestGitLfs_1_0_6), "1.0.6",
               catalogue::kCatalogueDigestGitLfs_1_0_6),
      pinned_row(features_ref("git:1.1.5"), features_ref("git"), "1.1.5", catalogue::kCatalogueDigestGit_1_1_5),
      pinned_row(features_ref("github-cli:1.0.9"), features_ref("github-cli"), "1.0.9",
                 catalogue::kCatalogueDigestGithubCli_1_0_9),
      pinned_row(test_ref("dependson/A:2"), test_ref("dependson/a"), "2.0.1", catalogue::kCatalogueDigestDependsOnA,
                 std::vector<std::string>{dependency_e}),
      pinned_row(dependency_e, test_ref("dependson/e"), "2.0.0", catalogue::kCatalogueDigestDependsOnE),
      pinned_row(test_ref("dependson/E:1"), test_ref("dependson/e"), "1.0.0",
                 catalogue::kCatalogueDigestDependsOnE_1_0_0),
      self_row(std::string(catalogue::kCatalogueTarballFeatureA), "2.0.1", catalogue::kCatalogueDigestTarballFeatureA,
               std::vector<std::string>{dependency_e}),
      self_row(std::string(catalogue::kCatalogueTarballFeatureB), "0.0.2", catalogue::kCatalogueDigestTarballFeatureB,
               std::vector<std::string>{test_ref("dependson/C"), test_ref("dependson/D")}),
  };
}

// `from` must be an iterator into `rows`, and the result points into the same rows, so their owner
// has to outlive it.
std::span<const CatalogueVersionRow>::iterator find_version_entry_by_reference(
    std::span<const CatalogueVersionRow> rows, std::span<const CatalogueVersionRow>::iterator from,
    std::string_view reference) {
  return std::find_if(from, rows.end(), [&](const CatalogueVersionRow& row) {
    return strip_feature_version(row.reference) == reference;
  });
}

std::optional<std::vector<VersionEntry>> list_local_feature_versions(
    std::string_view reference, const std::optional<std::filesystem::path>& workspace) {
  // The order of the three sources below sets their precedence: layout, version table,
  // lock-details table. Moving one changes which entry survives for a version found twice.
  std::vector<VersionEntry> entries;
  if (const auto layout = find_local_oci_layout(reference, workspace)) {
    // A missing or broken index lists no local versions.
    if (const auto index = oci::read_oci_layout_index(*layout)) {
      for (const auto& item : *index) {
        // An item that gives no entry is skipped, so one unreadable manifest does not hide the
        // other versions.
        if (auto entry = parse_layout_index_entry(item, reference, *layout)) entries.push_back(std::move(*entry));
      }
    }
  }
  for (auto& row : list_catalogue_versions()) {
    if (row.reference == reference) entries.push_back(std::move(row.entry));
  }
  // The rows need a named vector, since the span and the iterators in the loop only refer to it.
  // For the same reason entries are copied out, not moved.
  const auto lock_rows = list_catalogue_lock_details();
  const std::span<const CatalogueVersionRow> rows(lock_rows);
  for (auto it = find_version_entry_by_reference(rows, rows.begin(), reference); it != rows.end();
       it = find_version_entry_by_reference(rows, it + 1, reference)) {
    entries.push_back(it->entry);
  }

  // The sort has to be stable, so that entries with the same version keep the source order and the
  // first one can win below.
  std::stable_sort(entries.begin(), entries.end(), [](const VersionEntry& a, const VersionEntry& b) {
    return compare_versions_descending(a.version, b.version) < 0;
  });
  std::vector<VersionEntry> unique;
  // Git 1.1.5, for example, is in both built-in tables, and the version table's entry is kept. The
  // comparison is by text, so "1.0" and "1.0.0" both remain although they sort as equivalent.
  for (auto& entry : entries) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const VersionEntry& kept) { return kept.version == entry.version; });
    if (!seen) unique.push_back(std::move(entry));
  }
  // A returned list therefore has at least one entry, which find_latest_feature_version relies on
  // when it takes the front.
  if (unique.empty()) return std::nullopt;
  return unique;
}

std::optional<std::string> find_latest_feature_version(std::string_view reference,
                                                       const std::optional<std::filesystem::path>& workspace) {
  auto versions = list_local_feature_versions(reference, workspace);
  if (!versions) return std::nullopt;
  return std::move(versions->front().version);
}

std::optional<VersionEntry> resolve_lock_details(const catalogue::Reference& reference,
                                                 const std::optional<std::filesystem::path>& workspace) {
  // Only a reference pinned by sha256 digest looks in the layout; one with a tag goes straight to
  // the built-in table.
  if (const std::string_view rest = reference.versionless_rest(); rest.starts_with(kPinMarker)) {
    const std::string_view base = reference.versionless();
    const std::string_view hex = rest.substr(kPinMarker.size());
    if (const auto layout = find_local_oci_layout(base, workspace)) {
      // A layout that lacks the blob, or whose manifest gives no entry, does not end the search:
      // the built-in rows are still tried.
      if (auto entry = read_layout_manifest_details(base, *layout, hex, std::nullopt)) return entry;
    }
  }
  for (auto& row : list_catalogue_lock_details()) {
    // The whole reference has to match, version part included: the Git row is found as "git:1.1.5"
    // under its namespace, but not as plain "git".
    if (row.reference == reference.reference) return std::move(row.entry);
  }
  return std::nullopt;
}

std::optional<VersionEntry> resolve_lock_details(std::string_view reference,
                                                 const std::optional<std::filesystem::path>& workspace) {
  return resolve_lock_details(catalogue::classify_reference(reference), workspace);
}

std::expected<OutdatedEntry, std::string> compute_outdated_entry(
    const OutdatedCandidate& candidate, const Lockfile* stored, const std::optional<std::filesystem::path>& workspace) {
  // The candidate holds only text, so its key is classified here; the other overload passes on the
  // reference it already has.
  return compute_entry(candidate, catalogue::classify_reference(candidate.key), stored, workspace);
}

std::expected<OutdatedEntry, std::string> compute_outdated_entry(
    const catalogue::Reference& key, const Lockfile* stored, const std::optional<std::filesystem::path>& workspace) {
  return compute_entry(make_outdated_candidate(key), key, stored, workspace);
}

json build_outdated_entry_json(const OutdatedEntry& entry) {
  // Starting from an explicit object makes an entry with no members print as {}, where a
  // default-made json value would print as null.
  json object = json::object();
  if (entry.current) object["current"] = *entry.current;
  if (entry.wanted) object["wanted"] = *entry.wanted;
  if (entry.latest) object["latest"] = *entry.latest;
  if (entry.wanted_major) object["wantedMajor"] = *entry.wanted_major;
  if (entry.latest_major) object["latestMajor"] = *entry.latest_major;
  return object;
}

}  // namespace davuriderivo::features
