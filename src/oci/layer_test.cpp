/*
 * Exercises opening, unpacking, checking and text lookup of Feature layers on archives built in
 * memory. A test joins fixture entries into tar bytes, usually closes them with fx::end() and
 * sometimes gzips them, then passes them on with a media type. Tests that touch the disk work
 * below a TempDir. Error texts are compared whole, so a reworded message fails here. The check
 * test runs check_feature_layer and extract_feature_layer over the same bytes and demands the same
 * outcome, which ties the two together: a new failure in one needs its match in the other.
 */
#include "oci/layer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "oci/tar_fixture_test.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

namespace fs = std::filesystem;
using testbed::mode_of;
using testbed::ScopedUmask;
namespace fx = fixture;

// Contains "gzip", so it forces decoding whatever the bytes are.
constexpr const char* kGzipMedia = "application/vnd.davuriderivos.layer.v1+tar+gzip";
// Lacks "gzip", so gzip bytes under this type are decoded only because they begin with 1F 8B. Many
// tests below rely on that when they pass a gzipped layer with this type.
constexpr const char* kTarMedia = "application/vnd.davuriderivos.layer.v1+tar";

TEST(OpenLayerReader, DecodesGzipWhenTheMediaTypeOrTheMagicBytesSaySo) {
  const std::string tar = fx::file("hello.txt", "hi") + fx::end();
  const std::string gz = fx::gzip(tar);
  struct Case {
    // Points at `tar` or `gz` above, which outlive the table; the reader also borrows these bytes
    // without owning them.
    const std::string* bytes;
    std::string media_type;
    // Empty when the entry must be readable.
    std::string error;
  };
  // The last two rows use the same plain tar. "x-GZIP" does not match the lower-case "gzip", so
  // the bytes are read as they are; kGzipMedia does match, so the decoder runs and rejects the
  // first bytes.
  const std::vector<Case> table = {
      {&gz, kGzipMedia, ""},
      {&gz, kTarMedia, ""},  // magic bytes
      {&gz, "", ""},
      {&tar, kTarMedia, ""},
      {&tar, "application/x-GZIP", ""},  // the media type test is case-sensitive
      {&tar, kGzipMedia, "corrupt gzip stream: incorrect header check"},
  };
  for (const Case& c : table) {
    TarReader reader = open_layer_reader(*c.bytes, c.media_type);
    // Opening reports no error, so a wrong header can show only at this first read.
    auto entry = reader.next();
    if (!c.error.empty()) {
      EXPECT_EQ(fx::error_of(entry), c.error) << c.media_type;
      continue;
    }
    // Two conditions: the read did not fail, and it gave an entry rather than the end of the
    // archive.
    ASSERT_TRUE(entry && *entry) << c.media_type << ": " << fx::error_of(entry);
    EXPECT_EQ((*entry)->path, "hello.txt");
    EXPECT_EQ(reader.read_all().value_or("?"), "hi");
  }
}

TEST(ExtractFeatureLayer, UnpacksAPackagedFeature) {
  const testbed::TempDir dir;
  const fs::path destination = dir.path() / "made" / "feature";
  fs::create_directories(destination);
  // The old text is longer than the new script, so a write that did not truncate would leave a
  // tail behind. Its mode 0600 likewise shows that an existing file gets the header's mode.
  dir.write("made/feature/install.sh", "old content that is longer than the new one");
  ::chmod((destination / "install.sh").c_str(), 0600);
  // Both "./" entries name the destination itself and leave no path components. The second is a
  // link, yet extraction must still succeed. "a/./b" and "deep/nested//file" check that "." and
  // empty components are dropped and that missing parents are made without folder entries of their
  // own.
  const std::string layer =
      fx::gzip(fx::folder("./") + fx::entry({.name = "./", .flag = '2', .link = "anything"}) +
               fx::file("davuriderivo-feature.json", R"({"id":"hello"})") +
               fx::file("install.sh", "#!/bin/sh\necho hi\n", "0000755") + fx::file("setuid", "x", "0004755") +
               fx::file("sticky", "x", "0001777") + fx::file("a/./b", "ab") + fx::file("deep/nested//file", "deep") +
               fx::folder("sub/") + fx::end());
  {
    // A umask of 077 would cut 0755 down to 0700 at creation, so the modes below hold only if they
    // are set explicitly. The block ends the umask before the files are read back.
    const ScopedUmask mask(077);
    auto done = extract_feature_layer(layer, kGzipMedia, destination.string());
    ASSERT_TRUE(done) << done.error();
  }
  EXPECT_EQ(dir.read("made/feature/davuriderivo-feature.json").value_or(""), R"({"id":"hello"})");
  EXPECT_EQ(dir.read("made/feature/install.sh").value_or(""), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(mode_of(destination / "install.sh"), 0755u) << "the header's mode, whatever the umask";
  EXPECT_EQ(mode_of(destination / "setuid"), 0755u) << "no set-user-id bit from a download";
  // 1777 loses only the sticky bit; write permission for group and others is kept.
  EXPECT_EQ(mode_of(destination / "sticky"), 0777u);
  EXPECT_EQ(dir.read("made/feature/a/b").value_or(""), "ab");
  EXPECT_EQ(dir.read("made/feature/deep/nested/file").value_or(""), "deep");
  EXPECT_TRUE(fs::is_directory(destination / "sub"));
  EXPECT_FALSE(fs::is_symlink(destination / "anything"));
}

TEST(ExtractFeatureLayer, RefusesPathsThatLeaveTheDestination) {
  // Each row pairs the entries with the path the message must quote. "a/.." would resolve to the
  // destination itself and is still refused, so a ".." component is not resolved away. In the last
  // two rows the header holds a harmless name and the pax or long-name record replaces it, so the
  // test must apply to the replaced path.
  const std::vector<std::pair<std::string, std::string>> table = {
      {fx::file("../x", "x"), "../x"},
      {fx::file("/etc/passwd", "x"), "/etc/passwd"},
      {fx::file("a/../../x", "x"), "a/../../x"},
      {fx::folder("a/.."), "a/.."},
      {fx::pax('x', fx::pax_record("path", "fine/../../escape")) + fx::file("fine", "x"), "fine/../../escape"},
      {fx::gnu_long('L', std::string(120, 'a') + "/../../../x") + fx::file("short", "x"),
       std::string(120, 'a') + "/../../../x"},
  };
  for (const auto& [entries, path] : table) {
    const testbed::TempDir dir;
    // Two levels deep, so that climbing paths would land inside the TempDir where they can be
    // looked for: "../x" at one/x, and the 120-letter path, which climbs one level further, at x
    // beside "one".
    const std::string destination = (dir.path() / "one" / "two").string();
    auto done = extract_feature_layer(fx::file("first", "1") + entries + fx::end(), kTarMedia, destination);
    EXPECT_EQ(fx::error_of(done), "OCI Feature layer contains unsafe archive path: " + path);
    EXPECT_EQ(dir.read("one/two/first").value_or(""), "1") << "files before the failure stay";
    EXPECT_FALSE(fs::exists(dir.path() / "one" / "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
  }
}

TEST(ExtractFeatureLayer, RefusesEveryKindButFilesAndFolders) {
  // Each row pairs an entry with the name expected after the destination in the message.
  // "./sparse.bin" is reported as "sparse.bin", because the message uses the normalised path. The
  // hard link points at "first", which does exist by then, and is refused all the same. A global
  // pax header counts as an entry here and is not skipped.
  const std::vector<std::pair<std::string, std::string>> table = {
      {fx::entry({.name = "link", .flag = '2', .link = "/etc/passwd"}), "link"},
      {fx::entry({.name = "hard", .flag = '1', .link = "first"}), "hard"},
      {fx::entry({.name = "chr", .flag = '3'}), "chr"},
      {fx::entry({.name = "blk", .flag = '4'}), "blk"},
      {fx::entry({.name = "fifo", .flag = '6'}), "fifo"},
      {fx::entry({.name = "contiguous", .flag = '7'}, "c"), "contiguous"},
      {fx::sparse("./sparse.bin", 4096, {{0, 512}, {4096, 0}}, std::string(512, 's')), "sparse.bin"},
      {fx::pax('g', fx::pax_record("comment", "global"), "pax_global_header"), "pax_global_header"},
      {fx::entry({.name = "odd", .flag = 'V'}), "odd"},
  };
  for (const auto& [entry, name] : table) {
    const testbed::TempDir dir;
    const std::string destination = (dir.path() / "dest").string();
    auto done = extract_feature_layer(fx::file("first", "1") + entry + fx::end(), kTarMedia, destination);
    EXPECT_EQ(fx::error_of(done), "OCI Feature layer contains unsupported archive entry: " + destination + "/" + name);
    EXPECT_EQ(dir.read("dest/first").value_or(""), "1");
    // symlink_status does not follow links, so a link that had been created would be found even if
    // its target were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(destination) / name)));
  }
}

TEST(ExtractFeatureLayer, NeverWritesThroughASymbolicLink) {
  const testbed::TempDir dir;
  const fs::path destination = dir.path() / "dest";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(destination);
  fs::create_directories(outside);
  dir.write("outside/victim", "untouched");
  // The links exist before extraction starts. They stand for what may already be in the
  // destination, since a layer's own link entries are refused.
  fs::create_directory_symlink(outside, destination / "linkdir");
  fs::create_symlink(outside / "victim", destination / "linkfile");
  const std::string d = destination.string();
  // The rows cover a link as the parent of an existing file, a link above folders still to be
  // made, a folder entry below a link, and a link as the last component. The message names the
  // entry's full path first, then the link that stopped it.
  const std::vector<std::pair<std::string, std::string>> table = {
      {fx::file("linkdir/victim", "evil"),
       d + "/linkdir/victim would be written through the symbolic link " + d + "/linkdir"},
      {fx::file("linkdir/new/file", "evil"),
       d + "/linkdir/new/file would be written through the symbolic link " + d + "/linkdir"},
      {fx::folder("linkdir/sub"), d + "/linkdir/sub would be written through the symbolic link " + d + "/linkdir"},
      {fx::file("linkfile", "evil"), d + "/linkfile would be written through the symbolic link " + d + "/linkfile"},
  };
  for (const auto& [entry, message] : table) {
    auto done = extract_feature_layer(entry + fx::end(), kTarMedia, d);
    EXPECT_EQ(fx::error_of(done), "OCI Feature layer entry " + message);
  }
  EXPECT_EQ(dir.read("outside/victim").value_or(""), "untouched");
  // Only "victim" may be in the outside folder; a count above 1 would mean that "new" or "sub" had
  // been made through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST(ExtractFeatureLayer, PassesOnFileSystemAndStreamFailures) {
  const testbed::TempDir dir;
  const std::string destination = (dir.path() / "dest").string();
  // A folder already holds the name the file entry needs, so the OS error text must come through
  // unchanged.
  fs::create_directories(dir.path() / "dest" / "taken");
  EXPECT_EQ(fx::error_of(extract_feature_layer(fx::file("taken", "x") + fx::end(), kTarMedia, destination)),
            "Is a directory (os error 21)");

  // A damaged stream fails the entry being read; what came before stays.
  std::string layer = fx::gzip(fx::file("first", "1") + fx::file("second", std::string(200000, 'z')) + fx::end());
  // A gzip stream ends with 8 bytes, a 4-byte CRC and then a 4-byte length. Size minus 6 is
  // therefore the third CRC byte, and the data still decodes in full before the mismatch is
  // noticed.
  layer[layer.size() - 6] ^= 0x01;  // the CRC
  auto done = extract_feature_layer(layer, kTarMedia, destination);
  EXPECT_EQ(fx::error_of(done), "corrupt gzip stream: incorrect data check");
  EXPECT_EQ(dir.read("dest/first").value_or(""), "1");

  dir.write("file", "x");
  // The archive has no entries, so the failure comes from creating the destination itself below a
  // regular file.
  EXPECT_EQ(fx::error_of(extract_feature_layer(fx::end(), kTarMedia, (dir.path() / "file" / "dest").string())),
            "Not a directory (os error 20)");
}

// The folders below `root`, relative to it, "/"-joined.
std::set<std::string> folders_below(const fs::path& root) {
  std::set<std::string> found;
  // With an error code the iterator does not throw: a root that does not exist gives an empty set,
  // and a failure midway ends the walk.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_directory()) found.insert(fs::relative(it->path(), root).string());
  }
  return found;
}

// The check must foresee, without writing, what extracting into a new folder meets: the same
// failure, or success with the same folders made.
TEST(CheckFeatureLayer, FailsWhereExtractionIntoANewFolderFailsAndWritesNothing) {
  // One byte over the 255 that a single name may have.
  const std::string long_name(256, 'n');
  std::string crc_broken = fx::gzip(fx::file("first", "1") + fx::file("second", std::string(5000, 'z')) + fx::end());
  crc_broken[crc_broken.size() - 6] ^= 0x01;
  // Extraction makes four folders from this: src, src/a, deep and deep/nested. "./" adds none, and
  // naming src/a again after a file has already implied it must not count as a conflict.
  const std::string whole =
      fx::gzip(fx::folder("./") + fx::file("top", "t") + fx::folder("src/") + fx::file("src/a/./b", "ab") +
               fx::file("deep/nested//file", "d") + fx::file("top", "again") + fx::folder("src/a") + fx::end());
  // A name longer than a header's field comes in a long-name record.
  const auto named = [](const std::string& path, const std::string& entry) { return fx::gnu_long('L', path) + entry; };
  const std::string not_a_folder = "Not a directory (os error 20)";
  const std::string too_long = "File name too long (os error 36)";
  struct Case {
    std::string name;
    std::string layer;
    std::string error;  // "" for success
  };
  // The kind conflicts arise within one layer, since the destination starts out missing. "{dest}"
  // stands for the destination, which differs per case. In the cut archive, "ok" fills bytes 0 to
  // 1023 (a header and one padded block), so cutting at 1500 ends inside the second header, which
  // would run to 1535.
  const std::vector<Case> table = {
      {"a packaged tree, a file given twice", whole, ""},
      {"a name of 255 bytes", named(std::string(255, 'n'), fx::file("x", "x")) + fx::end(), ""},
      {"a folder where a file was", fx::file("a", "x") + fx::folder("a/") + fx::end(), not_a_folder},
      {"a file where a folder was", fx::folder("a/") + fx::file("a", "x") + fx::end(), "Is a directory (os error 21)"},
      {"a file below a file", fx::file("a", "x") + fx::file("a/b", "y") + fx::end(), not_a_folder},
      {"a folder below a file", fx::file("a", "x") + fx::folder("a/b/") + fx::end(), not_a_folder},
      {"a file named too long", fx::file("ok", "x") + named("d/" + long_name, fx::file("x", "y")) + fx::end(),
       too_long},
      {"a folder named too long", named(long_name + "/", fx::folder("x/")) + fx::end(), too_long},
      {"a file below a folder named too long", named(long_name + "/f", fx::file("x", "y")) + fx::end(), too_long},
      {"an unreadable mode",
       fx::file("ok", "x") + fx::entry({.name = "bad", .raw_mode_field = "zzzzzzz"}, "y") + fx::end(),
       "archive entry bad has an invalid mode field"},
      {"an unsafe path", fx::file("ok", "x") + fx::file("../x", "y") + fx::end(),
       "OCI Feature layer contains unsafe archive path: ../x"},
      {"a link", fx::file("ok", "x") + fx::entry({.name = "link", .flag = '2', .link = "/etc"}) + fx::end(),
       "OCI Feature layer contains unsupported archive entry: {dest}/link"},
      {"a damaged gzip trailer", crc_broken, "corrupt gzip stream: incorrect data check"},
      {"a cut archive", (fx::file("ok", "x") + fx::file("cut", std::string(2000, 'c'))).substr(0, 1500),
       "unexpected end of archive"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const testbed::TempDir dir;
    const fs::path destination = dir.path() / "dest";
    TarReader checked_reader = open_layer_reader(c.layer, "");
    // Must run before extraction: the next assertion needs a destination that nothing has created
    // yet.
    const auto checked = check_feature_layer(checked_reader, destination.string());
    EXPECT_FALSE(fs::exists(destination)) << "the check writes nothing";
    const auto extracted = extract_feature_layer(c.layer, "", destination.string());
    std::string error = c.error;
    // 6 is the length of "{dest}".
    if (const auto at = error.find("{dest}"); at != std::string::npos) error.replace(at, 6, destination.string());
    EXPECT_EQ(fx::error_of(extracted), error);
    EXPECT_EQ(fx::error_of(checked), error);
    if (checked && extracted) {
      // The check returns an unordered set, so both sides are compared as sorted sets.
      EXPECT_EQ(std::set<std::string>(checked->begin(), checked->end()), folders_below(destination));
    }
  }
}

TEST(ReadLayerTextFile, TakesTheFirstEntryNamedSoInAnyFolder) {
  constexpr const char* kName = "davuriderivo-feature.json";
  // The first row shows that archive order decides, not depth. The second shows that the whole
  // last component must match, so ".bak" is passed over. The third takes its name from the
  // long-name record, not from the header's "x".
  const std::vector<std::pair<std::string, std::string>> found = {
      {fx::file("src/davuriderivo-feature.json", "{1}") + fx::file("davuriderivo-feature.json", "{2}"), "{1}"},
      {fx::file("davuriderivo-feature.json.bak", "no") + fx::file("./davuriderivo-feature.json", "{3}"), "{3}"},
      {fx::gnu_long('L', std::string(110, 'p') + "/davuriderivo-feature.json") + fx::file("x", "{4}"), "{4}"},
  };
  for (const auto& [entries, content] : found) {
    auto text = read_layer_text_file(fx::gzip(entries + fx::end()), kTarMedia, kName);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, content);
  }
  EXPECT_EQ(fx::error_of(read_layer_text_file(fx::file("install.sh", "x") + fx::end(), kTarMedia, kName)),
            "OCI Feature layer does not contain davuriderivo-feature.json");
  // The byte FF cannot occur in UTF-8.
  EXPECT_EQ(fx::error_of(read_layer_text_file(fx::file(kName, "\xff\xfe") + fx::end(), kTarMedia, kName)),
            "stream did not contain valid UTF-8");
  // 100 bytes are less than one 512-byte tar header.
  EXPECT_EQ(fx::error_of(read_layer_text_file(fx::file("x", "y").substr(0, 100), kTarMedia, kName)),
            "unexpected end of archive");
}

TEST(ReadLayerTextFile, RefusesANamedEntryTooLargeToHoldBeforeReadingIt) {
  constexpr const char* kName = "davuriderivo-feature.json";
  // Each of these blobs is small, but the entry it declares would fill memory if held whole.
  const std::string huge_sparse = fx::sparse(kName, 1ull << 32, {}, "");
  // The pax size record overrides the header's size of 0, so the limit must be tested against the
  // overriding value, 4294967296 (4 GiB).
  const std::string pax_size = fx::pax('x', fx::pax_record("size", "4294967296")) + fx::header({.name = kName}, 0);
  // 67108864 + 1 bytes are declared but none follow. Getting the size message instead of
  // "unexpected end of archive" shows that the size is tested before the content is read.
  const std::string one_over = fx::header({.name = kName}, kMaxHeldEntryBytes + 1);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {huge_sparse,
       "OCI Feature layer entry davuriderivo-feature.json is 4294967296 bytes, more than the 67108864 "
       "bytes allowed"},
      {pax_size,
       "OCI Feature layer entry davuriderivo-feature.json is 4294967296 bytes, more than the 67108864 "
       "bytes allowed"},
      {one_over,
       "OCI Feature layer entry davuriderivo-feature.json is 67108865 bytes, more than the 67108864 bytes "
       "allowed"},
  };
  for (const auto& [entries, message] : refused) {
    const std::string blob = fx::gzip(entries + fx::end());
    // Under 1 MiB, so the size of the blob gives no hint of the size declared inside it.
    EXPECT_LT(blob.size(), 1u << 20);
    EXPECT_EQ(fx::error_of(read_layer_text_file(blob, kGzipMedia, kName)), message);
  }
  // An entry of exactly the bound is still read.
  auto at_bound =
      read_layer_text_file(fx::file(kName, std::string(kMaxHeldEntryBytes, ' ')) + fx::end(), kTarMedia, kName);
  ASSERT_TRUE(at_bound) << at_bound.error();
  // The limit is inclusive: 67108864 bytes pass and 67108865 are refused.
  EXPECT_EQ(at_bound->size(), kMaxHeldEntryBytes);
}

}  // namespace
}  // namespace davuriderivo::oci
