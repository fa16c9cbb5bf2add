/*
 * Routes the words after "features" or "templates" to the code that does the work, then turns the
 * outcome into output and an exit status. The first word picks the subcommand and the rest are
 * handed on as its arguments. Most runners return a JSON object or an error message and leave the
 * printing to one shared function, which writes JSON to stdout or the error to stderr. The Feature
 * subcommands "test" and "info" differ: they yield an exit status directly.
 */
#include "commands/collections/subcommands.hpp"

#include <filesystem>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/jsonc.hpp"
#include "base/output.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "catalogue/catalogue.hpp"
#include "commands/collections/documentation.hpp"
#include "commands/collections/feature_tests/test_run.hpp"
#include "commands/collections/features_info.hpp"
#include "commands/collections/kind.hpp"
#include "commands/collections/package.hpp"
#include "commands/collections/publish.hpp"
#include "commands/collections/templates_apply.hpp"
#include "oci/oci.hpp"
#include "options/cli.hpp"

namespace davuriderivo::commands::collections {

namespace {

using nlohmann::json;

const std::string kInvalidPathText = "path contains invalid UTF-8 characters";

int exit_status(bool failed) { return failed ? 1 : 0; }

// The first positional word of the subcommand, or the "requires <target>" failure.
std::expected<std::string, std::string> require_target(std::string_view command_path, const options::Args& words) {
  // Just the first positional word is used; further ones are ignored. The command path also opens
  // the error text, as in "features package requires <target>".
  auto positionals = options::extract_positional_args(command_path, words);
  if (positionals.empty()) return std::unexpected(fmt::format("{} requires <target>", command_path));
  return std::move(positionals.front());
}

// A file system path may hold arbitrary bytes, while JSON text must be UTF-8 and nlohmann::json by
// default throws when it serialises anything else. Checking here turns that into an ordinary error
// result.
std::expected<std::string, std::string> path_text(std::string path) {
  if (!base::is_valid_utf8(path)) return std::unexpected(kInvalidPathText);
  return path;
}

// Registry and namespace are read for Features alone; for Templates those two options have no
// effect and the fields keep their initial values. The GitHub owner and repository apply to both
// kinds.
GenerateDocsRequest read_generate_docs_request(const options::Args& words, const CollectionKind& kind) {
  GenerateDocsRequest request;
  if (kind.kind_word == kFeatureKind.kind_word) {
    request.registry = options::get_option_value(words, "--registry").value_or(std::string(base::kDefaultRegistryHost));
    request.namespace_ = options::get_option_value(words, "--namespace");
  }
  request.github_owner = options::get_option_value(words, "--github-owner");
  request.github_repo = options::get_option_value(words, "--github-repo");
  return request;
}

CommandResult run_generate_docs(const options::Args& words, const CollectionKind& kind) {
  // The same text names the command in the missing target error and in the result's "command"
  // member.
  const std::string command = fmt::format("{} generate-docs", kind.command_prefix);
  const auto target = require_target(command, words);
  if (!target) return std::unexpected(target.error());
  const auto readme = generate_collection_readme(*target, kind, read_generate_docs_request(words, kind));
  if (!readme) return std::unexpected(readme.error());
  const auto text = path_text(*readme);
  if (!text) return std::unexpected(text.error());
  return json{{"command", command}, {"outcome", "success"}, {"readme", *text}};
}

// The kind is fixed because "package" is offered for Features only; handle_templates has no such
// branch.
CommandResult run_package(const options::Args& words) {
  const auto target = require_target("features package", words);
  if (!target) return std::unexpected(target.error());
  const auto archive = package_collection(*target, kFeatureKind);
  if (!archive) return std::unexpected(archive.error());
  const auto text = path_text(*archive);
  if (!text) return std::unexpected(text.error());
  return json{{"archive", *text}, {"command", "features package"}, {"outcome", "success"}};
}

CommandResult run_publish(const options::Args& words, const CollectionKind& kind) {
  const std::string command = fmt::format("{} publish", kind.command_prefix);
  const auto target = require_target(command, words);
  if (!target) return std::unexpected(target.error());
  // The full word list goes along with the target, because publish_collection reads its own
  // options, such as --output-dir, from it.
  return publish_collection(*target, kind, command, words);
}

int run_info(const options::Args& words) {
  const auto positionals = options::extract_positional_args("features info", words);
  // Both the mode and the feature are needed, so a single positional word fails just as none does.
  if (positionals.size() < 2) {
    return exit_status(
        print_collection_result(std::unexpected(std::string("features info requires manifest <feature>"))));
  }
  const auto workspace = options::get_option_value(words, "--workspace-folder");
  CommandResult outcome = run_features_info(positionals[0], positionals[1], workspace);
  // An absent --output-format is an empty optional and never equals "text". A failure skips this
  // branch whatever the format, so errors reach stderr through the shared printer.
  if (outcome && options::get_option_value(words, "--output-format") == "text") {
    base::write_stdout_line(base::to_pretty_json(*outcome));
    return 0;
  }
  return exit_status(print_collection_result(std::move(outcome)));
}

}  // namespace

// Returns true when the outcome was an error, the reverse of a success flag; exit_status maps that
// true to 1. The outcome is taken by value so that a successful object can be extended before it
// is printed.
bool print_collection_result(CommandResult outcome) {
  if (!outcome) {
    base::write_stderr_line(outcome.error());
    return true;
  }
  // Has to come before the object is serialised, or whatever it adds would not appear in the
  // output.
  oci::attach_oci_auth_diagnostics(*outcome);
  base::write_stdout_line(base::to_compact_json(*outcome));
  return false;
}

// The reference is either a published name, looked up in the catalogue, or a folder whose Template
// metadata file is read from disk. Both paths fill the same `metadata`, so the result is built in
// one way.
CommandResult run_templates_metadata(const options::Args& words) {
  const auto reference = require_target("templates metadata", words);
  if (!reference) return std::unexpected(reference.error());
  json metadata;
  // The slash belongs to the test: a local folder whose name merely begins with the host is still
  // read from disk.
  if (reference->starts_with(fmt::format("{}/", base::kDefaultRegistryHost))) {
    std::optional<std::filesystem::path> workspace;
    if (auto folder = options::get_option_value(words, "--workspace-folder")) workspace = *folder;
    auto found = catalogue::lookup_catalogue_template(*reference, workspace);
    if (!found) return std::unexpected(fmt::format("Unknown published template: {}", *reference));
    metadata = std::move(*found);
  } else {
    auto read =
        base::read_json_file(*reference, std::string(kTemplateKind.metadata_file), metadata_role(kTemplateKind));
    if (!read) return std::unexpected(read.error());
    metadata = std::move(*read);
  }
  // The fallback stands in only for an absent member; one that is present is passed on as it is,
  // whatever its JSON type.
  const auto member = [&](std::string_view key, json fallback) {
    const json* found = base::find_member(metadata, key);
    if (found != nullptr) return *found;
    return fallback;
  };
  return json{
      {"description", member("description", "")}, {"id", member("id", "unknown")}, {"name", member("name", "unknown")}};
}

CommandOutcome handle_features(const options::Args& words) {
  // An empty first word is treated like no word at all. The check must also come first because
  // front() and begin() + 1 below need at least one word.
  if (words.empty() || words.front().empty()) {
    return ExitStatus{
        exit_status(print_collection_result(std::unexpected(std::string("features requires a subcommand"))))};
  }
  const std::string& subcommand = words.front();
  const options::Args rest(words.begin() + 1, words.end());
  // Feature tests print their own report and set their own status.
  if (subcommand == "test") return ExitStatus{feature_tests::run_features_test(rest)};
  if (subcommand == "info") return ExitStatus{run_info(rest)};
  // Starts out as a successful null value, so each branch, including the last for unknown names,
  // must assign it before it is printed.
  CommandResult outcome;
  if (subcommand == "resolve-dependencies") {
    outcome = run_features_resolve_dependencies(rest);
  } else if (subcommand == "package") {
    outcome = run_package(rest);
  } else if (subcommand == "publish") {
    outcome = run_publish(rest, kFeatureKind);
  } else if (subcommand == "generate-docs") {
    outcome = run_generate_docs(rest, kFeatureKind);
  } else {
    outcome = std::unexpected(fmt::format("Unsupported features subcommand: {}", subcommand));
  }
  return ExitStatus{exit_status(print_collection_result(std::move(outcome)))};
}

// Works like handle_features, except that every subcommand here goes through the shared printer.
// "test", "info" and "package" have no branch and end as unsupported, with status 1.
CommandOutcome handle_templates(const options::Args& words) {
  if (words.empty() || words.front().empty()) {
    return ExitStatus{
        exit_status(print_collection_result(std::unexpected(std::string("templates requires a subcommand"))))};
  }
  const std::string& subcommand = words.front();
  const options::Args rest(words.begin() + 1, words.end());
  CommandResult outcome;
  if (subcommand == "apply") {
    outcome = apply_template(rest);
  } else if (subcommand == "publish") {
    outcome = run_publish(rest, kTemplateKind);
  } else if (subcommand == "metadata") {
    outcome = run_templates_metadata(rest);
  } else if (subcommand == "generate-docs") {
    outcome = run_generate_docs(rest, kTemplateKind);
  } else {
    outcome = std::unexpected(fmt::format("Unsupported templates subcommand: {}", subcommand));
  }
  return ExitStatus{exit_status(print_collection_result(std::move(outcome)))};
}

}  // namespace davuriderivo::commands::collections
