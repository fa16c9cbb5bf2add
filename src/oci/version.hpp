#pragma once
// Versions read from tags: full "x.y.z" releases, partial "x" and "x.y" selectors, and the rules
// that pick one published version for a requested tag.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "oci/reference.hpp"

namespace davuriderivo::oci {

/// A full release version, ordered by major, then minor, then patch.
struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

/// A partial version a tag asks for: Major(major) without `minor`, MajorMinor(major, minor) with it.
struct VersionSelector {
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  friend bool operator==(const VersionSelector&, const VersionSelector&) = default;
};

/// Three "."-separated numeric parts (ASCII digits, one optional leading "+", at most 2^64-1;
/// leading zeros allowed); none for anything else.
std::optional<VersionTriple> parse_full_version(std::string_view text);

/// One or two numeric parts; none for any other count or a bad part.
std::optional<VersionSelector> parse_version_selector(std::string_view text);

/// Whether the version has the selector's major (and minor, when it names one).
bool version_matches_selector(const VersionTriple& version, const VersionSelector& selector);

/// Index of the first tag that is a full version matching the selector; the tags up to and
/// including it are used up. None when no tag matches.
std::optional<std::size_t> find_first_matching_version(std::span<const std::string> tags,
                                                       const VersionSelector& selector);

/// The highest matching full version among `start` and the remaining tags, in order; a later tag
/// equal to the best (1.2.3 and +1.2.3) replaces it. Tags that are no match are skipped.
std::string pick_highest_matching_version(std::string start, std::span<const std::string> remaining,
                                          const VersionSelector& selector);

/// The registry tag a selector chooses from a tag list (first match, then the highest of the
/// rest); none when no tag matches.
std::optional<std::string> choose_tag_for_selector(std::span<const std::string> tags, const VersionSelector& selector);

/// For a local layout's index entries: the (digest, version) of the manifest for a tag. "latest"
/// and full versions need an entry of exactly that name; another tag first looks for its exact
/// name, then a selector takes the highest matching named version (the earliest of equal ones).
/// None when nothing fits or the chosen entry has no digest text.
std::optional<std::pair<std::string, std::string>> select_layout_manifest(const std::vector<nlohmann::json>& entries,
                                                                          std::string_view tag);

/// The highest (version, digest) of the catalogue entries: full versions compare as versions,
/// anything else as text; a later equal entry wins. None for no entries.
std::optional<std::pair<std::string, std::string>> pick_highest_catalogue_version(
    std::span<const std::pair<std::string, std::string>> entries);

/// The catalogue (version, digest) entry a reference asks for: by digest, "latest" (the highest),
/// an exact full version, or the highest match of a selector. None when nothing fits.
std::optional<std::pair<std::string, std::string>> select_catalogue_version(
    std::span<const std::pair<std::string, std::string>> entries, const OciReference& reference);

}  // namespace davuriderivo::oci
