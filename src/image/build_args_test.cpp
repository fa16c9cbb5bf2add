/*
 * Checks the word list of an engine build as a whole, order included, and the recognition of
 * inline cache requests on its own. The first test compares complete vectors, so a moved, doubled
 * or missing word fails it. Neither test starts an engine.
 */
#include "image/build_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace davuriderivo::image {
namespace {

using Words = std::vector<std::string>;
using options::ImageBuildRequest;

TEST(EngineBuildArgs, OptionsLandInTheirFixedOrder) {
  struct Case {
    const char* name;
    ImageBuildRequest request;
    bool final_image;
    Words expected_tail;  // after "build --tag img --file /w/Dockerfile"
  };
  // Fields that are not named keep their defaults, so each request shows just the options under
  // test. "Type = INLINE" is recognised whatever its case and spacing, yet is passed on to the
  // engine unchanged.
  const std::vector<Case> cases = {
      {"nothing given", {}, true, {"--build-arg", "BUILDKIT_INLINE_CACHE=1"}},
      {"no-cache", {.no_cache = true}, true, {"--no-cache", "--build-arg", "BUILDKIT_INLINE_CACHE=1"}},
      {"everything",
       {.output = "type=tar,dest=x",
        .platform = "linux/amd64",
        .labels = {"a=1", "b=2"},
        .cache_from = {"c1", "c2"},
        .cache_to = {"type=registry,ref=x"},
        .no_cache = true},
       true,
       {"--no-cache", "--cache-from", "c1", "--cache-from", "c2", "--cache-to", "type=registry,ref=x", "--build-arg",
        "BUILDKIT_INLINE_CACHE=1", "--label", "a=1", "--label", "b=2", "--platform", "linux/amd64", "--output",
        "type=tar,dest=x"}},
      {"an inline cache-to drops the inline build arg",
       {.cache_to = {"Type = INLINE"}},
       true,
       {"--cache-to", "Type = INLINE"}},
      {"output only for the final image",
       {.output = "type=tar,dest=x"},
       false,
       {"--build-arg", "BUILDKIT_INLINE_CACHE=1"}},
  };
  for (const auto& c : cases) {
    Words expected = {"build", "--tag", "img", "--file", "/w/Dockerfile"};
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    EXPECT_EQ(assemble_engine_build_args(c.request, "img", "/w/Dockerfile", c.final_image), expected) << c.name;
  }
}

TEST(EngineBuildArgs, InlineCacheRecognition) {
  // The no-break space checks that white space is decoded as UTF-8. After "=" a non-ASCII value
  // does not end the scan, so the later "type=inline" still counts, whereas one in place of the
  // "=" does. "type=inlin" is shorter than the word sought and must not be read past its end.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"type=inline", true},          {"TYPE\t=\u00a0Inline,mode=max", true},
      {"mode=max,type=inline", true}, {"type=registry,ref=inline", false},
      {"typex type=inline", true},    {"type=\u00e9 type=inline", true},
      {"type\u00e9=inline", false},  // a non-ASCII character where "=" belongs ends the scan
      {"type=inlin", false},          {"", false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(cache_to_requests_inline(value), expected) << value;
}

}  // namespace
}  // namespace davuriderivo::image
