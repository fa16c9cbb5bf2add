/*
 * Tests tar reading against bytes assembled by hand in the fixture header, and tar writing against
 * raw offsets in the output and a read back through TarReader. Most reader tests go through
 * read_entries, which drains an archive into plain values; those that look at sizes, modes or
 * partial reads drive the reader themselves. Content belongs to the entry that next() returned
 * last, so it has to be read before the following next(), which skips whatever is left.
 */
#include "oci/tar.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "oci/byte_stream.hpp"
#include "oci/tar_fixture_test.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

namespace fx = fixture;

// Holds one entry together with its content, so a test can compare the whole archive after the
// reader is gone.
struct Seen {
  std::string path;
  TarEntryKind kind;
  std::string link;
  std::string content;
};

// Alternates next() and read_all() until next() gives an empty optional. The first failure of
// either call becomes the result and the entries gathered before it are dropped, so a test sees
// either a full list or one error text.
std::expected<std::vector<Seen>, std::string> read_entries(const std::string& bytes) {
  TarReader reader(std::make_unique<MemorySource>(bytes));
  std::vector<Seen> seen;
  while (true) {
    auto next = reader.next();
    if (!next) return std::unexpected(next.error());
    // Two layers are unwrapped here: the expected was checked above for an error, and the optional
    // inside it is empty at the end of the archive.
    if (!*next) return seen;
    auto content = reader.read_all();
    if (!content) return std::unexpected(content.error());
    seen.push_back({(*next)->path, (*next)->kind, (*next)->link_name, *content});
  }
}

TEST(TarReader, RecognisesEveryEntryKindByItsFlag) {
  // Both '0' and NUL mean a regular file, and 'V' stands for the flags that have no kind of their
  // own.
  const std::vector<std::pair<char, TarEntryKind>> table = {
      {'0', TarEntryKind::Regular},         {'\0', TarEntryKind::Regular},
      {'1', TarEntryKind::HardLink},        {'2', TarEntryKind::SymbolicLink},
      {'3', TarEntryKind::CharacterDevice}, {'4', TarEntryKind::BlockDevice},
      {'5', TarEntryKind::Directory},       {'6', TarEntryKind::Fifo},
      {'7', TarEntryKind::Contiguous},      {'g', TarEntryKind::GlobalExtendedHeader},
      {'V', TarEntryKind::Other},
  };
  std::string bytes;
  for (const auto& [flag, kind] : table) {
    // A NUL flag is spelled 'N' in the name, because a NUL byte there would end the name field
    // early. Only the '0' entry carries content, which is why the last check looks at index 0.
    bytes += fx::entry({.name = std::string("e") + (flag == '\0' ? 'N' : flag), .flag = flag, .link = "target"},
                       flag == '0' ? "data" : "");
  }
  bytes += fx::end();
  auto seen = read_entries(bytes);
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_EQ(seen->size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ((*seen)[i].kind, table[i].second) << "flag " << int(table[i].first);
    EXPECT_EQ((*seen)[i].link, "target");
  }
  EXPECT_EQ((*seen)[0].content, "data");
}

TEST(TarReader, AppliesPrefixLongNamesAndPaxRecordsToTheNextEntry) {
  // At 159 and 120 bytes, both strings exceed the 100-byte name and link fields, so they can only
  // arrive through 'L' and 'K' records.
  const std::string long_name = std::string(150, 'n') + "/file.txt";
  const std::string long_link = std::string(120, 'l');
  const std::string bytes =
      fx::entry({.name = "name.txt", .prefix = "some/prefix"}, "a") + fx::gnu_long('L', long_name) +
      fx::gnu_long('K', long_link) + fx::entry({.name = "truncated", .flag = '2', .link = "short", .gnu_magic = true}) +
      fx::pax('x', fx::pax_record("path", "pax/path.txt") + fx::pax_record("linkpath", "pax-link") +
                       fx::pax_record("mtime", "1.5")) +
      fx::entry({.name = "header-name"}, "b") +
      // PAX wins over a GNU long name given for the same entry.
      fx::gnu_long('L', "gnu-name") + fx::pax('x', fx::pax_record("path", "pax-name")) + fx::entry({.name = "x"}, "c") +
      // A GNU header's bytes at the ustar prefix offset are not a prefix.
      fx::entry({.name = "gnu.txt", .gnu_magic = true}, "d") + fx::end();
  // The bytes hold ten headers, but five of them are 'L', 'K' or 'x' records that are applied to
  // the entry after them, so five entries come out.
  auto seen = read_entries(bytes);
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_EQ(seen->size(), 5u);
  // The ustar prefix and the name are joined with a slash that neither field contains.
  EXPECT_EQ((*seen)[0].path, "some/prefix/name.txt");
  EXPECT_EQ((*seen)[1].path, long_name);
  EXPECT_EQ((*seen)[1].link, long_link);
  // This entry also shows that the long name and link of the entry before it do not carry over,
  // and that the "mtime" record beside the path does no harm.
  EXPECT_EQ((*seen)[2].path, "pax/path.txt");
  EXPECT_EQ((*seen)[2].link, "pax-link");
  EXPECT_EQ((*seen)[2].content, "b");
  EXPECT_EQ((*seen)[3].path, "pax-name");
  EXPECT_EQ((*seen)[4].path, "gnu.txt");
}

TEST(TarReader, PaxSizeOverridesTheHeaderAndBase256NumbersAreRead) {
  // Setting the top bit of the first byte marks a number field as base-256; the value follows in
  // binary with the most significant byte first, so this size is 3.
  std::string base256_size(12, '\0');
  base256_size[0] = static_cast<char>(0x80);
  base256_size[11] = 3;
  std::string base256_mode(8, '\0');
  base256_mode[0] = static_cast<char>(0x80);
  // The last two bytes give 0x01ED, which is 493, or 0755 in octal.
  base256_mode[6] = 0x01;
  base256_mode[7] = static_cast<char>(0xED);  // 0o755
  // The first header claims zero bytes while the PAX record says 5. A reader that believed the
  // header would take the block holding "12345" for the next header. Headers and content are
  // joined by hand because fx::entry would fill in the true length.
  const std::string bytes =
      fx::pax('x', fx::pax_record("size", "5")) + fx::header({.name = "big", .size = "00000000000"}, 0) +
      fx::padded("12345") +
      fx::header({.name = "b256", .raw_size_field = base256_size, .raw_mode_field = base256_mode}, 0) +
      fx::padded("xyz") + fx::entry({.name = "spaced", .mode = "   644 "}) + fx::end();
  TarReader reader(std::make_unique<MemorySource>(bytes));
  auto first = reader.next();
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error());
  EXPECT_EQ((*first)->size, 5u);
  EXPECT_EQ(reader.read_all().value_or("?"), "12345");
  auto second = reader.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(reader.read_all().value_or("?"), "xyz");
  // mode() decodes the raw header kept in the entry, so it still works after the content has been
  // read.
  EXPECT_EQ((*second)->mode().value_or(0), 0755u);
  auto third = reader.next();
  ASSERT_TRUE(third && *third);
  // The field is "   644 ", so leading and trailing spaces must not spoil the octal number.
  EXPECT_EQ((*third)->mode().value_or(0), 0644u);
  EXPECT_EQ((*third)->uid().value_or(0), 01750u);
  EXPECT_EQ((*third)->mtime().value_or(0), 014723522100);
}

TEST(TarReader, ExpandsGnuSparseEntriesWithExtensionBlocks) {
  // Seven pieces: four in the header, three in one extension block, then a trailing hole.
  std::vector<std::pair<unsigned long long, unsigned long long>> pieces;
  std::string data;
  std::string expected(100000, '\0');
  for (unsigned long long i = 0; i < 7; ++i) {
    // Pieces start at 512, 10752 and so on up to 61952, leaving a hole before each one and a last
    // hole from 62976 to the end.
    const unsigned long long offset = 10240 * i + 512;
    const std::string piece(1024, static_cast<char>('a' + i));
    pieces.emplace_back(offset, piece.size());
    data += piece;
    expected.replace(offset, piece.size(), piece);
  }
  // An empty piece at the real size closes the map. It takes the fourth slot of the extension
  // block and is kept in sparse_segments, hence the count of 8 below.
  pieces.emplace_back(100000, 0);
  const std::string bytes = fx::sparse("holes.bin", 100000, pieces, data) + fx::file("after", "z") + fx::end();
  TarReader reader(std::make_unique<MemorySource>(bytes));
  auto first = reader.next();
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error());
  EXPECT_EQ((*first)->kind, TarEntryKind::GnuSparse);
  EXPECT_EQ((*first)->size, 100000u);
  EXPECT_EQ((*first)->sparse_segments.size(), 8u);
  auto content = reader.read_all();
  ASSERT_TRUE(content) << content.error();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 100000 bytes.
  EXPECT_TRUE(*content == expected);
  // The entry stores 7168 bytes but reads back as 100000. Finding "after" proves that the reader
  // moved on by the stored length and not by the real size.
  auto second = reader.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->path, "after");
  EXPECT_EQ(reader.read_all().value_or("?"), "z");
}

TEST(TarReader, SkipsUnreadContentAndStopsAtTheEnd) {
  // The 1300 bytes of "a" occupy three blocks, 1536 bytes with padding. After the two-byte read
  // below, next() has to pass 1298 content bytes and 236 padding bytes to reach "b".
  const std::string bytes =
      fx::file("a", std::string(1300, 'a')) + fx::file("b", "bee") + fx::end() + fx::file("after-end", "ignored");
  TarReader reader(std::make_unique<MemorySource>(bytes));
  // An error is turned into an empty optional, so this one check covers both failure and an early
  // end.
  ASSERT_TRUE(reader.next().value_or(std::nullopt));
  char two[2];
  ASSERT_EQ(reader.read(two, 2).value_or(0), 2u);
  auto second = reader.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->path, "b");
  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // Asking again after the end must give the end again and not the entry placed behind the zero
  // blocks.
  EXPECT_FALSE(*reader.next());

  // Input that stops cleanly between entries ends the archive too.
  auto unterminated = read_entries(fx::file("only", "x"));
  ASSERT_TRUE(unterminated) << unterminated.error();
  EXPECT_EQ(unterminated->size(), 1u);
}

TEST(TarReader, ReportsDamagedArchives) {
  std::string bad_checksum = fx::file("a", "x");
  // Changing the name after the checksum was computed raises the byte sum by one, so the stored
  // checksum no longer matches.
  bad_checksum[0] = 'b';
  std::string bad_size = fx::header({.name = "a", .size = "zz"}, 0);
  std::string bad_pax = fx::pax('x', "nonsense\n") + fx::file("a", "x");
  // Offsets in the messages are those of the offending header: fx::file with one byte of content
  // fills two blocks, so what follows it starts at byte 1024. The 1000-byte cut falls inside the
  // content, the 300-byte cut inside the header, and a long-name record with no entry after it
  // counts as a cut too. The two oversized records have no content behind them, so trying to read
  // them first would give "unexpected end of archive" instead of the size message.
  const std::vector<std::pair<std::string, std::string>> table = {
      {bad_checksum, "archive header at byte 0 has a bad checksum"},
      {fx::file("a", "x") + bad_size, "archive header at byte 1024 has an invalid size field"},
      {bad_pax, "archive has a malformed PAX header at byte 0"},
      {fx::file("a", std::string(2000, 'x')).substr(0, 1000), "unexpected end of archive"},
      {fx::file("a", "x").substr(0, 300), "unexpected end of archive"},
      {fx::gnu_long('L', "long") + fx::end(), "unexpected end of archive"},
      {fx::sparse("s", 10, {{20, 5}}, "12345") + fx::end(), "archive entry s has an invalid sparse map"},
      // A metadata record is held whole, so a huge declared one is refused before it is read.
      {fx::file("a", "x") + fx::header({.name = "PaxHeader", .flag = 'x', .size = fx::octal(1ull << 32, 11)}, 0),
       "archive header at byte 1024 declares a metadata record of 4294967296 bytes, more than the 67108864 bytes "
       "allowed"},
      {fx::header({.name = "././@LongLink", .flag = 'L', .size = fx::octal(kMaxHeldEntryBytes + 1, 11)}, 0),
       "archive header at byte 0 declares a metadata record of 67108865 bytes, more than the 67108864 bytes allowed"},
  };
  for (const auto& [bytes, message] : table) {
    auto seen = read_entries(bytes);
    ASSERT_FALSE(seen) << message;
    EXPECT_EQ(seen.error(), message);
  }
  // An unreadable mode does not stop next(), since the field is decoded only when mode() is
  // called; the error appears there and names the entry.
  const std::string bad_mode = fx::entry({.name = "m", .mode = "abc"});
  TarReader reader(std::make_unique<MemorySource>(bad_mode));
  auto entry = reader.next();
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(fx::error_of((*entry)->mode()), "archive entry m has an invalid mode field");
}

// --- writer ----------------------------------------------------------------------------------

TEST(TarWriter, WritesGnuHeadersThatReadBack) {
  StringSink sink;
  TarWriter writer(sink);
  const std::string exactly_100(100, 'e');
  const std::string long_name = std::string(60, 'd') + "/" + std::string(80, 'f');
  ASSERT_TRUE(writer.begin_entry({.name = "./", .kind = TarEntryKind::Directory, .mode = 040755, .mtime = 1}));
  // Seven octal digits reach 2097151, so uid 4000000 needs base-256, and so does the negative
  // mtime, while gid 7 stays octal.
  ASSERT_TRUE(writer.begin_entry({.name = "file",
                                  .kind = TarEntryKind::Regular,
                                  .mode = 0100644,
                                  .uid = 4000000,
                                  .gid = 7,
                                  .mtime = -5,
                                  .size = 3}));
  ASSERT_TRUE(writer.write_data("abc"));
  ASSERT_TRUE(writer.begin_entry({.name = exactly_100, .kind = TarEntryKind::Regular, .mode = 0644, .size = 0}));
  ASSERT_TRUE(writer.begin_entry({.name = long_name, .kind = TarEntryKind::Regular, .mode = 0600, .size = 600}));
  ASSERT_TRUE(writer.write_data(std::string(600, 'L')));
  ASSERT_TRUE(writer.begin_entry({.name = "pipe", .kind = TarEntryKind::Fifo, .mode = 010644}));
  ASSERT_TRUE(writer.begin_entry(
      {.name = "tty", .kind = TarEntryKind::CharacterDevice, .mode = 020620, .device_major = 4, .device_minor = 1}));
  ASSERT_TRUE(writer.finish());
  const std::string& bytes = sink.bytes();

  ASSERT_EQ(bytes.size() % 512, 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
  EXPECT_EQ(bytes.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(bytes.substr(265, 64), std::string(64, '\0')) << "no owner or group names";
  EXPECT_EQ(bytes.substr(100, 8), std::string("0040755\0", 8)) << "mode keeps the type bits";
  // Exactly 100 bytes fits the name field; one more needs a long-name record.
  EXPECT_EQ(bytes.find("././@LongLink"), 512u * 4);

  TarReader reader(std::make_unique<MemorySource>(bytes));
  std::vector<TarEntry> entries;
  std::vector<std::string> contents;
  while (true) {
    auto next = reader.next();
    ASSERT_TRUE(next) << next.error();
    if (!*next) break;
    // Content is taken before the loop returns to next(), which would skip it. The moved entry
    // keeps its raw header, so the number fields can be checked after the reader has finished.
    contents.push_back(reader.read_all().value_or("?"));
    entries.push_back(std::move(**next));
  }
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].path, "./");
  EXPECT_EQ(entries[0].kind, TarEntryKind::Directory);
  EXPECT_EQ(entries[1].uid().value_or(0), 4000000u) << "base-256 uid";
  EXPECT_EQ(entries[1].gid().value_or(0), 7u);
  EXPECT_EQ(entries[1].mtime().value_or(0), -5);
  EXPECT_EQ(entries[1].mode().value_or(0), 0100644u);
  EXPECT_EQ(contents[1], "abc");
  EXPECT_EQ(entries[2].path, exactly_100);
  EXPECT_EQ(entries[3].path, long_name);
  EXPECT_EQ(contents[3], std::string(600, 'L'));
  EXPECT_EQ(entries[4].kind, TarEntryKind::Fifo);
  EXPECT_EQ(entries[5].kind, TarEntryKind::CharacterDevice);
  EXPECT_EQ(entries[5].device_major().value_or(0), 4u);
  EXPECT_EQ(entries[5].device_minor().value_or(0), 1u);
}

TEST(TarWriter, SparseEntriesReadBackWithTheirHoles) {
  // Six pieces need one extension block; the last one ends the file inside a block.
  std::vector<SparseSegment> segments;
  std::string expected(300000, '\0');
  // Offsets run from 4096 to 167936 in steps of 40960 and lengths grow from 512 to 2560, all whole
  // blocks.
  for (std::uint64_t i = 0; i < 5; ++i) segments.push_back({40960 * i + 4096, 512 * (i + 1)});
  // 299008 is 584 * 512, and 299008 + 992 is exactly 300000. Only a piece that ends the file may
  // have a length like 992 that is not a multiple of 512.
  segments.push_back({299008, 992});
  StringSink sink;
  TarWriter writer(sink);
  ASSERT_TRUE(writer.begin_sparse_entry({.name = "holes", .mode = 0100640, .size = 300000}, segments));
  for (const SparseSegment& segment : segments) {
    // The six lengths give six different letters (512 gives 'S', 992 gives 'E'), so pieces that
    // were swapped or shifted would show up in the comparison.
    const std::string piece(segment.length, static_cast<char>('A' + segment.length % 26));
    expected.replace(segment.offset, piece.size(), piece);
    ASSERT_TRUE(writer.write_data(piece));
  }
  // With no pieces there is nothing to pass to write_data, and the entry is complete at once; its
  // 8192 bytes must read back as zeros.
  ASSERT_TRUE(writer.begin_sparse_entry({.name = "all-hole", .mode = 0100600, .size = 8192}, {}));
  ASSERT_TRUE(writer.finish());

  TarReader reader(std::make_unique<MemorySource>(sink.bytes()));
  auto first = reader.next();
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error());
  EXPECT_EQ((*first)->kind, TarEntryKind::GnuSparse);
  EXPECT_EQ((*first)->size, 300000u);
  EXPECT_TRUE(reader.read_all().value_or("") == expected);
  auto second = reader.next();
  ASSERT_TRUE(second && *second) << (second ? "end" : second.error());
  EXPECT_EQ(reader.read_all().value_or("?"), std::string(8192, '\0'));

  // GNU tar agrees about the layout when it is on the machine.
  const testbed::TempDir dir;
  dir.write("holes.tar", sink.bytes());
  auto listed = testbed::run_program({"tar", "-xf", "holes.tar"}, dir.path().string());
  // Status 127 means the program was not found. Skipping here gives up only the comparison with
  // the installed tar, as the checks above have already run.
  if (listed.status == 127) GTEST_SKIP() << "tar is not installed";
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(dir.read("holes").value_or("") == expected);
  EXPECT_EQ(dir.read("all-hole").value_or("?"), std::string(8192, '\0'));
}

TEST(TarWriter, RefusesContentThatDisagreesWithTheHeader) {
  StringSink sink;
  TarWriter writer(sink);
  ASSERT_TRUE(writer.begin_entry({.name = "f", .size = 4}));
  EXPECT_EQ(fx::error_of(writer.write_data("12345")), "archive entry f is longer than its header says");
  // This succeeds only if the refused five bytes were not counted towards the four declared. Two
  // bytes are then still owed, which finish() reports.
  ASSERT_TRUE(writer.write_data("12"));
  EXPECT_EQ(fx::error_of(writer.finish()), "archive entry f is shorter than its header says");
  // A second writer is needed because the first still has an incomplete entry, and that alone
  // makes a new entry fail.
  TarWriter fresh(sink);
  // For a file of 2048 bytes, the maps are in turn: a piece ending at 1624, neither on a block
  // boundary nor at the end of the file; a second piece that overlaps the first; a start at 100,
  // off the block boundary; and a piece that runs past the end to 3072.
  for (const std::vector<SparseSegment>& map :
       std::vector<std::vector<SparseSegment>>{{{1024, 600}}, {{0, 512}, {256, 512}}, {{100, 512}}, {{2048, 1024}}}) {
    EXPECT_EQ(fx::error_of(fresh.begin_sparse_entry({.name = "s", .size = 2048}, map)),
              "archive entry s has an invalid sparse map");
  }
}

}  // namespace
}  // namespace davuriderivo::oci
