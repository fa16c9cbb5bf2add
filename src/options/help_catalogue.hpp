#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "options/cli_metadata.hpp"

namespace davuriderivo::options {

/// Reads a help catalogue document (JSON text) into its records; unknown keys are ignored.
/// Fails with the reader's reason: "missing field `{}`", "duplicate field `{}`",
/// "invalid type: {}, expected {}" or the JSON syntax error.
std::expected<CliMetadata, std::string> parse_cli_metadata(std::string_view document);

/// Compact tables of the catalogue that the build generates from the document, so that start-up
/// never parses JSON. Every text is an index into `strings`; every list a range of `lists`.
namespace catalogue_tables {

struct Range {
  std::uint16_t begin;
  std::uint16_t count;
};

struct Line {
  std::uint16_t text;
  Range option_names;
  Range positional_names;
};

struct Option {
  std::uint16_t name;
  Range aliases;
  bool has_description;
  std::uint16_t description;
};

struct Positional {
  std::uint16_t name;
  std::uint16_t description;
};

struct Command {
  std::uint16_t path;
  Range token_path;
  Range subcommands;
  Range lines;
  Range options;
  Range positionals;
  Range unsupported_options;
  Range unsupported_positionals;
};

struct Tables {
  std::span<const std::string_view> strings;
  std::span<const std::uint16_t> lists;
  std::span<const Line> lines;
  std::span<const Option> options;
  std::span<const Positional> positionals;
  std::span<const Command> commands;
  Range root_lines;
};

/// The generated tables of the built-in catalogue.
const Tables& embedded();

/// Turns tables back into the catalogue records.
CliMetadata decode(const Tables& tables);

}  // namespace catalogue_tables

}  // namespace davuriderivo::options
