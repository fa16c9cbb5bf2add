#pragma once
// The step of `up` that gives the remote user in the image the host user's UID and GID, by
// building a small derived image on top of the prepared one.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_resolution.hpp"
#include "engine/engine.hpp"
#include "image/compose/project.hpp"
#include "options/run_options.hpp"

namespace davuriderivo::image {

/// What the engine reports of an image: its configured user ("root" when none) and its
/// platform ("os/arch" or "os/arch/variant"; none when the engine printed none).
struct ImageUserAndPlatform {
  std::string user;
  std::optional<std::string> platform;
};

/// The image to run: the prepared `image` unchanged when no update applies, else the derived image
/// it built, tagged derive_uid_image_name and returned by the id of this build (by that name for a
/// compose-based configuration, whose override file names the image, and when the engine reports no
/// id); an image id is first tagged derive_uid_base_name, the build's base.
/// `compose_project`, when given, is the configuration's compose project as already loaded. When
/// the image was inspected, `image_user` (when given) receives its user, which the derived image
/// keeps. Fails with the compose, engine, `id` or file-system error text.
std::expected<std::string, std::string> update_remote_user_uid(const config::ResolvedConfig& config,
                                                               const engine::Client& client,
                                                               options::UidUpdateDefault default_mode,
                                                               const std::string& image,
                                                               const compose::ComposeProject* compose_project = nullptr,
                                                               std::optional<std::string>* image_user = nullptr);

/// Runs the host `program` with the single argument `flag`; its trimmed standard output on exit 0.
/// Fails with its trimmed standard error (possibly empty), or the system's text when it cannot start.
std::expected<std::string, std::string> run_id_command(const std::string& program, const std::string& flag);

/// The image's user and platform through `image inspect` (retried without the Variant field for
/// engines that lack it); none when the image is missing. Fails with the engine's failure text.
std::expected<std::optional<ImageUserAndPlatform>, std::string> inspect_image_user_and_platform(
    const engine::Client& client, const std::string& image);

/// True when the ASCII-lower-cased text contains "no such image" or "image not known".
bool is_missing_image_error(std::string_view text);

// Building blocks of update_remote_user_uid, pure so the decisions can be tested as text.

/// Whether an update is wanted: `default_mode` Never never, Off only when `updateRemoteUserUID`
/// is true, On unless it is false.
bool uid_update_enabled(options::UidUpdateDefault default_mode, const nlohmann::json& config);

/// The container user the string elements of `runArgs` give ("--user"/"-u" and the next
/// element, "-u=…", "--user=…"; the last one in list order wins); none when they give none.
std::optional<std::string> find_run_args_user(const nlohmann::json& config);

/// True for "root" and for texts of ASCII digits only (the empty text included): users whose
/// UID is not to be changed.
bool is_root_or_numeric_user(std::string_view user);

/// The workspace folder's last component as an image-name component: lower-cased, every run of
/// characters other than a-z and 0-9 turned into one "-", "-" trimmed at both ends and cut to
/// 128 characters; "workspace" when nothing is left.
std::string uid_image_folder_component(const std::filesystem::path& workspace_folder);

/// "qel-<folder>-<sha256 of the folder path>", or `image` when it already starts with that
/// prefix: the name the derived image is built on. Never fails.
std::string derive_uid_base_name(const std::filesystem::path& workspace_folder, const std::string& image);

/// derive_uid_base_name followed by "-uid". Never fails.
std::string derive_uid_image_name(const std::filesystem::path& workspace_folder, const std::string& image);

/// True for an engine image id: "sha256:" and 64 lower-case hexadecimal digits.
bool is_image_id(std::string_view image);

/// The inspect output read as user (first line, "root" when empty) and platform (second line).
ImageUserAndPlatform parse_image_user_and_platform(std::string_view output);

/// The content of "updateUID.Dockerfile" (build arguments BASE_IMAGE, REMOTE_USER, NEW_UID,
/// NEW_GID and IMAGE_USER).
std::string update_uid_dockerfile();

/// The values of one derived-image build.
struct UidBuildRequest {
  std::optional<std::string> platform;
  std::string base_image;
  std::string remote_user;
  std::string new_uid;
  std::string new_gid;
  std::string image_user;
  std::string image_name;
  std::string dockerfile_path;
  std::string context_path;
};

/// The engine's `build` arguments for the derived image ("--platform" only when one is known).
std::vector<std::string> build_uid_update_args(const UidBuildRequest& request);

/// The host's `id` program: /usr/bin/id, else /bin/id, whichever exists; else "id" from PATH.
std::string find_id_program();

}  // namespace davuriderivo::image
