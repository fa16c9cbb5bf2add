/*
 * Combines a configuration with metadata entries in two separate ways. merge_config_with_metadata
 * folds the entries one by one into the configuration, its own properties last, and keeps the
 * property names. build_merged_configuration goes property by property over all entries and
 * produces a report, in which commands and entrypoints become lists under plural names. In both,
 * the order of the entries is the order of precedence: for a single value the later one wins.
 * Values of an unexpected type are mostly skipped, and no step reports an error.
 */
#include "config/merge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/jsonc.hpp"
#include "base/utf8.hpp"
#include "config/mounts.hpp"

namespace davuriderivo::config {

using nlohmann::json;

namespace {

// Gives the member to merge into. For an absent one, operator[] first inserts null, whose type
// differs from the wanted kind, so it becomes an empty array or object. The kind must be one of
// these two, as everything but array yields an object.
json& ensure_kind(json& accumulated, std::string_view property, json::value_t kind) {
  json& slot = accumulated[std::string(property)];
  // Only the rules write metadata properties, so the slot is absent or already of the right kind.
  if (slot.type() != kind) slot = kind == json::value_t::array ? json::array() : json::object();
  return slot;
}

// Whether the entry's value of `property` is the boolean true.
bool sets_true(const json& entry, std::string_view property) {
  const json* value = base::find_member(entry, property);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Decides where the name in $name ends, so that $PATHS is not read as $PATH. Plain comparisons
// keep it independent of the locale.
bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces the references to `name` ($name and ${name}) in `value` by `earlier`.
std::string expand_self_reference(const std::string& value, const std::string& name, const std::string& earlier) {
  const std::string braced = "${" + name + "}";
  const std::string bare = "$" + name;
  // The value is copied once from left to right and inserted text is not scanned again, so an
  // earlier value holding the same reference cannot cause a loop. With the name PATH and the
  // earlier value /bin, "/x:${PATH}:$PATHS" becomes "/x:/bin:$PATHS".
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t dollar = value.find('$', i);
    if (dollar == std::string::npos) {
      out.append(value, i, std::string::npos);
      break;
    }
    out.append(value, i, dollar - i);
    const std::string_view rest = std::string_view(value).substr(dollar);
    if (rest.starts_with(braced)) {
      out += earlier;
      i = dollar + braced.size();
    } else if (rest.starts_with(bare) && (rest.size() == bare.size() || !is_ascii_word_char(rest[bare.size()]))) {
      out += earlier;
      i = dollar + bare.size();
    } else {
      // Another variable or a lone dollar sign. Only this one character is passed over, so a
      // reference right behind it is still found: "$$PATH" becomes "$/bin".
      out += '$';
      i = dollar + 1;
    }
  }
  return out;
}

// A mount replaces the earlier one for the same target and moves to the end: mounts for /a and /b
// followed by a new one for /a leave /b, then the new /a. Mounts without a readable target are
// added unless an equal one is already there.
void merge_mounts_by_target(json& accumulated, const json& entry) {
  const json* mounts = base::find_member(entry, "mounts");
  if (mounts == nullptr || !mounts->is_array()) return;
  json& merged = ensure_kind(accumulated, "mounts", json::value_t::array);
  for (const json& mount : *mounts) {
    if (auto target = read_mount_value_target(mount)) {
      for (auto it = merged.begin(); it != merged.end(); ++it) {
        if (read_mount_value_target(*it) == target) {
          // One match is enough, since each insertion here removes its predecessor first. The loop
          // must also end because erase makes the iterator invalid.
          merged.erase(it);
          break;
        }
      }
      merged.push_back(mount);
    } else if (std::none_of(merged.begin(), merged.end(),
                            [&](const json& existing) { return base::json_deep_equal(existing, mount); })) {
      merged.push_back(mount);
    }
  }
}

void merge_container_env(json& accumulated, const json& entry) {
  const json* env = base::find_member(entry, "containerEnv");
  if (env == nullptr || !env->is_object()) return;
  json& merged = ensure_kind(accumulated, "containerEnv", json::value_t::object);
  for (const auto& [name, value] : env->items()) {
    auto earlier = merged.find(name);
    if (earlier != merged.end() && earlier->is_string() && value.is_string()) {
      // A value may extend the one before it: PATH=/usr/bin followed by PATH=/x:$PATH leaves
      // /x:/usr/bin. Merging remoteEnv does no such expansion.
      merged[name] = expand_self_reference(value.get<std::string>(), name, earlier->get<std::string>());
    } else {
      // With no earlier text to insert, the value is stored as written, a reference to itself
      // included.
      merged[name] = value;
    }
  }
}

void merge_command_property(json& accumulated, const json& entry, std::string_view property) {
  const json* value = base::find_member(entry, property);
  if (value == nullptr) return;
  std::vector<json> commands;
  if (const json* earlier = base::find_member(accumulated, property)) {
    // The gathered value may be a single command or an object of several; splitting turns either
    // back into single commands, so that gathering can start afresh.
    commands = split_lifecycle_command(*earlier);
  }
  for (json& command : split_lifecycle_command(*value)) commands.push_back(std::move(command));
  // A value such as null or a number yields no command. Leaving here keeps the property absent,
  // where gathering nothing would store an empty object.
  if (commands.empty()) return;
  accumulated[std::string(property)] = gather_lifecycle_commands(std::move(commands));
}

// The JSON library stores integers as signed or unsigned depending on where they come from, so
// both are accepted. A number stored as floating point, such as 5.0, is refused.
bool is_nonnegative_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Call only after is_nonnegative_integer has agreed: a negative number would wrap to a huge one.
std::uint64_t nonnegative_integer_value(const json& value) {
  return value.is_number_unsigned() ? value.get<std::uint64_t>()
                                    : static_cast<std::uint64_t>(value.get<std::int64_t>());
}

// Case does not matter in a unit. The plain letters are powers of 1000 and those with an i powers
// of 1024, so 2k is 2000 and 2Ki is 2048. None means an unknown unit, for which the caller counts
// the whole size as 0.
std::optional<std::uint64_t> size_unit_factor(std::string_view unit) {
  const std::string lower = base::ascii_lower(unit);
  static const std::map<std::string, std::uint64_t, std::less<>> kFactors = {{"", 1ULL},
                                                                             {"b", 1ULL},
                                                                             {"k", 1000ULL},
                                                                             {"kb", 1000ULL},
                                                                             {"m", 1000000ULL},
                                                                             {"mb", 1000000ULL},
                                                                             {"g", 1000000000ULL},
                                                                             {"gb", 1000000000ULL},
                                                                             {"t", 1000000000000ULL},
                                                                             {"tb", 1000000000000ULL},
                                                                             {"ki", 1024ULL},
                                                                             {"kib", 1024ULL},
                                                                             {"mi", 1048576ULL},
                                                                             {"mib", 1048576ULL},
                                                                             {"gi", 1073741824ULL},
                                                                             {"gib", 1073741824ULL},
                                                                             {"ti", 1099511627776ULL},
                                                                             {"tib", 1099511627776ULL}};
  auto it = kFactors.find(lower);
  if (it == kFactors.end()) return std::nullopt;
  return it->second;
}

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

// Reads a number and a unit with optional space between them: "1.5 GiB" is 1.5 times 1073741824,
// which is 1610612736. Text that cannot be read counts as 0, which the callers treat like no
// requirement because they take maximums.
std::uint64_t parse_size_text(std::string_view text) {
  text = base::trim_ascii_white_space(text);
  if (text.empty()) return 0;
  // A sign or a letter in front leaves the number empty, so "-5k" ends as 0 below.
  const std::size_t number_end = text.find_first_not_of("0123456789.");
  const std::string_view number = text.substr(0, number_end == std::string_view::npos ? text.size() : number_end);
  const std::string_view unit =
      base::trim_ascii_white_space(number_end == std::string_view::npos ? std::string_view{} : text.substr(number_end));
  const auto points = std::count(number.begin(), number.end(), '.');
  if (number.empty() || number == "." || points > 1) return 0;
  const auto factor = size_unit_factor(unit);
  if (!factor) return 0;
  if (points == 0) {
    // Whole numbers are computed exactly, saturating at the largest byte count.
    unsigned __int128 value = 0;
    for (char c : number) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so a long run of digits cannot overflow the wide type. The value
      // stays below 2^64 and the largest factor is 2^40, so the product below fits as well.
      if (value > kMaxBytes) return kMaxBytes;
    }
    value *= *factor;
    return value > kMaxBytes ? kMaxBytes : static_cast<std::uint64_t>(value);
  }
  // Fractions go through floating point and are cut, not rounded: "0.0015k" comes to about 1.5
  // bytes and gives 1.
  const long double value = std::strtold(std::string(number).c_str(), nullptr) * static_cast<long double>(*factor);
  if (!(value > 0)) return 0;
  // The cap must come before the cast, since converting a value outside the integer's range is
  // undefined.
  if (value >= static_cast<long double>(kMaxBytes)) return kMaxBytes;
  return static_cast<std::uint64_t>(value);
}

// Only null and false count. The number 0 and the empty text are values like others.
bool is_falsy(const json& value) { return value.is_null() || (value.is_boolean() && !value.get<bool>()); }

// Whatever is not a nonnegative integer counts as 0, which changes nothing in the maximum that
// merge_gpu_requirement takes.
std::uint64_t gpu_cores(const json& value) {
  const json* cores = base::find_member(value, "cores");
  return cores != nullptr && is_nonnegative_integer(*cores) ? nonnegative_integer_value(*cores) : 0;
}

std::uint64_t member_size(const json& value, std::string_view key) {
  const json* member = base::find_member(value, key);
  return member == nullptr ? 0 : parse_size_bytes(*member);
}

// A forwarded port in its report form: a port number, or a text kept as written.
std::optional<json> normalize_forward_port(const json& port) {
  if (is_nonnegative_integer(port)) return json(nonnegative_integer_value(port));
  if (!port.is_string()) return std::nullopt;
  const std::string& text = port.get_ref<const std::string&>();
  constexpr std::string_view kLocalhost = "localhost:";
  // "localhost:3000" becomes the number 3000, while "db:5432" and "localhost:web" stay texts. With
  // nothing after the colon there is no port, and the value is dropped.
  if (!text.starts_with(kLocalhost)) return json(text);
  const std::string_view digits = std::string_view(text).substr(kLocalhost.size());
  if (digits.empty()) return std::nullopt;
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return json(text);
  std::uint64_t number = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could already wrap: number * 10 + digit fits exactly
    // when number is at most (kMaxBytes - digit) / 10. A port too large for the type is dropped.
    if (number > (kMaxBytes - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return json(number);
}

// Takes the largest demand of all entries, need by need. Memory of "4gb" in one and "8gib" in
// another gives "8589934592": sizes are reported as decimal text in bytes, cpus as a number.
void merge_host_requirements(json& result, const std::vector<MetadataEntry>& entries) {
  double cpus = 0;
  std::uint64_t memory = 0;
  std::uint64_t storage = 0;
  std::optional<json> gpu;
  for (const json& entry : entries) {
    const json* requirements = base::find_member(entry, "hostRequirements");
    if (requirements == nullptr || !requirements->is_object()) continue;
    if (const json* value = base::find_member(*requirements, "cpus"); value && value->is_number()) {
      cpus = std::max(cpus, value->get<double>());
    }
    memory = std::max(memory, member_size(*requirements, "memory"));
    storage = std::max(storage, member_size(*requirements, "storage"));
    if (const json* value = base::find_member(*requirements, "gpu")) {
      // The first value is taken as it stands and merged only from the second on. Being present is
      // what counts, so even false is reported.
      gpu = gpu ? merge_gpu_requirement(*gpu, *value) : *value;
    }
  }
  // With no demand in the entries, a hostRequirements member copied from the configuration stays
  // as it was; otherwise it is replaced below.
  if (!gpu && memory == 0 && storage == 0 && cpus == 0) return;
  json merged = json::object();
  if (cpus != 0) merged["cpus"] = cpus;
  if (memory > 0) merged["memory"] = std::to_string(memory);
  if (storage > 0) merged["storage"] = std::to_string(storage);
  if (gpu) merged["gpu"] = *gpu;
  result["hostRequirements"] = std::move(merged);
}

// The steps of build_merged_configuration, in the order it takes them.

// The configuration's members but those the entries replace, which are left out rather than
// copied and erased: in a large configuration they (customizations above all) are most of it.
json config_without_replaced_members(const json& config) {
  // What is left out here returns only through the entries: entrypoint as the list entrypoints,
  // customizations and shutdownAction under their own names.
  constexpr std::array<std::string_view, 8> kReplaced = {
      "customizations",    "entrypoint",       "onCreateCommand",   "updateContentCommand",
      "postCreateCommand", "postStartCommand", "postAttachCommand", "shutdownAction"};
  json result = json::object();
  if (config.is_object()) {
    for (const auto& [key, value] : config.items()) {
      if (std::find(kReplaced.begin(), kReplaced.end(), key) == kReplaced.end()) result[key] = value;
    }
  }
  return result;
}

bool any_entry_sets_true(const std::vector<MetadataEntry>& entries, std::string_view flag) {
  return std::any_of(entries.begin(), entries.end(), [&](const json& entry) { return sets_true(entry, flag); });
}

// Calls `visit` with each element of every entry's array under `key`, entry by entry.
template <typename Visit>
void for_each_listed_value(const std::vector<MetadataEntry>& entries, std::string_view key, Visit visit) {
  for (const json& entry : entries) {
    const json* values = base::find_member(entry, key);
    if (values == nullptr || !values->is_array()) continue;
    for (const json& value : *values) visit(value);
  }
}

// The texts listed under `key`, each once, where it first stands.
std::vector<json> distinct_texts(const std::vector<MetadataEntry>& entries, std::string_view key) {
  std::vector<json> kept;
  std::set<std::string, std::less<>> seen;
  for_each_listed_value(entries, key, [&](const json& value) {
    // insert tells whether the text is new, so the test and the bookkeeping are one step. Values
    // that are not texts are dropped.
    if (value.is_string() && seen.insert(value.get<std::string>()).second) kept.push_back(value);
  });
  return kept;
}

// Repeats are kept, unlike in distinct_texts: two entries with the same entrypoint list it twice.
std::vector<json> entrypoint_texts(const std::vector<MetadataEntry>& entries) {
  std::vector<json> entrypoints;
  for (const json& entry : entries) {
    const json* value = base::find_member(entry, "entrypoint");
    if (value != nullptr && value->is_string()) entrypoints.push_back(*value);
  }
  return entrypoints;
}

// Of several mounts for one target only the last survives, at its own position.
std::vector<json> last_mount_per_target(const std::vector<MetadataEntry>& entries) {
  std::vector<json> collected;
  for_each_listed_value(entries, "mounts", [&](const json& mount) { collected.push_back(mount); });
  std::vector<bool> keep(collected.size(), true);
  std::set<std::string, std::less<>> targets;
  // Going backwards, the first mount met for a target is the last one written. For the targets /a,
  // /b, /a, positions 1 and 2 are kept. The decrement inside the condition lets the unsigned index
  // reach 0 and stop.
  for (std::size_t i = collected.size(); i-- > 0;) {
    const json& mount = collected[i];
    std::optional<std::string> target;
    if (mount.is_string()) {
      target = read_mount_target(mount.get_ref<const std::string&>());
    } else if (const json* value = base::find_member(mount, "target"); value && value->is_string()) {
      target = value->get<std::string>();
    }
    // A mount without a target keeps its initial true, so none of these is removed, not even a
    // repeated one.
    if (target) keep[i] = targets.insert(*target).second;
  }
  std::vector<json> mounts;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (keep[i]) mounts.push_back(std::move(collected[i]));
  }
  return mounts;
}

// Each tool's customizations, one per entry that has them. Nothing after this step reads the
// entries' customizations, so they are moved, not copied.
json take_customizations_per_tool(std::vector<MetadataEntry>& entries) {
  json customizations = json::object();
  for (json& entry : entries) {
    const auto tools = entry.is_object() ? entry.find("customizations") : entry.end();
    if (tools == entry.end() || !tools->is_object()) continue;
    for (auto& [tool, value] : tools->items()) {
      json& list = customizations[tool];
      // A tool met for the first time starts as null and becomes a list. Two entries with values A
      // and B for one tool give [A, B] in entry order.
      if (!list.is_array()) list = json::array();
      list.push_back(std::move(value));
    }
  }
  return customizations;
}

// Commands are listed whole, one per entry that has the hook; an object of several is not split up
// as merge_command_property does.
std::vector<json> hook_commands(const std::vector<MetadataEntry>& entries, std::string_view hook) {
  std::vector<json> commands;
  for (const json& entry : entries) {
    if (const json* value = base::find_member(entry, hook)) commands.push_back(*value);
  }
  return commands;
}

// 3000 and "localhost:3000" name the same port; the text "3000" is another one.
std::vector<json> distinct_forward_ports(const std::vector<MetadataEntry>& entries) {
  std::vector<json> ports;
  std::set<std::string, std::less<>> seen;
  for_each_listed_value(entries, "forwardPorts", [&](const json& value) {
    auto port = normalize_forward_port(value);
    // The written form serves as the key because it keeps the types apart: the number gives 3000,
    // the text gives "3000" with its quotes.
    if (port && seen.insert(port->dump()).second) ports.push_back(std::move(*port));
  });
  return ports;
}

}  // namespace

// Copies just the properties in kMetadataProperties that are present. A configuration that is no
// object gives an empty entry, which merge_config_with_metadata then leaves out.
MetadataEntry extract_config_metadata_entry(const json& config) {
  json entry = json::object();
  if (!config.is_object()) return entry;
  for (std::string_view property : kMetadataProperties) {
    if (const json* value = base::find_member(config, property)) entry[std::string(property)] = *value;
  }
  return entry;
}

// A string or an array is one command, so an array is not taken apart. An object gives the
// commands of its members, nested objects included: {"a": "x", "b": ["y", "z"]} gives "x" and
// ["y", "z"]. Null, numbers and booleans give none.
std::vector<json> split_lifecycle_command(const json& value) {
  if (value.is_string() || value.is_array()) return {value};
  std::vector<json> commands;
  if (value.is_object()) {
    for (const auto& member : value) {
      for (json& command : split_lifecycle_command(member)) commands.push_back(std::move(command));
    }
  }
  return commands;
}

// One command is returned bare, so a lone string stays a string. Several are put under their
// positions: "x" and "y" give {"0": "x", "1": "y"}. An empty list would give an empty object.
json gather_lifecycle_commands(std::vector<json> commands) {
  if (commands.size() == 1) return std::move(commands.front());
  json object = json::object();
  for (std::size_t i = 0; i < commands.size(); ++i) object[std::to_string(i)] = std::move(commands[i]);
  return object;
}

// ---- The configuration the run commands work with --------------------------------------------

ConfigWithFeatureMetadata merge_config_with_metadata(const json& config, const std::vector<MetadataEntry>& entries,
                                                     bool skip_feature_customizations) {
  // The configuration's own metadata properties are set aside as one more entry and merged last.
  // They thus win over the other entries but follow the same rules: its capAdd joins the list, its
  // remoteUser replaces.
  const json own_entry = extract_config_metadata_entry(config);
  json base = config.is_object() ? config : json::object();
  // Without this the configuration's values would also take part first, and a list such as capAdd
  // would begin with them instead of with the entries' values.
  for (std::string_view property : kMetadataProperties) base.erase(std::string(property));
  for (const json& entry : entries) merge_metadata_entry(base, entry, !skip_feature_customizations);
  // The skip flag concerns the given entries only; the configuration's own customizations are
  // always merged.
  if (!own_entry.empty()) merge_metadata_entry(base, own_entry, true);
  return base;
}

// Applies one entry on top of what has been gathered, so entries must come in rising precedence.
// Each property has its rule: a true stays, arrays unite, objects merge by member, single values
// are replaced and lifecycle commands accumulate. An entry that is no object changes nothing.
void merge_metadata_entry(json& accumulated, const MetadataEntry& entry, bool include_customizations) {
  if (!entry.is_object()) return;
  merge_true_wins_property(accumulated, entry, "init");
  merge_true_wins_property(accumulated, entry, "privileged");
  merge_array_union_property(accumulated, entry, "capAdd");
  merge_array_union_property(accumulated, entry, "securityOpt");
  merge_mounts_by_target(accumulated, entry);
  merge_array_union_property(accumulated, entry, "forwardPorts");
  merge_container_env(accumulated, entry);
  merge_object_property(accumulated, entry, "remoteEnv");
  merge_object_property(accumulated, entry, "portsAttributes");
  // Merged by tool and only one level deep: a later entry's value for a tool replaces the earlier
  // one whole, whereas the report lists them all.
  if (include_customizations) merge_object_property(accumulated, entry, "customizations");
  for (std::string_view property :
       {"containerUser", "entrypoint", "hostRequirements", "otherPortsAttributes", "overrideCommand", "remoteUser",
        "shutdownAction", "updateRemoteUserUID", "userEnvProbe", "waitFor"}) {
    // hostRequirements is replaced whole here, so a later entry with only cpus drops an earlier
    // memory. The report takes the maximum of each instead.
    merge_last_wins_property(accumulated, entry, property);
  }
  for (std::string_view hook : kLifecycleHooks) merge_command_property(accumulated, entry, hook);
}

// A false is neither written nor able to undo an earlier true, so an entry cannot switch the
// property off again.
void merge_true_wins_property(json& accumulated, const MetadataEntry& entry, std::string_view property) {
  if (sets_true(entry, property)) accumulated[std::string(property)] = true;
}

void merge_array_union_property(json& accumulated, const MetadataEntry& entry, std::string_view property) {
  const json* values = base::find_member(entry, property);
  if (values == nullptr || !values->is_array()) return;
  // Created before the loop, so an empty array in the entry still leaves an empty list in the
  // result.
  json& merged = ensure_kind(accumulated, property, json::value_t::array);
  for (const json& value : *values) {
    // Elements may be any JSON, hence the deep comparison. Repeats within one entry go too, but
    // 3000 and "localhost:3000" both stay, since ports are not normalized here.
    const bool present = std::any_of(merged.begin(), merged.end(),
                                     [&](const json& existing) { return base::json_deep_equal(existing, value); });
    if (!present) merged.push_back(value);
  }
}

// Merges one level deep: {"A": "1", "B": "2"} followed by {"B": "3"} gives A "1" and B "3". A
// member that is itself an object is replaced, not merged.
void merge_object_property(json& accumulated, const MetadataEntry& entry, std::string_view property) {
  const json* members = base::find_member(entry, property);
  if (members == nullptr || !members->is_object()) return;
  json& merged = ensure_kind(accumulated, property, json::value_t::object);
  for (const auto& [name, value] : members->items()) merged[name] = value;
}

// Being present decides, not the value: a later false replaces an earlier true, unlike in
// merge_true_wins_property.
void merge_last_wins_property(json& accumulated, const MetadataEntry& entry, std::string_view property) {
  if (const json* value = base::find_member(entry, property)) accumulated[std::string(property)] = *value;
}

std::optional<std::string> read_mount_value_target(const json& mount) {
  if (mount.is_string()) return read_mount_target(mount.get_ref<const std::string&>());
  if (!mount.is_object()) return std::nullopt;
  // The first of these names that is present decides. If its value is not a text, the mount has no
  // target, even when a later name holds one.
  for (std::string_view name : {"target", "destination", "dst"}) {
    if (const json* value = base::find_member(mount, name)) {
      if (value->is_string()) return value->get<std::string>();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- The merged configuration report -----------------------------------------------------------

MergedConfiguration build_merged_configuration(const json& config, std::vector<MetadataEntry> entries) {
  // The configuration's own entry is not added here. The caller has to have it among the entries,
  // or the members left out in this step, its customizations for instance, are missing from the
  // report.
  json result = config_without_replaced_members(config);
  for (std::string_view flag : {"init", "privileged"}) {
    // Only true is written, so without one in the entries the configuration's own value stays as
    // copied.
    if (any_entry_sets_true(entries, flag)) result[std::string(flag)] = true;
  }
  for (std::string_view key : {"capAdd", "securityOpt"}) insert_union_list(result, key, distinct_texts(entries, key));
  insert_union_list(result, "entrypoints", entrypoint_texts(entries));
  insert_union_list(result, "mounts", last_mount_per_target(entries));
  insert_nonempty_value(result, "customizations", take_customizations_per_tool(entries));
  for (std::string_view hook : kLifecycleHooks) {
    // The report's name is the hook's with an s: onCreateCommand becomes onCreateCommands.
    insert_union_list(result, std::string(hook) + "s", hook_commands(entries, hook));
  }
  for (std::string_view key : {"workspaceFolder", "waitFor", "remoteUser", "containerUser", "userEnvProbe"}) {
    pick_last_defined_value(result, key, entries);
  }
  insert_nonempty_value(result, "remoteEnv", merge_object_values(entries, "remoteEnv"));
  insert_nonempty_value(result, "containerEnv", merge_object_values(entries, "containerEnv"));
  pick_last_defined_value(result, "overrideCommand", entries);
  insert_nonempty_value(result, "portsAttributes", merge_object_values(entries, "portsAttributes"));
  pick_last_defined_value(result, "otherPortsAttributes", entries);
  insert_union_list(result, "forwardPorts", distinct_forward_ports(entries));
  pick_last_defined_value(result, "shutdownAction", entries);
  pick_last_defined_value(result, "updateRemoteUserUID", entries);
  merge_host_requirements(result, entries);
  return result;
}

// Searches from the last entry and stops at the first hit. If no entry has the key, whatever
// result already holds stays.
void pick_last_defined_value(json& result, std::string_view key, const std::vector<MetadataEntry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (const json* value = base::find_member(*it, key)) {
      result[std::string(key)] = *value;
      return;
    }
  }
}

// An empty list writes nothing, so a member copied from the configuration, such as mounts, is
// replaced only when the entries supply values.
void insert_union_list(json& result, std::string_view key, std::vector<json> values) {
  if (values.empty()) return;
  json array = json::array();
  for (json& value : values) array.push_back(std::move(value));
  result[std::string(key)] = std::move(array);
}

// The last value of a name wins as written. References such as $PATH are not expanded, so
// containerEnv can differ here from what merge_container_env builds.
json merge_object_values(const std::vector<MetadataEntry>& entries, std::string_view key) {
  json merged = json::object();
  for (const json& entry : entries) {
    const json* members = base::find_member(entry, key);
    if (members == nullptr || !members->is_object()) continue;
    for (const auto& [name, value] : members->items()) merged[name] = value;
  }
  return merged;
}

void insert_nonempty_value(json& result, std::string_view key, json value) {
  if (value.is_object() && !value.empty()) result[std::string(key)] = std::move(value);
}

// A null or false side gives way to the other, and two "optional" stay optional. Otherwise the
// larger amounts count: {"cores": 2} and {"cores": 4, "memory": "8gb"} give cores 4 and memory
// "8000000000".
json merge_gpu_requirement(const json& a, const json& b) {
  if (is_falsy(a)) return b;
  if (is_falsy(b)) return a;
  if (a.is_string() && b.is_string() && a.get_ref<const std::string&>() == "optional" &&
      b.get_ref<const std::string&>() == "optional") {
    return "optional";
  }
  const std::uint64_t cores = std::max(gpu_cores(a), gpu_cores(b));
  const std::uint64_t memory = std::max(member_size(a, "memory"), member_size(b, "memory"));
  // Neither side names an amount, as with true and "optional" together, so all that remains is
  // that a gpu is required.
  if (cores == 0 && memory == 0) return true;
  json merged = json::object();
  if (cores > 0) merged["cores"] = cores;
  if (memory > 0) merged["memory"] = std::to_string(memory);
  return merged;
}

// A plain number is taken as bytes; a negative or fractional one counts as 0, as does any other
// type. Only texts can carry a unit.
std::uint64_t parse_size_bytes(const json& value) {
  if (value.is_number()) return is_nonnegative_integer(value) ? nonnegative_integer_value(value) : 0;
  if (value.is_string()) return parse_size_text(value.get_ref<const std::string&>());
  return 0;
}

}  // namespace davuriderivo::config
