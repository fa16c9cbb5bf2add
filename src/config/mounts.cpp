/*
 * Checks, reads and builds mount texts in the engine's comma-separated option syntax. Values from
 * the command line are split and tested but handed on untouched, while configuration objects are
 * assembled option by option, each key=value pair passing through the quoting function so that its
 * content cannot split into further options. Splitting is left to the engine module, and the
 * functions here keep no state between calls.
 */
#include "config/mounts.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "engine/mounts.hpp"

namespace davuriderivo::config {

namespace {

// Removes every leading and trailing quote, not just one pair, so a value of two quotes becomes
// empty. The result is a view into the caller's text and must not outlive it.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// A `--mount` value passes when it names a type of bind or volume, a target, and a source
// unless it is a volume. Quotes around a value are ignored for the test only.
bool is_valid_mount_value(std::string_view value) {
  // Owned: the options are gone once the loop ends.
  std::optional<std::string> type;
  bool has_source = false;
  bool has_target = false;
  for (const auto& option : engine::split_mount_spec_options(value)) {
    // These two flags are the only options allowed without an equals sign; another bare word such
    // as "shared" rejects the whole value.
    if (option == "ro" || option == "readonly") continue;
    const auto eq = option.find('=');
    if (eq == std::string::npos) return false;
    const std::string_view key = std::string_view(option).substr(0, eq);
    const std::string_view val = strip_quotes(std::string_view(option).substr(eq + 1));
    if (key == "type") {
      // A later type replaces an earlier one, so type=tmpfs,type=bind is judged as bind.
      type = std::string(val);
    } else if (key == "source" || key == "src") {
      // Once a non-empty source was seen, a later empty one does not undo it. The target below
      // works the same way.
      has_source = has_source || !val.empty();
    } else if (key == "target" || key == "dst" || key == "destination") {
      has_target = has_target || !val.empty();
    }
  }
  if (!type || (*type != "bind" && *type != "volume")) return false;
  if (!has_target) return false;
  return *type == "volume" || has_source;
}

}  // namespace

std::string quote_mount_field(std::string_view option) {
  // These are the characters that would end a field, open or close quoting, or break the line.
  // Spaces need no quoting.
  if (option.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(option);
  std::string out = "\"";
  for (const char c : option) {
    // An inner quote is written twice: target=/a"b becomes "target=/a""b" with the outer quotes
    // added.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string format_mount_field(std::string_view key, std::string_view value) {
  return quote_mount_field(fmt::format("{}={}", key, value));
}

// Position in the list outranks the spelling of the key: destination=/d before target=/t gives /d.
// A bare "target" matches no prefix, and "target=" gives an empty string, not none.
std::optional<std::string> find_mount_target_option(const std::vector<std::string>& options) {
  static constexpr std::array<std::string_view, 3> kPrefixes = {"target=", "destination=", "dst="};
  for (const auto& option : options) {
    for (const auto prefix : kPrefixes) {
      if (std::string_view(option).starts_with(prefix)) {
        return std::string(strip_quotes(std::string_view(option).substr(prefix.size())));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_mount_target(std::string_view spec) {
  return find_mount_target_option(engine::split_mount_spec_options(spec));
}

std::expected<std::vector<MountSpec>, std::string> validate_mount_options(const options::MountOptions& request) {
  for (const auto& value : request.mounts) {
    // The first failing value ends the check, so no partial list is ever returned.
    if (!is_valid_mount_value(value)) {
      return std::unexpected(
          fmt::format("Invalid value for option --mount: {}. Expected type=<bind|volume>,target=<target>[,...], "
                      "with source=<source> required for bind mounts",
                      value));
    }
  }
  return request.mounts;
}

std::optional<std::string> format_json_scalar(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

std::optional<MountSpec> format_mount_object(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;

  std::vector<std::string> parts;
  // The first present alternative decides, even when its value gives no text.
  const auto add_first_present = [&](std::string_view label, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      const auto it = value.find(key);
      if (it == value.end()) continue;
      if (auto text = format_json_scalar(*it)) parts.push_back(format_mount_field(label, *text));
      return;
    }
  };
  // These three calls fix the order of the leading options, whatever the order in the object.
  add_first_present("type", {"type"});
  add_first_present("source", {"source", "src"});
  add_first_present("target", {"target", "destination", "dst"});

  const auto flag_true = [&](const char* key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
  };
  // The lowercase spelling decides whenever it is present, so readonly false together with
  // readOnly true adds no flag. Only a boolean true counts.
  if (value.contains("readonly") ? flag_true("readonly") : flag_true("readOnly")) {
    parts.emplace_back("readonly");
  }

  // Lists every key handled above, including the alternatives that lost; a key missing here would
  // be written a second time by the loop below.
  static constexpr std::array<std::string_view, 8> kKnown = {"src",    "dst",      "type",     "source",
                                                             "target", "readonly", "readOnly", "destination"};
  // Members come in sorted key order, so alpha is written before zeta. Null, array and object
  // members are dropped.
  for (const auto& [key, member] : value.items()) {
    if (std::find(kKnown.begin(), kKnown.end(), std::string_view(key)) != kKnown.end()) continue;
    if (auto text = format_json_scalar(member)) parts.push_back(format_mount_field(key, *text));
  }
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, ","));
}

}  // namespace davuriderivo::config
