/*
 * Pins how a Feature text splits into registry, repository, tag and digest, and when it counts as
 * an OCI reference. One table covers the full parse, one the stripping of a tag or digest through
 * the catalogue's own helper, and one the yes-or-no question. Parsing has no failure result, so
 * odd texts have expected values too.
 */
#include <gtest/gtest.h>

#include "base/settings.hpp"
#include "catalogue/catalogue.hpp"
#include "oci/reference.hpp"

namespace davuriderivo::oci {
namespace {

// The prefix given to a text without a registry host. The rows below also spell out its repository
// path, so a change of the namespace setting must be carried into them.
const std::string F = std::string(base::kDefaultFeaturesNamespace) + "/";

struct ReferenceCase {
  std::string text;
  std::string resource;
  std::string registry;
  std::string repository;
  std::optional<std::string> tag;
  std::optional<std::string> digest;
};

TEST(OciReference, ParsesHostsTagsAndDigests) {
  const std::string host(base::kDefaultRegistryHost);
  // "Localhost:5000" is taken as a host in spite of its capital, but without a port only
  // lower-case "localhost" is: "LOCALHOST/x" lands in the default namespace. A trailing "@" gives
  // an empty digest, unlike a trailing ":".
  const std::vector<ReferenceCase> cases = {
      {"node", F + "node", host, "davuriderivos/features/node", std::nullopt, std::nullopt},
      {"Node:1.2", F + "node", host, "davuriderivos/features/node", "1.2", std::nullopt},
      {"Localhost:5000/Team/Tool:V1", "localhost:5000/team/tool", "localhost:5000", "team/tool", "V1", std::nullopt},
      {"localhost/x", "localhost/x", "localhost", "x", std::nullopt, std::nullopt},
      {"LOCALHOST/x", F + "localhost/x", host, "davuriderivos/features/localhost/x", std::nullopt, std::nullopt},
      {"localhost", F + "localhost", host, "davuriderivos/features/localhost", std::nullopt, std::nullopt},
      {"a.b/c@sha256:ABC", "a.b/c", "a.b", "c", std::nullopt, "sha256:ABC"},
      {"a.b/c:", "a.b/c", "a.b", "c", std::nullopt, std::nullopt},  // an empty tag is none
      {"a.b/c@", "a.b/c", "a.b", "c", std::nullopt, ""},
      // The first "@" cuts, so a tag before a digest stays in the repository.
      {"a.b/c:1.0@sha256:h", "a.b/c:1.0", "a.b", "c:1.0", std::nullopt, "sha256:h"},
      {"a.b/", "a.b/", "a.b", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const OciReference parsed = parse_oci_reference(c.text);
    EXPECT_EQ(parsed.reference, c.text);
    EXPECT_EQ(parsed.resource, c.resource);
    EXPECT_EQ(parsed.registry, c.registry);
    EXPECT_EQ(parsed.repository, c.repository);
    EXPECT_EQ(parsed.tag, c.tag);
    EXPECT_EQ(parsed.digest, c.digest);
  }
}

TEST(OciReference, StripsOnlyATagAfterTheLastSlashOrADigest) {
  // The colon in "localhost:5000/a/b" stands before the last slash, so it is a port and stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name:1.2", "name"},
      {"localhost:5000/a/b", "localhost:5000/a/b"},
      {"a/b:1@sha256:x", "a/b:1"},
      {"@x", ""},
      {":x", ":x"},
      {"a.b/c/d:1", "a.b/c/d"},
  };
  for (const auto& [text, stripped] : cases) EXPECT_EQ(catalogue::extract_reference_repository(text), stripped) << text;
}

TEST(OciReference, TellsOciReferencesFromOtherFeatureTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://a.b/c.tgz", false}, {"http://a.b/c", false},   {"file://./f", false},  {"node", false},
      {"a.b/c/d:1", true},          {"./local-feature", true}, {"../f", true},         {"HTTPS://a.b/c", true},
      {"/abs/path", false},         {"localhost/x", true},     {"LOCALHOST/x", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(looks_like_oci_reference(text), expected) << text;
}

}  // namespace
}  // namespace davuriderivo::oci
