#pragma once
// What the image road of `up` and `build` reads of the command line: the image's name, the engine
// build's cache, label, platform and output options, push and pull. The handler reads it once and
// hands it down; these options are read here and nowhere else.

#include <optional>
#include <string>
#include <vector>

#include "options/args.hpp"

namespace davuriderivo::options {

/// The options of an image build, as the words give them.
struct ImageBuildRequest {
  /// --image-name (its first value): the name to tag the built image with.
  std::optional<std::string> image_name;
  /// --push: true when given, unless its value is a false word; false when absent.
  bool push = false;
  /// --output (its first value): the engine build's output of the final image.
  std::optional<std::string> output;
  /// --platform (its first value).
  std::optional<std::string> platform;
  /// --label values, in order.
  std::vector<std::string> labels;
  /// --cache-from values, in order.
  std::vector<std::string> cache_from;
  /// --cache-to values, in order.
  std::vector<std::string> cache_to;
  /// --no-cache or --build-no-cache is set (given, unless a false word follows it).
  bool no_cache = false;
  /// --pull-always, looking at every word (also after "--"); the last setting wins, and a word
  /// after it that is not a boolean word leaves it true.
  bool pull_always = false;
  /// --omit-syntax-directive: the Features layer's Dockerfile starts without its syntax line.
  bool omit_syntax_directive = false;

  /// Which of the options compose builds refuse occur, with a value or without one.
  struct Occurrences {
    bool cache_to = false;
    bool platform = false;
    bool output = false;
    bool label = false;

    bool operator==(const Occurrences&) const = default;
  };
  Occurrences occurs;

  bool operator==(const ImageBuildRequest&) const = default;
};

/// Reads the image build options from the words; never fails.
ImageBuildRequest parse_image_build_request(const Args& args);

/// "--push true cannot be used with --output." when --output has a value and --push is true.
std::optional<std::string> check_push_with_output(const ImageBuildRequest& request);

/// The refusal of a build option compose cannot honour (--cache-to, --platform or --push true,
/// --output, --label, tested in that order); none when all are acceptable.
std::optional<std::string> check_compose_build_options(const ImageBuildRequest& request);

}  // namespace davuriderivo::options
