/*
 * Looks up commands in the help catalogue and renders their help text. The catalogue is decoded
 * once and then shared, so pointers into it stay valid while callers walk from a command word down
 * to its subcommands. Rendering works on the lines it is given and does not touch the catalogue.
 */
#include "options/help.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "options/help_catalogue.hpp"

namespace davuriderivo::options {

namespace {

constexpr std::string_view kUnsupportedMarker = "  [not yet implemented in native Ostrel CLI]";

bool contains_any(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  });
}

// Paths separate their words by one space, so "a b" has one space and counts as 2.
std::size_t word_count(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), ' ')) + 1;
}

}  // namespace

const CliMetadata& load_cli_metadata() {
  // A function-local static is built once, and concurrent first callers wait for it.
  static const CliMetadata metadata = catalogue_tables::decode(catalogue_tables::embedded());
  return metadata;
}

const CommandHelp* find_command_help(const CliMetadata& metadata, std::string_view path) {
  for (const auto& command : metadata.commands) {
    if (command.path == path) return &command;
  }
  return nullptr;
}

std::string render_help_lines(const std::vector<HelpLine>& lines, const std::vector<std::string>& unsupported_options,
                              const std::vector<std::string>& unsupported_positionals) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i].text;
    // A line gets the marker once, even when both an option and a positional on it are
    // unsupported.
    if (contains_any(lines[i].option_names, unsupported_options) ||
        contains_any(lines[i].positional_names, unsupported_positionals)) {
      out += kUnsupportedMarker;
    }
  }
  return out;
}

std::optional<CommandPath> resolve_command_path(std::string_view command_word, std::span<const std::string> following) {
  const CliMetadata& metadata = load_cli_metadata();
  const CommandHelp* current = find_command_help(metadata, command_word);
  if (current == nullptr) return std::nullopt;
  std::size_t consumed = 0;
  while (consumed < following.size()) {
    // The depth is taken anew for each level. From a path of one word, a candidate needs exactly
    // two tokens, the last equal to the next word, so a level cannot be skipped.
    const std::size_t depth = word_count(current->path);
    const std::string& next = following[consumed];
    const CommandHelp* deeper = nullptr;
    for (const auto& candidate : metadata.commands) {
      if (candidate.path.starts_with(current->path) && candidate.token_path.size() == depth + 1 &&
          candidate.token_path.back() == next) {
        deeper = &candidate;
        break;
      }
    }
    // The first word that names no subcommand ends the walk and is not counted, which leaves it to
    // the caller as an argument.
    if (deeper == nullptr) break;
    current = deeper;
    ++consumed;
  }
  return CommandPath{current->path, consumed};
}

bool is_help_flag(std::span<const std::string> words) {
  return !words.empty() && (words.front() == "-h" || words.front() == "--help");
}

}  // namespace davuriderivo::options
