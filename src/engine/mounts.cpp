/*
 * Turns one mount text into engine arguments, either passed whole behind --mount or translated
 * into the colon-separated -v form. The translation splits the text at unquoted commas, feeds the
 * options one at a time into a set of optional slots, checks the filled slots against each other
 * and only then prints them in a fixed order. Helpers return bare reason fragments as errors, and
 * the outermost conversion wraps them with a common prefix and the original text. No state
 * outlives a call.
 */
#include "engine/mounts.hpp"

#include <fmt/format.h>
#include <array>
#include <optional>

#include "base/utf8.hpp"

namespace davuriderivo::engine {

namespace {

// Plain range tests keep the answer independent of the locale and well defined for negative char
// values, which std::isalpha does not promise.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& choices) {
  for (const auto choice : choices) {
    if (text == choice) return true;
  }
  return false;
}

// Slots of the -v conversion. A slot takes its first value and accepts only that value again.
struct VolumeSlots {
  std::optional<std::string> type;
  std::optional<std::string> source;
  std::optional<std::string> target;
  // Unset and false print the same, but they must stay distinct here: an explicit readonly=false
  // followed by ro is a conflict, while an unset slot accepts ro.
  std::optional<bool> read_only;
  std::optional<bool> no_copy;
  std::optional<std::string> consistency;
  std::optional<std::string> propagation;
};

// The name is the spelling of the option that clashed, not of the slot, so source=/a,src=/b is
// reported for src.
std::string conflict_reason(std::string_view name) {
  return fmt::format("conflicting values were provided for {}", name);
}

std::expected<void, std::string> set_mount_option_once(std::optional<std::string>& slot, std::string_view name,
                                                       std::string_view value) {
  // Only a differing value is refused. Repeating an equal one passes, whichever alias carries it.
  if (slot && *slot != value) return std::unexpected(conflict_reason(name));
  slot = std::string(value);
  return {};
}

std::expected<void, std::string> set_mount_flag_once(std::optional<bool>& slot, std::string_view name, bool value) {
  if (slot && *slot != value) return std::unexpected(conflict_reason(name));
  slot = value;
  return {};
}

// The match is exact and case-sensitive, so yes, 1 and True are all refused.
std::expected<bool, std::string> parse_mount_bool_option(std::string_view key, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::unexpected(fmt::format("option {} requires true or false", key));
}

std::string format_volume_pair(std::string_view source, std::string_view target) {
  return fmt::format("{}:{}", source, target);
}

std::string format_mount_conversion_error(std::string_view reason, std::string_view spec) {
  return fmt::format("WSLc cannot represent mount with -v: {}: {}", reason, spec);
}

constexpr std::array<std::string_view, 3> kConsistencies = {"cached", "delegated", "consistent"};
constexpr std::array<std::string_view, 6> kPropagations = {"private", "rprivate", "shared",
                                                           "rshared", "slave",    "rslave"};

// Stores one option in its slot or returns the reason it cannot. It looks at a single option only;
// rules that join several options wait for build_volume_text, because options may come in any
// order.
std::expected<void, std::string> apply_volume_option(VolumeSlots& slots, std::string_view option) {
  if (option.empty()) return std::unexpected(std::string("contains an empty option"));
  // Bare flag words are handled before the search for "=", since they mean true without a value.
  // The forms with a value, such as ro=false, go through the key branches below.
  if (option == "ro" || option == "readonly") {
    return set_mount_flag_once(slots.read_only, option, true);
  }
  if (option == "nocopy" || option == "volume-nocopy") {
    return set_mount_flag_once(slots.no_copy, option, true);
  }
  // The first "=" ends the key, so a value may contain more of them: source=/a=b gives key source
  // and value /a=b.
  const auto eq = option.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(fmt::format("option {} is not supported by -v", option));
  }
  const std::string_view key = option.substr(0, eq);
  // The option is already trimmed at both ends; this trim removes the space after "=", as in "dst=
  // /b".
  std::string_view value = base::trim_ascii_white_space(option.substr(eq + 1));
  if (value.empty()) return std::unexpected(fmt::format("option {} has an invalid value", key));
  const bool opens = value.front() == '"';
  const bool closes = value.back() == '"';
  // A value that is one lone quote both opens and closes, so comparing the two flags misses it.
  // Without the extra test, size() - 2 below would wrap around and the value would be reported as
  // empty instead of unmatched.
  if (opens != closes || value == "\"") {
    return std::unexpected(fmt::format("option {} contains unmatched quotes", key));
  }
  if (opens) {
    value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::unexpected(fmt::format("option {} has an invalid value", key));
  }
  // The outer pair is gone by now, so a quote found here lies inside the value. Even a doubled one
  // is refused, because this step does no unescaping.
  if (value.find('"') != std::string_view::npos) {
    return std::unexpected(fmt::format("option {} has an invalid value", key));
  }

  if (key == "type") return set_mount_option_once(slots.type, key, value);
  if (key == "source" || key == "src") return set_mount_option_once(slots.source, key, value);
  if (key == "target" || key == "dst" || key == "destination") {
    return set_mount_option_once(slots.target, key, value);
  }
  if (key == "ro" || key == "readonly" || key == "nocopy" || key == "volume-nocopy") {
    const auto flag = parse_mount_bool_option(key, value);
    if (!flag) return std::unexpected(flag.error());
    // Both spellings of a flag share one slot, which is what lets ro=false and readonly be seen as
    // a conflict.
    auto& slot = (key == "ro" || key == "readonly") ? slots.read_only : slots.no_copy;
    return set_mount_flag_once(slot, key, *flag);
  }
  if (key == "consistency") {
    if (!is_one_of(value, kConsistencies)) {
      return std::unexpected(fmt::format("consistency value {} is not supported by -v", value));
    }
    return set_mount_option_once(slots.consistency, key, value);
  }
  if (key == "bind-propagation" || key == "bind.propagation") {
    if (!is_one_of(value, kPropagations)) {
      return std::unexpected(fmt::format("bind propagation value {} is not supported by -v", value));
    }
    return set_mount_option_once(slots.propagation, key, value);
  }
  return std::unexpected(fmt::format("option {} is not supported by -v", key));
}

std::expected<std::string, std::string> build_volume_text(std::string_view spec) {
  const std::string_view trimmed = base::trim_ascii_white_space(spec);
  // The splitter drops a single trailing comma without a trace, so it has to be caught on the raw
  // text. Empty text yields no options at all and would otherwise be reported as a missing type.
  if (trimmed.empty() || trimmed.back() == ',') {
    return std::unexpected(std::string("contains an empty option"));
  }
  VolumeSlots slots;
  for (const auto& option : split_mount_spec_options(spec)) {
    if (auto applied = apply_volume_option(slots, option); !applied) {
      return std::unexpected(applied.error());
    }
  }

  if (!slots.type) return std::unexpected(std::string("is missing the mount type"));
  const std::string& type = *slots.type;
  if (type != "bind" && type != "volume") {
    return std::unexpected(fmt::format("mount type {} is not supported by -v", type));
  }
  if (!slots.target) return std::unexpected(std::string("is missing the target"));
  // The short form separates its parts with colons, so /a:/c:d would read as target /c with option
  // d.
  if (slots.target->find(':') != std::string::npos) {
    return std::unexpected(std::string("target paths containing ':' are ambiguous in -v syntax"));
  }
  if (type == "bind") {
    if (!slots.source) return std::unexpected(std::string("bind mounts require a source"));
    // Both tests are needed: C:/a:b is absolute but has a second colon, and src has no colon but
    // is not absolute.
    if (!is_absolute_host_path(*slots.source) || !has_only_drive_letter_colon(*slots.source)) {
      return std::unexpected(std::string("bind mount sources must be unambiguous absolute paths for -v"));
    }
  } else {
    // A volume may go without a source, but a given one must be a plain name with no slash,
    // backslash or colon.
    if (slots.source && slots.source->find_first_of("/:\\") != std::string::npos) {
      return std::unexpected(std::string("volume sources that look like paths would become bind mounts with -v"));
    }
    if (slots.propagation) {
      return std::unexpected(std::string("bind propagation is only valid for bind mounts"));
    }
  }
  if (slots.no_copy.value_or(false) && type != "volume") {
    return std::unexpected(std::string("volume-nocopy is only valid for volume mounts"));
  }

  // With source /a and target /b the text starts as /a:/b; a volume without a source starts as its
  // target alone.
  std::string text = slots.source ? format_volume_pair(*slots.source, *slots.target) : *slots.target;
  std::vector<std::string> extras;
  // The order of the extras is fixed here, not taken from the input: propagation slave written
  // before consistency delegated still prints as delegated,slave. False flags print nothing.
  if (slots.read_only.value_or(false)) extras.emplace_back("ro");
  if (slots.consistency) extras.push_back(*slots.consistency);
  if (slots.propagation) extras.push_back(*slots.propagation);
  if (slots.no_copy.value_or(false)) extras.emplace_back("nocopy");
  if (!extras.empty()) text += fmt::format(":{}", fmt::join(extras, ","));
  return text;
}

// The text of an option written as one quoted field, or none when it is not one: it must open and
// close with a double quote and hold only doubled quotes in between.
std::optional<std::string> unquote_mount_field(std::string_view option) {
  // The length test comes first because a lone quote is its own front and back, and size() - 2
  // would wrap around.
  if (option.size() < 2 || option.front() != '"' || option.back() != '"') return std::nullopt;
  const std::string_view inner = option.substr(1, option.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '"') {
      // A quote must be followed by its twin. Skipping the first of the pair leaves the second to
      // be appended, so /a""b becomes /a"b.
      if (i + 1 >= inner.size() || inner[i + 1] != '"') return std::nullopt;
      ++i;
    }
    text.push_back(inner[i]);
  }
  return text;
}

std::string read_option(std::string_view option) {
  const std::string_view trimmed = base::trim_ascii_white_space(option);
  // Trimming first lets a quoted field be recognised despite spaces around it. When only the value
  // is quoted, as in source="/a,b", the quotes stay for apply_volume_option to strip.
  if (auto unquoted = unquote_mount_field(trimmed)) return std::move(*unquoted);
  return std::string(trimmed);
}

}  // namespace

std::vector<std::string> split_mount_spec_options(std::string_view spec) {
  std::vector<std::string> options;
  // Without this return the code after the loop would add one empty option for empty text.
  if (spec.empty()) return options;
  std::string current;
  bool in_quotes = false;
  bool ended_on_comma = false;
  for (const char c : spec) {
    ended_on_comma = false;
    if (c == '"') {
      // A doubled quote flips the state twice and leaves it unchanged, so commas after it are
      // still protected. The quotes are kept in the text because read_option needs them.
      in_quotes = !in_quotes;
      current += c;
    } else if (c == ',' && !in_quotes) {
      options.push_back(read_option(current));
      current.clear();
      ended_on_comma = true;
    } else {
      current += c;
    }
  }
  // The last option has no comma to close it and is added here. After a final comma there is
  // nothing left to add, so "a,b," gives two options and "," gives one empty one.
  if (!ended_on_comma) options.push_back(read_option(current));
  return options;
}

std::expected<std::vector<std::string>, std::string> convert_mount_to_engine_args(std::string_view spec, bool wslc) {
  // This path does not parse the text, so unknown options reach the engine as written.
  if (!wslc) return std::vector<std::string>{"--mount", std::string(spec)};
  auto text = build_volume_text(spec);
  if (!text) return std::unexpected(format_mount_conversion_error(text.error(), spec));
  return std::vector<std::string>{"-v", std::move(*text)};
}

bool is_absolute_host_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/') return true;
  if (path.starts_with("\\\\")) return true;
  // A drive path needs the separator as well, so C: and C:x are not absolute. The length test
  // guards the three index reads.
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2]);
}

// Says nothing about being absolute: rel and the empty text pass because they hold no colon.
// Callers that need both properties must ask both functions.
bool has_only_drive_letter_colon(std::string_view path) {
  const auto first = path.find(':');
  if (first == std::string_view::npos) return true;
  if (path.find(':', first + 1) != std::string_view::npos) return false;
  return first == 1 && is_ascii_letter(path[0]) && path.size() >= 3 && is_separator(path[2]);
}

}  // namespace davuriderivo::engine
