#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "options/features_request.hpp"

namespace davuriderivo::features {

/// The lock data of one fetched Feature; resolution hands them over in install order, and a key
/// may occur more than once.
struct FeatureLockRecord {
  /// The Feature's reference text as asked for.
  std::string key;
  std::string version;
  /// The reference that was fetched, pinned by its manifest digest (or the tarball address).
  std::string resolved;
  /// The artifact's digest ("sha256:...").
  std::string integrity;
  /// The Feature's dependsOn references; absent and empty are different values.
  std::optional<std::vector<std::string>> depends_on;

  bool operator==(const FeatureLockRecord&) const = default;
};

/// One entry of the lockfile, written with its members in this order.
struct LockfileEntry {
  std::string version;
  std::string resolved;
  std::string integrity;
  /// Absent is not written; empty is written as [].
  std::optional<std::vector<std::string>> depends_on;

  bool operator==(const LockfileEntry&) const = default;
};

/// The lockfile document: Feature key to entry, in ascending byte order of the keys.
struct Lockfile {
  std::map<std::string, LockfileEntry> features;

  bool operator==(const Lockfile&) const = default;
};

/// The stored lockfile of a run: none (`--no-lockfile`, no file, or only white space) or loaded.
using LockfileState = std::optional<Lockfile>;

/// The lockfile beside a configuration file: ".davuriderivo-lock.json" for a configuration whose
/// name begins with ".", else "davuriderivo-lock.json". Never fails.
std::filesystem::path derive_lockfile_path(const std::filesystem::path& config_path);

/// Reads lockfile text as strict JSON: unknown members are ignored, a repeated member fails with
/// "duplicate field `x`", a missing one with "missing field `x`", a wrong type with "invalid type:
/// ..., expected ..."; each message ends with " at line L column C". A repeated Feature key keeps
/// the last entry; "dependsOn": null reads as absent.
std::expected<Lockfile, std::string> parse_lockfile(std::string_view text);

/// The lockfile at `path`: none when the file does not exist or holds only white space. Fails with
/// the read error's text (a folder, no access, not UTF-8) or the parse_lockfile message.
std::expected<LockfileState, std::string> read_lockfile(const std::filesystem::path& path);

/// read_lockfile, except that outside frozen mode a path the file system cannot answer for gives
/// none without reading. Fails as read_lockfile.
std::expected<LockfileState, std::string> load_lockfile_if_present(const options::LockfileOptions& lockfile_options,
                                                                   const std::filesystem::path& path);

/// The stored lockfile that pins resolution: checks the flags, gives none when the lockfile is
/// off, else reads the lockfile beside the configuration. Fails with the flag or read message.
std::expected<LockfileState, std::string> load_lockfile_state(const options::LockfileOptions& lockfile_options,
                                                              const std::filesystem::path& config_path);

/// The two-space indented lockfile text without a final newline. Fails with the writer's message
/// for text that is not UTF-8.
std::expected<std::string, std::string> format_lockfile_json(const Lockfile& lockfile);

/// format_lockfile_json and one "\n": the exact file text. Fails as format_lockfile_json.
std::expected<std::string, std::string> format_lockfile_text(const Lockfile& lockfile);

/// The lockfile as a generic JSON value {"features": {key: entry}}.
nlohmann::json serialize_lockfile_value(const Lockfile& lockfile);

/// The lockfile a resolution implies: every record under its key (a later record replaces an
/// earlier one), except keys that only the request's added Features ask for. Fails as
/// options::read_additional_features.
std::expected<Lockfile, std::string> build_expected_lockfile(const options::FeaturesRequest& request,
                                                             const nlohmann::json& config,
                                                             const std::vector<FeatureLockRecord>& lock_records);

/// The frozen check before an image is built: outside frozen mode only that a stored lockfile can
/// be read. Fails with the flag or read message, "Lockfile does not exist." or "Lockfile at {} is
/// out of date for the current feature configuration".
std::expected<void, std::string> check_frozen_lockfile(const options::FeaturesRequest& request,
                                                       const std::filesystem::path& config_path,
                                                       const nlohmann::json& config,
                                                       const std::vector<FeatureLockRecord>& lock_records);

/// After the build: the frozen comparison, or (outside frozen mode) the expected lockfile written
/// over the stored one, atomically. Nothing when the lockfile is off. Fails as check_frozen_lockfile,
/// or with the formatting or OS error text of the write.
std::expected<void, std::string> check_or_write_lockfile(const options::FeaturesRequest& request,
                                                         const std::filesystem::path& config_path,
                                                         const nlohmann::json& config,
                                                         const std::vector<FeatureLockRecord>& lock_records);

}  // namespace davuriderivo::features
