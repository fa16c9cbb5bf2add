/*
 * Packs small folders built in a temporary directory and checks the archives that
 * write_collection_archive makes from them. The fixture builds the folder, runs the packer and
 * lists what it left behind, while read_archive turns an archive back into entries and contents
 * for comparison. Expected orders come from the file system's own listing, because the packer
 * follows that and not the alphabet. Some tests also unpack with the machine's tar program, and
 * they skip only that last part when it is missing. The failure tests place a previous archive
 * first, so that both a lost archive and a leftover temporary file show.
 */
#include "oci/archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "oci/gzip.hpp"
#include "oci/layer.hpp"
#include "oci/tar_fixture_test.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

namespace fs = std::filesystem;
namespace fx = fixture;

constexpr const char* kMediaType = "application/vnd.davuriderivos.layer.v1+tar+gzip";

// One archive entry with its whole content, read while the reader still stood on that entry.
struct Member {
  TarEntry entry;
  std::string content;
};

// Walks the archive to its end. A reader error is recorded as a test failure and also ends the
// walk, so callers may get a shorter list than the archive holds.
std::vector<Member> read_archive(const fs::path& path) {
  const std::string bytes = testbed::read_file(path).value_or("");
  TarReader reader = open_layer_reader(bytes, kMediaType);
  std::vector<Member> members;
  while (true) {
    auto next = reader.next();
    EXPECT_TRUE(next) << next.error();
    // Two cases stop the loop: an error, and a successful answer that holds no entry, which is the
    // end of the archive.
    if (!next || !*next) return members;
    // The content has to be read before the next call of next(), which moves the reader on to
    // another entry.
    auto content = reader.read_all();
    EXPECT_TRUE(content) << content.error();
    members.push_back({std::move(**next), content.value_or("")});
  }
}

std::vector<std::string> names_of(const std::vector<Member>& members) {
  std::vector<std::string> names;
  for (const Member& member : members) names.push_back(member.entry.path);
  return names;
}

// Bytes gzip cannot shrink.
std::string incompressible(std::size_t size, unsigned seed) {
  // The generator's output for a given seed is fixed by the C++ standard, so each run packs the
  // same bytes.
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  // Only whole 8-byte words are filled; a size that is no multiple of 8 would keep up to 7 zero
  // bytes at its end. The sizes used here, such as 900000, divide evenly.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// Makes the largest file this process may write `bytes` long while it lives, so that writing
// past it fails as on a full disk instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, so no write can meet the low limit while SIGXFSZ
  // would still end the process. A write past the limit then fails with EFBIG.
  explicit FileSizeLimit(rlim_t bytes) : previous_handler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard limit stays, which lets the destructor raise the
    // soft one again without privileges.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the constructor in reverse: the limit goes back up first, and only then may the signal
  // act again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  // A copy would restore the limit and the handler a second time, possibly while another instance
  // still needs them lowered.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  sighandler_t previous_handler_;
  rlimit saved_{};
};

// Each test gets its own temporary directory, with the folder to pack and the archive side by side
// in it, so anything else found there was left by the run or put there by the test.
class ArchiveTest : public ::testing::Test {
 protected:
  fs::path target() const { return dir_.path() / "feature"; }
  fs::path archive() const { return dir_.path() / "feature-feature.tgz"; }
  void write(const std::string& relative, const std::string& content, mode_t mode = 0644) const {
    // The mode is set by a separate chmod after the file exists, because a mode given at creation
    // would be cut down by the umask.
    const fs::path path = dir_.write("feature/" + relative, content);
    ::chmod(path.c_str(), mode);
  }
  // Gives the error text, or an empty string on success, so one EXPECT_EQ can check either outcome
  // and print the message when it differs.
  std::string pack(const fs::path& archive_path) const {
    auto done = write_collection_archive(target().string(), archive_path.string());
    return done ? std::string() : done.error();
  }
  // Names in the archive's folder besides the target: what a run left behind.
  std::vector<std::string> leftovers() const {
    // The archive itself is counted too. Names come in listing order, which is unspecified, so a
    // test that expects more than one has to sort them.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path() != target()) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testbed::TempDir dir_;
};

TEST_F(ArchiveTest, FolderFirstThenMembersDepthFirstInReverseListingOrder) {
  write("install.sh", "#!/bin/sh\necho hi\n", 0755);
  write("davuriderivo-feature.json", R"({"id":"feature"})");
  for (const char* name : {"b", "a", "c", "lib/common.sh", "lib/inner/x", "lib/inner/y", "lib/z"}) write(name, name);
  fs::create_directories(target() / "empty");
  ASSERT_EQ(pack(archive()), "");

  const auto members = read_archive(archive());
  std::vector<std::string> expected = {"./"};
  // The order the archive must follow, worked out from the file system's own listing.
  for (std::string& name : testbed::reverse_listing_order(target())) expected.push_back(std::move(name));
  EXPECT_EQ(names_of(members), expected);

  struct stat info {};
  ASSERT_EQ(::stat(target().c_str(), &info), 0);
  EXPECT_EQ(members[0].entry.kind, TarEntryKind::Directory);
  EXPECT_EQ(members[0].entry.mode().value_or(0), info.st_mode) << "permission and type bits";
  for (const Member& member : members) {
    if (member.entry.path == "./") continue;
    // lstat is enough here because this folder holds no symbolic links; with one, the entry would
    // carry the mode of the link's target instead.
    ASSERT_EQ(::lstat((target() / member.entry.path).c_str(), &info), 0) << member.entry.path;
    EXPECT_EQ(member.entry.mode().value_or(0), info.st_mode) << member.entry.path;
    // The fallback is 9 and not 0, because root's id is 0 and an unreadable field would then pass
    // when the tests run as root.
    EXPECT_EQ(member.entry.uid().value_or(9), info.st_uid);
    EXPECT_EQ(member.entry.gid().value_or(9), info.st_gid);
    EXPECT_EQ(member.entry.mtime().value_or(0), info.st_mtim.tv_sec);
    // In a ustar header the user name and the group name are 32 bytes each and adjacent, starting
    // at byte 265, so these 64 bytes cover both.
    EXPECT_EQ(std::string(member.entry.header.data() + 265, 64), std::string(64, '\0')) << "no owner names";
    if (S_ISREG(info.st_mode)) {
      EXPECT_EQ(member.content, testbed::read_file(target() / member.entry.path).value_or("?"));
    }
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{"feature-feature.tgz"});
}

TEST_F(ArchiveTest, SameFolderSameBytes) {
  write("install.sh", "#!/bin/sh\n", 0755);
  write("lib/data.bin", std::string(300000, 'd'));
  ASSERT_EQ(pack(archive()), "");
  const std::string first = testbed::read_file(archive()).value_or("");
  // Packing under another file name shows that the archive's own name does not reach its bytes.
  ASSERT_EQ(pack(dir_.path() / "again.tgz"), "");
  EXPECT_TRUE(testbed::read_file(dir_.path() / "again.tgz").value_or("") == first);
  ASSERT_EQ(pack(archive()), "") << "replacing the archive";
  EXPECT_TRUE(testbed::read_file(archive()).value_or("") == first);

  // The length is passed because the literal contains zero bytes, at which a plain C string would
  // end. The header's time field is zero, so the bytes do not depend on when the archive was made.
  EXPECT_EQ(first.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  const std::string tar = fx::gunzip(first);
  // Has to stop the test when it fails, since the size minus 1024 below would wrap around for a
  // shorter stream.
  ASSERT_GE(tar.size(), 1024u);
  EXPECT_EQ(tar.size() % 512, 0u);
  // A tar stream ends with two 512-byte blocks of zeros.
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
}

TEST_F(ArchiveTest, CompressingBesideTheWalkKeepsTheBytesOfTheOneThreadRoad) {
  for (int folder = 0; folder < 12; ++folder) {
    for (int file = 0; file < 25; ++file) {
      const std::string name = "lib" + std::to_string(folder) + "/f" + std::to_string(file);
      const mode_t modes[] = {0644, 0600, 0755, 0444};
      // Sizes run from 0 (file 0) to 24 * 97 = 2328 bytes, so empty files, files under one tar
      // block and files of several blocks all occur.
      write(name, std::string(static_cast<std::size_t>(file * 97), static_cast<char>('a' + folder)), modes[file % 4]);
    }
  }
  // Large pieces that fill the queue of buffers, between small ones that do not.
  write("blobs/noise.bin", incompressible(900000, 1), 0600);
  write("blobs/more-noise.bin", incompressible(1300000, 2));
  // This path has 70 + 1 + 124 = 195 characters, too long for the 100-byte name field of a tar
  // header; the next one fills that field exactly.
  write(std::string(70, 'd') + "/" + std::string(120, 'n') + ".txt", "long name", 0700);
  write(std::string(100, 'x'), "a name of exactly one hundred");
  fs::create_directories(target() / "empty/inside/too");
  ::chmod((target() / "empty/inside").c_str(), 0700);
  fs::create_symlink("lib3/f7", target() / "file-link");
  fs::create_directory_symlink("lib5", target() / "folder-link");
  ASSERT_EQ(::mkfifo((target() / "pipe").c_str(), 0640), 0);
  {
    // A 3 MiB file with four bytes of data at 1 MiB and nothing else written. The inner scope
    // closes it before the folder is packed.
    const base::UniqueFd holes(::open((target() / "holes.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(holes);
    ASSERT_EQ(::ftruncate(holes.get(), 3 << 20), 0);
    ASSERT_EQ(::pwrite(holes.get(), "data", 4, 1 << 20), 4);
  }
  ASSERT_EQ(pack(archive()), "");

  StringSink one_thread;
  {
    GzipEncoder gzip(one_thread);
    // write_folder_tar expects a real path, while write_collection_archive is given the plain one.
    const auto root = base::real_path(target().string());
    ASSERT_TRUE(root) << root.error();
    // Nothing has to be left out, because the archive lies beside the folder and not in it.
    ASSERT_TRUE(write_folder_tar(*root, {}, gzip));
    // The encoder must be finished before the bytes are compared, or the end of the gzip stream
    // would be missing.
    ASSERT_TRUE(gzip.finish());
  }
  const std::string written = testbed::read_file(archive()).value_or("");
  // The two noise files alone make 900000 + 1300000 = 2200000 bytes that do not compress, so a
  // smaller archive would have lost content.
  EXPECT_GT(written.size(), 2200000u);
  EXPECT_TRUE(written == one_thread.bytes());
  // "./", the 12 folders and their files, "blobs" and its two, the long name and its folder, the
  // hundred-character name, three empty folders, the file link, the linked folder and its files,
  // the fifo and the file with holes.
  EXPECT_EQ(read_archive(archive()).size(), 1u + 12 + 300 + 3 + 2 + 1 + 3 + 1 + 26 + 1 + 1);
}

TEST_F(ArchiveTest, RoundTripKeepsNamesContentsKindsAndModes) {
  std::string binary;
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats; the file is 1280000
  // bytes long.
  for (int i = 0; i < 256 * 5000; ++i) binary.push_back(static_cast<char>(i * 7));
  const std::string long_path = std::string(70, 'd') + "/" + std::string(90, 'f') + ".sh";
  write("bin.dat", binary, 0600);
  write("empty", "", 0444);
  write(long_path, "long", 0700);
  write(std::string(100, 'x'), "exactly one hundred");
  ASSERT_EQ(::mkfifo((target() / "pipe").c_str(), 0640), 0);
  // Creating a device usually needs privileges, so the result is remembered instead of asserted.
  // Without it the folder simply has no such entry, and the expected list, read from the folder,
  // lacks it too.
  const bool device = ::mknod((target() / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  ASSERT_EQ(pack(archive()), "");

  const auto members = read_archive(archive());
  std::vector<std::string> expected = {"./"};
  // The order the archive must follow, worked out from the file system's own listing.
  for (std::string& name : testbed::reverse_listing_order(target())) expected.push_back(std::move(name));
  ASSERT_EQ(names_of(members), expected);
  // The name list was already asserted, so an entry that is missing from the archive cannot slip
  // past these checks by never matching a name.
  for (const Member& member : members) {
    const std::string& name = member.entry.path;
    if (name == "bin.dat") {
      EXPECT_TRUE(member.content == binary);
      EXPECT_EQ(member.entry.mode().value_or(0), S_IFREG | 0600u);
    }
    if (name == "empty") {
      EXPECT_EQ(member.entry.mode().value_or(0), S_IFREG | 0444u);
    }
    if (name == long_path) {
      EXPECT_EQ(member.content, "long");
    }
    if (name == "pipe") {
      EXPECT_EQ(member.entry.kind, TarEntryKind::Fifo);
    }
    if (name == "null") {
      EXPECT_EQ(member.entry.kind, TarEntryKind::CharacterDevice);
      EXPECT_EQ(member.entry.device_major().value_or(0), 1u);
      EXPECT_EQ(member.entry.device_minor().value_or(0), 3u);
    }
  }
  // Makes sure the long path really was part of the comparison and not absent from both sides.
  EXPECT_NE(std::find(expected.begin(), expected.end(), long_path), expected.end());

  // GNU tar reads the same archive the same way, when it is on the machine.
  const fs::path out = dir_.path() / "unpacked";
  fs::create_directories(out);
  auto unpacked = testbed::run_program({"tar", "-xzf", archive().string(), "-C", out.string()});
  // Status 127 means the program was not found. The checks with the project's own reader have
  // already run by then.
  if (unpacked.status == 127) GTEST_SKIP() << "tar is not installed";
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_TRUE(testbed::read_file(out / "bin.dat").value_or("") == binary);
  EXPECT_EQ(testbed::read_file(out / long_path).value_or(""), "long");
  EXPECT_TRUE(fs::is_fifo(out / "pipe"));
  if (device) {
    EXPECT_TRUE(fs::is_character_file(out / "null"));
  }
}

TEST_F(ArchiveTest, FilesWithHolesBecomeSparseEntries) {
  write("other", "x");
  const fs::path path = target() / "holes.img";
  // A model of the file in memory: holes read as zeros, so it starts as 4 MiB of zeros and
  // receives the same writes as the file.
  std::string expected(4 << 20, '\0');
  {
    const base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(file);
    const int fd = file.get();
    // Setting the size without writing makes the whole file a hole, its end included, since the
    // last write stops short of 4 MiB.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(expected.size())), 0);
    // The second and third offsets are not multiples of 512, so the data does not begin on a tar
    // block boundary.
    for (const auto& [offset, text] : std::vector<std::pair<std::size_t, std::string>>{
             {0, "head"}, {(1 << 20) + 3, "middle"}, {(3 << 20) + 9000, std::string(70000, 'm')}}) {
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(text.size()));
      expected.replace(offset, text.size(), text);
    }
    // A file system that does not track holes reports only the implied one at the end of the file.
    // The answer then equals the file's size, and there is nothing to test.
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    if (hole < 0 || hole >= static_cast<off_t>(expected.size())) GTEST_SKIP() << "the file system shows no holes";
  }
  ASSERT_EQ(pack(archive()), "");
  const auto archive_size = fs::file_size(archive());
  EXPECT_LT(archive_size, 64u * 1024) << "the holes are not stored";

  const auto members = read_archive(archive());
  const auto sparse =
      std::find_if(members.begin(), members.end(), [](const Member& m) { return m.entry.path == "holes.img"; });
  ASSERT_NE(sparse, members.end());
  EXPECT_EQ(sparse->entry.kind, TarEntryKind::GnuSparse);
  // The entry reports the expanded size, 4194304 bytes, not the amount of data stored.
  EXPECT_EQ(sparse->entry.size, expected.size());
  EXPECT_TRUE(sparse->content == expected);

  const fs::path out = dir_.path() / "unpacked";
  fs::create_directories(out);
  auto unpacked = testbed::run_program({"tar", "-xzf", archive().string(), "-C", out.string()});
  if (unpacked.status == 127) GTEST_SKIP() << "tar is not installed";
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_TRUE(testbed::read_file(out / "holes.img").value_or("") == expected);
}

TEST_F(ArchiveTest, FollowsSymbolicLinksThatStayInsideTheFolder) {
  write("real/file.txt", "real content", 0750);
  fs::create_symlink("real/file.txt", target() / "file-link");
  fs::create_directory_symlink("real", target() / "dir-link");
  ASSERT_EQ(pack(archive()), "");
  const auto members = read_archive(archive());
  std::map<std::string, const Member*> by_name;
  // The map points into members, which must therefore stay unchanged while it is used.
  for (const Member& member : members) by_name[member.entry.path] = &member;
  // Checked before the lookups because operator[] would insert a null pointer for a missing name,
  // and the next line would dereference it.
  ASSERT_TRUE(by_name.count("file-link"));
  EXPECT_EQ(by_name["file-link"]->entry.kind, TarEntryKind::Regular);
  EXPECT_EQ(by_name["file-link"]->content, "real content");
  // The mode is that of the file the link leads to.
  EXPECT_EQ(by_name["file-link"]->entry.mode().value_or(0), S_IFREG | 0750u);
  ASSERT_TRUE(by_name.count("dir-link"));
  EXPECT_EQ(by_name["dir-link"]->entry.kind, TarEntryKind::Directory);
  // A linked folder is walked like a real one, so the same file is stored again under the link's
  // name.
  ASSERT_TRUE(by_name.count("dir-link/file.txt"));
  EXPECT_EQ(by_name["dir-link/file.txt"]->content, "real content");
}

TEST_F(ArchiveTest, RefusalsLeaveNoArchiveBehind) {
  // `make` adds one entry that can not be archived to a fresh folder that already holds sub/a;
  // `error` is the exact text the packer must give for it.
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const fs::path outside = dir_.path() / "outside";
  const std::vector<Case> table = {
      {"socket",
       [](const fs::path& root) {
         // The descriptor closes when the lambda ends, but the socket's name stays in the folder
         // until it is removed.
         const base::UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (root / "sub" / "sock").string();
         // One byte less than the field is copied, so the zeroed last byte always ends the path.
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
       },
       "sub/sock: socket can not be archived"},
      {"dangling link", [](const fs::path& root) { fs::create_symlink("missing", root / "sub" / "gone"); },
       "No such file or directory (os error 2)"},
      {"link cycle", [](const fs::path& root) { fs::create_directory_symlink("..", root / "sub" / "loop"); },
       "sub/loop: symbolic link loop can not be archived"},
      {"folder outside", [&](const fs::path& root) { fs::create_directory_symlink(outside, root / "sub" / "out"); },
       "sub/out: symbolic link points outside the folder being archived"},
      {"file outside", [&](const fs::path& root) { fs::create_symlink(outside / "secret", root / "sub" / "secret"); },
       "sub/secret: symbolic link points outside the folder being archived"},
  };
  // The outside folder and its file must exist before the links are packed, or they would count as
  // dangling links instead of links that lead outside.
  fs::create_directories(outside);
  dir_.write("outside/secret", "secret");
  for (const Case& c : table) {
    // Removes a link itself and never what it points to, so the outside folder survives for the
    // next case.
    fs::remove_all(target());
    write("sub/a", "a");
    c.make(target());
    dir_.write("feature-feature.tgz", "previous archive");
    EXPECT_EQ(pack(archive()), c.error) << c.label;
    EXPECT_EQ(testbed::read_file(archive()).value_or(""), "previous archive") << c.label;
    auto left = leftovers();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"feature-feature.tgz", "outside"})) << c.label;
  }
}

TEST_F(ArchiveTest, AFailedWriteLeavesNoArchiveAndComesBeforeALaterRefusal) {
  // Less than the queue of buffers holds, so the walk may reach the socket before the bytes
  // ahead of it are compressed and fail to be written.
  for (int i = 0; i < 4; ++i) write("big" + std::to_string(i), incompressible(200000, 10 + i));
  const base::UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (target() / "sub" / "sock").string();
  fs::create_directories(target() / "sub");
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  dir_.write("feature-feature.tgz", "previous archive");

  // What comes first in the archive's order is what stops it.
  const auto order = testbed::reverse_listing_order(target());
  // The listing order decides whether a big file or the socket is met first, so the expected error
  // is worked out for the file system at hand.
  const bool big_first = !order.empty() && order.front().starts_with("big");
  std::string error;
  {
    // The limit of 65536 bytes covers only the call of pack; each big file alone is 200000 bytes
    // that do not shrink. The scope ends before the checks.
    const FileSizeLimit limit(64 * 1024);
    error = pack(archive());
  }
  EXPECT_EQ(error, big_first ? "File too large (os error 27)" : "sub/sock: socket can not be archived");
  EXPECT_EQ(testbed::read_file(archive()).value_or(""), "previous archive");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"feature-feature.tgz"});

  // Without the socket only the size limit can stop the run, so the error is the same in whatever
  // order the files are listed.
  fs::remove(socket_path);
  {
    const FileSizeLimit limit(64 * 1024);
    error = pack(archive());
  }
  EXPECT_EQ(error, "File too large (os error 27)");
  EXPECT_EQ(testbed::read_file(archive()).value_or(""), "previous archive");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"feature-feature.tgz"});
}

TEST_F(ArchiveTest, AnArchiveInsideTheFolderIsLeftOutOfItself) {
  write("install.sh", "#!/bin/sh\n", 0755);
  const fs::path inside = target() / "feature-feature.tgz";
  dir_.write("feature/feature-feature.tgz", "stale archive");
  ASSERT_EQ(pack(inside), "");
  EXPECT_EQ(names_of(read_archive(inside)), (std::vector<std::string>{"./", "install.sh"}));
  // The second run meets the archive that the first one renamed into place, a different file from
  // the stale one, and must leave that out as well.
  ASSERT_EQ(pack(inside), "");
  EXPECT_EQ(names_of(read_archive(inside)), (std::vector<std::string>{"./", "install.sh"}));
  std::vector<std::string> names;
  // Lists the packed folder itself, since leftovers() looks only beside it and would miss a
  // temporary file left in here.
  for (const auto& entry : fs::directory_iterator(target())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"feature-feature.tgz", "install.sh"}));
}

}  // namespace
}  // namespace davuriderivo::oci
