#pragma once
// The YAML text pieces of the generated compose override files. They are written as text (no
// YAML library), so every value and name goes through one of the quoting functions here.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace davuriderivo::image::compose {

/// The inside of a single-quoted value: "'" doubled, then "$" doubled (so compose does not
/// interpolate it). No surrounding quotes.
std::string quote_yaml_scalar(std::string_view text);

/// A value as a quoted YAML scalar that compose reads back as exactly `text`: "'...'" with
/// quote_yaml_scalar, or, when the text holds a line break or a character YAML does not allow
/// raw, a double-quoted scalar with escapes ("$" still doubled).
std::string yaml_quoted_value(std::string_view text);

/// A mapping key or name (service, variable, volume): single-quoted with "'" doubled (double-quoted
/// with escapes like yaml_quoted_value when it must be). Compose does not interpolate keys, so "$"
/// stays as written.
std::string yaml_quoted_key(std::string_view name);

/// For each string "\n      - " and its yaml_quoted_value, concatenated; "" for none.
std::string quote_yaml_sequence_items(const std::vector<std::string>& items);

/// The compact JSON array of the strings (also a YAML flow sequence): quotes, backslashes and
/// control characters escaped, plus the characters YAML would not take raw.
std::string format_json_string_sequence(const std::vector<std::string>& items);

/// One block-sequence item at six spaces: the object's first member after "- ", the others
/// aligned under it; "" for an object without members.
std::string emit_yaml_sequence_item(const nlohmann::json& object);

/// "{indent}{prefix}{key}" and the value: a scalar on the same line, an array or object below.
std::string emit_yaml_value(std::string_view key, const nlohmann::json& value, std::size_t indent,
                            std::string_view prefix);

/// One element of a block sequence at `indent`.
std::string emit_yaml_sequence_element(const nlohmann::json& value, std::size_t indent);

}  // namespace davuriderivo::image::compose
