#pragma once
// When two fetched Features are the same Feature, the order in which Features that become
// installable together are installed, and whether a present Feature answers a reference that
// names it (perhaps by a former id).

#include <compare>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/source.hpp"

namespace davuriderivo::features {

/// A total order on JSON values: by type name first ("array" < "boolean" < "null" < "number" <
/// "object" < "string"), numbers by their written text, arrays and objects by size first and then
/// element by element (objects key, then value, in key order).
std::strong_ordering compare_json_values(const nlohmann::json& a, const nlohmann::json& b);

/// The order of fetched Features, and what "the same Feature" means in resolution: different
/// kinds by reference text, then kind name; same kind by identity text, then (OCI) tag when both
/// have one, then the requester's options value, then (OCI) manifest digest. Skipping the tag when
/// one side lacks it makes this no strict weak ordering: sort with a stable insertion sort.
std::strong_ordering compare_features(const ResolvedFeature& a, const ResolvedFeature& b);

/// True when a present Feature (`candidate`) is the one a reference's fetched Feature (`target`)
/// names: equal identity text for non-OCI kinds; for OCI an equal resource, or the candidate's
/// resource is the target's namespace joined with one of its known ids, lower-cased.
bool match_feature_reference(const ResolvedFeature& candidate, const ResolvedFeature& target);

/// The identity texts that match_feature_reference accepts in a candidate of the target's kind:
/// the target's own text first, then for OCI its namespace joined with each known id, lower-cased.
std::vector<std::string> matched_identity_texts(const ResolvedFeature& target);

}  // namespace davuriderivo::features
