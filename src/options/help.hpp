#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace davuriderivo::options {

/// One line of a help page and the options and positionals it documents (names without dashes).
struct HelpLine {
  std::string text;
  std::vector<std::string> option_names;
  std::vector<std::string> positional_names;
};

/// A help page as ready-made lines.
struct HelpPage {
  std::vector<HelpLine> lines;
};

/// One option of a command: its long name (without dashes), one-letter aliases and description.
/// The description's markers "[boolean]" and "[array]" give its kind; none means a presence flag.
struct CommandOption {
  std::string name;
  std::vector<std::string> aliases;
  std::optional<std::string> description;
};

/// One positional of a command; "[array]" in the description makes it take every remaining word.
struct CommandPositional {
  std::string name;
  std::string description;
};

/// One command path of the catalogue ("up", "features test", ...) with its page and its words.
struct CommandHelp {
  std::string path;
  std::vector<std::string> token_path;
  std::vector<std::string> subcommands;
  std::vector<HelpLine> lines;
  std::vector<CommandOption> options;
  std::vector<CommandPositional> positionals;
  std::vector<std::string> unsupported_options;
  std::vector<std::string> unsupported_positionals;
};

/// The whole help catalogue: the root page and every command path in document order.
struct CliMetadata {
  HelpPage root;
  std::vector<CommandHelp> commands;
};

/// The process-wide catalogue, built on first use from the tables that the build generated from
/// src/options/help_catalogue.json (safe against concurrent first use; never fails at run time).
const CliMetadata& load_cli_metadata();

/// The first entry whose path equals `path`, or null.
const CommandHelp* find_command_help(const CliMetadata& metadata, std::string_view path);

/// Joins the lines' texts with "\n" (none after the last), appending the unsupported marker to a
/// line that documents one of the named options or positionals.
std::string render_help_lines(const std::vector<HelpLine>& lines, const std::vector<std::string>& unsupported_options,
                              const std::vector<std::string>& unsupported_positionals);

/// A command path and how many words after the command word it consumed.
struct CommandPath {
  std::string path;
  std::size_t consumed = 0;
};

/// The deepest command path that the command word and the following words select, or nothing
/// when the catalogue has no entry for the command word.
std::optional<CommandPath> resolve_command_path(std::string_view command_word, std::span<const std::string> following);

/// True when the first word is exactly "-h" or "--help".
bool is_help_flag(std::span<const std::string> words);

}  // namespace davuriderivo::options
