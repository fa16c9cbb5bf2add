/*
 * Turns a configuration's label keys into a compact JSON label and folds such a label back into
 * one object. Reading splits the text into entries and then applies one of three rules per key:
 * the last value wins for single settings, environment objects are united member by member, and
 * hook commands are collected across entries in order. Bad label text ends in an empty result, not
 * an error.
 */
#include "config/metadata.hpp"

#include <array>

#include "base/jsonc.hpp"

namespace davuriderivo::config {

using nlohmann::json;

namespace {

// Only keys listed here reach the label. The fold names its keys separately, so a new key has to
// be added on both sides.
constexpr std::array<std::string_view, 12> kLabelKeys = {
    "waitFor",          "workspaceFolder",   "remoteUser",      "containerUser",        "remoteEnv",
    "containerEnv",     "initializeCommand", "onCreateCommand", "updateContentCommand", "postCreateCommand",
    "postStartCommand", "postAttachCommand"};

constexpr std::array<std::string_view, 6> kLabelHooks = {"initializeCommand",    "onCreateCommand",
                                                         "updateContentCommand", "postCreateCommand",
                                                         "postStartCommand",     "postAttachCommand"};

}  // namespace

std::string build_metadata_label(const json& config, std::string_view container_workspace_folder,
                                 bool omit_remote_env) {
  json entry = json::object();
  for (std::string_view key : kLabelKeys) {
    if (omit_remote_env && key == "remoteEnv") continue;
    // A member present with null is copied as null, which also keeps the workspaceFolder fallback
    // below from applying.
    if (const json* value = base::find_member(config, key)) entry[std::string(key)] = *value;
  }
  if (!entry.contains("workspaceFolder")) entry["workspaceFolder"] = container_workspace_folder;
  return base::to_compact_json(json::array({std::move(entry)}));
}

std::vector<MetadataEntry> parse_metadata_label(const std::optional<std::string>& label) {
  if (!label) return {};
  // A damaged label is no error: the container simply has no metadata.
  auto parsed = base::parse_json(*label);
  if (!parsed) return {};
  // Elements are not checked, so an entry may be a number such as 7; the fold relies on
  // find_member finding nothing in it.
  if (parsed->is_array()) return std::vector<MetadataEntry>(parsed->begin(), parsed->end());
  if (parsed->is_object()) return {std::move(*parsed)};
  return {};
}

EffectiveContainerMetadata merge_container_metadata_label(const std::optional<std::string>& label) {
  const std::vector<MetadataEntry> entries = parse_metadata_label(label);
  json result = json::object();
  for (std::string_view key : {"waitFor", "workspaceFolder", "remoteUser", "containerUser"}) {
    take_last_metadata_value(entries, result, key);
  }
  merge_metadata_maps(entries, result, "remoteEnv");
  merge_metadata_maps(entries, result, "containerEnv");
  for (std::string_view hook : kLabelHooks) {
    std::vector<json> commands;
    for (const json& entry : entries) {
      if (const json* value = base::find_member(entry, hook)) {
        for (json& command : split_lifecycle_command(*value)) {
          commands.push_back(std::move(command));
        }
      }
    }
    // Gathering runs once over the commands of all entries, so "a" and "b" from two entries become
    // {"0":"a","1":"b"}. A hook without commands gets no key.
    if (!commands.empty()) {
      result[std::string(hook)] = gather_lifecycle_commands(std::move(commands));
    }
  }
  return result;
}

void take_last_metadata_value(const std::vector<MetadataEntry>& entries, json& result, std::string_view key) {
  // Searching from the back lets the newest entry decide, and a null there still hides an older
  // value.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (const json* value = base::find_member(*it, key)) {
      result[std::string(key)] = *value;
      return;
    }
  }
}

void merge_metadata_maps(const std::vector<MetadataEntry>& entries, json& result, std::string_view key) {
  json merged = json::object();
  for (const json& entry : entries) {
    const json* members = base::find_member(entry, key);
    // A value that is not an object is passed over without clearing earlier members:
    // {"A":1,"B":2}, {"B":3}, "text" gives {"A":1,"B":3}.
    if (members == nullptr || !members->is_object()) continue;
    for (const auto& [name, value] : members->items()) merged[name] = value;
  }
  if (!merged.empty()) result[std::string(key)] = std::move(merged);
}

}  // namespace davuriderivo::config
