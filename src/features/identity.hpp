#pragma once
// When two fetched Features are the same Feature, the order in which Features that become
// installable together are installed, and whether a present Feature answers a reference that
// names it (perhaps by a former id).

#include <compare>

#include <nlohmann/json.hpp>

namespace davuriderivo::features {

/// A total order on JSON values: by type name first ("array" < "boolean" < "null" < "number" <
/// "object" < "string"), numbers by their written text, arrays and objects by size first and then
/// element by element (objects key, then value, in key order).
std::strong_ordering compare_json_values(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace davuriderivo::features
