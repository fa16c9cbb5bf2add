/*
 * Checks the computed paths, the metadata gate and the archive bytes of packaging. The path cases
 * are pure text work, while the others pack real folders in a temporary directory. The last test
 * also reads the archive back through the layer reader, so the writer and the reader are checked
 * against each other.
 */
#include "commands/collections/package.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oci/layer.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::commands::collections {
namespace {

namespace fs = std::filesystem;

TEST(CollectionPaths, ArchiveAndLayoutSitBesideTheTarget) {
  struct Case {
    std::string target;
    std::string archive, layout;
  };
  // The rows cover the ways of writing one folder, then the targets with no usable name: ".", "/",
  // a trailing ".." and a name that is not UTF-8 all fall back to the kind word.
  const std::vector<Case> cases = {
      {"src/hello", "src/feature-hello.tgz", "src/feature-oci-layout"},
      {"src/hello/", "src/feature-hello.tgz", "src/feature-oci-layout"},
      {"src//./hello", "src/feature-hello.tgz", "src/feature-oci-layout"},
      {"hello", "feature-hello.tgz", "feature-oci-layout"},
      {"./hello", "./feature-hello.tgz", "./feature-oci-layout"},
      {".", "feature-feature.tgz", "feature-oci-layout"},
      {"/", "/feature-feature.tgz", "/feature-oci-layout"},
      {"/abs/x", "/abs/feature-x.tgz", "/abs/feature-oci-layout"},
      {"a/..", "a/feature-feature.tgz", "a/feature-oci-layout"},
      {"a/b\xff", "a/feature-feature.tgz", "a/feature-oci-layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const CollectionPaths paths = collection_paths(c.target, kFeatureKind);
    EXPECT_EQ(paths.archive, c.archive);
    EXPECT_EQ(paths.default_layout, c.layout);
  }
  EXPECT_EQ(collection_paths("t/x", kTemplateKind).archive, "t/template-x.tgz");
  EXPECT_EQ(collection_paths("t/x", kTemplateKind).default_layout, "t/template-oci-layout");
}

TEST(PackageCollection, NeedsAReadableMetadataFile) {
  const testbed::TempDir dir;
  // The folder has content but no metadata file, so the failure can only come from the metadata
  // read.
  dir.write("f/install.sh", "echo\n");
  const std::string target = (dir.path() / "f").string();
  const auto missing = package_collection(target, kFeatureKind);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot read the Feature metadata " + target +
                                 "/davuriderivo-feature.json: No such file or directory (os error 2)");
  // Now the file exists but its JSON is cut short, which must fail as well.
  dir.write("f/davuriderivo-feature.json", "{ \"id\": ");
  EXPECT_FALSE(package_collection(target, kFeatureKind));
  // Neither failed attempt may leave an archive beside the folder.
  EXPECT_FALSE(fs::exists(dir.path() / "feature-f.tgz"));
  // Only the Template metadata file counts for a Template.
  EXPECT_FALSE(package_collection(target, kTemplateKind));
}

TEST(PackageCollection, TheSameFolderGivesTheSameArchive) {
  const testbed::TempDir dir;
  dir.write("f/davuriderivo-feature.json", R"({"id": "f"})");
  // With 120 letters the name is longer than the 100-byte name field of a tar header, so it needs
  // the format's way of storing long names.
  dir.write("f/lib/" + std::string(120, 'n') + ".sh", "long name");
  const std::string target = (dir.path() / "f").string();
  const auto first = package_collection(target, kFeatureKind);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (dir.path() / "feature-f.tgz").string());
  const auto bytes = testbed::read_file(*first).value_or("");
  ASSERT_GE(bytes.size(), 10u);
  // The start of the gzip stream is fixed and its time field is zero, so packing at another time
  // gives the same bytes.
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  // The first archive lies beside the folder, not in it, so it is not packed into the second one.
  const auto second = package_collection(target, kFeatureKind);
  ASSERT_TRUE(second);
  EXPECT_EQ(testbed::read_file(*second), bytes);

  oci::TarReader reader = oci::open_layer_reader(bytes, "");
  std::vector<std::string> names;
  while (true) {
    auto entry = reader.next();
    ASSERT_TRUE(entry) << entry.error();
    // An entry that is empty without an error marks the end of the archive.
    if (!*entry) break;
    names.push_back((*entry)->path);
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "./");
  EXPECT_NE(std::find(names.begin(), names.end(), "lib/" + std::string(120, 'n') + ".sh"), names.end());
  // The four entries are the folder itself, the metadata file, the "lib" folder and the long-named
  // file.
  EXPECT_EQ(names.size(), 4u);
}

}  // namespace
}  // namespace davuriderivo::commands::collections
