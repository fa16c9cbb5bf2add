#pragma once
// The configuration's `mounts` and the `--mount` values of `up` as entries of the compose
// service's `volumes` (long syntax), and the named volumes among them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "options/container_request.hpp"

namespace davuriderivo::image::compose {

/// One entry of the service's `volumes`: "type", "target", optional "source", "read_only",
/// "volume", "bind" and any other member the mount carries (a generic object, keys sorted).
using ComposeVolumeEntry = nlohmann::json;

/// A volume the override file declares at the top level.
struct NamedVolume {
  std::string name;
  bool external = false;

  bool operator==(const NamedVolume&) const = default;
};

/// The entries of the configuration's `mounts` (elements that give none dropped), then those of
/// every `--mount` value in `mounts`. Fails with the --mount validation message.
std::expected<std::vector<ComposeVolumeEntry>, std::string> build_override_volumes(const nlohmann::json& config,
                                                                                   const options::MountOptions& mounts);

/// A mount in `--mount` text syntax as an entry; none without a target.
std::optional<ComposeVolumeEntry> build_compose_volume_entry(std::string_view mount);

/// A `mounts` element as an entry: text through build_compose_volume_entry, an object converted
/// member by member; none for other values and objects without a string target.
std::optional<ComposeVolumeEntry> normalize_mount_object(const nlohmann::json& value);

/// The named volumes ("volume" entries with a non-empty source) in first-appearance order; a
/// name's external flags are or-ed.
std::vector<NamedVolume> collect_named_volumes(const std::vector<ComposeVolumeEntry>& entries);

/// A mount option value as JSON: true/false, a 64-bit integer, a finite number, else the string
/// (outer double quotes removed first).
nlohmann::json parse_mount_option_value(std::string_view text);

/// Sets `object[path...][leaf]`, creating (or replacing non-object members by) objects on the way.
void insert_nested_key(nlohmann::json& object, const std::vector<std::string>& path, const std::string& leaf,
                       nlohmann::json value);

/// Sets `object[key]`, merging member by member into an existing object when both are objects.
void merge_json_objects(nlohmann::json& object, const std::string& key, nlohmann::json value);

}  // namespace davuriderivo::image::compose
