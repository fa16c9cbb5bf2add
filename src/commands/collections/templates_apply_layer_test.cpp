/*
 * Compares two ways of bringing a layer's files into a workspace and checks how the direct one
 * ends when something goes wrong. The fixture holds one option map and runs both roads with it:
 * unpacking into a folder and copying the Template's root from there, or
 * write_layer_template_files. Snapshots of the two trees must be equal in paths, kinds, contents
 * and modes. The failure tests feed hand-built archives or a blocked workspace, then look at the
 * error text and at what is left on disk.
 */
#include "commands/collections/templates_apply_layer.hpp"

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/collections/kind.hpp"
#include "commands/collections/package.hpp"
#include "commands/collections/templates_apply.hpp"
#include "oci/layer.hpp"
#include "oci/tar_fixture_test.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::commands::collections {
namespace {

namespace fs = std::filesystem;
namespace fx = oci::fixture;
using nlohmann::json;

// Every entry below `root`: its kind, content and permission bits.
std::map<std::string, std::tuple<bool, std::string, unsigned>> snapshot(const fs::path& root) {
  std::map<std::string, std::tuple<bool, std::string, unsigned>> entries;
  std::error_code error;
  // The walk uses the forms that report through `error` instead of throwing, so a missing root
  // gives an empty map. Two missing trees would therefore compare equal, which is why the
  // comparing test also asks for a snapshot that is not empty.
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const bool folder = it->is_directory();
    // Keys are relative to `root`, so trees in different folders can be compared. A file that
    // cannot be read shows up as "?" instead of ending the walk.
    entries[fs::relative(it->path(), root).string()] = {
        folder, folder ? "" : testbed::read_file(it->path()).value_or("?"), testbed::mode_of(it->path())};
  }
  return entries;
}

// Bytes gzip cannot shrink, and that are no UTF-8.
std::string noise(std::size_t size) {
  // The fixed seed gives the same bytes on every run, so a failing case can be repeated.
  std::mt19937_64 random(36);
  std::string bytes(size, '\0');
  // With the top bit set no byte is ASCII, and a run of such random bytes breaks the UTF-8 pattern
  // of lead and continuation bytes. That sends the file down the branch that keeps bytes and mode.
  for (char& byte : bytes) byte = static_cast<char>(random() | 0x80);
  return bytes;
}

class LayerTemplateFilesTest : public ::testing::Test {
 protected:
  // The packaged archive of the folder `relative` of `dir`.
  std::string package(const std::string& relative) const {
    const auto archive = package_collection((dir.path() / relative).string(), kTemplateKind);
    EXPECT_TRUE(archive) << archive.error();
    return testbed::read_file(archive.value_or("")).value_or("");
  }

  // How a layer was applied before its files went straight to the workspace: unpacked into a
  // staging folder, whose Template root was then copied.
  std::expected<void, std::string> unpack_then_copy(const std::string& layer, const fs::path& workspace,
                                                    const std::vector<std::string>& omit_paths) const {
    const std::string staging = (dir.path() / "unpacked").string();
    // Cases share this folder, so whatever an earlier layer left here would be copied along with
    // the next one.
    fs::remove_all(staging);
    if (auto unpacked = oci::extract_feature_layer(layer, "", staging); !unpacked) return unpacked;
    const std::string src = staging + "/src";
    // Only a folder named "src" becomes the root. With a plain file of that name the top level is
    // used, which the last case of the comparing test relies on.
    return copy_template_files(fs::is_directory(src) ? src : staging, workspace.string(), option_map, omit_paths);
  }

  std::expected<void, std::string> write_straight(const std::string& layer, const fs::path& workspace,
                                                  const std::vector<std::string>& omit_paths) const {
    const fs::path file = dir.write("layer.tgz", layer);
    // The staging path serves only to name a refused entry in an error; the failure test checks
    // that no such folder appears.
    return write_layer_template_files(file.string(), (dir.path() / "staging").string(), workspace.string(), option_map,
                                      omit_paths);
  }

  testbed::TempDir dir;
  // The map ends up with port "80" from its default and name "web", because the argument overrides
  // the default "n".
  const json option_map = build_template_option_map(
      json{{"options", {{"port", {{"default", "80"}}}, {"name", {{"default", "n"}}}}}}, json{{"name", "web"}});
};

// Written straight from the layer, the workspace gets exactly what copying the unpacked layer gave.
TEST_F(LayerTemplateFilesTest, WritesWhatCopyingTheUnpackedLayerWrote) {
  dir.write("pub/davuriderivo-template.json", R"({"id": "web"})");
  dir.write("pub/NOTES.md", "outside the Template's root");
  dir.write("pub/src/davuriderivo-template.json", "the root's metadata file is not copied");
  dir.write("pub/src/.davuriderivo/davuriderivo.json", R"({"port": "${templateOption:port}"})");
  ::chmod(dir.write("pub/src/run.sh", "#!/bin/sh\necho ${templateOption:name}\n").c_str(), 0755);
  ::chmod(dir.write("pub/src/tool.bin", noise(3000) + "${templateOption:name}").c_str(), 0750);
  dir.write("pub/src/sub/davuriderivo-template.json", "deeper ones are");
  dir.write("pub/src/sub/file.ts", "sub");
  dir.write("pub/src/file.ts", "top");
  dir.write("pub/src/.github/ci.yml", "ci");
  dir.write("pub/src/dir/a/x", "x");
  dir.write("pub/src/dir/ab/y", "y");
  dir.write("pub/src/skipped/inner.txt", "a folder named exactly is left out whole");
  dir.write("pub/src/win\\path.txt", "a backslash reads as a slash");
  fs::create_directories(dir.path() / "pub/src/empty");
  dir.write("top/davuriderivo-template.json", R"({"id": "top"})");
  dir.write("top/a.txt", "${templateOption:port}");
  dir.write("top/nested/davuriderivo-template.json", "copied");

  const std::vector<std::string> omit = {".github/*", "dir/a/*", "file.ts", "skipped", "win/path.txt"};
  struct Case {
    std::string name;
    std::string layer;
    std::vector<std::string> omit_paths;
  };
  const std::vector<Case> cases = {
      {"a packaged Template with src", package("pub"), omit},
      {"the same without omissions", package("pub"), {}},
      {"a packaged Template without src", package("top"), {"a.txt"}},
      {"entries given twice, parents never listed, a folder after its files",
       fx::gzip(fx::file("./src/a/b/c.txt", "one ${templateOption:port}") + fx::file("src/a/b/c.txt", "two") +
                fx::folder("src/a/") + fx::file("outside.txt", "o") + fx::file("src//d.bin", noise(10), "0000700") +
                fx::folder("./") + fx::folder("src/e/f/") + fx::end()),
       {"a/b/*"}},
      {"a tree without src", fx::file("x/y.txt", "${templateOption:name}") + fx::file("src", "a file") + fx::end(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copied = dir.path() / "copied";
    const fs::path straight = dir.path() / "straight";
    // Both trees start from nothing, so a file written by an earlier case cannot hide one that is
    // now missing.
    fs::remove_all(copied);
    fs::remove_all(straight);
    const auto reference = unpack_then_copy(c.layer, copied, c.omit_paths);
    ASSERT_TRUE(reference) << reference.error();
    const auto written = write_straight(c.layer, straight, c.omit_paths);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(snapshot(straight), snapshot(copied));
    EXPECT_FALSE(snapshot(straight).empty());
  }
}

// A layer that cannot be unpacked whole writes nothing, not even the workspace folder: the whole
// layer is read before the first file is written.
TEST_F(LayerTemplateFilesTest, ALayerThatCannotBeUnpackedWholeWritesNothing) {
  // These good entries precede each fault, so a writer that began before the whole layer was
  // checked would leave first.txt behind.
  const std::string sound = fx::file("src/first.txt", "1") + fx::folder("src/sub/") + fx::file("src/sub/b", "2");
  std::string crc_broken = fx::gzip(sound + fx::file("src/last", std::string(5000, 'z')) + fx::end());
  // A gzip stream ends with a four-byte CRC followed by a four-byte length. The sixth byte from
  // the end lies in the CRC, so the data still decompresses and only the final check fails.
  crc_broken[crc_broken.size() - 6] ^= 0x01;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {sound + fx::file("../escaped", "x") + fx::end(), "OCI Feature layer contains unsafe archive path: ../escaped"},
      {sound + fx::entry({.name = "src/link", .flag = '2', .link = "/etc"}) + fx::end(),
       "OCI Feature layer contains unsupported archive entry: " + (dir.path() / "staging/src/link").string()},
      {sound + fx::folder("src/first.txt/") + fx::end(), "Not a directory (os error 20)"},
      {sound + fx::file("src/sub", "x") + fx::end(), "Is a directory (os error 21)"},
      {crc_broken, "corrupt gzip stream: incorrect data check"},
      {(sound + fx::file("src/cut", std::string(2000, 'c'))).substr(0, sound.size() + 1000),
       "unexpected end of archive"},
  };
  for (const auto& [layer, error] : cases) {
    SCOPED_TRACE(error);
    const fs::path workspace = dir.path() / "ws";
    const auto written = write_straight(layer, workspace, {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), error);
    EXPECT_FALSE(fs::exists(workspace));
    EXPECT_FALSE(fs::exists(dir.path() / "staging"));
  }
}

// A failure while writing ends the apply at that file: the ones before it stay, none after it is
// written, however far the reading has gone ahead.
TEST_F(LayerTemplateFilesTest, AFailingWriteEndsTheApplyAtThatFile) {
  // An entry weighs 20000 + 256 bytes, so the queue reaches its limit of 2097152 at 104 entries.
  // Reading can thus be well past the blocked file when the write fails. The names f1000 to f1299
  // sort in archive order.
  std::string entries;
  for (int i = 0; i < 300; ++i) entries += fx::file("f" + std::to_string(1000 + i), std::string(20000, 'a'));
  const fs::path workspace = dir.path() / "ws";
  // A folder where the 101st file goes: the atomic writer cannot rename a file over it.
  fs::create_directories(workspace / "f1100" / "inside");
  const auto written = write_straight(fx::gzip(entries + fx::end()), workspace, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(workspace)) {
    if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files.size(), 100u);
  // File f1100 is the 101st, so exactly f1000 to f1099 may exist, and the string comparison works
  // because the names are equally long.
  for (const std::string& name : files) EXPECT_LT(name, "f1100");
}

}  // namespace
}  // namespace davuriderivo::commands::collections
