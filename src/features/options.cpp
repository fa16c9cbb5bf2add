/*
 * Turns a Feature's metadata and the options given for it into option values, an install
 * environment and a report entry. The environment is built from the merged values, so a declared
 * default reaches it even when nothing was given. The report entry does not merge by itself: its
 * caller passes the option values next to the raw options. No state is kept between calls, and the
 * inputs are only read.
 */
#include "features/options.hpp"

#include "base/env.hpp"
#include "base/jsonc.hpp"

namespace davuriderivo::features {

using nlohmann::json;

json collect_feature_option_values(const json& metadata, const json& options) {
  json values = json::object();
  if (metadata.is_object()) {
    if (auto declared = metadata.find("options"); declared != metadata.end() && declared->is_object()) {
      for (const auto& [name, declaration] : declared->items()) {
        // A declaration such as "broken": 3 has no members to search, so it is passed over and its
        // siblings still count.
        if (!declaration.is_object()) continue;
        // Presence decides, not the value: a default of null is stored, while an option without a
        // default gets no entry at all.
        if (auto fallback = declaration.find("default"); fallback != declaration.end()) values[name] = *fallback;
      }
    }
  }
  if (options.is_object()) {
    // Runs after the defaults so that a given value wins: default "lts" with given "18" ends as
    // "18".
    for (const auto& [name, value] : options.items()) values[name] = value;
  }
  return values;
}

std::string option_id_to_env_name(std::string_view id) {
  std::string name;
  name.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c >= 'a' && c <= 'z') {
      name.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('_');
      // One "_" per character, so skip the continuation bytes of a multi-byte one.
      while (c >= 0xC0 && i + 1 < id.size() && (static_cast<unsigned char>(id[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  // "2fa" is "2FA" by now, so lead is 1 and the result is "_FA". With "1_2_3" nothing else is
  // found and the whole name becomes "_". An empty id has run 0 and stays empty.
  const auto lead = name.find_first_not_of("0123456789_");
  if (lead != 0) {
    const std::size_t run = lead == std::string::npos ? name.size() : lead;
    if (run > 0) name.replace(0, run, "_");
  }
  return name;
}

std::vector<OptionEnvPair> build_feature_option_env(const json& metadata, const json& options) {
  std::vector<OptionEnvPair> env;
  const json values = collect_feature_option_values(metadata, options);
  for (const auto& [name, value] : values.items()) {
    env.emplace_back(option_id_to_env_name(name), base::json_value_to_text(value));
  }
  return env;
}

namespace {

// The object member `key` of `object`, inserted as {} when absent; null when it has another type.
json* object_member(json& object, const char* key) {
  // operator[] inserts null for an absent key, so the next test covers an absent member and an
  // explicit null alike.
  json& member = object[key];
  if (member.is_null()) member = json::object();
  return member.is_object() ? &member : nullptr;
}

// Moves the taken top-level member under customizations.vscode.<key>; false (nothing changed
// below) when a member on the way has a type that cannot hold it.
bool move_under_vscode(json& entry, const char* key, const json& taken) {
  const bool wants_array = std::string_view(key) == "extensions";
  // The whole path is checked before the first insertion, so a refusal leaves no half-built
  // customizations object in the entry.
  const json* customizations = base::find_member(entry, "customizations");
  if (customizations && !customizations->is_object()) return false;
  if (customizations) {
    const json* vscode = base::find_member(*customizations, "vscode");
    if (vscode && !vscode->is_object()) return false;
    if (vscode) {
      const json* target = base::find_member(*vscode, key);
      if (target && (wants_array ? !target->is_array() : !target->is_object())) return false;
    }
  }
  // The inner pointer is dereferenced unchecked; this relies on the type checks above having
  // returned already.
  json* vscode = object_member(*object_member(entry, "customizations"), "vscode");
  json& target = (*vscode)[key];
  if (target.is_null()) target = wants_array ? json::array() : json::object();
  if (wants_array && taken.is_array()) {
    // Appended after the existing elements, without removing duplicates.
    for (const json& element : taken) target.push_back(element);
  } else if (!wants_array && taken.is_object()) {
    // On a shared name the top-level value replaces the one already under vscode.
    for (const auto& [name, value] : taken.items()) target[name] = value;
  }
  return true;
}

}  // namespace

json build_feature_entry_json(const json& metadata, const json& option_values, const json& options) {
  json entry = metadata.is_object() ? metadata : json::object();
  // Replaces the metadata's option declarations with the plain values; "value" below keeps the
  // options exactly as given, which may be a string.
  entry["options"] = option_values;
  entry["value"] = options;
  entry["included"] = true;
  for (const char* key : {"extensions", "settings"}) {
    auto found = entry.find(key);
    if (found == entry.end()) continue;
    json taken = std::move(*found);
    entry.erase(key);
    // The move only reads taken, so it is still whole here and can go back under its old key. Each
    // key is decided alone: one may stay while the other moves.
    if (!move_under_vscode(entry, key, taken)) entry[key] = std::move(taken);
  }
  return entry;
}

}  // namespace davuriderivo::features
