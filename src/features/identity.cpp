/*
 * Ranks fetched Features and finds which present Feature answers a reference. The two questions
 * use different data: compare_features goes through identity, tag, options and digest, with
 * compare_json_values settling the options, while match_feature_reference looks at the kind and
 * the identity text alone. The accepted texts come from matched_identity_texts, so a lookup by
 * index and a direct match follow the same rule.
 */
#include "features/identity.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::features {

using nlohmann::json;

namespace {

// These names are sort keys, so changing one reorders values. The three number kinds share a name,
// which sends 1 and 1.0 to the text comparison.
std::string_view type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "binary";
  }
}

}  // namespace

std::strong_ordering compare_json_values(const json& a, const json& b) {
  const std::string_view a_type = type_name(a);
  const std::string_view b_type = type_name(b);
  if (a_type != b_type) return a_type <=> b_type;
  if (a.is_boolean()) return a.get<bool>() <=> b.get<bool>();
  // Comparing floating point values gives only a partial order in C++; comparing their texts gives
  // the strong order this function returns.
  if (a.is_number()) return base::to_compact_json(a) <=> base::to_compact_json(b);
  if (a.is_string()) return a.get_ref<const std::string&>() <=> b.get_ref<const std::string&>();
  if (a.is_array() || a.is_object()) {
    // Past this check both sizes are equal, so the loops below can take their bounds from a alone.
    if (a.size() != b.size()) return a.size() <=> b.size();
    if (a.is_array()) {
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto order = compare_json_values(a[i], b[i]); order != 0) return order;
      }
      return std::strong_ordering::equal;
    }
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
      if (auto order = left.key() <=> right.key(); order != 0) return order;
      if (auto order = compare_json_values(left.value(), right.value()); order != 0) return order;
    }
  }
  return std::strong_ordering::equal;
}

std::strong_ordering compare_features(const ResolvedFeature& a, const ResolvedFeature& b) {
  const FeatureIdentity& left = a.identity;
  const FeatureIdentity& right = b.identity;
  if (left.kind != right.kind) {
    if (auto order = a.user_reference <=> b.user_reference; order != 0) return order;
    return feature_source_kind_name(left.kind) <=> feature_source_kind_name(right.kind);
  }
  if (auto order = left.text <=> right.text; order != 0) return order;
  if (left.kind != FeatureSourceKind::Oci) return compare_json_values(a.options, b.options);
  // With equal options, tag 2 with digest d1 comes before no tag with d2, and that before tag 1
  // with d3, yet tag 2 comes after tag 1. Such a cycle is why a general sort must not be given
  // this order.
  if (left.tag && right.tag) {
    if (auto order = *left.tag <=> *right.tag; order != 0) return order;
  }
  if (auto order = compare_json_values(a.options, b.options); order != 0) return order;
  return left.manifest_digest <=> right.manifest_digest;
}

bool match_feature_reference(const ResolvedFeature& candidate, const ResolvedFeature& target) {
  if (candidate.identity.kind != target.identity.kind) return false;
  const std::vector<std::string> texts = matched_identity_texts(target);
  return std::find(texts.begin(), texts.end(), candidate.identity.text) != texts.end();
}

std::vector<std::string> matched_identity_texts(const ResolvedFeature& target) {
  std::vector<std::string> texts{target.identity.text};
  if (target.identity.kind != FeatureSourceKind::Oci) return texts;
  const std::string& resource = target.identity.text;
  const std::size_t slash = resource.rfind('/');
  // Without a slash there is no namespace to join the known ids to, so they are not used.
  if (slash == std::string::npos) return texts;
  // For "r.io/ns/old" the last slash is at 7, which leaves "r.io/ns"; the known id "New-Name" then
  // gives "r.io/ns/new-name".
  const std::string_view namespace_part = std::string_view(resource).substr(0, slash);
  for (const std::string& id : target.known_ids)
    texts.push_back(fmt::format("{}/{}", namespace_part, base::ascii_lower(id)));
  return texts;
}

}  // namespace davuriderivo::features
