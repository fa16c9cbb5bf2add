#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "options/run_options.hpp"

namespace davuriderivo::container {

/// Builds the script that clones the dotfiles repository into the container once and installs it,
/// from the command's personalization options; none when no dotfiles repository is set.
std::optional<std::string> render_dotfiles_install_script(const options::PersonalizationOptions& options);

/// The clone address of a dotfiles repository value: unchanged when it holds ":" or is a path,
/// otherwise an owner/name shorthand on the hosting site.
std::string dotfiles_repository_url(std::string_view repository);

}  // namespace davuriderivo::container
