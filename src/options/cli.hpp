#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options/help.hpp"

namespace davuriderivo::options {

/// Reads a boolean word: "1", "yes", "on", "true" are true; "0", "no", "off", "false" false
/// (exact, case-sensitive); anything else, the empty word included, is nothing.
std::optional<bool> parse_bool_word(std::string_view word);

/// Whether the option takes the following word as its value by the boolean rule: false for an
/// option whose description lacks "[boolean]"; otherwise true exactly for a boolean word.
bool takes_bool_value(const CommandOption& option, std::string_view next_word);

/// The first option matching a name part ("--name", longer than two characters) or an alias
/// candidate (the text after a single dash); null when none matches.
const CommandOption* find_command_option(const std::vector<CommandOption>& options, std::string_view name_part,
                                         std::optional<std::string_view> alias_candidate);

/// The words of a command in canonical form: known options in long form, "--name=value" split
/// into two words, everything from "--" (and, for exec, from the command to execute) unchanged.
std::vector<std::string> canonicalize_args(std::string_view path, std::span<const std::string> words);

/// The first usage error in a command's args (the path's subcommand words, then the canonical
/// words): unknown or unsupported option, unsupported or surplus positional, a value or array
/// option standing last or followed by "--" or by an option of the command ("Missing value for
/// option: --name", long form), the empty text for an option that needs a path or a name;
/// nothing when valid.
std::optional<std::string> validate_args(std::string_view path, std::span<const std::string> args);

/// The positional words of a command: known options are dropped with their values, "--" is
/// dropped and every word after it kept. A path without a catalogue entry gives nothing.
std::vector<std::string> extract_positional_args(std::string_view path, std::span<const std::string> words);

/// The three walks above over a given catalogue instead of the built-in one.
std::vector<std::string> canonicalize_args(const CliMetadata& metadata, std::string_view path,
                                           std::span<const std::string> words);
std::optional<std::string> validate_args(const CliMetadata& metadata, std::string_view path,
                                         std::span<const std::string> args);
std::vector<std::string> extract_positional_args(const CliMetadata& metadata, std::string_view path,
                                                 std::span<const std::string> words);

}  // namespace davuriderivo::options
