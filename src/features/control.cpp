/*
 * Reads a JSON manifest and uses it to refuse requested Features by reference prefix and to report
 * advisories that cover installed versions. Both queries return early on empty input, then load
 * the manifest afresh and scan its lists; nothing is cached between calls. A missing file, or one
 * in the shared temporary folder that fails the ownership check, acts as an empty manifest,
 * whereas a read or parse failure is passed to the caller as an error.
 */
#include "features/control.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::features {

using nlohmann::json;

namespace {

constexpr std::string_view kManifestName = "control-manifest.json";

std::optional<std::string> optional_string(const json& element, std::string_view key) {
  return base::string_member(element, key);
}

}  // namespace

ControlManifestLocation locate_control_manifest(const std::optional<std::string>& user_data_folder) {
  // A folder given by the caller is marked as not shared, so load_control_manifest skips the
  // ownership check for it.
  if (user_data_folder) return {base::join_path(*user_data_folder, kManifestName), false};
  std::string user = "unknown";
  // A USER value that is not valid UTF-8 is treated like an unset one and leaves the name at
  // unknown.
  if (const char* value = std::getenv("USER"); value && base::is_valid_utf8(value)) user = value;
  const std::string folder = base::join_path(base::temp_dir(), "davuriderivocli-" + user);
  return {base::join_path(folder, kManifestName), true};
}

bool is_trusted_shared_manifest(const std::string& path) {
  const uid_t me = ::geteuid();
  // lstat describes a link itself and not what it points to, so a symbolic link fails the
  // regular-file test here and the directory test below.
  struct stat file {};
  if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != me) return false;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat dir {};
  if (::lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != me) return false;
  // Either write bit is enough to fail: mode 0755 passes, 0775 and 0777 do not.
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<DisallowedFeature> parse_disallowed_feature(const json& element) {
  auto prefix = optional_string(element, "featureIdPrefix");
  if (!prefix) return std::nullopt;
  return DisallowedFeature{std::move(*prefix), optional_string(element, "documentationURL")};
}

// The version texts are not checked here. An advisory with an unreadable range is kept in the list
// and simply never applies in check_advisory_applies.
std::optional<FeatureAdvisory> parse_feature_advisory(const json& element) {
  auto id = optional_string(element, "featureId");
  auto introduced = optional_string(element, "introducedInVersion");
  auto fixed = optional_string(element, "fixedInVersion");
  auto description = optional_string(element, "description");
  if (!id || !introduced || !fixed || !description) return std::nullopt;
  return FeatureAdvisory{std::move(*id), std::move(*introduced), std::move(*fixed), std::move(*description),
                         optional_string(element, "documentationURL")};
}

ControlManifest parse_control_manifest(const json& document) {
  ControlManifest manifest;
  // A member that is absent or not an array leaves its list empty without an error, and the other
  // list is still read.
  if (const json* list = base::find_member(document, "disallowedFeatures"); list && list->is_array()) {
    for (const json& element : *list) {
      if (auto entry = parse_disallowed_feature(element)) manifest.disallowed_features.push_back(std::move(*entry));
    }
  }
  if (const json* list = base::find_member(document, "featureAdvisories"); list && list->is_array()) {
    for (const json& element : *list) {
      if (auto entry = parse_feature_advisory(element)) manifest.feature_advisories.push_back(std::move(*entry));
    }
  }
  return manifest;
}

std::expected<ControlManifest, std::string> load_control_manifest(const std::optional<std::string>& user_data_folder) {
  const ControlManifestLocation location = locate_control_manifest(user_data_folder);
  std::error_code error;
  // The error_code overload reports a failed lookup through error instead of throwing.
  if (!std::filesystem::exists(location.path, error) || error) return ControlManifest{};
  // The check stands before the read, so a file that fails it is never parsed and cannot cause a
  // parse error either.
  if (location.in_shared_temp && !is_trusted_shared_manifest(location.path)) return ControlManifest{};
  auto text = base::read_text_file(location.path, "control manifest");
  if (!text) return std::unexpected(text.error());
  auto document = base::parse_jsonc(*text);
  if (!document) return std::unexpected(document.error());
  return parse_control_manifest(*document);
}

// The boundary test keeps a prefix from matching half a name: reg/a/b covers reg/a/b, reg/a/b:1
// and reg/a/b/c, but not reg/a/bc.
bool matches_disallowed_prefix(std::string_view reference, std::string_view prefix) {
  if (!reference.starts_with(prefix)) return false;
  if (reference.size() == prefix.size()) return true;
  // The index is valid because the reference is known to be longer than the prefix at this point.
  const char next = reference[prefix.size()];
  return next == '/' || next == ':' || next == '@';
}

std::expected<void, std::string> check_disallowed_features(const std::optional<std::string>& user_data_folder,
                                                           const json& requested) {
  // Anything that is not an object also succeeds here, before the manifest is touched.
  if (!requested.is_object() || requested.empty()) return {};
  auto manifest = load_control_manifest(user_data_folder);
  if (!manifest) return std::unexpected(manifest.error());
  for (const auto& [reference, options] : requested.items()) {
    // Entries are tried in file order, so when several prefixes cover a reference the first one
    // supplies the documentation link.
    for (const DisallowedFeature& entry : manifest->disallowed_features) {
      if (!matches_disallowed_prefix(reference, entry.feature_id_prefix)) continue;
      std::string message = fmt::format(
          "Cannot use the '{}' Feature since it was reported to be problematic. Please remove this Feature from "
          "your configuration and rebuild any dev container using it before continuing.",
          reference);
      if (entry.documentation_url) message += fmt::format(" See {} to learn more.", *entry.documentation_url);
      return std::unexpected(std::move(message));
    }
  }
  return {};
}

std::optional<AdvisoryVersion> parse_advisory_version(std::string_view text) {
  // Pieces that are not given stay zero, so 1.2 reads as (1, 2, 0) and equals 1.2.0.
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 3) return std::nullopt;
    // std::from_chars accepts no plus sign, so one is removed by hand. A second one then fails the
    // digit test.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    // Catches empty text, a doubled dot as in 1..2 and a trailing dot as in 1., where start equals
    // the text length.
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // The piece holds only digits by now, so what can still fail is a number too large for 64
    // bits.
    const auto [end, status] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[count]);
    if (status != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return AdvisoryVersion{parts[0], parts[1], parts[2]};
}

bool check_advisory_applies(const AdvisoryCandidate& candidate, const FeatureAdvisory& advisory) {
  if (advisory.feature_id != candidate.first) return false;
  const auto version = parse_advisory_version(candidate.second);
  const auto introduced = parse_advisory_version(advisory.introduced_in_version);
  const auto fixed = parse_advisory_version(advisory.fixed_in_version);
  if (!version || !introduced || !fixed) return false;
  // The range is half open: with introduced 1.0.0 and fixed 1.2, version 1.1.9 is covered and
  // 1.2.0 is not. A version with a suffix such as 1.1.0-beta does not parse and has already
  // returned false above.
  return *introduced <= *version && *version < *fixed;
}

json convert_advisory_to_json(const FeatureAdvisory& advisory) {
  return json{{"featureId", advisory.feature_id},
              {"introducedInVersion", advisory.introduced_in_version},
              {"fixedInVersion", advisory.fixed_in_version},
              {"description", advisory.description},
              {"documentationURL", advisory.documentation_url ? json(*advisory.documentation_url) : json(nullptr)}};
}

std::expected<std::vector<json>, std::string> collect_feature_advisories(
    const std::optional<std::string>& user_data_folder, const std::vector<AdvisoryCandidate>& candidates) {
  std::vector<json> report;
  if (candidates.empty()) return report;
  auto manifest = load_control_manifest(user_data_folder);
  if (!manifest) return std::unexpected(manifest.error());
  for (const AdvisoryCandidate& candidate : candidates) {
    json applying = json::array();
    for (const FeatureAdvisory& advisory : manifest->feature_advisories) {
      if (check_advisory_applies(candidate, advisory)) applying.push_back(convert_advisory_to_json(advisory));
    }
    // Candidates without a matching advisory leave no entry, so the report can be shorter than the
    // candidate list and must not be matched to it by index.
    if (applying.empty()) continue;
    report.push_back(json{{"feature", {{"id", candidate.first}, {"version", candidate.second}}},
                          {"advisories", std::move(applying)}});
  }
  return report;
}

}  // namespace davuriderivo::features
