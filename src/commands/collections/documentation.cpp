/*
 * Renders the README of a Feature or Template folder from its metadata and puts it in place. The
 * rendering function is pure and the writing function wraps it: read the metadata, build the whole
 * text, then replace the file, so a metadata error ends the work before README.md is touched.
 */
#include "commands/collections/documentation.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/env.hpp"
#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"

namespace davuriderivo::commands::collections {

std::string build_collection_readme(const nlohmann::json& metadata, const CollectionKind& kind,
                                    const GenerateDocsRequest& request) {
  // A member that is absent or not a string gives none here, so a Feature with name 7 is titled
  // "Feature".
  const std::string name = base::string_member(metadata, "name").value_or(std::string(kind.title_word));
  const std::string description = base::string_member(metadata, "description").value_or("Generated documentation.");
  std::string text = fmt::format("# {}\n\n{}\n", name, description);
  const auto id = base::string_member(metadata, "id");
  // These tests ask whether an option is present, not whether it holds text, and both halves of a
  // pair are needed for its section.
  if (id && request.registry && request.namespace_) {
    text += fmt::format("\n## OCI Reference\n\n`{}/{}/{}`\n", *request.registry, *request.namespace_, *id);
  }
  if (request.github_owner && request.github_repo) {
    text += fmt::format("\n## Source Repository\n\n{}/{}/{}\n", base::kHostingSiteBase, *request.github_owner,
                        *request.github_repo);
  }
  return text;
}

std::expected<std::string, std::string> generate_collection_readme(const std::string& target_folder,
                                                                   const CollectionKind& kind,
                                                                   const GenerateDocsRequest& request) {
  const auto metadata = base::read_json_file(target_folder, std::string(kind.metadata_file), metadata_role(kind));
  if (!metadata) return std::unexpected(metadata.error());
  std::string readme = base::join_path(target_folder, "README.md");
  if (auto written = base::replace_file_atomically(readme, build_collection_readme(*metadata, kind, request));
      !written) {
    return std::unexpected(written.error());
  }
  return readme;
}

}  // namespace davuriderivo::commands::collections
