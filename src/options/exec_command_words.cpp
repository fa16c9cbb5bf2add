/*
 * Walks the words after exec from the left to find where its options end and the command begins. A
 * known option moves the index past itself and its value; from the command's first word on, the
 * words are copied without being read.
 */
#include "options/exec_command_words.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace davuriderivo::options {

namespace {

constexpr std::array<std::string_view, 18> kExecValueOptions = {
    "--config",
    "--id-label",
    "--log-level",
    "--remote-env",
    "--docker-path",
    "--secrets-file",
    "--container-id",
    "--terminal-rows",
    "--override-config",
    "--workspace-folder",
    "--user-data-folder",
    "--terminal-columns",
    "--docker-compose-path",
    "--container-data-folder",
    "--default-user-env-probe",
    "--workspace-mount-consistency",
    "--container-system-data-folder",
    "--container-session-data-folder",
};

constexpr std::array<std::string_view, 3> kExecBooleanOptions = {
    "--mount-workspace-git-root",
    "--skip-feature-auto-mapping",
    "--mount-git-worktree-common-dir",
};

constexpr std::array<std::string_view, 8> kBooleanWords = {"0", "1", "no", "on", "off", "yes", "true", "false"};

bool is_one_of(std::string_view word, auto const& set) { return std::find(set.begin(), set.end(), word) != set.end(); }

}  // namespace

std::expected<ExecCommandWords, std::string> split_exec_command_words(const Args& args) {
  const auto missing_command = [] { return std::unexpected(std::string("exec requires a command to run")); };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    const auto at = args.begin() + static_cast<std::ptrdiff_t>(i);
    if (word == "--") {
      if (i + 1 == args.size()) {
        return missing_command();
      }
      return ExecCommandWords{Args(args.begin(), at), std::vector<std::string>(at + 1, args.end())};
    }
    // The value is skipped unseen. If it is missing, the index passes the end, as with 2 for a
    // single word, and the loop ends in the missing-command error.
    if (is_one_of(word, kExecValueOptions)) {
      i += 2;
      continue;
    }
    if (is_one_of(word, kExecBooleanOptions)) {
      // The value is optional: before "false" the option takes two words, before "ls" one. A
      // command named "true" therefore needs "--" in front of it here.
      i += (i + 1 < args.size() && is_one_of(args[i + 1], kBooleanWords)) ? 2 : 1;
      continue;
    }
    // A single dash is not refused, so "-it" falls through and starts the command.
    if (word.size() >= 2 && word.starts_with("--")) {
      return std::unexpected("Unsupported exec option: " + word);
    }
    return ExecCommandWords{Args(args.begin(), at), std::vector<std::string>(at, args.end())};
  }
  return missing_command();
}

}  // namespace davuriderivo::options
