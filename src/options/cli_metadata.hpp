#pragma once
// The help catalogue's records: what the help pages and the word reader know of each command.

#include <optional>
#include <string>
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

}  // namespace davuriderivo::options
