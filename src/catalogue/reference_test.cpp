#include "catalogue/reference.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace davuriderivo::catalogue {
namespace {

using K = ReferenceKind;

// The cuts its readers take of one text differ where a text holds more than one ":" or "@" after
// its path; each stays as its reader had it.
TEST(ReferenceClassification, KeepsEachReadersCutOfTheText) {
  struct Case {
    std::string text;
    ReferenceKind kind;
    std::string base;
    std::string tag_text;
    std::string id;
    std::string untagged_id;
    std::string repository_form_base;
    std::string repository_form_id;
    std::string versionless;
  };
  const std::vector<Case> cases = {
      {"owner/repo/feature:2", K::GithubRepo, "owner/repo/feature", "2", "feature", "feature", "owner/repo/feature:2",
       "feature", "owner/repo/feature"},
      // A tag before a digest stays in the base; the catalogue's id and the repository form drop it.
      {"a/features/b:1@sha256:x", K::GithubRepo, "a/features/b:1", "sha256:x", "b:1", "b", "a/features/b:1", "b",
       "a/features/b:1"},
      {"owner/repo/feat:1@2", K::GithubRepo, "owner/repo/feat:1", "2", "feat:1", "feat", "owner/repo/feat:1", "feat",
       "owner/repo/feat:1"},
      // An "@" before the last "/" cuts the base only.
      {"owner/repo@1/feature", K::GithubRepo, "owner/repo", "1/feature", "repo", "repo", "owner/repo@1/feature", "repo",
       "owner/repo@1/feature"},
      // outdated cuts at the later of the last ":" and "@".
      {"a/b@x:y", K::GithubRepo, "a/b", "x:y", "b", "b", "a/b", "b", "a/b@x"},
      {"c:d:e", K::Oci, "c:d", "e", "c:d", "c", "c:d:e", "c:d", "c:d"},
      {"@x", K::Oci, "", "x", "", "", "@x", "", "@x"},
      {":x", K::Oci, ":x", "latest", ":x", ":x", ":x", ":x", ":x"},
      {"Localhost:5000/Team/Tool:V1", K::Oci, "Localhost:5000/Team/Tool", "V1", "tool", "tool",
       "Localhost:5000/Team/Tool:V1", "tool", "Localhost:5000/Team/Tool"},
      {"./f@1", K::FilePath, "./f", "1", "f", "f", "./f", "f", "./f"},
      {"https://h/f.tgz:2", K::DirectTarball, "https://h/f.tgz", "2", "f.tgz", "f.tgz", "https://h/f.tgz:2", "f.tgz",
       "https://h/f.tgz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Reference r = classify_reference(c.text);
    EXPECT_EQ(r.reference, c.text);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.base(), c.base);
    EXPECT_EQ(r.tag_text(), c.tag_text);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.untagged_id, c.untagged_id);
    EXPECT_EQ(r.repository_form_base(), c.repository_form_base);
    EXPECT_EQ(r.repository_form_id, c.repository_form_id);
    EXPECT_EQ(r.versionless(), c.versionless);
    EXPECT_EQ(std::string(r.versionless()) + std::string(r.versionless_rest()), c.text);
  }
}

// Real configurations write "node:" or "registry/ns/node:" for the latest Feature: an empty tag
// reads as no tag at all, for every reader, while the text stays as written.
TEST(ReferenceClassification, AnEmptyTagIsTheUntaggedReference) {
  const std::vector<std::string> untagged = {"node", "ghcr.io/devcontainers/features/node", "localhost:1/team/hello",
                                             "owner/repo/feature", "./local"};
  for (const std::string& text : untagged) {
    SCOPED_TRACE(text);
    const Reference plain = classify_reference(text);
    const Reference empty = classify_reference(text + ":");
    EXPECT_EQ(empty.reference, text + ":");
    EXPECT_EQ(empty.kind, plain.kind);
    EXPECT_EQ(empty.resource, plain.resource);
    EXPECT_EQ(empty.registry, plain.registry);
    EXPECT_EQ(empty.repository, plain.repository);
    EXPECT_EQ(empty.tag, std::nullopt);
    EXPECT_EQ(empty.digest, std::nullopt);
    EXPECT_EQ(empty.base(), plain.base());
    EXPECT_EQ(empty.tag_text(), "latest");
    EXPECT_EQ(extract_reference_tag(text + ":"), "latest");
    EXPECT_EQ(empty.id, plain.id);
    EXPECT_EQ(empty.versionless(), plain.versionless());
  }
  // A tag that is there is kept, and so is an empty digest's text.
  EXPECT_EQ(classify_reference("node:1").tag, "1");
  EXPECT_EQ(classify_reference("node@").tag_text(), "");
}

TEST(ReferenceClassification, TheInnermostLogWritesDown) {
  const ReferenceClassificationLog outer;
  (void)classify_reference("a");
  {
    const ReferenceClassificationLog inner;
    (void)classify_reference("b");
    EXPECT_EQ(inner.texts(), (std::vector<std::string>{"b"}));
  }
  (void)extract_reference_id("c");
  EXPECT_EQ(outer.texts(), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace davuriderivo::catalogue
