/*
 * Writes JSON values and strings as YAML text for compose override files. Strings end up in single
 * quotes, or in double quotes with escapes when they hold characters that cannot stand raw; in
 * values "$" is doubled, in keys it is not. The block writers call each other recursively:
 * emit_yaml_value handles a key with its value, emit_yaml_sequence_element handles a list element,
 * and each passes the indentation of its children down. They return complete lines with a line
 * break at the end, unlike quote_yaml_sequence_items, which puts the break before each item.
 */
#include "image/compose/override_yaml.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::image::compose {

namespace {

// Characters that a YAML reader either refuses raw or reads as a line break: C0 controls but tab,
// DEL, the C1 block (NEL among them), the line and paragraph separators, BOM and the non-characters.
bool needs_escape_in_yaml(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
         c == 0xFFFE || c == 0xFFFF;
}

bool is_plain_key_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return true;
  // A leading "-" or "." is refused because a key starting that way could be read as something
  // else, for example a list dash.
  return !first && (c == '-' || c == '.');
}

// Keys that are read back as the same string when written plain; all others are quoted.
std::string yaml_key(std::string_view key) {
  bool plain = !key.empty();
  for (std::size_t i = 0; plain && i < key.size(); ++i) plain = is_plain_key_char(key[i], i == 0);
  // Words a YAML reader would take for a boolean or null rather than a string.
  static const std::vector<std::string_view> kReserved = {"true", "false", "null", "yes", "no", "on", "off"};
  // The comparison uses the lower-case form, so "No" and "TRUE" are quoted as well.
  if (plain && std::find(kReserved.begin(), kReserved.end(), base::ascii_lower(key)) != kReserved.end()) {
    plain = false;
  }
  return plain ? std::string(key) : yaml_quoted_key(key);
}

// Escapes one character into a double-quoted (JSON, and so YAML) string.
void append_escaped(std::string& out, std::string_view text, std::size_t pos, const base::Utf8Char& character) {
  const char32_t c = character.value;
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (needs_escape_in_yaml(c)) {
    // Four hex digits are enough, because needs_escape_in_yaml accepts nothing above 0xFFFF.
    // Higher characters are copied as their UTF-8 bytes.
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out.append(text.substr(pos, character.length));
  }
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto character = base::decode_utf8_at(text, pos);
    append_escaped(out, text, pos, character);
    // The decoder's length moves the loop on, so it has to be at least one for every position.
    pos += character.length;
  }
  out += '"';
  return out;
}

// Single quotes keep a text as it is unless it holds a line break or a character YAML refuses raw.
bool fits_single_quotes(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto character = base::decode_utf8_at(text, pos);
    if (needs_escape_in_yaml(character.value)) return false;
    pos += character.length;
  }
  return true;
}

std::string scalar_text(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Strings are quoted even when they look like another type, so the string "true" does not come
  // back as a boolean. Arrays and objects are handled by the callers before they get here.
  if (value.is_string()) return yaml_quoted_value(value.get_ref<const std::string&>());
  return base::to_compact_json(value);
}

}  // namespace

// The two passes touch different characters and do not affect each other: `it's $HOME` becomes
// `it''s $$HOME`.
std::string quote_yaml_scalar(std::string_view text) {
  std::string quotes_doubled;
  quotes_doubled.reserve(text.size());
  for (char c : text) {
    quotes_doubled += c;
    if (c == '\'') quotes_doubled += '\'';
  }
  std::string out;
  out.reserve(quotes_doubled.size());
  for (char c : quotes_doubled) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::string yaml_quoted_value(std::string_view text) {
  if (!fits_single_quotes(text)) {
    // Only "$" is doubled here. quote_yaml_scalar would also double apostrophes, and inside double
    // quotes both would be read as text.
    std::string dollars_doubled;
    for (char c : text) {
      dollars_doubled += c;
      if (c == '$') dollars_doubled += '$';
    }
    return double_quoted(dollars_doubled);
  }
  return "'" + quote_yaml_scalar(text) + "'";
}

std::string yaml_quoted_key(std::string_view name) {
  if (!fits_single_quotes(name)) return double_quoted(name);
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string quote_yaml_sequence_items(const std::vector<std::string>& items) {
  std::string out;
  // The line break comes first, so the result can follow a key's colon directly and has no line
  // break at its end.
  for (const auto& item : items) out += "\n      - " + yaml_quoted_value(item);
  return out;
}

std::string format_json_string_sequence(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    // "$" is passed through unchanged here, so a caller that needs it doubled must do that
    // beforehand.
    out += double_quoted(items[i]);
  }
  out += ']';
  return out;
}

std::string emit_yaml_value(std::string_view key, const nlohmann::json& value, std::size_t indent,
                            std::string_view prefix) {
  std::string out = std::string(indent, ' ') + std::string(prefix) + yaml_key(key);
  // Children go two columns deeper than the key, and the prefix counts as part of the key's
  // column. With indent 2 and prefix "- " the key stands at column 4 and its children at column 6.
  const std::size_t inner = indent + prefix.size() + 2;
  if (value.is_array()) {
    out += ":\n";
    for (const auto& element : value) out += emit_yaml_sequence_element(element, inner);
  } else if (value.is_object()) {
    out += ":\n";
    for (const auto& [member, member_value] : value.items()) out += emit_yaml_value(member, member_value, inner, "");
  } else {
    out += ": " + scalar_text(value) + "\n";
  }
  return out;
}

std::string emit_yaml_sequence_element(const nlohmann::json& value, std::size_t indent) {
  if (value.is_array()) {
    // A nested array gets a dash alone on its line, and its elements follow two columns deeper.
    std::string out = std::string(indent, ' ') + "-\n";
    for (const auto& element : value) out += emit_yaml_sequence_element(element, indent + 2);
    return out;
  }
  if (value.is_object()) {
    std::string out;
    bool first = true;
    for (const auto& [member, member_value] : value.items()) {
      // The first member shares the line with the dash. The others are indented by two more, the
      // width of "- ", so that all of them line up as one mapping.
      out += first ? emit_yaml_value(member, member_value, indent, "- ")
                   : emit_yaml_value(member, member_value, indent + 2, "");
      first = false;
    }
    return out;
  }
  return std::string(indent, ' ') + "- " + scalar_text(value) + "\n";
}

std::string emit_yaml_sequence_item(const nlohmann::json& object) {
  std::string out;
  bool first = true;
  for (const auto& [member, member_value] : object.items()) {
    // The fixed 6 and 8 match the item indentation of quote_yaml_sequence_items; the two must
    // change together if lists are to stay aligned.
    out += first ? emit_yaml_value(member, member_value, 6, "- ") : emit_yaml_value(member, member_value, 8, "");
    first = false;
  }
  return out;
}

}  // namespace davuriderivo::image::compose
