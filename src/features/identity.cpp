#include "features/identity.hpp"

#include <string_view>

#include "base/jsonc.hpp"

namespace davuriderivo::features {

using nlohmann::json;

namespace {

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
  if (a.is_number()) return base::to_compact_json(a) <=> base::to_compact_json(b);
  if (a.is_string()) return a.get_ref<const std::string&>() <=> b.get_ref<const std::string&>();
  if (a.is_array() || a.is_object()) {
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

}  // namespace davuriderivo::features
