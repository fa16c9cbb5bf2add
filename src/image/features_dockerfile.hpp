#pragma once
// The texts of the Features layer: the generated Dockerfile with its COPY and RUN line per
// Feature, the shell quoting of install variables, the staged folder names and the stub
// install.sh. Pure functions, so the exact texts can be tested as text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/shell_word.hpp"

namespace davuriderivo::image {

/// The install.sh written where a staged Feature brings none of its own.
inline constexpr std::string_view kInstallScriptStub = "#!/bin/sh\nset -eu\n";

/// The first line of the generated Dockerfile unless --omit-syntax-directive is given.
inline constexpr std::string_view kFeaturesSyntaxDirective = "# syntax=docker/dockerfile:1.4";

/// The folder inside the image under which each Feature is copied and installed.
inline constexpr std::string_view kContainerFeaturesFolder = "/tmp/davuriderivo-features";

/// The temporary-name prefix of the build context.
inline constexpr std::string_view kFeatureBuildContextPrefix = "davuriderivo-feature-build";

/// One Feature's place in the build context and in the image.
struct StagedFeature {
  /// "feature-{index}-{slug}".
  std::string folder_name;
  /// The build context joined with the folder name.
  std::string host_folder;
  /// kContainerFeaturesFolder, "/" and the folder name.
  std::string container_folder;
  /// The option assignments, one space between them; empty for a Feature without options.
  std::string install_env;
  /// The commands that prepare values with a line break for their assignments, " && " between
  /// them; empty when no value has one.
  std::string install_setup;
};

/// "'" + text + "'" with every "'" inside written as '"'"'; the empty text gives "''" (the one
/// quoter, base's, named here for the Dockerfile's texts).
using base::quote_shell_word;

/// "{name}={quoted value}": the name as given, the value through quote_shell_word.
std::string format_install_env_assignment(std::string_view name, std::string_view value);

/// ASCII letters, digits, "-" and "_" kept; each run of other characters (non-ASCII ones too)
/// becomes one "-"; leading and trailing "-" removed. None when nothing is left.
std::optional<std::string> slugify_folder_name(std::string_view text);

/// The slug of `text` when there is one, else `fallback` unchanged.
std::string slugify_or_fallback(const std::optional<std::string>& text, std::string_view fallback);

/// The install environment of a Feature: each (NAME, value) pair as format_install_env_assignment
/// writes it, joined by one space, in the given order. A value with a line feed or carriage
/// return would end the Dockerfile's RUN line, so the pair at index i is written
/// NAME="${davuriderivo_value_i%.}" instead, with the variable set by format_install_setup.
std::string format_install_env(const std::vector<std::pair<std::string, std::string>>& option_env);

/// For each value with a line break (the pair at index i), davuriderivo_value_i="$(printf FORMAT)":
/// FORMAT is the value with backslash, "%", line feed and carriage return written as printf escapes
/// (and a leading "-" in octal) and a "." after it, which keeps trailing line breaks from the
/// command substitution; joined by " && ". Empty when no value has a line break.
std::string format_install_setup(const std::vector<std::pair<std::string, std::string>>& option_env);

/// The staging plan of the Feature at `index` (from 0, in install order) with folder slug `slug`
/// in the build context `context`.
StagedFeature make_staged_feature(std::size_t index, std::string_view slug, std::string_view context,
                                  const std::vector<std::pair<std::string, std::string>>& option_env);

/// Whom the Features install for: install.sh receives them as _REMOTE_USER and _CONTAINER_USER, and
/// their homes in the image being built as _REMOTE_USER_HOME and _CONTAINER_USER_HOME.
struct FeatureInstallUsers {
  /// The user the container's processes run as (a name or a numeric id).
  std::string container_user = "root";
  /// The user the tools and commands in the container run as.
  std::string remote_user = "root";
};

/// The commands that prepare the user assignments (only users with a line break need one), then
/// the shell function davuriderivo_home, which prints a user's home from the image's /etc/passwd
/// (matched by name or numeric id; "/root" for "root" or "0" without an entry; nothing for others);
/// " && " between them. The users are quoted as option values are.
std::string format_install_users_setup(const FeatureInstallUsers& users);

/// The four user assignments of install.sh, one space between them: _REMOTE_USER, then
/// _REMOTE_USER_HOME from davuriderivo_home, then the same for _CONTAINER_USER.
std::string format_install_users_env(const FeatureInstallUsers& users);

/// The RUN line of one staged Feature, without the line break: "chmod +x install.sh", the install
/// setup when there is one, the users' setup (with `users`), then ./install.sh with the users'
/// assignments and the install environment, run by "/bin/sh -lc".
std::string format_feature_run_line(const StagedFeature& feature, const std::optional<FeatureInstallUsers>& users);

/// Whether an image's configured user (Config.User, "user" or "user:group") runs as root: its user
/// part is empty, "root" or "0".
bool is_root_image_user(std::string_view user);

/// `user` as the value of a Dockerfile USER line: a backslash before each backslash, "$", quote and
/// blank, which the Dockerfile would otherwise read as escapes, variables, quoting or a word break.
std::string format_dockerfile_user(std::string_view user);

/// The generated Dockerfile: the syntax directive (unless omitted), "FROM {base}", then one COPY
/// and one RUN line per Feature in order, each line ended by "\n". When `base_user` (the base
/// image's configured user) is not root, "USER root" follows FROM and "USER {base_user}" ends the
/// text, so the installs run as root and the image keeps its user. Every install.sh is told `users`
/// when given (the Features layer; a Feature test's scenario says its own users).
std::string generate_features_dockerfile(std::string_view base_image, const std::vector<StagedFeature>& features,
                                         bool omit_syntax_directive, std::string_view base_user,
                                         const std::optional<FeatureInstallUsers>& users = std::nullopt);

}  // namespace davuriderivo::image
