/*
 * Checks README generation at two levels: the text builder runs on in-memory metadata through a
 * table of cases, and the file-writing function runs on temporary folders. The folder tests also
 * look at what else is on disk afterwards. Texts are compared exactly, so a change of one blank
 * line in the layout shows up here.
 */
#include "commands/collections/documentation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/settings.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::commands::collections {
namespace {

using nlohmann::json;

TEST(CollectionReadme, SectionsFollowTheMetadataAndOptions) {
  // The expected links are built from the same constant as the code under test, so a change of the
  // site base does not break these cases.
  const std::string site(base::kHostingSiteBase);
  struct Case {
    std::string name;
    json metadata;
    CollectionKind kind;
    GenerateDocsRequest request;
    std::string text;
  };
  // The reference section hangs on the id, registry and namespace alone, not on the kind: the
  // Template case lacks it because it passes neither registry nor namespace.
  const std::vector<Case> cases = {
      {"only an id, no namespace",
       {{"id", "hello"}},
       kFeatureKind,
       {"reg.example", {}, {}, {}},
       "# Feature\n\nGenerated documentation.\n"},
      {"id with registry and namespace",
       {{"id", "hello"}, {"name", "Hello"}, {"description", "Says hi.\nTwice."}},
       kFeatureKind,
       {"reg.example", "acme/features", {}, {}},
       "# Hello\n\nSays hi.\nTwice.\n\n## OCI Reference\n\n`reg.example/acme/features/hello`\n"},
      {"a Template never gets a reference",
       {{"id", "t"}},
       kTemplateKind,
       {{}, {}, "me", "repo"},
       "# Template\n\nGenerated documentation.\n\n## Source Repository\n\n" + site + "/me/repo\n"},
      {"name and description that are not strings",
       {{"id", 3}, {"name", 7}, {"description", false}},
       kFeatureKind,
       {"r", "n", {}, {}},
       "# Feature\n\nGenerated documentation.\n"},
      {"only one of owner and repository",
       {{"name", "X"}},
       kFeatureKind,
       {"r", {}, "me", {}},
       "# X\n\nGenerated documentation.\n"},
      {"empty values count as given",
       {{"id", "x"}, {"name", "X"}},
       kFeatureKind,
       {"r", "", "", ""},
       "# X\n\nGenerated documentation.\n\n## OCI Reference\n\n`r//x`\n\n## Source Repository\n\n" + site + "//\n"},
      {"metadata that is not an object", json::array(), kTemplateKind, {}, "# Template\n\nGenerated documentation.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_collection_readme(c.metadata, c.kind, c.request), c.text);
  }
}

TEST(CollectionReadme, ReplacesTheReadmeAndLeavesOtherFiles) {
  const testbed::TempDir dir;
  // The comment runs to the line end, so the closing brace has to stand on a line of its own.
  dir.write("f/davuriderivo-feature.json", R"({ "name": "F", // comments are fine
  })");
  // The old text is longer than the new one, so a write that did not truncate would leave a tail
  // and fail the comparison below.
  dir.write("f/README.md", "old text that is much longer than the new one\n");
  dir.write("f/install.sh", "echo\n");
  const std::string folder = (dir.path() / "f").string();
  const auto readme = generate_collection_readme(folder, kFeatureKind, {});
  ASSERT_TRUE(readme) << readme.error();
  EXPECT_EQ(*readme, folder + "/README.md");
  EXPECT_EQ(dir.read("f/README.md"), "# F\n\nGenerated documentation.\n");
  EXPECT_EQ(dir.read("f/install.sh"), "echo\n");
}

TEST(CollectionReadme, MetadataProblemsWriteNothing) {
  const testbed::TempDir dir;
  const std::string folder = dir.path().string();
  const auto missing = generate_collection_readme(folder, kTemplateKind, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot read the Template metadata " + folder +
                                 "/davuriderivo-template.json: No such file or directory (os error 2)");
  // Now the file exists but does not parse, the second way for the read to fail.
  dir.write("davuriderivo-template.json", "{ nope");
  EXPECT_FALSE(generate_collection_readme(folder, kTemplateKind, {}));
  EXPECT_FALSE(dir.read("README.md"));
}

}  // namespace
}  // namespace davuriderivo::commands::collections
