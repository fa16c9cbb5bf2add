/*
 * Renders help pages from the loaded CLI metadata and writes them to standard output, with a
 * single line naming the path when no page is found.
 */
#include "app/help_output.hpp"

#include <fmt/format.h>

#include "base/output.hpp"
#include "options/help.hpp"

namespace davuriderivo::app {

void print_root_help() {
  // The root page is rendered with no unsupported entries to mark.
  base::write_stdout_line(options::render_help_lines(options::load_cli_metadata().root.lines, {}, {}));
}

void print_command_help(std::string_view path) {
  const options::CommandHelp* command = options::find_command_help(options::load_cli_metadata(), path);
  if (command == nullptr) {
    base::write_stdout_line(fmt::format("davuriderivo {}", path));
    return;
  }
  base::write_stdout_line(
      options::render_help_lines(command->lines, command->unsupported_options, command->unsupported_positionals));
}

}  // namespace davuriderivo::app
