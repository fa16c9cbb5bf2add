#pragma once

#include <expected>
#include <string>

#include "commands/collections/kind.hpp"

// Packaging a Feature or Template source folder into the gzip'd tar archive that is also the
// layer of a published manifest.

namespace davuriderivo::commands::collections {

/// Where packaging a folder puts things: the archive "<kind_word>-<name>.tgz" in the target's
/// parent folder, and the default layout "<kind_word>-oci-layout" beside it.
struct CollectionPaths {
  std::string archive;
  std::string default_layout;
};

/// The archive and default layout paths for a target folder. The name is the target's last
/// component (trailing "/" and inner "." ignored), else the kind word ("." gives
/// feature-feature.tgz); the folder is the target's parent ("" for one relative component, the
/// target itself for "/").
CollectionPaths collection_paths(const std::string& target_folder, const CollectionKind& kind);

/// Reads the folder's metadata file (it must exist and parse) and writes the archive; returns
/// its path. Fails with read_json_file's message before anything is written, or the archive
/// writer's message (links out of the folder and link loops are refused; a failure leaves no
/// partial archive).
std::expected<std::string, std::string> package_collection(const std::string& target_folder,
                                                           const CollectionKind& kind);

/// Writes the archive of a folder whose metadata file the caller has read; returns its path.
std::expected<std::string, std::string> write_collection_package(const std::string& target_folder,
                                                                 const CollectionKind& kind);

}  // namespace davuriderivo::commands::collections
