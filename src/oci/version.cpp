#include "oci/version.hpp"

#include <limits>

#include "catalogue/catalogue.hpp"

namespace davuriderivo::oci {
namespace {

using catalogue::kRefNameAnnotation;

std::optional<std::uint64_t> parse_numeric_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::uint64_t>> parse_numeric_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = text.find('.');
    const auto value = parse_numeric_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool full_version_matches(std::string_view tag, const VersionSelector& selector) {
  const auto version = parse_full_version(tag);
  return version && version_matches_selector(*version, selector);
}

const std::string* entry_text(const nlohmann::json& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const std::string* entry_name(const nlohmann::json& entry) {
  if (!entry.is_object()) return nullptr;
  const auto annotations = entry.find("annotations");
  if (annotations == entry.end()) return nullptr;
  return entry_text(*annotations, kRefNameAnnotation);
}

// An exact name ends the search, found with a digest or not.
std::optional<std::optional<std::pair<std::string, std::string>>> find_named_manifest(
    const std::vector<nlohmann::json>& entries, std::string_view tag) {
  for (const auto& entry : entries) {
    const std::string* name = entry_name(entry);
    if (name == nullptr || *name != tag) continue;
    const std::string* digest = entry_text(entry, "digest");
    if (digest == nullptr) return std::optional<std::pair<std::string, std::string>>{};
    return std::optional<std::pair<std::string, std::string>>{{*digest, std::string(tag)}};
  }
  return std::nullopt;
}

// Greater-than for catalogue versions: as versions when both are full ones, else byte-wise text.
bool catalogue_version_greater(const std::string& a, const std::string& b) {
  const auto va = parse_full_version(a);
  const auto vb = parse_full_version(b);
  if (va && vb) return *va > *vb;
  return a > b;
}

}  // namespace

std::optional<VersionTriple> parse_full_version(std::string_view text) {
  const auto parts = parse_numeric_parts(text);
  if (!parts || parts->size() != 3) return std::nullopt;
  return VersionTriple{(*parts)[0], (*parts)[1], (*parts)[2]};
}

std::optional<VersionSelector> parse_version_selector(std::string_view text) {
  const auto parts = parse_numeric_parts(text);
  if (!parts) return std::nullopt;
  if (parts->size() == 1) return VersionSelector{(*parts)[0], std::nullopt};
  if (parts->size() == 2) return VersionSelector{(*parts)[0], (*parts)[1]};
  return std::nullopt;
}

bool version_matches_selector(const VersionTriple& version, const VersionSelector& selector) {
  if (version.major != selector.major) return false;
  return !selector.minor || version.minor == *selector.minor;
}

std::optional<std::size_t> find_first_matching_version(std::span<const std::string> tags,
                                                       const VersionSelector& selector) {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (full_version_matches(tags[i], selector)) return i;
  }
  return std::nullopt;
}

std::string pick_highest_matching_version(std::string start, std::span<const std::string> remaining,
                                          const VersionSelector& selector) {
  std::string best = std::move(start);
  auto best_version = parse_full_version(best);
  for (const std::string& tag : remaining) {
    const auto version = parse_full_version(tag);
    if (!version || !version_matches_selector(*version, selector)) continue;
    if (best_version && *best_version > *version) continue;
    best = tag;
    best_version = version;
  }
  return best;
}

std::optional<std::string> choose_tag_for_selector(std::span<const std::string> tags, const VersionSelector& selector) {
  const auto first = find_first_matching_version(tags, selector);
  if (!first) return std::nullopt;
  return pick_highest_matching_version(tags[*first], tags.subspan(*first + 1), selector);
}

std::optional<std::pair<std::string, std::string>> select_layout_manifest(const std::vector<nlohmann::json>& entries,
                                                                          std::string_view tag) {
  if (auto named = find_named_manifest(entries, tag)) return *named;
  if (tag == "latest" || parse_full_version(tag)) return std::nullopt;
  const auto selector = parse_version_selector(tag);
  if (!selector) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> best;
  std::optional<VersionTriple> best_version;
  for (const auto& entry : entries) {
    const std::string* name = entry_name(entry);
    const std::string* digest = entry_text(entry, "digest");
    if (name == nullptr || digest == nullptr) continue;
    const auto version = parse_full_version(*name);
    if (!version || !version_matches_selector(*version, *selector)) continue;
    if (best_version && !(*version > *best_version)) continue;
    best = {{*digest, *name}};
    best_version = version;
  }
  return best;
}

std::optional<std::pair<std::string, std::string>> pick_highest_catalogue_version(
    std::span<const std::pair<std::string, std::string>> entries) {
  if (entries.empty()) return std::nullopt;
  const std::pair<std::string, std::string>* best = &entries.front();
  for (const auto& entry : entries.subspan(1)) {
    if (!catalogue_version_greater(best->first, entry.first)) best = &entry;
  }
  return *best;
}

std::optional<std::pair<std::string, std::string>> select_catalogue_version(
    std::span<const std::pair<std::string, std::string>> entries, const OciReference& reference) {
  if (entries.empty()) return std::nullopt;
  if (reference.digest) {
    for (const auto& entry : entries) {
      if (entry.second == *reference.digest) return entry;
    }
    return std::nullopt;
  }
  const std::string tag = reference.tag.value_or("latest");
  if (tag == "latest") return pick_highest_catalogue_version(entries);
  if (parse_full_version(tag)) {
    for (const auto& entry : entries) {
      if (entry.first == tag) return entry;
    }
    return std::nullopt;
  }
  const auto selector = parse_version_selector(tag);
  if (!selector) return std::nullopt;
  const std::pair<std::string, std::string>* best = nullptr;
  std::optional<VersionTriple> best_version;
  for (const auto& entry : entries) {
    const auto version = parse_full_version(entry.first);
    if (!version || !version_matches_selector(*version, *selector)) continue;
    if (best_version && *best_version > *version) continue;
    best = &entry;
    best_version = version;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace davuriderivo::oci
