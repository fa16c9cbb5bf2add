/*
 * Tests the help catalogue from three sides. The tables built into the program are compared with a
 * fresh read of the JSON document, with a root page and page heads written out here by hand, and
 * with pages laid out anew from the document's own keys. The reader is then fed small inline
 * documents for its error texts and its treatment of optional keys. The last tests cover the
 * functions that use the catalogue: the marker for unsupported names, the lookup of command paths
 * and the help flag. A change to the catalogue's root page or page lengths therefore has to be
 * made in the expectations here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "options/help.hpp"
#include "options/help_catalogue.hpp"

namespace davuriderivo::options {
namespace {

// Reads the document from the source tree when the test runs, not the tables compiled from it. A
// file that does not open yields an empty string rather than an error, so it shows up only when a
// caller parses the text.
std::string catalogue_source() {
  std::ifstream in(std::string(DAVURIDERIVO_SOURCE_DIR) + "/src/options/help_catalogue.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each entry is one line of the page, blank lines included. The last two options are split into
// adjacent literals that the compiler joins, so the list has 19 entries, with the options at
// indexes 15 to 18.
const std::vector<std::string> kRootLines = {
    "davuriderivo <command>",
    "",
    "Commands:",
    "  davuriderivo up                   Create and run dev container",
    "  davuriderivo set-up               Set up an existing container as a dev container",
    "  davuriderivo build [path]         Build a dev container image",
    "  davuriderivo run-user-commands    Run user commands",
    "  davuriderivo read-configuration   Read configuration",
    "  davuriderivo outdated             Show current and available versions",
    "  davuriderivo upgrade              Upgrade lockfile",
    "  davuriderivo features             Features commands",
    "  davuriderivo templates            Templates commands",
    "  davuriderivo exec <cmd> [args..]  Execute a command on a running dev container",
    "",
    "Options:",
    "  --help                          Show help  [boolean]",
    "  --version                       Show version number  [boolean]",
    "  --oci-auth-hardening            Restrict OCI bearer authentication realms, registry credential forwarding, "
    "and token redirects.  [boolean] [default: false]",
    "  --allow-cross-origin-auth-host  Allow an OCI registry to use a cross-origin HTTPS authentication host. "
    "Format: <registry-host>=<auth-host>. May be repeated.  [array]",
};

// The expected start and length of one command's page. The description is checked against the JSON
// document, since the usage line is the only one of the two that EveryPageFollowsTheLayout reads
// from the built tables on its own.
struct PageHead {
  std::string path;
  std::string usage;
  std::string description;
  // Counts every line, blank ones and section titles too. A page with an options section alone has
  // three head lines, a blank, a title and one line per visible option: six options make 3 + 2 + 6
  // = 11.
  std::size_t lines;
};

// The twenty command paths in document order with their page heads and page lengths.
const std::vector<PageHead> kPages = {
    {"up", "davuriderivo up", "Create and run dev container", 51},
    {"set-up", "davuriderivo set-up", "Set up an existing container as a dev container", 31},
    {"build", "davuriderivo build [path]", "Build a dev container image", 29},
    {"run-user-commands", "davuriderivo run-user-commands", "Run user commands", 36},
    {"read-configuration", "davuriderivo read-configuration", "Read configuration", 26},
    {"outdated", "davuriderivo outdated", "Show current and available versions", 17},
    {"upgrade", "davuriderivo upgrade", "Upgrade lockfile", 15},
    {"features", "davuriderivo features", "Features commands", 17},
    {"features test", "davuriderivo features test [target]", "Test Features", 26},
    {"features package", "davuriderivo features package <target>", "Package Features", 15},
    {"features publish", "davuriderivo features publish <target>", "Package and publish Features", 16},
    {"features info", "davuriderivo features info <mode> <feature>", "Fetch metadata for a published Feature", 16},
    {"features resolve-dependencies", "davuriderivo features resolve-dependencies",
     "Read and resolve dependency graph from a configuration", 11},
    {"features generate-docs", "davuriderivo features generate-docs", "Generate documentation", 15},
    {"templates", "davuriderivo templates", "Templates commands", 15},
    {"templates apply", "davuriderivo templates apply", "Apply a template to the project", 16},
    {"templates publish", "davuriderivo templates publish <target>", "Package and publish templates", 16},
    {"templates metadata", "davuriderivo templates metadata <templateId>", "Fetch a published Template's metadata", 14},
    {"templates generate-docs", "davuriderivo templates generate-docs", "Generate documentation", 13},
    {"exec", "davuriderivo exec <cmd> [args..]", "Execute a command on a running dev container", 32},
};

// Drops the names attached to each line so that a page compares with a plain list of strings; the
// tests check the names separately.
std::vector<std::string> texts(const std::vector<HelpLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

// Walks the freshly parsed document and the built tables side by side, field by field, so a slip
// in the generator's ranges or indexes shows at the command where it happens.
TEST(HelpCatalogue, GeneratedTablesMatchTheDocument) {
  auto parsed = parse_cli_metadata(catalogue_source());
  ASSERT_TRUE(parsed) << parsed.error();
  const CliMetadata& built = load_cli_metadata();
  // Two calls must return the same object, not two equal ones.
  EXPECT_EQ(&built, &load_cli_metadata());
  EXPECT_EQ(texts(parsed->root.lines), texts(built.root.lines));
  // This has to stop the test on a mismatch, because the loop uses one index for both vectors.
  ASSERT_EQ(parsed->commands.size(), built.commands.size());
  for (std::size_t i = 0; i < built.commands.size(); ++i) {
    const CommandHelp& a = parsed->commands[i];
    const CommandHelp& b = built.commands[i];
    SCOPED_TRACE(b.path);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.token_path, b.token_path);
    EXPECT_EQ(a.subcommands, b.subcommands);
    EXPECT_EQ(texts(a.lines), texts(b.lines));
    // The comparison of texts above does not end the test when the lengths differ, so the loop
    // stops at the shorter page.
    for (std::size_t k = 0; k < a.lines.size() && k < b.lines.size(); ++k) {
      EXPECT_EQ(a.lines[k].option_names, b.lines[k].option_names);
      EXPECT_EQ(a.lines[k].positional_names, b.lines[k].positional_names);
    }
    ASSERT_EQ(a.options.size(), b.options.size());
    for (std::size_t k = 0; k < a.options.size(); ++k) {
      EXPECT_EQ(a.options[k].name, b.options[k].name);
      EXPECT_EQ(a.options[k].aliases, b.options[k].aliases);
      // The descriptions are optional, so an absent one and an empty one do not compare equal. The
      // generator writes a separate true or false for this, as its index 0 is also the index of a
      // real string.
      EXPECT_EQ(a.options[k].description, b.options[k].description);
    }
    ASSERT_EQ(a.positionals.size(), b.positionals.size());
    for (std::size_t k = 0; k < a.positionals.size(); ++k) {
      EXPECT_EQ(a.positionals[k].name, b.positionals[k].name);
      EXPECT_EQ(a.positionals[k].description, b.positionals[k].description);
    }
  }
}

TEST(HelpCatalogue, RootPageIsTheNineteenLines) {
  const CliMetadata& metadata = load_cli_metadata();
  EXPECT_EQ(texts(metadata.root.lines), kRootLines);
  // Only the last four lines document options, one each.
  for (std::size_t i = 0; i < metadata.root.lines.size(); ++i) {
    // Indexes 15 to 18 are the four option lines of kRootLines; the usage, command, title and
    // blank lines must carry no option name.
    EXPECT_EQ(metadata.root.lines[i].option_names.size(), i >= 15 ? 1u : 0u) << i;
  }
}

// Checks rules that hold between parts of the catalogue: order and uniqueness of paths, uniqueness
// of names and aliases within a command, options shared with the root page, and subcommand lists
// that agree with the paths.
TEST(HelpCatalogue, Invariants) {
  const CliMetadata& metadata = load_cli_metadata();
  ASSERT_EQ(metadata.commands.size(), kPages.size());
  std::set<std::string> paths;
  // Maps each option named on the root page to its description, cut out of the page line, for
  // comparison with every command's own copy.
  std::map<std::string, std::string> global_descriptions;
  for (const auto& line : metadata.root.lines) {
    if (line.option_names.size() == 1) {
      // The search starts at 2 to get past the indent. In "  --help" followed by the padding, the
      // first double space is at index 8, so the text is taken from 10 and the erase below removes
      // the rest of the padding. The double space before "[boolean]" comes later and stays in the
      // description.
      global_descriptions[line.option_names[0]] = line.text.substr(line.text.find("  ", 2) + 2);
      global_descriptions[line.option_names[0]].erase(0,
                                                      global_descriptions[line.option_names[0]].find_first_not_of(' '));
    }
  }
  // A name repeated on two root lines would overwrite its map entry and leave fewer than four.
  ASSERT_EQ(global_descriptions.size(), 4u);
  for (std::size_t i = 0; i < metadata.commands.size(); ++i) {
    const CommandHelp& command = metadata.commands[i];
    SCOPED_TRACE(command.path);
    // Compares position by position, so reordering the commands in the document fails here as
    // well.
    EXPECT_EQ(command.path, kPages[i].path);
    EXPECT_TRUE(paths.insert(command.path).second) << "duplicate path";
    ASSERT_FALSE(command.token_path.empty());
    std::string joined;
    // Joins the words with single spaces: "features" and "test" must give the path "features
    // test".
    for (const auto& word : command.token_path) joined += (joined.empty() ? "" : " ") + word;
    EXPECT_EQ(joined, command.path);
    // features package writes its archive beside the Feature; it offers no folder of its own.
    EXPECT_EQ(command.unsupported_options,
              command.path == "features package"
                  ? (std::vector<std::string>{"output-folder", "force-clean-output-folder"})
                  : std::vector<std::string>{});
    // build's folder positional is listed but not implemented: the workspace folder is an option.
    EXPECT_EQ(command.unsupported_positionals,
              command.path == "build" ? std::vector<std::string>{"path"} : std::vector<std::string>{});
    // Both sets start afresh for each command, so two commands may share a name or an alias, but
    // one command may not repeat either.
    std::set<std::string> names;
    std::set<std::string> aliases;
    for (const auto& option : command.options) {
      EXPECT_TRUE(names.insert(option.name).second) << option.name;
      for (const auto& alias : option.aliases) {
        // The page layout relies on one-character aliases: "-x, --" is six characters wide, the
        // same as the "    --" put before options without an alias.
        EXPECT_EQ(alias.size(), 1u) << alias;
        EXPECT_TRUE(aliases.insert(alias).second) << alias;
      }
    }
    // Every command must offer the root page's options with exactly the root page's wording, kind
    // marker and default included.
    for (const auto& [name, description] : global_descriptions) {
      auto it = std::find_if(command.options.begin(), command.options.end(),
                             [&](const CommandOption& option) { return option.name == name; });
      // Ends the test when the option is missing, as the iterator is dereferenced next.
      ASSERT_NE(it, command.options.end()) << name;
      EXPECT_EQ(it->description, description) << name;
    }
    // Subcommands are exactly the deeper paths one word further down.
    std::vector<std::string> deeper;
    // For "features", the path "features test" has one word more and starts with "features ", so
    // "test" is collected. The word count leaves out deeper descendants, and the added space
    // leaves out paths whose word merely begins the same.
    for (const auto& other : metadata.commands) {
      if (other.token_path.size() == command.token_path.size() + 1 && other.path.starts_with(command.path + " ")) {
        deeper.push_back(other.token_path.back());
      }
    }
    // Both lists are sorted before the comparison, so the order in which a command lists its
    // subcommands is not tested.
    std::sort(deeper.begin(), deeper.end());
    std::vector<std::string> listed = command.subcommands;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, deeper);
  }
  for (const char* word : {"up", "set-up", "build", "exec", "upgrade", "outdated", "features", "templates",
                           "read-configuration", "run-user-commands"}) {
    EXPECT_NE(find_command_help(metadata, word), nullptr) << word;
  }
}

// Renders a page from the document's own data by the layout rule (the `visible` flags of options
// and positionals and each command's `description` are document keys the program does not read).
std::vector<std::string> render_by_layout(const nlohmann::json& command, const nlohmann::json& all) {
  // Pads each entry to the widest one in its section, then adds two spaces and the description.
  // With entries of 3 and 6 characters the shorter gets 3 + 2 spaces. Each section has its own
  // width, so columns need not line up between sections.
  const auto section = [](const std::string& title, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::size_t width = 0;
    for (const auto& entry : entries) width = std::max(width, entry.first.size());
    std::vector<std::string> out{title};
    for (const auto& [entry, description] : entries) {
      out.push_back("  " + entry + std::string(width - entry.size(), ' ') + "  " + description);
    }
    return out;
  };
  const std::string path = command["path"];
  // The usage line is copied from the document, so comparing pages proves nothing about it; the
  // test checks it against kPages instead.
  std::vector<std::string> out{command["lines"][0]["text"], "", command["description"]};
  std::vector<std::vector<std::string>> sections;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& other : all) {
    const std::string other_path = other["path"];
    // Picks the direct subcommands and shows each by its own usage line, positionals included, in
    // document order.
    if (other["tokenPath"].size() == command["tokenPath"].size() + 1 && other_path.starts_with(path + " ")) {
      entries.emplace_back(other["lines"][0]["text"], other["description"]);
    }
  }
  if (!entries.empty()) sections.push_back(section("Commands:", entries));
  // The same vector serves all sections; the finished section holds its own strings, so it can be
  // emptied here.
  entries.clear();
  for (const auto& positional : command["positionals"]) {
    if (positional["visible"]) entries.emplace_back(positional["name"], positional["description"]);
  }
  if (!entries.empty()) sections.push_back(section("Positionals:", entries));
  entries.clear();
  // Must be settled before the first entry is built, because one visible alias changes the indent
  // of every option without one. Aliases of hidden options do not count.
  bool any_alias = false;
  for (const auto& option : command["options"])
    any_alias = any_alias || (option["visible"] && !option["aliases"].empty());
  for (const auto& option : command["options"]) {
    if (!option["visible"]) continue;
    const std::string name = option["name"];
    // With alias "c", the name "config" becomes "-c, --config". Without an alias it is "
    // --config" if another visible option on the page has one, else "--config". Only the first
    // alias is shown.
    std::string entry = option["aliases"].empty() ? (any_alias ? "    --" : "--") + name
                                                  : "-" + option["aliases"][0].get<std::string>() + ", --" + name;
    entries.emplace_back(entry, option["description"]);
  }
  // Added without the emptiness test the other sections have, so a command with no visible option
  // would still get the title.
  sections.push_back(section("Options:", entries));
  for (const auto& lines : sections) {
    out.push_back("");
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

// Compares every built page with its hand-written head and length and with the page laid out from
// the JSON. The same index selects the entry in all three sources.
TEST(HelpCatalogue, EveryPageFollowsTheLayout) {
  const nlohmann::json document = nlohmann::json::parse(catalogue_source());
  const CliMetadata& metadata = load_cli_metadata();
  for (std::size_t i = 0; i < kPages.size(); ++i) {
    const CommandHelp& command = metadata.commands[i];
    SCOPED_TRACE(command.path);
    const nlohmann::json& raw = document["commands"][i];
    // Makes sure that both sides describe the same command before anything else is compared.
    ASSERT_EQ(raw["path"], command.path);
    ASSERT_FALSE(command.lines.empty());
    EXPECT_EQ(command.lines[0].text, kPages[i].usage);
    EXPECT_EQ(raw["description"], kPages[i].description);
    EXPECT_EQ(command.lines.size(), kPages[i].lines);
    EXPECT_EQ(texts(command.lines), render_by_layout(raw, document["commands"]));

    // Usage: the path, then positionals in order, <required> or [optional], arrays with "..".
    EXPECT_TRUE(command.lines[0].text.starts_with("davuriderivo " + command.path));
    // Kind markers stay in the descriptions; hidden options are the ones without a page line.
    std::set<std::string> documented;
    for (const auto& line : command.lines) {
      // A line documents one option or one positional at most; titles, blank lines and subcommand
      // lines document none.
      EXPECT_LE(line.option_names.size() + line.positional_names.size(), 1u) << line.text;
      for (const auto& name : line.option_names) documented.insert(name);
      for (const auto& name : line.positional_names) documented.insert(name);
    }
    for (std::size_t k = 0; k < command.options.size(); ++k) {
      const CommandOption& option = command.options[k];
      const bool visible = raw["options"][k]["visible"];
      // Holds both ways: a visible option must be named by some page line and a hidden one by
      // none. Positional names are in the same set, so a hidden option sharing a positional's name
      // would fail.
      EXPECT_EQ(documented.count(option.name) == 1, visible) << option.name;
      // A hidden option may lack a description; a visible one must have it.
      if (!visible && !option.description) continue;
      ASSERT_TRUE(option.description) << option.name;
    }
  }
}

// Pins the exact error texts. Missing fields and wrong types inside the document end with the
// place, such as commands[0], while a duplicate field is reported without one, even when nested.
TEST(HelpCatalogue, ReaderRejectsMalformedDocuments) {
  struct Case {
    std::string document;
    std::string error;
  };
  const std::string line = R"({"text":"x","optionNames":[],"positionalNames":[]})";
  const std::vector<Case> cases = {
      {R"({"root":{"lines":[]}})", "missing field `commands`"},
      {R"({"root":{"lines":[]},"commands":[{"path":"up"}]})", "missing field `tokenPath` at commands[0]"},
      {R"({"root":{"lines":[)" + line + R"(]},"commands":[],"commands":[]})", "duplicate field `commands`"},
      {R"({"root":{"lines":[{"text":"a","text":"b","optionNames":[],"positionalNames":[]}]},"commands":[]})",
       "duplicate field `text`"},
      {R"({"root":{"lines":[]},"commands":[1]})", "invalid type: number, expected struct CommandHelp at commands[0]"},
      {R"({"root":[],"commands":[]})", "invalid type: array, expected struct HelpPage at root"},
      {R"([])", "invalid type: array, expected struct CliMetadata"},
      {R"({"root":{"lines":[{"text":1,"optionNames":[],"positionalNames":[]}]},"commands":[]})",
       "invalid type: number, expected a string at root.lines[0].text"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cli_metadata(c.document);
    ASSERT_FALSE(parsed) << c.document;
    EXPECT_EQ(parsed.error(), c.error) << c.document;
  }
  // A syntax error is matched only by part of its message, unlike the cases above.
  auto broken = parse_cli_metadata(R"({"root":)");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
}

TEST(HelpCatalogue, ReaderIgnoresExtraKeysAndReadsAbsentOrNullDescriptions) {
  // Option "a" has a null description, "b" has no such key and "c" has a text. Keys such as
  // "extra", "group" and "visible" are there to be skipped.
  const std::string document = R"({"extra":1,"root":{"lines":[],"options":["help"]},"commands":[
    {"path":"up","tokenPath":["up"],"group":"g","description":"d","subcommands":[],"lines":[],
     "options":[{"name":"a","aliases":[],"description":null,"visible":false},
                {"name":"b","aliases":["x"]},
                {"name":"c","aliases":[],"description":"C  [boolean]"}],
     "positionals":[{"name":"p","description":"P  [array]"}],
     "unsupportedOptions":["c"],"unsupportedPositionals":[]}]})";
  auto parsed = parse_cli_metadata(document);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->commands.size(), 1u);
  const CommandHelp& up = parsed->commands[0];
  ASSERT_EQ(up.options.size(), 3u);
  // Null and a missing key must both read as no description.
  EXPECT_FALSE(up.options[0].description);
  EXPECT_FALSE(up.options[1].description);
  EXPECT_EQ(up.options[1].aliases, std::vector<std::string>{"x"});
  EXPECT_EQ(up.options[2].description, "C  [boolean]");
  EXPECT_EQ(up.unsupported_options, std::vector<std::string>{"c"});
}

// Shows that the marker follows the names attached to a line, not its text, and that lines are
// joined by newlines with none at the end.
TEST(HelpOutput, UnsupportedMarkerOnTheLinesThatDocumentListedNames) {
  const std::vector<HelpLine> lines = {
      {"usage", {}, {}},
      {"  --config  Config", {"config"}, {}},
      {"  --both    Two", {"other", "workspace-folder"}, {}},
      {"  target    Target", {}, {"target"}},
      {"  --plain   Plain", {"plain"}, {}},
  };
  EXPECT_EQ(render_help_lines(lines, {}, {}),
            "usage\n  --config  Config\n  --both    Two\n  target    Target\n  --plain   Plain");
  const std::string marker = "  [not yet implemented in native Ostrel CLI]";
  // The line with two names is marked although only its second, "workspace-folder", is listed;
  // "usage" and "--plain" stay as they were.
  EXPECT_EQ(render_help_lines(lines, {"config", "workspace-folder"}, {"target"}),
            "usage\n  --config  Config" + marker + "\n  --both    Two" + marker + "\n  target    Target" + marker +
                "\n  --plain   Plain");
  EXPECT_EQ(render_help_lines({}, {}, {}), "");
}

TEST(HelpOutput, ResolvesTheDeepestCommandPath) {
  struct Case {
    std::string word;
    std::vector<std::string> following;
    std::string path;
    // How many of the following words belong to the path; the first word is not counted.
    std::size_t consumed;
  };
  // With "templates", "apply", "apply" only one following word is consumed and the second "apply"
  // is left as an argument. A flag or an unknown word straight after the group stops the search at
  // the group itself.
  const std::vector<Case> cases = {
      {"features", {"test", "-h"}, "features test", 1},
      {"features", {"bogus"}, "features", 0},
      {"features", {}, "features", 0},
      {"templates", {"metadata", "x"}, "templates metadata", 1},
      {"templates", {"apply", "apply"}, "templates apply", 1},
      {"templates", {"--help", "apply"}, "templates", 0},
      {"up", {"test"}, "up", 0},
      {"exec", {"ls"}, "exec", 0},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_command_path(c.word, c.following);
    ASSERT_TRUE(resolved) << c.word;
    EXPECT_EQ(resolved->path, c.path);
    EXPECT_EQ(resolved->consumed, c.consumed) << c.path;
  }
  EXPECT_FALSE(resolve_command_path("bogus", {}));
  // "test" is a command only below "features", so it does not resolve as a first word.
  EXPECT_FALSE(resolve_command_path("test", {}));
}

// A later "--help" must not count, since it may belong to something else on the command line, and
// the form with "=true" is not recognised.
TEST(HelpOutput, HelpFlagIsOnlyTheFirstWord) {
  using Words = std::vector<std::string>;
  EXPECT_FALSE(is_help_flag(Words{}));
  EXPECT_TRUE(is_help_flag(Words{"-h"}));
  EXPECT_TRUE(is_help_flag(Words{"--help", "x"}));
  EXPECT_FALSE(is_help_flag(Words{"--workspace-folder", ".", "--help"}));
  EXPECT_FALSE(is_help_flag(Words{"--help=true"}));
}

}  // namespace
}  // namespace davuriderivo::options
