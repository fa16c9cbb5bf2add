/*
 * These tests fix how feature versions are parsed, ordered and looked up without a network, from
 * two local sources: OCI layouts in a workspace and the built-in catalogue tables. LayoutWriter
 * puts layouts into temporary folders, and the lookups then merge them with the tables into
 * version lists, lock details and outdated entries. The expected versions and digests come partly
 * from the catalogue, so a change to its entries for these features changes the results here as
 * well. Where a test passes no workspace, the tables are the sole source.
 */
#include "features/version_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "base/settings.hpp"
#include "catalogue/catalogue.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::features {
namespace {

using nlohmann::json;

// The layout tests need an id in the default namespace, because a layout stored under another
// registry such as localhost:5000 is not read.
const std::string kGit = fmt::format("{}/git", base::kDefaultFeaturesNamespace);
// Held as a std::string so that the tests can append tags, digests and a bare ":" to it.
const std::string kTarballA(catalogue::kCatalogueTarballFeatureA);

// A local OCI layout in a workspace, written the way publish writes one.
class LayoutWriter {
 public:
  // The workspace is kept by reference and must outlive the writer. The constructor writes just
  // the oci-layout marker; index.json first appears with the first index entry, so a fresh writer
  // gives a layout that is found but lists nothing.
  LayoutWriter(const testbed::TempDir& workspace, const std::string& reference)
      : workspace_(workspace), folder_(".davuriderivo/oci-layouts/" + reference) {
    workspace_.write(folder_ + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  }

  /// Adds a manifest whose metadata annotation holds `metadata`; returns its hex digest.
  std::string add(const std::string& ref_name, const json& metadata) {
    // The metadata is JSON text inside a JSON string, so a reader has to parse the manifest first
    // and the annotation after it.
    const json manifest = {{"schemaVersion", 2},
                           {"layers", json::array()},
                           {"annotations", {{"dev.containers.metadata", base::to_compact_json(metadata)}}}};
    const std::string text = base::to_compact_json(manifest);
    // The digest covers exactly the bytes stored in the blob, so the same text has to be hashed
    // and written. Two calls with equal metadata therefore share one blob and differ only in their
    // index entries.
    const std::string hex = base::compute_sha256_hex(text);
    workspace_.write(folder_ + "/blobs/sha256/" + hex, text);
    add_index_entry(ref_name, "sha256:" + hex);
    return hex;
  }

  // Takes the digest as given and writes no blob, which lets a test list an entry with a foreign
  // algorithm or a digest that leads nowhere.
  void add_index_entry(const std::string& ref_name, const std::string& digest) {
    index_["manifests"].push_back(
        {{"digest", digest}, {"annotations", {{"org.opencontainers.image.ref.name", ref_name}}}});
    // The index is rewritten in full from the entries gathered so far, so after each call the file
    // on disk is complete and valid JSON.
    workspace_.write(folder_ + "/index.json", base::to_compact_json(index_));
  }

 private:
  const testbed::TempDir& workspace_;
  std::string folder_;
  json index_ = {{"schemaVersion", 2}, {"manifests", json::array()}};
};

// An absent list and an empty one both come out as an empty vector. A test that cares about the
// difference has to compare with std::nullopt itself.
std::vector<std::string> versions_of(const std::optional<std::vector<VersionEntry>>& entries) {
  std::vector<std::string> out;
  if (entries) {
    for (const auto& entry : *entries) out.push_back(entry.version);
  }
  return out;
}

// A version is one to three decimal parts joined by dots, with at most one leading "+", and the
// whole text has to match. Parts that are not given are stored as 0, while the kind records how
// many there were.
TEST(PartialVersion, ParsesOneToThreeUnsignedParts) {
  using Kind = PartialVersion::Kind;
  struct Case {
    std::string text;
    std::optional<PartialVersion> expected;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value; one more gives no version instead
  // of wrapping to 0. Leading zeros are accepted, so "007" is read as 7.
  const std::vector<Case> cases = {
      {"1", PartialVersion{Kind::Major, 1, 0, 0}},
      {"+1.2", PartialVersion{Kind::MajorMinor, 1, 2, 0}},
      {"1.2.3", PartialVersion{Kind::Full, 1, 2, 3}},
      {"18446744073709551615.0.007", PartialVersion{Kind::Full, 18446744073709551615ull, 0, 7}},
      {"18446744073709551616", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1.x", std::nullopt},
      {"latest", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_partial_version(c.text), c.expected) << c.text;

  // The filter keeps the input order and the original spelling: "+0.1.2" stays with its sign, "1"
  // and "1.2" go because they have too few parts, and "v1.0.0" goes because the "v" does not
  // parse.
  EXPECT_EQ(keep_full_version_tags({"latest", "1", "1.2", "2.0.0", "v1.0.0", "1.0.0", "+0.1.2"}),
            (std::vector<std::string>{"2.0.0", "1.0.0", "+0.1.2"}));
}

TEST(PartialVersion, DescendingOrderIsNumericThenByteWise) {
  // Sorting these by bytes would put 1.9.0 above 1.10.0 and 2 above 10, so the list tells a
  // numeric order from a textual one.
  std::vector<std::string> versions = {"1.9.0", "2", "1.10.0", "0.3", "2.0.0", "10"};
  // A negative result means the first argument is newer and goes first. The sort has to be stable,
  // since std::sort may return equal elements in either order.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const auto& a, const auto& b) { return compare_versions_descending(a, b) < 0; });
  // 2 and 2.0.0 are equal and keep their input order.
  EXPECT_EQ(versions, (std::vector<std::string>{"10", "2", "2.0.0", "1.10.0", "1.9.0", "0.3"}));

  EXPECT_TRUE(compare_versions_descending("latest", "9.9.9") < 0);  // "l" is above every digit
  EXPECT_TRUE(compare_versions_descending("v2", "v10") < 0);        // both unparsed: bytes
  EXPECT_TRUE(compare_versions_descending("v1", "v1.0") > 0);       // a prefix is the smaller
  // Missing parts count as zero, so different spellings can compare equal; equality here does not
  // mean equal text.
  EXPECT_TRUE(compare_versions_descending("1", "1.0.0") == 0);
}

// The cut is looked for after the last slash, which keeps the colon of a port or of "https:" out
// of it.
TEST(StripFeatureVersion, CutsTheTagOrDigestAfterThePath) {
  // With both a tag and a digest only the digest goes, so "node:1@sha256:abc" becomes "node:1".
  // ":1" stays whole, as cutting it would leave an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"reg.dev/davuriderivos/features/node:1", "reg.dev/davuriderivos/features/node"},
      {"reg.dev/x/node@sha256:abc", "reg.dev/x/node"},
      {"reg.dev/x/node:1@sha256:abc", "reg.dev/x/node:1"},
      {"localhost:5000/feature", "localhost:5000/feature"},
      {"localhost:5000/feature:2", "localhost:5000/feature"},
      {"owner/repo/feature@beta", "owner/repo/feature"},
      {"node:1", "node"},
      {":1", ":1"},
      {"node", "node"},
      {"https://host/a/f.tgz", "https://host/a/f.tgz"},
      {"https://host/a/f.tgz:2", "https://host/a/f.tgz"},
  };
  for (const auto& [reference, expected] : cases) EXPECT_EQ(strip_feature_version(reference), expected) << reference;
}

TEST(LocalVersions, MergesLayoutAndTablesNewestFirstOncePerVersion) {
  testbed::TempDir workspace;
  LayoutWriter layout(workspace, kGit);
  // The metadata names no version, so the entry takes 1.3.0 from its ref name. The number in
  // dependsOn is dropped and the strings around it are kept in order.
  const std::string newer = layout.add("1.3.0", {{"id", "git"}, {"dependsOn", {"a", 1, "b"}}});
  // An empty dependsOn list must come back as an empty list, which is not the same as the absent
  // one a table entry has below.
  const std::string local_115 = layout.add("1.1.5", {{"id", "git"}, {"dependsOn", json::array()}});
  layout.add("1.2", {{"version", "1.2.9"}});                                  // not a full ref.name: ignored
  layout.add("latest", {{"version", "9.0.0"}});                               // ignored
  layout.add_index_entry("1.4.0", "sha512:00");                               // not a sha256 digest: ignored
  layout.add_index_entry("1.5.0", "sha256:../../../../../../../etc/passwd");  // no blob of that name
  layout.add("0.9.0", {{"version", "0.8.0"}});                                // the metadata's own version wins

  const auto entries = list_local_feature_versions(kGit, workspace.path());
  // The layout supplies 1.3.0, 1.1.5 and 0.8.0, and the tables add 1.2.0, 1.0.5 and 1.0.4. The
  // tables also hold 1.1.5, but a version is listed once.
  EXPECT_EQ(versions_of(entries), (std::vector<std::string>{"1.3.0", "1.2.0", "1.1.5", "1.0.5", "1.0.4", "0.8.0"}));
  // Stops the test here when there is no list, because the checks below dereference it.
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0],
            (VersionEntry{"1.3.0", kGit + "@sha256:" + newer, "sha256:" + newer, std::vector<std::string>{"a", "b"}}));
  // The layout's 1.1.5 is listed, not the tables' one.
  EXPECT_EQ((*entries)[2],
            (VersionEntry{"1.1.5", kGit + "@sha256:" + local_115, "sha256:" + local_115, std::vector<std::string>{}}));
  // The tables' entry carries no dependency list at all, hence std::nullopt in the last field.
  EXPECT_EQ((*entries)[1], (VersionEntry{"1.2.0", kGit + "@" + std::string(catalogue::kCatalogueDigestGit_1_2_0),
                                         std::string(catalogue::kCatalogueDigestGit_1_2_0), std::nullopt}));
  // The latest version is the head of the merged list, so a layout newer than the tables wins.
  EXPECT_EQ(find_latest_feature_version(kGit, workspace.path()), "1.3.0");

  // Without a workspace only the tables answer.
  EXPECT_EQ(find_latest_feature_version(kGit, std::nullopt), "1.2.0");
  EXPECT_EQ(versions_of(list_local_feature_versions(base::kTestNamespacePath.data() + std::string("/dependson/E"),
                                                    std::nullopt)),
            (std::vector<std::string>{"2.0.0", "1.0.0"}));
  // A reference known to neither source gives no list rather than an empty one.
  EXPECT_EQ(list_local_feature_versions("reg.dev/x/unknown", workspace.path()), std::nullopt);
}

TEST(LocalVersions, LayoutsAreReadOnlyUnderTheDefaultRegistryAndNeverFail) {
  testbed::TempDir workspace;
  // This layout is complete, with marker, index and blob, so the refusal below is due to its
  // registry and not to a missing file.
  LayoutWriter other(workspace, "localhost:5000/x/git");
  other.add("1.0.0", {{"id", "git"}});
  EXPECT_EQ(find_local_oci_layout("localhost:5000/x/git", workspace.path()), std::nullopt);
  EXPECT_EQ(find_local_oci_layout(kGit, workspace.path()), std::nullopt);  // no oci-layout file
  LayoutWriter layout(workspace, kGit);
  EXPECT_EQ(find_local_oci_layout(kGit, workspace.path()), workspace.path() / ".davuriderivo" / "oci-layouts" / kGit);
  EXPECT_EQ(find_local_oci_layout(kGit, std::nullopt), std::nullopt);
  // A ".." component would leave the layouts folder: not looked at.
  testbed::TempDir outside;
  LayoutWriter escaped(outside, "x");
  // The four ".." lead from the host folder up through oci-layouts and .davuriderivo to the
  // workspace and then its parent, where the other temporary folder lies beside it.
  const std::string climbing = std::string(base::kDefaultRegistryHost) + "/../../../../" +
                               outside.path().filename().string() + "/.davuriderivo/oci-layouts/x";
  // Proves that the climbing path does reach a real layout. Without this check the next
  // expectation would also pass for a path that simply does not exist.
  ASSERT_TRUE(std::filesystem::exists(workspace.path() / ".davuriderivo/oci-layouts" / climbing / "oci-layout"));
  EXPECT_EQ(find_local_oci_layout(climbing, workspace.path()), std::nullopt);

  // A broken index.json or manifest contributes nothing.
  workspace.write(".davuriderivo/oci-layouts/" + kGit + "/index.json", "{not json");
  // The layout is still found by its marker file, but with an unreadable index the answer falls
  // back to the tables' 1.2.0.
  EXPECT_EQ(find_latest_feature_version(kGit, workspace.path()), "1.2.0");
  // The blob has a name of SHA-256 length and parses as JSON but lacks the metadata annotation.
  // The version handed in does not make an entry out of it.
  const std::string hex(64, 'a');
  workspace.write(".davuriderivo/oci-layouts/" + kGit + "/blobs/sha256/" + hex, R"({"annotations":{}})");
  EXPECT_EQ(read_layout_manifest_details(kGit, workspace.path() / ".davuriderivo/oci-layouts" / kGit, hex, "1.0.0"),
            std::nullopt);
}

TEST(LockDetails, PinnedReferencesReadTheLayoutElseTheTable) {
  testbed::TempDir workspace;
  LayoutWriter layout(workspace, kGit);
  const std::string hex = layout.add("1.3.0", {{"version", "1.3.0"}, {"dependsOn", {"x"}}});
  // This manifest's version stands only in the index's ref name, which a listing would use but a
  // pinned lookup does not.
  const std::string unversioned = layout.add("1.4.0", {{"id", "git"}});

  EXPECT_EQ(resolve_lock_details(kGit + "@sha256:" + hex, workspace.path()),
            (VersionEntry{"1.3.0", kGit + "@sha256:" + hex, "sha256:" + hex, std::vector<std::string>{"x"}}));
  // A pinned layout manifest's version comes from its metadata alone.
  EXPECT_EQ(resolve_lock_details(kGit + "@sha256:" + unversioned, workspace.path()), std::nullopt);

  // No layout was written for git-lfs, so its digest is found in the tables although a workspace
  // is given.
  const std::string lfs =
      fmt::format("{}/git-lfs@{}", base::kDefaultFeaturesNamespace, catalogue::kCatalogueDigestGitLfs_1_0_6);
  EXPECT_EQ(resolve_lock_details(lfs, workspace.path()),
            (VersionEntry{"1.0.6", lfs, std::string(catalogue::kCatalogueDigestGitLfs_1_0_6), std::nullopt}));
  // A tarball address counts as exact without tag or digest. It stays its own resolved reference,
  // while the digest comes from the tables.
  EXPECT_EQ(resolve_lock_details(kTarballA, std::nullopt),
            (VersionEntry{"2.0.1", kTarballA, std::string(catalogue::kCatalogueDigestTarballFeatureA),
                          std::vector<std::string>{std::string(base::kTestNamespacePath) + "/dependson/E"}}));
  // A full version tag resolves to the digest form, so the lock entry no longer depends on the
  // tag.
  EXPECT_EQ(resolve_lock_details(kGit + ":1.1.5", std::nullopt)->resolved,
            kGit + "@" + std::string(catalogue::kCatalogueDigestGit_1_1_5));
  // No neighbouring version is offered in place of one that the tables lack.
  EXPECT_EQ(resolve_lock_details(kGit + ":1.1.6", std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_lock_details(kGit, std::nullopt), std::nullopt);  // exact references only
}

// outdated reads "x:" as "x": no tag, so wanted follows the lockfile or the latest, as without it.
TEST(OutdatedEntry, AnEmptyTagIsNoTag) {
  // The three references cover a tarball address, a full feature path and a bare name, which need
  // not be classified the same way.
  for (const std::string& untagged : {kTarballA, kGit, std::string("node")}) {
    const OutdatedCandidate plain = make_outdated_candidate(catalogue::classify_reference(untagged));
    const OutdatedCandidate empty = make_outdated_candidate(catalogue::classify_reference(untagged + ":"));
    // The key keeps the colon because it is what the lockfile is searched by; only the base loses
    // it.
    EXPECT_EQ(empty.key, untagged + ":");
    EXPECT_EQ(empty.base, plain.base) << untagged;
    EXPECT_EQ(empty.tag, std::nullopt) << untagged;
    EXPECT_EQ(empty.digest, std::nullopt) << untagged;
  }
  Lockfile stored;
  stored.features[kTarballA + ":"] = {"1.0.0", kTarballA, "sha256:00", std::nullopt};
  // The lockfile holds this key at 1.0.0 and there is no tag, so current and wanted are both 1.0.0
  // while latest comes from the tables.
  const auto entry = compute_outdated_entry(make_outdated_candidate(catalogue::classify_reference(kTarballA + ":")),
                                            &stored, std::nullopt);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(base::to_compact_json(build_outdated_entry_json(*entry)),
            R"({"current":"1.0.0","latest":"2.0.1","latestMajor":"2","wanted":"1.0.0","wantedMajor":"1"})");
}

TEST(OutdatedEntry, TarballCandidatesFollowTagLockfileAndTables) {
  Lockfile stored;
  // The two keys hold different versions, so the current value in the result shows which entry was
  // read.
  stored.features[kTarballA] = {"1.0.0", kTarballA, "sha256:00", std::nullopt};
  stored.features[kTarballA + ":2"] = {"1.5.0", kTarballA, "sha256:00", std::nullopt};
  // A digest that is not the tables' one for this tarball, so neither current nor wanted can be
  // derived from it.
  const std::string pinned = kTarballA + "@sha256:" + std::string(64, 'b');
  struct Case {
    std::string key;
    std::optional<std::string> tag;
    std::optional<std::string> digest;
    const Lockfile* lockfile;
    std::string expected;
  };
  // For ":2", current is the locked 1.5.0 and wanted is the newest version that fits 2, which is
  // 2.0.1. Without a lockfile, current takes the wanted version. Tags that fit no listed version,
  // such as 2.0.2, 3 and beta, leave both out, and an address without versions gives an empty
  // object.
  const std::vector<Case> cases = {
      {kTarballA, std::nullopt, std::nullopt, nullptr, R"({"latest":"2.0.1","latestMajor":"2"})"},
      {kTarballA, std::nullopt, std::nullopt, &stored,
       R"({"current":"1.0.0","latest":"2.0.1","latestMajor":"2","wanted":"1.0.0","wantedMajor":"1"})"},
      // With a tag, wanted follows the tag even when the lockfile holds the key.
      {kTarballA + ":2", "2", std::nullopt, &stored,
       R"({"current":"1.5.0","latest":"2.0.1","latestMajor":"2","wanted":"2.0.1","wantedMajor":"2"})"},
      {kTarballA + ":latest", "latest", std::nullopt, nullptr,
       R"({"current":"2.0.1","latest":"2.0.1","latestMajor":"2","wanted":"2.0.1","wantedMajor":"2"})"},
      {kTarballA + ":2.0", "2.0", std::nullopt, nullptr,
       R"({"current":"2.0.1","latest":"2.0.1","latestMajor":"2","wanted":"2.0.1","wantedMajor":"2"})"},
      {kTarballA + ":2.0.1", "2.0.1", std::nullopt, nullptr,
       R"({"current":"2.0.1","latest":"2.0.1","latestMajor":"2","wanted":"2.0.1","wantedMajor":"2"})"},
      {kTarballA + ":2.0.2", "2.0.2", std::nullopt, nullptr, R"({"latest":"2.0.1","latestMajor":"2"})"},
      {kTarballA + ":3", "3", std::nullopt, nullptr, R"({"latest":"2.0.1","latestMajor":"2"})"},
      {kTarballA + ":beta", "beta", std::nullopt, nullptr, R"({"latest":"2.0.1","latestMajor":"2"})"},
      {pinned, std::nullopt, "sha256:" + std::string(64, 'b'), nullptr, R"({"latest":"2.0.1","latestMajor":"2"})"},
      {"https://host/none.tgz", std::nullopt, std::nullopt, nullptr, "{}"},
  };
  for (const auto& c : cases) {
    // Tag and digest are set by hand, so these cases test the computation apart from the
    // classification of references.
    const OutdatedCandidate candidate{c.key, strip_feature_version(c.key), c.tag, c.digest};
    auto entry = compute_outdated_entry(candidate, c.lockfile, std::nullopt);
    // The message is evaluated only when the assertion fails, which is the one case where the
    // error may be read.
    ASSERT_TRUE(entry) << c.key << ": " << entry.error();
    EXPECT_EQ(base::to_compact_json(build_outdated_entry_json(*entry)), c.expected) << c.key;
  }
}

}  // namespace
}  // namespace davuriderivo::features
