/*
 * Walks a command's words against its catalogue entry to rewrite them, to find the first usage
 * error or to pull out the positional words. The walks share the same helpers: a word is split at
 * "=", looked up by long name or alias, and the option's kind, read from markers in its
 * description, decides how many following words belong to it. Canonicalizing does not report
 * errors; it lets unknown words through so that validation, which expects canonical words, can
 * name them. The overloads without a catalogue forward to the ones that take it.
 */
#include "options/cli.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace davuriderivo::options {

namespace {

// Middle part of a message, placed between the offending word and the command path, for options
// and positionals alike.
constexpr std::string_view kNotImplemented =
    "is recognized for this command but is not yet implemented in the native Ostrel CLI";

// How an option consumes following words: Value takes one, Array takes a run, Boolean takes one
// only if it is a boolean word. None stands for an option without a description and consumes like
// Boolean.
enum class OptionKind { Boolean, Array, Value, None };

// The kind comes from the description text, so editing a marker there changes parsing. "[boolean]"
// is tested first and wins over the rest; a description without a marker means a single value.
OptionKind option_kind(const CommandOption& option) {
  if (!option.description) return OptionKind::None;
  const std::string& description = *option.description;
  if (description.find("[boolean]") != std::string::npos) return OptionKind::Boolean;
  // Each occurrence of the global host option carries exactly one value, whatever its marker says.
  if (option.name == "allow-cross-origin-auth-host") return OptionKind::Value;
  if (description.find("[array]") != std::string::npos) return OptionKind::Array;
  return OptionKind::Value;
}

// A lone "-" and a negative number such as "-5" count as option words too. The emptiness test must
// come first, since front() on an empty view is undefined.
bool is_option_word(std::string_view word) { return !word.empty() && word.front() == '-'; }

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An option word split at its first "=" into the name part and, when present, the value part.
struct OptionWord {
  // These are views into the split word, so the word must outlive this struct.
  std::string_view name_part;
  // "--name=" gives a present but empty value, whereas "--name" gives none; the callers treat the
  // two differently.
  std::optional<std::string_view> value_part;
  std::optional<std::string_view> alias_candidate;
};

// Only the first "=" splits: "--name=a=b" gives "--name" and "a=b". A single dash also yields an
// alias candidate, so "-n=5" gives "n" with the value "5", while "--n" gives no candidate.
OptionWord split_option_word(std::string_view word) {
  OptionWord parts;
  const auto equals = word.find('=');
  parts.name_part = word.substr(0, equals);
  if (equals != std::string_view::npos) parts.value_part = word.substr(equals + 1);
  if (parts.name_part.starts_with('-') && !parts.name_part.starts_with("--")) {
    parts.alias_candidate = parts.name_part.substr(1);
  }
  return parts;
}

// The result points into the command's option list and is valid only as long as that command is.
const CommandOption* find_option_for_word(const CommandHelp& command, const OptionWord& parts) {
  return find_command_option(command.options, parts.name_part, parts.alias_candidate);
}

// How many of the words from `next` on are values of an option written without "=".
std::size_t count_option_values(const CommandOption& option, std::span<const std::string> words, std::size_t next) {
  // "--" ends the options, so no kind of option may take it as a value.
  if (next >= words.size() || words[next] == "--") return 0;
  switch (option_kind(option)) {
    // A single value is counted even if it starts with a dash; validation has ruled on such words
    // through has_value_word before it relies on this count.
    case OptionKind::Value:
      return 1;
    case OptionKind::Boolean:
    case OptionKind::None:
      return takes_bool_value(option, words[next]) ? 1 : 0;
    // The run stops before the first word starting with a dash: for the words "x", "y", "-z" the
    // count is 2, and it is 0 when the first one has a dash.
    case OptionKind::Array: {
      std::size_t end = next;
      while (end < words.size() && !is_option_word(words[end])) ++end;
      return end - next;
    }
  }
  return 0;
}

// Options whose value is a path or a name, which the empty text never is; the same name means
// the same thing on every command.
struct NonEmptyValue {
  std::string_view option;
  std::string_view what;
};

// Names are compared exactly and without dashes, which is why "project-folder" and "projectFolder"
// each have an entry. The second text fills the message about an empty value.
constexpr NonEmptyValue kNonEmptyValues[] = {
    {"workspace-folder", "path"},
    {"config", "path"},
    {"override-config", "path"},
    {"secrets-file", "path"},
    {"user-data-folder", "path"},
    {"container-data-folder", "path"},
    {"container-system-data-folder", "path"},
    {"container-session-data-folder", "path"},
    {"dotfiles-target-path", "path"},
    {"docker-path", "path"},
    {"docker-compose-path", "path"},
    {"output-dir", "path"},
    {"output-folder", "path"},
    {"project-folder", "path"},
    {"projectFolder", "path"},
    {"tmp-dir", "path"},
    {"image-name", "name"},
    {"cache-from", "name"},
    {"container-id", "name"},
    {"base-image", "name"},
    {"remote-user", "name"},
    {"registry", "name"},
    {"namespace", "name"},
    {"template-id", "name"},
    {"feature", "name"},
    {"github-owner", "name"},
    {"github-repo", "name"},
};

// No result means that the option may be given the empty text.
std::optional<std::string_view> required_value_kind(std::string_view option_name) {
  for (const NonEmptyValue& entry : kNonEmptyValues) {
    if (entry.option == option_name) return entry.what;
  }
  return std::nullopt;
}

// Whether the word at `next` can be the value of a value option: it exists, is not "--" and is
// not itself an option of the command (a value such as "-x" that no option of the command
// claims is a value like any other).
bool has_value_word(const CommandHelp& command, std::span<const std::string> words, std::size_t next) {
  if (next >= words.size() || words[next] == "--") return false;
  if (!is_option_word(words[next])) return true;
  // The word is split before the lookup, so "--name=v" is recognized as an option of the command
  // as well as "--name".
  return find_option_for_word(command, split_option_word(words[next])) == nullptr;
}

// A value or array option without a value, or with the empty text where a path or a name is
// needed; nothing otherwise. `at` is the option word's index.
std::optional<std::string> check_option_value(const CommandHelp& command, const CommandOption& option,
                                              const OptionWord& parts, std::span<const std::string> words,
                                              std::size_t at) {
  const OptionKind kind = option_kind(option);
  if (kind != OptionKind::Value && kind != OptionKind::Array) return std::nullopt;
  // A value written after "=" settles the question of presence even when empty, so "--config=" is
  // reported as empty, not as missing.
  std::optional<std::string_view> value = parts.value_part;
  if (!value) {
    // The two kinds differ on dashes: an array needs a word without one, while a single value may
    // be "-5" as long as no option of the command claims it.
    const bool missing = kind == OptionKind::Array ? count_option_values(option, words, at + 1) == 0
                                                   : !has_value_word(command, words, at + 1);
    if (missing) return fmt::format("Missing value for option: --{}", option.name);
    // Reading the next word is within bounds here, because has_value_word has just confirmed that
    // it exists.
    if (kind == OptionKind::Value) value = words[at + 1];
  }
  if (value && value->empty()) {
    if (const auto what = required_value_kind(option.name)) {
      return fmt::format("Empty value for option --{}: a {} is required.", option.name, *what);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> parse_bool_word(std::string_view word) {
  if (word == "1" || word == "yes" || word == "on" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

bool takes_bool_value(const CommandOption& option, std::string_view next_word) {
  // An option without a description passes this test and goes on to the word itself, which matches
  // the pairing of None with Boolean in count_option_values.
  if (option.description && option.description->find("[boolean]") == std::string::npos) return false;
  return parse_bool_word(next_word).has_value();
}

const CommandOption* find_command_option(const std::vector<CommandOption>& options, std::string_view name_part,
                                         std::optional<std::string_view> alias_candidate) {
  // The length test keeps a bare "--" from being looked up as an option with an empty name.
  const bool long_form = name_part.size() > 2 && name_part.starts_with("--");
  // Catalogue order decides when two options could match, since the first hit is returned.
  for (const auto& option : options) {
    if (long_form && option.name == name_part.substr(2)) return &option;
    if (alias_candidate && contains(option.aliases, *alias_candidate)) return &option;
  }
  return nullptr;
}

std::vector<std::string> canonicalize_args(std::string_view path, std::span<const std::string> words) {
  return canonicalize_args(load_cli_metadata(), path, words);
}

std::vector<std::string> canonicalize_args(const CliMetadata& metadata, std::string_view path,
                                           std::span<const std::string> words) {
  const CommandHelp* command = find_command_help(metadata, path);
  // Without a catalogue entry there is nothing to match against, so the words come back unchanged.
  if (command == nullptr) return {words.begin(), words.end()};
  const bool exec = path == "exec";
  std::vector<std::string> out;
  out.reserve(words.size() + 2);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // For exec the first plain word starts the command to run, and its own options must not be
    // rewritten. The copy starts at this word, so "--" itself is kept.
    if (word == "--" || (exec && !is_option_word(word))) {
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    const CommandOption* option = nullptr;
    OptionWord parts;
    if (is_option_word(word)) {
      parts = split_option_word(word);
      option = find_option_for_word(*command, parts);
    }
    // Unknown options and positionals are copied whole; an unknown "--name=v" therefore stays one
    // word.
    if (option == nullptr) {
      out.push_back(word);
      continue;
    }
    out.push_back("--" + option->name);
    // An empty value still gets its own word: "--name=" becomes "--name" and "".
    if (parts.value_part) {
      out.emplace_back(*parts.value_part);
      continue;
    }
    const OptionKind kind = option_kind(*option);
    // The value is copied together with its option so that the loop does not examine it again.
    // Otherwise a value such as "-n" could be rewritten as an alias, or for exec a plain value
    // would be taken for the command to run. Further array values need no such care outside exec,
    // as plain words are copied anyway.
    if ((kind == OptionKind::Value || kind == OptionKind::Array) && i + 1 < words.size() && words[i + 1] != "--") {
      out.push_back(words[++i]);
    }
  }
  return out;
}

std::optional<std::string> validate_args(std::string_view path, std::span<const std::string> args) {
  return validate_args(load_cli_metadata(), path, args);
}

std::optional<std::string> validate_args(const CliMetadata& metadata, std::string_view path,
                                         std::span<const std::string> args) {
  const CommandHelp* command = find_command_help(metadata, path);
  if (command == nullptr) return std::nullopt;
  const bool exec = path == "exec";
  std::size_t i = 0;
  // The first token of the path is not among the args, so three tokens mean two leading subcommand
  // words to skip.
  const std::size_t subcommand_words = command->token_path.empty() ? 0 : command->token_path.size() - 1;
  // The length is tested first because std::equal takes no end for the second range and would read
  // past short args. Args without the subcommand words are checked from the start.
  if (args.size() >= subcommand_words &&
      std::equal(command->token_path.begin() + 1, command->token_path.end(), args.begin())) {
    i = subcommand_words;
  }
  bool after_dashes = false;
  std::size_t positional_place = 0;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    bool positional = after_dashes || !is_option_word(word);
    if (!after_dashes) {
      if (word == "--") {
        // For exec, everything from here on belongs to the command to run and is not checked.
        if (exec) return std::nullopt;
        after_dashes = true;
        continue;
      }
      if (exec && !is_option_word(word)) return std::nullopt;
    }
    if (positional) {
      // A command with subcommands accepts plain words here without checking them.
      if (!command->subcommands.empty()) continue;
      if (positional_place >= command->positionals.size()) {
        return fmt::format("Unknown argument: {}: davuriderivo {}", word, path);
      }
      const CommandPositional& place = command->positionals[positional_place];
      if (contains(command->unsupported_positionals, place.name)) {
        return fmt::format("Argument {} {}: davuriderivo {}", word, kNotImplemented, path);
      }
      // An array positional keeps its place and absorbs all later plain words. With a single place
      // followed by an array place, the words 1, 2, 3 go to the first, second and second place.
      if (place.description.find("[array]") == std::string::npos) ++positional_place;
      continue;
    }
    const OptionWord parts = split_option_word(word);
    const CommandOption* option = find_option_for_word(*command, parts);
    // The message carries only the part before "=", so the value is not echoed.
    if (option == nullptr) {
      if (path == "up" && parts.name_part == "--pull") {
        return std::string("Option --pull is not supported by davuriderivo up. Use --pull-always instead.");
      }
      return fmt::format("Unknown option: {}: davuriderivo {}", parts.name_part, path);
    }
    // Tested before the value, so an unsupported option is reported as such even if its value is
    // missing too.
    if (contains(command->unsupported_options, option->name)) {
      return fmt::format("Option {} {}: davuriderivo {}", parts.name_part, kNotImplemented, path);
    }
    if (auto message = check_option_value(*command, *option, parts, args, i)) return message;
    // Skips the option's separate values, which would otherwise be checked as positionals or
    // options. This must follow the value check, which needs the index of the option itself.
    if (!parts.value_part) i += count_option_values(*option, args, i + 1);
  }
  return std::nullopt;
}

std::vector<std::string> extract_positional_args(std::string_view path, std::span<const std::string> words) {
  return extract_positional_args(load_cli_metadata(), path, words);
}

std::vector<std::string> extract_positional_args(const CliMetadata& metadata, std::string_view path,
                                                 std::span<const std::string> words) {
  const CommandHelp* command = find_command_help(metadata, path);
  if (command == nullptr) return {};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      // Starting one word later drops the "--" and keeps the rest as it is, words with dashes
      // included.
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (!is_option_word(word)) {
      out.push_back(word);
      continue;
    }
    const OptionWord parts = split_option_word(word);
    const CommandOption* option = find_option_for_word(*command, parts);
    // An unknown option is dropped alone, because nothing tells whether it takes a value: for
    // "--unknown", "v" the word "v" stays as a positional.
    if (option != nullptr && !parts.value_part) i += count_option_values(*option, words, i + 1);
  }
  return out;
}

}  // namespace davuriderivo::options
