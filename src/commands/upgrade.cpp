/*
 * Checks the options, loads the configuration, optionally rewrites one Feature key in its file,
 * then resolves the Features and produces a lockfile. The key rewrite reaches the disk before any
 * Feature is resolved, so the configuration is loaded a second time and the later steps work from
 * the reloaded record. Errors travel up as strings in std::expected, and only the outermost
 * function logs them and turns them into an exit status.
 */
#include "commands/upgrade.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/jsonc.hpp"
#include "base/output.hpp"
#include "catalogue/reference.hpp"
#include "config/config_resolution.hpp"
#include "features/lockfile.hpp"
#include "features/merged_config.hpp"
#include "options/config_request.hpp"

namespace davuriderivo::commands {
namespace {

using nlohmann::json;

// Returns the message of the first check that fails, or nothing. It runs before the configuration
// is loaded, so a refused option leaves both files untouched.
std::optional<std::string> check_upgrade_options(const options::Args& args) {
  if (auto error =
          options::check_option_values_present(args, {"--workspace-folder", "--docker-path", "--docker-compose-path",
                                                      "--config", "--log-level", "--feature", "--target-version"})) {
    return error;
  }
  if (auto error = options::validate_choice_option(args, "--log-level", {"error", "info", "debug", "trace"})) {
    return error;
  }
  const auto feature = options::get_option_value(args, "--feature");
  const auto target = options::get_option_value(args, "--target-version");
  // The two sides differ exactly when one option is given without the other. Giving neither is
  // allowed and means that only the lockfile is regenerated.
  if (feature.has_value() != target.has_value()) {
    return std::string("The '--target-version' and '--feature' flag must be used together.");
  }
  // A test of characters alone: "1.2" passes, while "v2" is refused because of the "v".
  if (target && (target->empty() || target->find_first_not_of("0123456789.") != std::string::npos)) {
    return fmt::format("Invalid version '{}'. Must be in the form of 'x', 'x.y', or 'x.y.z'", *target);
  }
  return std::nullopt;
}

// Every occurrence of `from`, left to right and without overlap, replaced by `to`; an empty `from`
// occurs nowhere.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // find() reports an empty pattern at the start position itself, so without this return the loop
  // below would never advance.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  // The search resumes behind the match in the source text, so inserted text is not searched
  // again. Replacing "x" by "x:2" in "x,x" matches at 0 and 2 and gives "x:2,x:2".
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Runs once or twice per command. Only the message of a ConfigError is passed on; its kind is
// dropped here.
std::expected<config::ResolvedConfigFile, std::string> load_configuration(const options::Args& args,
                                                                          const base::Logger& logger) {
  auto resolved = config::resolve_configuration_with_text(options::parse_config_request(args));
  if (!resolved) return std::unexpected(resolved.error().message);
  base::log_message_owned(logger, base::LogLevel::Debug,
                          fmt::format("Loading dev container configuration from {}", resolved->config_path.string()));
  return std::move(*resolved);
}

// Moves the Feature named by --feature to --target-version by rewriting the key's text in the
// configuration file, comments and layout kept.
std::expected<void, std::string> move_feature(const config::ResolvedConfigFile& resolved, const std::string& feature,
                                              const std::string& target, const base::Logger& logger) {
  base::log_message_owned(logger, base::LogLevel::Info,
                          fmt::format("Updating '{}' to '{}' in davuriderivo.json", feature, target));
  const std::string path = resolved.config_path.string();
  const catalogue::Reference requested = catalogue::classify_reference(feature);
  // A view that owns no characters; `requested` is a named local and outlives the last use of it.
  const std::string_view base = requested.versionless();
  const json& configured = base::member_or_null(resolved.config, "features");
  std::optional<std::string> matched;
  if (configured.is_object()) {
    for (const auto& [key, value] : configured.items()) {
      // Both sides are compared without their version, so --feature need not name the version that
      // is configured. The first hit ends the search, and nlohmann::json walks object keys in
      // sorted order.
      if (catalogue::classify_reference(key).versionless() == base) {
        matched = key;
        break;
      }
    }
  }
  // A Feature that is not configured is no error: the caller carries on and regenerates the
  // lockfile.
  if (!matched) {
    base::log_message_owned(logger, base::LogLevel::Trace, fmt::format("No changes to config file: {}", path));
    return {};
  }
  // The key was found in the parsed document, but the edit is made in the raw text. With base
  // "example/a" and target "2", the key "example/a:1" becomes "example/a:2".
  const std::string text = replace_all(resolved.config_text, *matched, fmt::format("{}:{}", base, target));
  base::log_message(logger, base::LogLevel::Trace, text);
  // Equal text means the key already carried the target version, so the file is not written at
  // all.
  if (text == resolved.config_text) {
    base::log_message_owned(logger, base::LogLevel::Trace, fmt::format("No changes to config file: {}", path));
    return {};
  }
  base::log_message_owned(logger, base::LogLevel::Info, fmt::format("Updating config file: '{}'", path));
  return base::write_file_atomically(path, text);
}

std::expected<void, std::string> run_upgrade(const options::Args& args, const base::Logger& logger) {
  if (auto error = check_upgrade_options(args)) return std::unexpected(*error);
  base::log_message(logger, base::LogLevel::Debug, "Loading dev container configuration");
  auto resolved = load_configuration(args, logger);
  if (!resolved) return std::unexpected(resolved.error());

  const auto feature = options::get_option_value(args, "--feature");
  const auto target = options::get_option_value(args, "--target-version");
  if (feature && target) {
    if (auto moved = move_feature(*resolved, *feature, *target, logger); !moved) return moved;
    base::log_message(logger, base::LogLevel::Debug, "Reloading dev container configuration after feature update");
    // The first record still holds the old key; resolving from it would lock the version that was
    // just replaced.
    resolved = load_configuration(args, logger);
    if (!resolved) return std::unexpected(resolved.error());
  }

  const json& configured = base::member_or_null(resolved->config, "features");
  base::log_message_owned(
      logger, base::LogLevel::Debug,
      fmt::format("Generating lockfile for {} feature(s)", configured.is_object() ? configured.size() : 0));

  // A fresh resolution: the stored lockfile, valid or not, pins nothing and is simply replaced.
  const options::FeaturesRequest features_request = options::parse_features_request(args);
  auto resolution = features::resolve_configuration_features(features_request, *resolved, features::LockfilePins::None);
  if (!resolution) return std::unexpected(resolution.error());
  features::Lockfile lockfile;
  // An empty resolution is not a failure: the lockfile stays default-constructed and is still
  // printed or written.
  if (*resolution) {
    auto expected = features::build_expected_lockfile(features_request, resolved->config, (*resolution)->lock_records);
    if (!expected) return std::unexpected(expected.error());
    lockfile = std::move(*expected);
  }

  // Returns before the lockfile path is derived, so the lockfile on disk stays as it is and its
  // JSON goes to standard output.
  if (options::get_bool_option(args, "--dry-run", false)) {
    base::log_message(logger, base::LogLevel::Debug, "Dry-run lockfile generation complete");
    auto text = features::format_lockfile_json(lockfile);
    if (!text) return std::unexpected(text.error());
    base::write_stdout_line(*text);
    return {};
  }

  const std::string path = features::derive_lockfile_path(resolved->config_path).string();
  base::log_message_owned(logger, base::LogLevel::Info, fmt::format("Writing lockfile: '{}'", path));
  // Formatted in full before the file is touched, so a formatting error leaves the existing
  // lockfile alone.
  auto text = features::format_lockfile_text(lockfile);
  if (!text) return std::unexpected(text.error());
  if (auto written = base::write_file_atomically(path, *text); !written) return written;
  base::log_message_owned(logger, base::LogLevel::Debug, fmt::format("Lockfile write complete: '{}'", path));
  // Printed only after the write succeeded, so a reader of standard output can take this object as
  // proof that the lockfile was replaced.
  const json result = {
      {"command", "upgrade"}, {"lockfile", features::serialize_lockfile_value(lockfile)}, {"outcome", "success"}};
  base::write_stdout_line(base::to_compact_json(result));
  return {};
}

}  // namespace

CommandOutcome handle_upgrade(const options::Args& args) {
  // Always text lines; "error" is a level this command offers.
  const base::Logger logger = base::make_logger(options::get_option_value(args, "--log-level"), std::nullopt, true);
  if (auto done = run_upgrade(args, logger); !done) {
    base::log_message(logger, base::LogLevel::Error, done.error());
    return ExitStatus{1};
  }
  return ExitStatus{0};
}

}  // namespace davuriderivo::commands
