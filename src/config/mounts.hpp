#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "options/container_request.hpp"

namespace davuriderivo::config {

/// One mount in the engine's `--mount` text syntax, e.g. type=bind,source=/a,target=/b.
/// Kept as text throughout; the functions below read and write it, engine/mounts.hpp splits it
/// and turns it into engine words (engine::Client::mount_args).
using MountSpec = std::string;

/// One option of a mount text written so that the engine's --mount parser (comma-separated
/// fields, a field in double quotes may hold commas and doubled quotes) reads it back unchanged:
/// in double quotes, inner quotes doubled, when it holds a comma, a double quote or a line break;
/// unchanged otherwise.
std::string quote_mount_field(std::string_view option);

/// "key=value" as one option of a mount text, quoted by quote_mount_field.
std::string format_mount_field(std::string_view key, std::string_view value);

/// Value of the first option starting with "target=", "destination=" or "dst=" (tried in that
/// order per option), with surrounding double quotes removed; none when no option has one.
std::optional<std::string> find_mount_target_option(const std::vector<std::string>& options);

/// The target of a mount text (split, then find_mount_target_option); none without one.
std::optional<std::string> read_mount_target(std::string_view spec);

/// The `--mount` values, in order and unchanged, after checking each one (type bind|volume, a
/// target, a source for bind); the first bad value gives its message.
std::expected<std::vector<MountSpec>, std::string> validate_mount_options(const options::MountOptions& request);

/// A configuration `mounts` element as mount text: a string unchanged, an object assembled from
/// its members; none for other values and for objects that yield no parts.
std::optional<MountSpec> format_mount_object(const nlohmann::json& value);

/// Text of a JSON scalar: "true"/"false", a number's JSON text, a string's content; none for
/// null, arrays and objects.
std::optional<std::string> format_json_scalar(const nlohmann::json& value);

}  // namespace davuriderivo::config
