/*
 * Packs a folder tree into a gzip-compressed tar and moves it to its final path by renaming a
 * finished temporary file. Control runs from write_collection_archive through write_archive and
 * write_folder_tar into Packer, which walks the tree depth first. Bytes flow out through TarWriter
 * into the sink, here a threaded gzip encoder over the temporary file. The tar must be finished
 * before the gzip stream, and both before the rename. Errors travel up as text, and the first one
 * met ends the walk.
 */
#include "oci/archive.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/folder_walk.hpp"
#include "base/interrupt.hpp"
#include "base/paths.hpp"
#include "oci/byte_stream.hpp"
#include "oci/gzip.hpp"
#include "oci/tar.hpp"

namespace davuriderivo::oci {
namespace {

// Numbers the temporary archive names of this process.
constexpr int kTempAttempts = 1000;

std::unexpected<std::string> os_failure(int error_number) { return std::unexpected(base::os_error_text(error_number)); }

using base::file_identity;
using base::FileIdentity;

TarHeader header_from(const std::string& name, TarEntryKind kind, const struct stat& info) {
  TarHeader header;
  header.name = name;
  header.kind = kind;
  header.mode = static_cast<std::uint32_t>(info.st_mode);
  header.uid = info.st_uid;
  header.gid = info.st_gid;
  header.mtime = info.st_mtim.tv_sec;
  // Only a regular file has content behind its entry; st_size of other kinds is not a count of
  // bytes to follow.
  if (kind == TarEntryKind::Regular) header.size = static_cast<std::uint64_t>(info.st_size);
  if (kind == TarEntryKind::CharacterDevice || kind == TarEntryKind::BlockDevice) {
    header.device_major = ::major(info.st_rdev);
    header.device_minor = ::minor(info.st_rdev);
  }
  return header;
}

constexpr off_t kBlock = static_cast<off_t>(kTarBlockSize);
off_t round_down(off_t value) { return value - value % kBlock; }
// With a block of 512, 1000 rounds up to 1024, while 1024 stays as it is.
off_t round_up(off_t value) { return round_down(value + kBlock - 1); }

// The pieces of the file that hold data, when the file system reports holes in it; nothing for
// a file without holes or a file system that cannot tell. Pieces are widened to whole archive
// blocks (file system blocks are multiples of them anyway), except where the file ends.
std::optional<std::vector<SparseSegment>> data_segments(int fd, off_t size) {
  std::vector<SparseSegment> segments;
  off_t position = 0;
  // Jumps from data to hole and on. With size 10000 and data only at 4096 to 8192, the first pass
  // stores {4096, 4096} and the second finds no more data.
  while (position < size) {
    const off_t data = ::lseek(fd, position, SEEK_DATA);
    if (data < 0) {
      // ENXIO means that only a hole is left up to the end. Other errors give no answer, and
      // pack_file then stores the file in full.
      if (errno == ENXIO) break;
      return std::nullopt;
    }
    if (data >= size) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return std::nullopt;
    const auto start = static_cast<std::uint64_t>(round_down(data));
    // The last piece must not pass the end: with size 10000 and the hole reported there, rounding
    // gives 10240 and min brings it back to 10000.
    const auto end = static_cast<std::uint64_t>(std::min(size, round_up(hole)));
    // Widened pieces can touch or overlap, so they are merged to keep the list ascending and
    // disjoint. Data at 0 to 600 and 900 to 2000 widens to 0 to 1024 and 512 to 2048, which
    // becomes one piece of 2048.
    if (!segments.empty() && segments.back().offset + segments.back().length >= start) {
      segments.back().length = end - segments.back().offset;
    } else {
      segments.push_back({start, end - start});
    }
    position = hole;
  }
  std::uint64_t stored = 0;
  for (const SparseSegment& segment : segments) stored += segment.length;
  // Pieces that cover the whole file gain nothing over a plain entry. A file that is all hole
  // returns an empty list instead, and so still becomes a sparse entry.
  if (stored == static_cast<std::uint64_t>(size)) return std::nullopt;
  return segments;
}

class Packer {
 public:
  Packer(TarWriter& writer, std::string root, std::vector<FileIdentity> skipped)
      : writer_(writer), root_(std::move(root)), skipped_(std::move(skipped)), walk_(root_) {}

  std::expected<void, std::string> pack() {
    struct stat info {};
    if (::stat(root_.c_str(), &info) != 0) return os_failure(errno);
    if (auto written = writer_.begin_entry(header_from("./", TarEntryKind::Directory, info)); !written) {
      return written;
    }
    // The root is never left again, because it stays an ancestor of every member.
    walk_.enter(info);
    return pack_members(root_, "");
  }

 private:
  std::expected<void, std::string> pack_members(const std::string& folder, const std::string& prefix) {
    auto names = base::list_folder_names(folder);
    if (!names) return std::unexpected(names.error());
    for (auto it = names->rbegin(); it != names->rend(); ++it) {
      const std::string path = base::join_path(folder, *it);
      // Names are relative to the root: member b of folder a becomes a/b, and a top-level member
      // gets no leading slash.
      const std::string name = prefix.empty() ? *it : prefix + "/" + *it;
      if (auto packed = pack_member(path, name); !packed) return packed;
    }
    return {};
  }

  std::expected<void, std::string> pack_member(const std::string& path, const std::string& name) {
    if (base::interrupted()) return std::unexpected(std::string(base::kInterruptedMessage));
    auto entry = walk_.look(path);
    if (!entry) return os_failure(entry.error());
    if (entry->refusal == base::WalkRefusal::LinkOutside) {
      return std::unexpected(fmt::format("{}: symbolic link points outside the folder being archived", name));
    }
    const std::string& source = entry->path;
    const struct stat& info = entry->info;
    // Matching by identity rather than by name also catches a skipped file under another hard
    // link. A skipped folder drops its whole subtree.
    if (std::find(skipped_.begin(), skipped_.end(), file_identity(info)) != skipped_.end()) return {};

    if (S_ISDIR(info.st_mode)) {
      // A loop is refused only for folders, since only they would make the recursion endless.
      if (entry->refusal == base::WalkRefusal::LinkLoop) {
        return std::unexpected(fmt::format("{}: symbolic link loop can not be archived", name));
      }
      if (auto written = writer_.begin_entry(header_from(name, TarEntryKind::Directory, info)); !written) {
        return written;
      }
      walk_.enter(info);
      // Reading goes on from source but naming from name, so entries keep their place in the tree
      // even where look returned a different path. The result is held so that leave runs on
      // failure too.
      auto packed = pack_members(source, name);
      walk_.leave();
      return packed;
    }
    if (S_ISREG(info.st_mode)) return pack_file(source, name, info);
    if (S_ISFIFO(info.st_mode)) return writer_.begin_entry(header_from(name, TarEntryKind::Fifo, info));
    if (S_ISCHR(info.st_mode)) return writer_.begin_entry(header_from(name, TarEntryKind::CharacterDevice, info));
    if (S_ISBLK(info.st_mode)) return writer_.begin_entry(header_from(name, TarEntryKind::BlockDevice, info));
    if (S_ISSOCK(info.st_mode)) return std::unexpected(fmt::format("{}: socket can not be archived", name));
    return std::unexpected(fmt::format("{}: file type can not be archived", name));
  }

  std::expected<void, std::string> pack_file(const std::string& source, const std::string& name,
                                             const struct stat& listed) {
    // O_NONBLOCK: if a fifo took the file's place since it was listed, opening must not hang.
    const base::UniqueFd file(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return os_failure(errno);
    const int fd = file.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_failure(errno);
    // The path was looked up before it was opened, so the open file must prove to be the one
    // listed. From here on the header uses the fresh fstat data.
    if (!S_ISREG(info.st_mode) || file_identity(info) != file_identity(listed)) return changed(name);

    const TarHeader header = header_from(name, TarEntryKind::Regular, info);
    const auto segments = info.st_size > 0 ? data_segments(fd, info.st_size) : std::nullopt;
    if (segments) {
      if (auto begun = writer_.begin_sparse_entry(header, *segments); !begun) return begun;
      // The data must follow in the order of the list given to begin_sparse_entry; the holes
      // themselves are not written.
      for (const SparseSegment& segment : *segments) {
        if (auto copied = copy_range(fd, segment.offset, segment.length, name); !copied) return copied;
      }
      return {};
    }
    if (auto begun = writer_.begin_entry(header); !begun) return begun;
    return copy_range(fd, 0, header.size, name);
  }

  std::expected<void, std::string> copy_range(int fd, std::uint64_t offset, std::uint64_t length,
                                              const std::string& name) {
    // pread takes its own offset, so the position moved by lseek in data_segments does not matter.
    // A range of 150000 bytes goes out as 65536, 65536 and 18928 if no read falls short.
    while (length > 0) {
      if (base::interrupted()) return std::unexpected(std::string(base::kInterruptedMessage));
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_.size()));
      const ssize_t got = ::pread(fd, buffer_.data(), want, static_cast<off_t>(offset));
      if (got < 0) {
        // The retry passes the interrupted check again, so a signal that asks for a stop ends the
        // copy.
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      // The file shrank after its header had announced the size, and an entry can't be shortened
      // any more. Bytes added after fstat are simply not read.
      if (got == 0) return changed(name);
      if (auto written = writer_.write_data(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
          !written) {
        return written;
      }
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::uint64_t>(got);
    }
    return {};
  }

  static std::unexpected<std::string> changed(const std::string& name) {
    return std::unexpected(fmt::format("{}: file changed while it was archived", name));
  }

  TarWriter& writer_;
  const std::string root_;
  const std::vector<FileIdentity> skipped_;
  // Must stay declared after root_, from which it is built: members are initialised in declaration
  // order.
  base::ConfinedFolderWalk walk_;
  std::array<char, 65536> buffer_{};
};

// Gives "." for "out.tgz", "/" for "/out.tgz" and "a/b" for "a/b/out.tgz".
std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Nothing here removes the file itself, so the receiver has to rename or unlink path.
struct TempFile {
  std::string path;
  base::UniqueFd fd;
};

// A new file beside the archive, so the final rename stays on one file system.
std::expected<TempFile, std::string> create_temp_beside(const std::string& archive_path) {
  const std::string folder = parent_folder(archive_path);
  const std::string base = base_name(archive_path);
  for (int attempt = 1;; ++attempt) {
    const std::string path = base::join_path(folder, base::make_temp_name("." + base, "tmp"));
    // O_EXCL fails with EEXIST if the name is taken, which leads to another attempt. The umask
    // trims 0666, and the rename carries the resulting mode over to the final archive.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return TempFile{path, std::move(fd)};
    if (errno != EEXIST || attempt >= kTempAttempts) return os_failure(errno);
  }
}

// Reading the files and compressing them take about the same time, so they overlap: this thread
// walks, reads and tars while the encoder's thread compresses and writes.
std::expected<void, std::string> write_archive(int fd, const std::string& root,
                                               const std::vector<FileIdentity>& left_out) {
  FdSink file(fd);
  // Declared after file so that it is destroyed first, while the sink it writes to still exists.
  ThreadedGzipEncoder gzip(file);
  if (auto packed = write_folder_tar(root, left_out, gzip); !packed) {
    // A failure to write what came before the one met here is what would have stopped the archive first.
    if (auto drained = gzip.drain(); !drained) return drained;
    return packed;
  }
  return gzip.finish();
}

}  // namespace

std::expected<void, std::string> write_folder_tar(const std::string& root, const std::vector<FileIdentity>& left_out,
                                                  ByteSink& sink) {
  TarWriter tar(sink);
  Packer packer(tar, root, left_out);
  if (auto packed = packer.pack(); !packed) return packed;
  // Ends the tar only; finishing the sink is left to the caller, as write_archive does.
  return tar.finish();
}

std::expected<void, std::string> write_collection_archive(const std::string& target_folder,
                                                          const std::string& archive_path) {
  const auto root = base::real_path(target_folder);
  if (!root) return std::unexpected(root.error());

  auto temp = create_temp_beside(archive_path);
  if (!temp) return std::unexpected(temp.error());
  std::vector<FileIdentity> skipped;
  struct stat info {};
  // The archive may lie inside the target folder, where the walk would otherwise meet the very
  // file being written.
  if (::fstat(temp->fd.get(), &info) == 0) skipped.push_back(file_identity(info));
  // An earlier archive at the same path is left out too; if there is none, stat fails and nothing
  // is added.
  if (::stat(archive_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) skipped.push_back(file_identity(info));

  auto written = write_archive(temp->fd.get(), *root, skipped);
  // Closing can report a delayed write error, so it comes before the rename. An earlier error is
  // kept over this one.
  if (temp->fd.close() != 0 && written) written = os_failure(errno);
  // The rename replaces an old archive in one step, so until then the old one stays intact.
  if (written && ::rename(temp->path.c_str(), archive_path.c_str()) != 0) written = os_failure(errno);
  if (!written) ::unlink(temp->path.c_str());
  return written;
}

}  // namespace davuriderivo::oci
