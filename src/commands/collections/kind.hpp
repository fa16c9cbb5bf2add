#pragma once

#include <string>
#include <string_view>

namespace davuriderivo::commands::collections {

/// The names that let one packaging, publishing and documentation road serve Features and
/// Templates alike.
struct CollectionKind {
  /// The metadata file every source folder of this kind holds.
  std::string_view metadata_file;
  /// Used in the archive name ("<kind_word>-<folder>.tgz") and the default layout folder.
  std::string_view kind_word;
  /// The README title when the metadata has no name.
  std::string_view title_word;
  /// First word of the command names the results carry.
  std::string_view command_prefix;
};

/// What a kind's metadata file is read as, for a message that names it ("Feature metadata").
inline std::string metadata_role(const CollectionKind& kind) { return std::string(kind.title_word) + " metadata"; }

inline constexpr CollectionKind kFeatureKind{"davuriderivo-feature.json", "feature", "Feature", "features"};
inline constexpr CollectionKind kTemplateKind{"davuriderivo-template.json", "template", "Template", "templates"};

/// The image of a Feature test when the command names none, and of the configuration a built-in
/// Template writes.
inline constexpr std::string_view kDefaultTestBaseImage = "debian:bookworm-slim";

}  // namespace davuriderivo::commands::collections
