/*
 * Turns command words into a FeaturesRequest and answers questions about it. Parsing does not
 * judge the flags: conflicts, deprecation warnings and the JSON text of the added Features are
 * handled by separate calls that take the parsed values, so a caller has to make those calls
 * itself.
 */
#include "options/features_request.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/jsonc.hpp"

namespace davuriderivo::options {

LockfileOptions parse_lockfile_options(const Args& args) {
  return LockfileOptions{
      .no_lockfile = get_bool_option(args, "--no-lockfile", false),
      .frozen_lockfile = get_bool_option(args, "--frozen-lockfile", false),
      .experimental_frozen_lockfile = has_flag(args, "--experimental-frozen-lockfile"),
      .experimental_lockfile = has_flag(args, "--experimental-lockfile"),
  };
}

std::optional<std::string> validate_lockfile_options(const LockfileOptions& options) {
  // Each conflict involves --no-lockfile, so without it the other flags may be combined freely.
  if (!options.no_lockfile) return std::nullopt;
  const std::pair<bool, std::string_view> excluded[] = {
      {options.frozen_lockfile, "--frozen-lockfile"},
      {options.experimental_frozen_lockfile, "--experimental-frozen-lockfile"},
      {options.experimental_lockfile, "--experimental-lockfile"},
  };
  // The array order decides which conflict is reported: with all three flags given, only
  // --frozen-lockfile is named.
  for (const auto& [given, flag] : excluded) {
    if (given) return fmt::format("{} and {} are mutually exclusive.", "--no-lockfile", flag);
  }
  return std::nullopt;
}

void warn_deprecated_lockfile_options(const LockfileOptions& options) {
  // The two checks are independent, so both warnings can appear, in this order.
  if (options.experimental_lockfile) {
    fmt::print(stderr, "Warning: {} is deprecated. Lockfiles are now enabled by default.\n", "--experimental-lockfile");
  }
  if (options.experimental_frozen_lockfile) {
    fmt::print(stderr, "Warning: {} is deprecated. Use {} instead.\n", "--experimental-frozen-lockfile",
               "--frozen-lockfile");
  }
}

bool frozen_lockfile_requested(const LockfileOptions& options) {
  return options.frozen_lockfile || options.experimental_frozen_lockfile;
}

FeaturesRequest parse_features_request(const Args& args) {
  return FeaturesRequest{
      .additional_features = get_option_value(args, "--additional-features"),
      .lockfile = parse_lockfile_options(args),
      .user_data_folder = get_user_data_folder(args),
  };
}

std::expected<std::optional<nlohmann::json>, std::string> read_additional_features(const FeaturesRequest& request) {
  // An absent option is a success holding an empty optional, which callers can tell apart from an
  // error.
  if (!request.additional_features) return std::optional<nlohmann::json>{};
  auto parsed = base::parse_jsonc(*request.additional_features);
  if (!parsed) return std::unexpected(parsed.error());
  // Valid JSON is not enough: "[1]" and "null" parse but are refused here.
  if (!parsed->is_object()) return std::unexpected(std::string("--additional-features must be a JSON object"));
  return std::optional<nlohmann::json>{std::move(*parsed)};
}

}  // namespace davuriderivo::options
