/*
 * Reads the image build options from the command's words into one ImageBuildRequest and tests that
 * request for combinations that cannot be honoured. Most options go through the shared lookups,
 * while --pull-always has its own scan. The two checks work on the finished request alone and
 * return the first refusal text, or nothing.
 */
#include "options/image_request.hpp"

#include <string_view>

#include "options/cli.hpp"

namespace davuriderivo::options {

namespace {

// Unlike the other lookups, this one reads past "--" and the "--pull-always=value" form too.
bool read_pull_always(const Args& words) {
  constexpr std::string_view kFlag = "--pull-always";
  bool requested = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == kFlag) {
      if (i + 1 < words.size()) {
        // The next word is consumed only if it is a boolean word. Otherwise the loop looks at it
        // in its own right, so "--pull-always --pull-always off" ends as false.
        if (const auto value = parse_bool_word(words[i + 1])) {
          requested = *value;
          ++i;
          continue;
        }
      }
      requested = true;
    } else if (word.starts_with("--pull-always=")) {
      // The added 1 skips the "=". A value that is not boolean changes nothing: after
      // "--pull-always=false", "--pull-always=maybe" leaves false.
      if (const auto value = parse_bool_word(std::string_view(word).substr(kFlag.size() + 1))) {
        requested = *value;
      }
    }
  }
  return requested;
}

}  // namespace

ImageBuildRequest parse_image_build_request(const Args& args) {
  return ImageBuildRequest{
      .image_name = get_option_value(args, "--image-name"),
      .push = get_bool_option(args, "--push", false),
      .output = get_option_value(args, "--output"),
      .platform = get_option_value(args, "--platform"),
      .labels = get_option_values(args, "--label"),
      .cache_from = get_option_values(args, "--cache-from"),
      .cache_to = get_option_values(args, "--cache-to"),
      .no_cache = get_bool_option(args, "--no-cache", false) || get_bool_option(args, "--build-no-cache", false),
      .pull_always = read_pull_always(args),
      .omit_syntax_directive = has_flag(args, "--omit-syntax-directive"),
      .occurs =
          {
              .cache_to = has_flag(args, "--cache-to"),
              .platform = has_flag(args, "--platform"),
              .output = has_flag(args, "--output"),
              .label = has_flag(args, "--label"),
          },
  };
}

std::optional<std::string> check_push_with_output(const ImageBuildRequest& request) {
  if (request.output && request.push) return std::string("--push true cannot be used with --output.");
  return std::nullopt;
}

std::optional<std::string> check_compose_build_options(const ImageBuildRequest& request) {
  // A value counts as well, for a request not read from words.
  if (request.occurs.cache_to || !request.cache_to.empty()) return "--cache-to not supported for compose builds.";
  // A push set to false is accepted, but a bare --platform is refused through its occurrence.
  if (request.occurs.platform || request.platform || request.push) return "--platform or --push not supported.";
  if (request.occurs.output || request.output) return "--output not supported.";
  if (request.occurs.label || !request.labels.empty()) return "--label not supported for compose builds.";
  return std::nullopt;
}

}  // namespace davuriderivo::options
