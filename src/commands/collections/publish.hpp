#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/collections/kind.hpp"
#include "options/args.hpp"

// Publishing a packaged Feature or Template into a local OCI image layout under version tags:
// the archive as the layer, a manifest carrying the metadata, an index naming it by tag.
// Nothing is sent to a registry.

namespace davuriderivo::commands::collections {

/// Packages the folder, chooses the tags from the version and the layout's existing tags, and
/// writes the layout (`--registry`, `--namespace`, `--output-dir` read from `words`, the words
/// after the subcommand), holding the layout's lock from the reading of index.json to its
/// rewrite, so publishes into one layout at once keep each other's tags. Returns the publish
/// result object, or the first error message; a publish that fails after writing the archive
/// removes it.
std::expected<nlohmann::json, std::string> publish_collection(const std::string& target_folder,
                                                              const CollectionKind& kind,
                                                              const std::string& command_name,
                                                              const options::Args& words);

/// Writes blobs/sha256 (the empty config, the archive, the manifest), oci-layout and index.json
/// into `output_dir`: index.json holds `existing_entries` (as read_oci_layout_index_entries gave
/// them) less those carrying one of `tags`, then one entry per tag for the new manifest. Returns
/// the manifest digest "sha256:<hex>". Every file is replaced atomically; fails with the OS error
/// text, leaving the files written before.
std::expected<std::string, std::string> write_oci_layout(const std::string& output_dir, const std::string& archive_path,
                                                         const nlohmann::json& metadata,
                                                         const std::optional<std::string>& resource,
                                                         const std::vector<std::string>& tags,
                                                         std::vector<nlohmann::json> existing_entries);

/// The elements of index.json's "manifests" array (any types); empty when the file is missing or
/// has no such array. Fails with the OS error text or the strict parser's message.
std::expected<std::vector<nlohmann::json>, std::string> read_oci_layout_index_entries(const std::string& layout);

/// Removes, keeping the order of the rest, every entry whose annotation
/// "org.opencontainers.image.ref.name" is a string equal to one of the tags.
void drop_index_entries_for_tags(std::vector<nlohmann::json>& entries, const std::vector<std::string>& tags);

/// The tags a publish of `version` writes: for a full version "<major>", "<major>.<minor>", the
/// version text and "latest", each left out when an existing full-version tag outranks the new
/// version in its range; for any other text only that text.
std::vector<std::string> choose_publish_tags(std::string_view version, const std::vector<std::string>& existing);

/// The manifest text (two-space JSON, sorted keys, no final newline) for one layer.
std::string build_oci_manifest_text(const nlohmann::json& metadata, const std::optional<std::string>& resource,
                                    std::string_view layer_digest, std::uint64_t layer_size);

}  // namespace davuriderivo::commands::collections
