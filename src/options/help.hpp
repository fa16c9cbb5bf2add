#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options/cli_metadata.hpp"

namespace davuriderivo::options {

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
