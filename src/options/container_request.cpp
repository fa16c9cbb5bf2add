/*
 * Turns the words into the requests for mounts, lifecycle commands and remote environment. Parsing
 * the remote environment also reads the secrets file, so it can fail on the file's content; errors
 * come back as text for the caller to report.
 */
#include "options/container_request.hpp"

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/paths.hpp"

namespace davuriderivo::options {

std::expected<MountOptions, std::string> parse_mount_options(const Args& args) {
  if (auto missing = check_option_values_present(args, {"--mount"})) return std::unexpected(std::move(*missing));
  return MountOptions{.mounts = get_option_values(args, "--mount")};
}

LifecycleRequest parse_lifecycle_request(const Args& args) {
  return LifecycleRequest{
      .skip_post_create = get_bool_option(args, "--skip-post-create", false),
      .skip_post_attach = get_bool_option(args, "--skip-post-attach", false),
      .skip_non_blocking_commands = get_bool_option(args, "--skip-non-blocking-commands", false),
  };
}

std::expected<RemoteEnvOptions, std::string> parse_remote_env_options(const Args& args) {
  RemoteEnvOptions options{.secrets = {}, .remote_env = get_option_values(args, "--remote-env")};
  // A --secrets-file standing last yields no path here, so the secrets stay empty and nothing
  // fails.
  if (const auto path = get_option_value(args, "--secrets-file")) {
    auto secrets = read_secrets_file(*path);
    if (!secrets) return std::unexpected(std::move(secrets.error()));
    options.secrets = std::move(*secrets);
  }
  return options;
}

std::expected<base::EnvMap, std::string> read_secrets_file(const std::string& path) {
  auto text = base::read_text_file(path);
  // The path is added only here; a parser message passes through as it is.
  if (!text) return std::unexpected(fmt::format("Cannot read the --secrets-file {}: {}", path, text.error()));
  auto parsed = base::parse_jsonc(*text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // An array parses well but has no member names to become variables, so it must be refused before
  // the conversion.
  if (!parsed->is_object()) return std::unexpected(std::string("--secrets-file must point to a JSON object"));
  return base::env_map_from_json_object(*parsed);
}

}  // namespace davuriderivo::options
