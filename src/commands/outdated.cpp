/*
 * Reports the current, wanted and latest versions of the configured features, as a text table or
 * compact JSON. `handle_outdated` builds the logger and calls `run_outdated`, which checks the
 * options, resolves the configuration, reads the lockfile beside it and computes an entry for each
 * reportable key. Both output forms are made from the same JSON report. Errors come back as text
 * and are logged by the handler, which prints to standard output only on success.
 */
#include "commands/outdated.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/output.hpp"
#include "base/settings.hpp"
#include "catalogue/reference.hpp"
#include "config/config_resolution.hpp"
#include "features/lockfile.hpp"
#include "features/version_lookup.hpp"
#include "options/config_request.hpp"

namespace davuriderivo::commands {
namespace {

using nlohmann::json;

// Wider cells are not padded any further.
constexpr std::size_t kMaxColumnWidth = 65535;

// Returns the first error found, or nothing when all checks pass. The order therefore decides
// which message a command line with several mistakes gets.
std::optional<std::string> check_outdated_options(const options::Args& args) {
  if (auto error = options::check_option_values_present(
          args, {"--user-data-folder", "--workspace-folder", "--config", "--output-format", "--log-level",
                 "--log-format", "--terminal-columns", "--terminal-rows"})) {
    return error;
  }
  if (auto error = options::validate_choice_option(args, "--output-format", {"text", "json"})) return error;
  if (auto error = options::validate_choice_option(args, "--log-format", {"text", "json"})) return error;
  if (auto error = options::validate_choice_option(args, "--log-level", {"info", "debug", "trace"})) return error;
  if (auto error = options::check_options_together(args, "--terminal-columns", "--terminal-rows")) return error;
  if (auto error = options::validate_number_option(args, "--terminal-columns")) return error;
  return options::validate_number_option(args, "--terminal-rows");
}

// Accepts only text that is a decimal number from start to end. "80" gives 80; "80x" stops before
// the x and gives nothing, as do an empty string, a sign, a leading space and a number too large
// for 64 bits.
std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Registry references under the default host and tarball addresses have versions to report;
// bare ids, repository forms and local paths do not.
bool is_reported_key(std::string_view key) {
  if (key.starts_with("https://") || key.starts_with("http://")) return true;
  // The slash must follow the host directly, so a longer host name that merely begins with the
  // default one does not match, nor does the host alone. The `&&` guarantees that `substr` starts
  // within the key.
  return key.starts_with(base::kDefaultRegistryHost) && key.substr(base::kDefaultRegistryHost.size()).starts_with('/');
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is two
// bytes, C3 A9, and counts as one.
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The dash stands in for a version the entry does not give as a string, so the table keeps four
// filled columns.
std::string cell_text(const json& entry, std::string_view member) {
  const auto value = base::string_member(entry, member);
  return value ? *value : "-";
}

std::expected<std::string, std::string> run_outdated(const options::Args& args, const base::Logger& logger) {
  if (auto error = check_outdated_options(args)) return std::unexpected(*error);
  base::log_message(logger, base::LogLevel::Debug, "Loading dev container configuration");
  const auto columns = parse_unsigned(options::get_option_value(args, "--terminal-columns"));
  const auto rows = parse_unsigned(options::get_option_value(args, "--terminal-rows"));
  // The dimensions serve only this trace message; they do not affect the table's layout.
  if (columns && rows) {
    base::log_message_owned(logger, base::LogLevel::Trace,
                            fmt::format("Using terminal dimensions: columns={} rows={}", *columns, *rows));
  }

  auto resolved = config::resolve_configuration(options::parse_config_request(args), std::nullopt);
  if (!resolved) return std::unexpected(resolved.error().message);
  base::log_message_owned(logger, base::LogLevel::Debug,
                          fmt::format("Loading dev container configuration from {}", resolved->config_path.string()));

  const auto lockfile_path = features::derive_lockfile_path(resolved->config_path);
  // Two levels of result: the outer one fails when reading fails, the inner one is empty when
  // there is no lockfile. Only the outer failure ends the command.
  auto stored = features::read_lockfile(lockfile_path);
  if (!stored) return std::unexpected(stored.error());
  base::log_message_owned(
      logger, base::LogLevel::Debug,
      fmt::format("{} {}", *stored ? "Loaded lockfile from" : "No lockfile found at", lockfile_path.string()));

  // May refer into `resolved->config`, so `resolved` must outlive the loop below.
  const json& configured = base::member_or_null(resolved->config, "features");
  const std::size_t configured_count = configured.is_object() ? configured.size() : 0;
  base::log_message_owned(logger, base::LogLevel::Trace,
                          fmt::format("Enumerating {} configured feature definition(s)", configured_count));

  // Starts as an object rather than the default null, so a configuration with nothing to report
  // still prints `{"features":{}}`.
  json report = json::object();
  if (configured.is_object()) {
    // Generic objects keep their keys sorted, so this walks them in sorted order.
    for (const auto& [key, value] : configured.items()) {
      if (!is_reported_key(key)) continue;
      // A null pointer tells the computation that no lockfile was found.
      auto entry = features::compute_outdated_entry(catalogue::classify_reference(key), *stored ? &**stored : nullptr,
                                                    resolved->workspace_folder);
      // One failed entry abandons the whole report; no partial output is returned.
      if (!entry) return std::unexpected(entry.error());
      report[key] = features::build_outdated_entry_json(*entry);
    }
  }
  base::log_message_owned(logger, base::LogLevel::Debug,
                          fmt::format("Generated outdated payload for {} feature(s)", report.size()));

  // An absent option compares unequal to "text", so JSON is the default form.
  if (options::get_option_value(args, "--output-format") == "text") return format_outdated_table(report);
  return base::to_compact_json(json{{"features", std::move(report)}});
}

}  // namespace

// Lays the report out in two passes: the first finds each column's width, the second pads the
// cells. The heading is an ordinary first row, so an empty report gives just the heading line. No
// newline follows the last row.
std::string format_outdated_table(const json& features) {
  std::vector<std::array<std::string, 4>> table = {{"Feature", "Current", "Wanted", "Latest"}};
  for (const auto& [key, entry] : features.items()) {
    table.push_back({features::strip_feature_version(key), cell_text(entry, "current"), cell_text(entry, "wanted"),
                     cell_text(entry, "latest")});
  }
  std::array<std::size_t, 4> widths{};
  for (const auto& row : table) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (auto& width : widths) width = std::min(width, kMaxColumnWidth);

  // Widths are bytes while padding counts characters, so a column holding multi-byte characters is
  // wider than its text needs.
  std::string out;
  for (const auto& row : table) {
    // The heading row is never empty, so `out` is empty only before the first row and the newline
    // falls between rows.
    if (!out.empty()) out += '\n';
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += "  ";
      out += row[i];
      const std::size_t length = character_count(row[i]);
      // Under "Current", seven wide, "1.2.3" gets two spaces. The test also keeps the unsigned
      // subtraction from wrapping when a cell is longer than the capped width. The last column is
      // padded too, so lines may end in spaces.
      if (length < widths[i]) out.append(widths[i] - length, ' ');
    }
  }
  return out;
}

CommandOutcome handle_outdated(const options::Args& args) {
  // Built before the options are checked, because a failed check is itself reported through this
  // logger.
  const base::Logger logger = base::make_logger(options::get_option_value(args, "--log-level"),
                                                options::get_option_value(args, "--log-format"));
  auto output = run_outdated(args, logger);
  if (!output) {
    base::log_message(logger, base::LogLevel::Error, output.error());
    // The error is already logged, so a bare status is returned; returning the text would make the
    // dispatcher print it a second time.
    return ExitStatus{1};
  }
  base::write_stdout_line(*output);
  return ExitStatus{0};
}

}  // namespace davuriderivo::commands
