// Build step: turns src/options/help_catalogue.json into static tables (see help_catalogue.hpp) so that the
// program never parses the catalogue at start-up. A document that does not read fails the build, and so
// does one whose "version" is not the project's: the version is written once, in project(VERSION).

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "options/help_catalogue.hpp"

namespace {

using namespace davuriderivo::options;

class TableWriter {
 public:
  std::uint16_t intern(const std::string& text) {
    auto [it, inserted] = index_.try_emplace(text, static_cast<std::uint16_t>(strings_.size()));
    if (inserted) strings_.push_back(text);
    return it->second;
  }

  std::string list(const std::vector<std::string>& texts) {
    const auto begin = lists_.size();
    for (const auto& text : texts) lists_.push_back(intern(text));
    return fmt::format("{{{}, {}}}", begin, texts.size());
  }

  std::string lines(const std::vector<HelpLine>& lines) {
    const auto begin = line_rows_.size();
    for (const auto& line : lines) {
      const auto text = intern(line.text);
      auto options = list(line.option_names);
      auto positionals = list(line.positional_names);
      line_rows_.push_back(fmt::format("{{{}, {}, {}}}", text, options, positionals));
    }
    return fmt::format("{{{}, {}}}", begin, lines.size());
  }

  void command(const CommandHelp& command) {
    const auto path = intern(command.path);
    auto token_path = list(command.token_path);
    auto subcommands = list(command.subcommands);
    auto line_range = lines(command.lines);
    const auto options_begin = option_rows_.size();
    for (const auto& option : command.options) {
      const auto name = intern(option.name);
      auto aliases = list(option.aliases);
      const auto description = option.description ? intern(*option.description) : 0;
      option_rows_.push_back(
          fmt::format("{{{}, {}, {}, {}}}", name, aliases, option.description ? "true" : "false", description));
    }
    const auto positionals_begin = positional_rows_.size();
    for (const auto& positional : command.positionals) {
      const auto name = intern(positional.name);
      const auto description = intern(positional.description);
      positional_rows_.push_back(fmt::format("{{{}, {}}}", name, description));
    }
    auto unsupported_options = list(command.unsupported_options);
    auto unsupported_positionals = list(command.unsupported_positionals);
    command_rows_.push_back(fmt::format("{{{}, {}, {}, {}, {{{}, {}}}, {{{}, {}}}, {}, {}}}", path, token_path,
                                        subcommands, line_range, options_begin, command.options.size(),
                                        positionals_begin, command.positionals.size(), unsupported_options,
                                        unsupported_positionals));
  }

  std::string source(const std::string& root_range) const {
    if (strings_.size() > 65535 || lists_.size() > 65535 || line_rows_.size() > 65535 || option_rows_.size() > 65535) {
      throw std::runtime_error("catalogue too large for 16-bit tables");
    }
    std::string out =
        "// Generated from src/options/help_catalogue.json by help_catalogue_gen; do not edit.\n"
        "#include \"options/help_catalogue.hpp\"\n\n"
        "namespace davuriderivo::options::catalogue_tables {\n\nnamespace {\n\n"
        "using namespace std::string_view_literals;\n\n";
    out += "constexpr std::string_view kStrings[] = {\n";
    for (const auto& text : strings_) out += "    " + literal(text) + "sv,\n";
    out += "};\n\nconstexpr std::uint16_t kLists[] = {";
    for (std::size_t i = 0; i < lists_.size(); ++i)
      out += (i % 16 == 0 ? "\n    " : " ") + fmt::format("{},", lists_[i]);
    out += "\n    0};\n\n";
    out += rows("Line", "kLines", line_rows_);
    out += rows("Option", "kOptions", option_rows_);
    out += rows("Positional", "kPositionals", positional_rows_);
    out += rows("Command", "kCommands", command_rows_);
    out += fmt::format(
        "const Tables kTables{{kStrings, std::span(kLists, {}), std::span(kLines, {}), std::span(kOptions, {}),\n"
        "                     std::span(kPositionals, {}), kCommands, {}}};\n\n}}  // namespace\n\n"
        "const Tables& embedded() {{ return kTables; }}\n\n}}  // namespace davuriderivo::options::catalogue_tables\n",
        lists_.size(), line_rows_.size(), option_rows_.size(), positional_rows_.size(), root_range);
    return out;
  }

 private:
  // Arrays may not be empty, so each gets one unused trailing row; the spans leave it out.
  static std::string rows(std::string_view type, std::string_view name, const std::vector<std::string>& rows) {
    std::string out = fmt::format("constexpr {} {}[] = {{\n", type, name);
    for (const auto& row : rows) out += "    " + row + ",\n";
    if (name != "kCommands") out += "    {},\n";
    return out + "};\n\n";
  }

  static std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7f || c == '?') {
        out += fmt::format("\\{:03o}", c);  // octal escapes stop after three digits
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  std::map<std::string, std::uint16_t> index_;
  std::vector<std::string> strings_;
  std::vector<std::uint16_t> lists_;
  std::vector<std::string> line_rows_;
  std::vector<std::string> option_rows_;
  std::vector<std::string> positional_rows_;
  std::vector<std::string> command_rows_;
};

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a build step; an uncaught exception fails it, as it should
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: help_catalogue_gen <catalogue.json> <output.cpp> <project version>\n", stderr);
    return 2;
  }
  std::ifstream input(argv[1], std::ios::binary);
  if (!input) {
    std::fprintf(stderr, "help_catalogue_gen: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << input.rdbuf();
  auto metadata = parse_cli_metadata(text.str());
  if (!metadata) {
    std::fprintf(stderr, "valid generated CLI metadata: %s\n", metadata.error().c_str());
    return 1;
  }
  // The catalogue's records leave the version out; the document read above is valid JSON.
  const auto document = nlohmann::json::parse(text.str());
  const auto version = document.find("version");
  if (version == document.end() || !version->is_string() || version->get<std::string>() != argv[3]) {
    std::fprintf(stderr, "help_catalogue_gen: %s: \"version\" must be the project's version, %s\n", argv[1], argv[3]);
    return 1;
  }
  TableWriter writer;
  const auto root = writer.lines(metadata->root.lines);
  for (const auto& command : metadata->commands) writer.command(command);
  const std::string source = writer.source(root);
  const std::string temporary = std::string(argv[2]) + ".tmp";
  {
    std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
    output << source;
    if (!output) {
      std::fprintf(stderr, "help_catalogue_gen: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "help_catalogue_gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
