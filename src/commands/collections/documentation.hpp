#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/collections/kind.hpp"

// README.md of a Feature or Template source folder, made from its metadata file.

namespace davuriderivo::commands::collections {

/// What the README says beyond the metadata; an option given with an empty value is present.
struct GenerateDocsRequest {
  std::optional<std::string> registry;
  std::optional<std::string> namespace_;
  std::optional<std::string> github_owner;
  std::optional<std::string> github_repo;
};

/// The README text: the title (the metadata's string "name", else the kind's title word), the
/// description (else "Generated documentation."), the OCI reference when the id is a string and
/// registry and namespace are both given, and the source link when owner and repository are.
std::string build_collection_readme(const nlohmann::json& metadata, const CollectionKind& kind,
                                    const GenerateDocsRequest& request);

/// Reads the folder's metadata file and writes <target>/README.md (replacing it whole); returns
/// the README path. Fails with read_json_file's message (nothing written) or the OS error text.
std::expected<std::string, std::string> generate_collection_readme(const std::string& target_folder,
                                                                   const CollectionKind& kind,
                                                                   const GenerateDocsRequest& request);

}  // namespace davuriderivo::commands::collections
