/*
 * Turns the dotfiles options into one shell script, built as a list of lines and joined with
 * newlines. A five-line head claims a marker file, checks for git, clones the repository unless
 * the target exists and changes into the target. A tail then runs an install file or links the
 * dotfiles, and it relies on the head's cd because it looks files up relative to the current
 * directory. Option values pass through shell quoting before they enter the text.
 */
#include "container/dotfiles.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/settings.hpp"
#include "base/shell_word.hpp"

namespace davuriderivo::container {
namespace {

// A "~/" prefix stays outside the quotes so the shell still expands it; the rest is always one
// quoted word, so a path can never split into several words or run a substitution.
std::string quote_path(std::string_view path) {
  // Only a leading "~/" is treated this way: "~/a b" becomes ~/'a b', while a path such as
  // "~other/x" is quoted whole and stays literal.
  if (path.starts_with("~/")) {
    return "~/" + base::quote_shell_word(path.substr(2));
  }
  return base::quote_shell_word(path);
}

// The hosting site's host name, taken from its base address (scheme and host).
std::string_view hosting_site_host() {
  std::string_view base = base::kHostingSiteBase;
  if (auto pos = base.find("://"); pos != std::string_view::npos) {
    base.remove_prefix(pos + 3);
  }
  return base;
}

}  // namespace

std::string dotfiles_repository_url(std::string_view repository) {
  // The ":" test covers addresses with a scheme as well as the host:path form that git accepts.
  if (repository.find(':') != std::string_view::npos || repository.starts_with("./") || repository.starts_with("../") ||
      repository.starts_with("/")) {
    return std::string(repository);
  }
  std::string url = "https://";
  url += hosting_site_host();
  url += '/';
  url += repository;
  url += ".git";
  return url;
}

std::optional<std::string> render_dotfiles_install_script(const options::PersonalizationOptions& options) {
  if (!options.dotfiles_repository) {
    return std::nullopt;
  }
  const std::string target_path = options.dotfiles_target_path.value_or("~/dotfiles");
  std::string data_folder = options.container_data_folder.value_or("~/.davuriderivo");
  // Trailing slashes go first, so "/data//" gives the marker "/data/.dotfilesMarker".
  while (!data_folder.empty() && data_folder.back() == '/') {
    data_folder.pop_back();
  }
  const std::string marker_path = data_folder + "/.dotfilesMarker";
  const std::string marker_folder = marker_path.substr(0, marker_path.rfind('/'));

  const std::string marker = quote_path(marker_path);
  const std::string target = quote_path(target_path);
  const std::string url = base::quote_shell_word(dotfiles_repository_url(*options.dotfiles_repository));

  // With noclobber the redirect fails if the marker already exists, so of two runs at once only
  // one can create it. The "exit 1" leaves just the subshell; its failure then triggers "exit 0"
  // in the script itself, which ends with a message and status 0.
  std::vector<std::string> lines = {
      "test ! -f " + marker + " && set -o noclobber && mkdir -p " + quote_path(marker_folder) + " && { > " + marker +
          " ; } 2> /dev/null" + " || (echo dotfiles marker found && exit 1) || exit 0",
      "command -v git >/dev/null 2>&1 || (echo git not found && exit 1) || exit 0",
      // "--" so that a repository value is never read as a git option.
      "[ -e " + target + " ] || git clone --depth 1 -- " + url + " " + target + " || exit $?",
      "echo Setting current directory to " + target,
      "cd " + target,
  };

  // The first name in the list that exists wins. The linking branch runs only when none does.
  if (!options.dotfiles_install_command) {
    const char* tail[] = {
        "install_path=''",
        "for f in install.sh install bootstrap.sh bootstrap script/bootstrap setup.sh setup script/setup",
        "do",
        "  if [ -e \"$f\" ]",
        "  then",
        "    install_path=\"$f\"",
        "    break",
        "  fi",
        "done",
        "if [ -z \"$install_path\" ]",
        "then",
        "  dotfiles=$(find \"$(pwd)\" -mindepth 1 -maxdepth 1 -name '.*' ! -name '.git' -print)",
        "  if [ ! -z \"$dotfiles\" ]",
        "  then",
        "    echo Linking dotfiles: $dotfiles",
        "    ln -sf $dotfiles ~ 2>/dev/null",
        "  else",
        "    echo No dotfiles found.",
        "  fi",
        "else",
        "  if [ ! -x \"$install_path\" ]",
        "  then",
        "    chmod +x \"$install_path\"",
        "  fi",
        "  echo Executing command \"$install_path\"...",
        "  ./\"$install_path\"",
        "fi",
    };
    lines.insert(lines.end(), std::begin(tail), std::end(tail));
  } else {
    // The "./" form is tried first, so a bare name runs from the clone and is not looked up on
    // PATH; the second form serves absolute paths. The value is one quoted word, so it names a
    // file and cannot carry arguments.
    const std::string dotted = base::quote_shell_word("./" + *options.dotfiles_install_command);
    const std::string command = base::quote_shell_word(*options.dotfiles_install_command);
    std::vector<std::string> tail = {
        "if [ -f " + dotted + " ]",
        "then",
        "  install_path=" + dotted,
        "elif [ -f " + command + " ]",
        "then",
        "  install_path=" + command,
        "else",
        "  echo Could not locate " + command,
        "  exit 126",
        "fi",
        "if [ ! -x \"$install_path\" ]",
        "then",
        "  chmod +x \"$install_path\"",
        "fi",
        "echo Executing command \"$install_path\"...",
        "\"$install_path\"",
    };
    lines.insert(lines.end(), tail.begin(), tail.end());
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace davuriderivo::container
