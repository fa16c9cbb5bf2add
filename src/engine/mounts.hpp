#pragma once
// The mount text as the engine reads it: its options, and the words one mount becomes for the
// engine (engine::Client::mount_args). What a configuration's mounts are, and how they are
// written, is config's (config/mounts.hpp).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace davuriderivo::engine {

/// Splits a mount text into its options at every "," outside double quotes; each option is
/// trimmed, empty options are kept, a single trailing "," adds none. An option written as one
/// quoted field (in double quotes, inner quotes doubled) is read without its quotes. Never fails.
std::vector<std::string> split_mount_spec_options(std::string_view spec);

/// Engine arguments for one mount: "--mount" and the text unchanged, or, for a wslc engine, "-v"
/// and the short form; an error text when the short form cannot express the mount. What
/// Client::mount_args gives, with the client's own probe for `wslc`.
std::expected<std::vector<std::string>, std::string> convert_mount_to_engine_args(std::string_view spec, bool wslc);

/// True for "/...", "\\\\..." and drive paths such as "C:/x" or "C:\\x"; false for empty text.
bool is_absolute_host_path(std::string_view path);

/// True when the path has no ":", or exactly one that belongs to a leading drive letter ("C:/").
bool has_only_drive_letter_colon(std::string_view path);

}  // namespace davuriderivo::engine
