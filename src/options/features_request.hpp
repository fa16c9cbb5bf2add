#pragma once
// What a Feature resolution reads of the command line: the added Features, the lockfile flags and
// the folder of the control manifest. A handler reads the request once and hands it down.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "options/args.hpp"

namespace davuriderivo::options {

/// The lockfile flags. --no-lockfile and --frozen-lockfile are set when given unless a false word
/// follows; the two deprecated ones count by their presence alone.
struct LockfileOptions {
  /// --no-lockfile: neither read nor write the lockfile.
  bool no_lockfile = false;
  /// --frozen-lockfile: fail when the lockfile is missing or would change.
  bool frozen_lockfile = false;
  /// --experimental-frozen-lockfile: the deprecated spelling of --frozen-lockfile.
  bool experimental_frozen_lockfile = false;
  /// --experimental-lockfile: deprecated, lockfiles being on by default.
  bool experimental_lockfile = false;

  bool operator==(const LockfileOptions&) const = default;
};

/// Reads the lockfile flags from the words; never fails.
LockfileOptions parse_lockfile_options(const Args& args);

/// "--no-lockfile and {} are mutually exclusive." for the first of --frozen-lockfile,
/// --experimental-frozen-lockfile and --experimental-lockfile given with --no-lockfile; nothing
/// otherwise.
std::optional<std::string> validate_lockfile_options(const LockfileOptions& options);

/// Writes the deprecation warning of each experimental lockfile flag given to standard error.
void warn_deprecated_lockfile_options(const LockfileOptions& options);

/// True when --frozen-lockfile or --experimental-frozen-lockfile is given.
bool frozen_lockfile_requested(const LockfileOptions& options);

/// What a Feature resolution and the lockfile around an image build read of the command.
struct FeaturesRequest {
  /// --additional-features (its first value): a JSON object of Features laid over the
  /// configuration's, as text; read when the Features are resolved.
  std::optional<std::string> additional_features;
  LockfileOptions lockfile;
  /// --user-data-folder, else DAVURIDERIVO_USER_DATA_FOLDER: the folder of the control manifest.
  std::optional<std::string> user_data_folder;

  bool operator==(const FeaturesRequest&) const = default;
};

/// Reads the Features request from the words and the environment at this moment; never fails.
FeaturesRequest parse_features_request(const Args& args);

/// The --additional-features object; none when the option is absent. Fails with the parser's
/// message or "--additional-features must be a JSON object".
std::expected<std::optional<nlohmann::json>, std::string> read_additional_features(const FeaturesRequest& request);

}  // namespace davuriderivo::options
