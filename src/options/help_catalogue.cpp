/*
 * Builds the catalogue records in two ways: from a JSON document, with checks, and from compact
 * index tables, without them. The JSON path first parses the text while watching for repeated
 * keys, then lets Reader copy the values into the records, passing down a location string for
 * error messages. Reader's methods return false once something is wrong, and the chained
 * conditions stop there. The table path follows indexes and copies the texts into the same record
 * types.
 */
#include "options/help_catalogue.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace davuriderivo::options {

namespace {

using nlohmann::json;

// Reads one record kind at a time; the first problem found is kept with where it was found.
class Reader {
 public:
  std::optional<std::string> error;

  // Returns false in every case, so a caller can record the problem and give up in one statement.
  // An empty location, used for the document itself, leaves out the "at" part.
  bool fail(std::string reason, const std::string& where) {
    if (!error) error = where.empty() ? std::move(reason) : fmt::format("{} at {}", reason, where);
    return false;
  }

  // Has to run before the fields are read: find() on a value that is no object just reports the
  // end, so a wrong type would show up as a missing field.
  bool expect_object(const json& value, std::string_view record, const std::string& where) {
    if (value.is_object()) return true;
    return fail(fmt::format("invalid type: {}, expected struct {}", value.type_name(), record), where);
  }

  const json* field(const json& object, std::string_view name, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end()) {
      // A missing field is reported at the object that lacks it, as in "missing field `path` at
      // commands[2]", while a field of the wrong type is reported at its own location,
      // commands[2].path.
      fail(fmt::format("missing field `{}`", name), where);
      return nullptr;
    }
    return &*it;
  }

  // Expects a non-empty location, since the field name is joined to it with a dot. The output is
  // left untouched on failure.
  bool text(const json& object, std::string_view name, const std::string& where, std::string& out) {
    const json* value = field(object, name, where);
    if (value == nullptr) return false;
    if (!value->is_string()) {
      return fail(fmt::format("invalid type: {}, expected a string", value->type_name()),
                  fmt::format("{}.{}", where, name));
    }
    out = value->get<std::string>();
    return true;
  }

  // Appends to the output, which the callers pass in empty. If an item is not a string, the items
  // before it stay there, so the record must be dropped after a failure.
  bool texts(const json& object, std::string_view name, const std::string& where, std::vector<std::string>& out) {
    const json* value = field(object, name, where);
    if (value == nullptr) return false;
    const std::string here = fmt::format("{}.{}", where, name);
    if (!value->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", value->type_name()), here);
    out.reserve(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
      const json& item = (*value)[i];
      if (!item.is_string()) {
        return fail(fmt::format("invalid type: {}, expected a string", item.type_name()),
                    fmt::format("{}[{}]", here, i));
      }
      out.push_back(item.get<std::string>());
    }
    return true;
  }

  // Reads an array of records, with read_one doing the work for one element. It gets the element,
  // its location and the slot to fill.
  template <typename Record, typename ReadOne>
  bool records(const json& object, std::string_view name, const std::string& where, std::vector<Record>& out,
               ReadOne read_one) {
    const json* value = field(object, name, where);
    if (value == nullptr) return false;
    // Top-level fields have no parent location, so the name stands alone: the elements become
    // commands[0], commands[1], and below them commands[0].lines[1].
    const std::string here = where.empty() ? std::string(name) : fmt::format("{}.{}", where, name);
    if (!value->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", value->type_name()), here);
    // All slots are created first, so that each element is read in place instead of being built
    // and moved.
    out.resize(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
      if (!read_one((*value)[i], fmt::format("{}[{}]", here, i), out[i])) return false;
    }
    return true;
  }

  bool line(const json& value, const std::string& where, HelpLine& out) {
    return expect_object(value, "HelpLine", where) && text(value, "text", where, out.text) &&
           texts(value, "optionNames", where, out.option_names) &&
           texts(value, "positionalNames", where, out.positional_names);
  }

  bool option(const json& value, const std::string& where, CommandOption& out) {
    if (!expect_object(value, "CommandOption", where) || !text(value, "name", where, out.name) ||
        !texts(value, "aliases", where, out.aliases)) {
      return false;
    }
    // The description is the one field that may be absent. A null counts as absent too, and in
    // both cases the optional stays empty; another type is an error.
    auto description = value.find("description");
    if (description == value.end() || description->is_null()) return true;
    if (!description->is_string()) {
      return fail(fmt::format("invalid type: {}, expected a string", description->type_name()),
                  fmt::format("{}.description", where));
    }
    out.description = description->get<std::string>();
    return true;
  }

  bool positional(const json& value, const std::string& where, CommandPositional& out) {
    return expect_object(value, "CommandPositional", where) && text(value, "name", where, out.name) &&
           text(value, "description", where, out.description);
  }

  bool command(const json& value, const std::string& where, CommandHelp& out) {
    // The lambdas bind this, because records() calls its reader as a plain function of three
    // arguments.
    const auto read_line = [this](const json& v, const std::string& w, HelpLine& o) { return line(v, w, o); };
    const auto read_option = [this](const json& v, const std::string& w, CommandOption& o) { return option(v, w, o); };
    const auto read_positional = [this](const json& v, const std::string& w, CommandPositional& o) {
      return positional(v, w, o);
    };
    // The conditions run from left to right and stop at the first failure, so the order of the
    // fields decides which of several problems is reported.
    return expect_object(value, "CommandHelp", where) && text(value, "path", where, out.path) &&
           texts(value, "tokenPath", where, out.token_path) && texts(value, "subcommands", where, out.subcommands) &&
           records(value, "lines", where, out.lines, read_line) &&
           records(value, "options", where, out.options, read_option) &&
           records(value, "positionals", where, out.positionals, read_positional) &&
           texts(value, "unsupportedOptions", where, out.unsupported_options) &&
           texts(value, "unsupportedPositionals", where, out.unsupported_positionals);
  }

  bool metadata(const json& value, CliMetadata& out) {
    if (!expect_object(value, "CliMetadata", "")) return false;
    // The root lines sit one level deeper than the commands, so the root object is fetched and
    // checked before records() can read from it.
    const json* root = field(value, "root", "");
    if (root == nullptr || !expect_object(*root, "HelpPage", "root")) return false;
    const auto read_line = [this](const json& v, const std::string& w, HelpLine& o) { return line(v, w, o); };
    const auto read_command = [this](const json& v, const std::string& w, CommandHelp& o) { return command(v, w, o); };
    return records(*root, "lines", "root", out.root.lines, read_line) &&
           records(value, "commands", "", out.commands, read_command);
  }
};

}  // namespace

std::expected<CliMetadata, std::string> parse_cli_metadata(std::string_view document) {
  // The JSON reader keeps the last of two equal keys silently; a document that repeats a field
  // is malformed, so the keys of every open object are tracked while reading.
  std::vector<std::set<std::string>> open_objects;
  // Holds the first repeated key; later ones do not replace it. Parsing goes on regardless, and
  // the key is reported after it ends.
  std::optional<std::string> duplicate;
  // The stack has one key set per open object, so nested objects may share names:
  // {"a":{"x":1},"b":{"x":2}} passes, while {"x":1,"x":2} reports `x`.
  const json::parser_callback_t track_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // insert() tells through second whether the key was new in the innermost open object.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps the value; false would make the parser discard it.
    return true;
  };
  json value;
  try {
    value = json::parse(document.begin(), document.end(), track_keys, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A syntax error has already returned above, and a repeated key is reported before any missing
  // field or wrong type.
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  Reader reader;
  CliMetadata metadata;
  // The error is set whenever metadata() returns false, because each failing path goes through
  // fail(), so the dereference is valid.
  if (!reader.metadata(value, metadata)) return std::unexpected(*reader.error);
  return metadata;
}

namespace catalogue_tables {

namespace {

// Copies the text, so the decoded records do not depend on the tables' storage. The index is not
// checked here.
std::string text_at(const Tables& tables, std::uint16_t index) { return std::string(tables.strings[index]); }

// Takes two steps: the range selects entries of lists, and each entry is an index into strings.
// With lists {4, 7, 2}, the range with begin 1 and count 2 gives strings 7 and 2.
std::vector<std::string> texts_in(const Tables& tables, Range range) {
  std::vector<std::string> out;
  out.reserve(range.count);
  for (std::uint16_t i = 0; i < range.count; ++i) out.push_back(text_at(tables, tables.lists[range.begin + i]));
  return out;
}

// Here the range selects entries of the lines table directly, while the names inside each line go
// through lists.
std::vector<HelpLine> lines_in(const Tables& tables, Range range) {
  std::vector<HelpLine> out;
  out.reserve(range.count);
  for (std::uint16_t i = 0; i < range.count; ++i) {
    const Line& line = tables.lines[range.begin + i];
    out.push_back(HelpLine{text_at(tables, line.text), texts_in(tables, line.option_names),
                           texts_in(tables, line.positional_names)});
  }
  return out;
}

}  // namespace

// Trusts that each index and range lies within its table, as nothing is checked and no error can
// be returned. The records keep the order of the tables, on which lookups that take the first
// match depend.
CliMetadata decode(const Tables& tables) {
  CliMetadata metadata;
  metadata.root.lines = lines_in(tables, tables.root_lines);
  metadata.commands.reserve(tables.commands.size());
  for (const Command& record : tables.commands) {
    CommandHelp command;
    command.path = text_at(tables, record.path);
    command.token_path = texts_in(tables, record.token_path);
    command.subcommands = texts_in(tables, record.subcommands);
    command.lines = lines_in(tables, record.lines);
    command.options.reserve(record.options.count);
    for (std::uint16_t i = 0; i < record.options.count; ++i) {
      const Option& option = tables.options[record.options.begin + i];
      // The description index is read only when the flag is set, so its value does not matter
      // otherwise. This keeps an option without a description apart from one with an empty text.
      command.options.push_back(CommandOption{
          text_at(tables, option.name), texts_in(tables, option.aliases),
          option.has_description ? std::optional<std::string>(text_at(tables, option.description)) : std::nullopt});
    }
    command.positionals.reserve(record.positionals.count);
    for (std::uint16_t i = 0; i < record.positionals.count; ++i) {
      const Positional& positional = tables.positionals[record.positionals.begin + i];
      command.positionals.push_back(
          CommandPositional{text_at(tables, positional.name), text_at(tables, positional.description)});
    }
    command.unsupported_options = texts_in(tables, record.unsupported_options);
    command.unsupported_positionals = texts_in(tables, record.unsupported_positionals);
    metadata.commands.push_back(std::move(command));
  }
  return metadata;
}

}  // namespace catalogue_tables

}  // namespace davuriderivo::options
