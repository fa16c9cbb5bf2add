#include "features/lockfile.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace davuriderivo::features {

std::optional<std::string> validate_lockfile_flags(const options::Args& args) {
  if (!options::has_flag(args, "--no-lockfile")) return std::nullopt;
  for (std::string_view flag : {"--frozen-lockfile", "--experimental-frozen-lockfile", "--experimental-lockfile"}) {
    if (options::has_flag(args, flag)) return fmt::format("{} and {} are mutually exclusive.", "--no-lockfile", flag);
  }
  return std::nullopt;
}

void warn_deprecated_lockfile_flags(const options::Args& args) {
  if (options::has_flag(args, "--experimental-lockfile")) {
    fmt::print(stderr, "Warning: {} is deprecated. Lockfiles are now enabled by default.\n", "--experimental-lockfile");
  }
  if (options::has_flag(args, "--experimental-frozen-lockfile")) {
    fmt::print(stderr, "Warning: {} is deprecated. Use {} instead.\n", "--experimental-frozen-lockfile",
               "--frozen-lockfile");
  }
}

}  // namespace davuriderivo::features
