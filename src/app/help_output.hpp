#pragma once

#include <string_view>

namespace davuriderivo::app {

/// Writes the root help page and "\n" to standard output.
void print_root_help();

/// Writes the page of the command path and "\n" to standard output ("davuriderivo <path>" when
/// the catalogue has no such path).
void print_command_help(std::string_view path);

}  // namespace davuriderivo::app
