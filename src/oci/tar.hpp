#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oci/byte_stream.hpp"

namespace davuriderivo::oci {

/// Size of a tar header and of the blocks that entry contents are padded to.
inline constexpr std::size_t kTarBlockSize = 512;

/// The most bytes of one entry's content or one long-name, long-link or PAX record that are held
/// whole in memory (64 MiB). A header can declare any size, and gzip or a sparse map lets a tiny
/// blob back that claim, so a larger one is refused before anything is read.
inline constexpr std::uint64_t kMaxHeldEntryBytes = 64ull << 20;

/// What a tar entry is, by its type flag. Long-name, long-link and per-entry PAX records are
/// applied to the entry after them and never show up as entries of their own.
enum class TarEntryKind {
  Regular,               ///< "0" or NUL
  HardLink,              ///< "1"
  SymbolicLink,          ///< "2"
  CharacterDevice,       ///< "3"
  BlockDevice,           ///< "4"
  Directory,             ///< "5"
  Fifo,                  ///< "6"
  Contiguous,            ///< "7"
  GnuSparse,             ///< "S": a file with holes; its content reads back with the holes as zeros
  GlobalExtendedHeader,  ///< "g": PAX settings for the rest of the archive, not applied here
  Other,                 ///< any other flag
};

/// One piece of a sparse file's data: `length` bytes stored for the file's range at `offset`.
struct SparseSegment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const SparseSegment&) const = default;
};

/// One entry as the reader found it.
struct TarEntry {
  /// The entry's path as recorded, after long-name and PAX "path" records.
  std::string path;
  /// The link target of a link entry, after long-link and PAX "linkpath" records.
  std::string link_name;
  TarEntryKind kind = TarEntryKind::Other;
  char type_flag = '\0';
  /// Bytes that reading the content gives (the real size of a sparse file).
  std::uint64_t size = 0;
  /// The data pieces of a GNU sparse entry, in file order; empty for other kinds.
  std::vector<SparseSegment> sparse_segments;
  /// The raw 512-byte header, from which the fields below are read on demand.
  std::array<char, kTarBlockSize> header{};

  /// The mode field (permission and, from some writers, type bits); fails when it is unreadable.
  std::expected<std::uint32_t, std::string> mode() const;
  /// The owner id field; fails when it is unreadable.
  std::expected<std::uint64_t, std::string> uid() const;
  /// The group id field; fails when it is unreadable.
  std::expected<std::uint64_t, std::string> gid() const;
  /// The modification time in seconds since the Unix epoch; fails when it is unreadable.
  std::expected<std::int64_t, std::string> mtime() const;
  /// The device numbers of a device entry; fail when unreadable.
  std::expected<std::uint32_t, std::string> device_major() const;
  std::expected<std::uint32_t, std::string> device_minor() const;
};

/// Reads a tar archive (v7, ustar with its name prefix, GNU with long names and sparse files, PAX
/// "path", "linkpath" and "size" records) entry by entry from a byte source, without holding
/// the contents. Octal and base-256 number fields are read; every header's checksum is checked.
class TarReader {
 public:
  explicit TarReader(std::unique_ptr<ByteSource> source);

  /// The next entry, skipping what is left of the previous one's content; nothing after the
  /// end-of-archive block (or when the input ends cleanly between entries), once the rest of
  /// the source has been read, so a gzip trailer is always checked. Fails with the source's
  /// error text, "unexpected end of archive", or a message naming the bad header (one that declares
  /// a long-name, long-link or PAX record over `kMaxHeldEntryBytes` among them).
  std::expected<std::optional<TarEntry>, std::string> next();

  /// Reads up to `size` bytes of the current entry's content; 0 at its end. Fails with the
  /// source's error text or "unexpected end of archive".
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);

  /// The rest of the current entry's content as one string.
  std::expected<std::string, std::string> read_all();

  /// Copies the rest of the current entry's content to an open file; write failures are the
  /// OS error text.
  std::expected<void, std::string> copy_to_fd(int fd);

 private:
  std::expected<std::size_t, std::string> read_stored(char* buffer, std::size_t size);
  // Takes exactly `count` bytes from the source, appending them to `kept` when it is given.
  std::expected<void, std::string> take(std::uint64_t count, std::string* kept);
  std::expected<void, std::string> skip_stored(std::uint64_t count);
  std::expected<bool, std::string> read_block(std::array<char, kTarBlockSize>& block, bool end_allowed);
  // The steps of next(): leave what is left of the previous entry, end the archive (the source
  // read to its end), read a long-name, long-link or PAX record, and read a sparse entry's map
  // (which sets the entry's real size).
  std::expected<void, std::string> leave_entry();
  std::expected<void, std::string> end_archive();
  std::expected<std::string, std::string> read_record(std::uint64_t size, std::uint64_t header_offset);
  std::expected<void, std::string> read_sparse_map(const std::array<char, kTarBlockSize>& block, TarEntry& entry);

  std::unique_ptr<ByteSource> source_;
  bool ended_ = false;
  std::uint64_t offset_ = 0;           // bytes taken from the source
  std::uint64_t stored_left_ = 0;      // stored content bytes of the current entry not yet read
  std::uint64_t padding_left_ = 0;     // padding after them
  std::vector<SparseSegment> sparse_;  // current sparse entry's pieces
  std::size_t sparse_index_ = 0;
  std::uint64_t logical_pos_ = 0;  // position in the sparse file's real content
  std::uint64_t logical_size_ = 0;
  bool sparse_entry_ = false;
};

/// What the writer records for one entry; no owner or group names are stored.
struct TarHeader {
  std::string name;
  TarEntryKind kind = TarEntryKind::Regular;
  std::uint32_t mode = 0;
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::int64_t mtime = 0;
  /// Content bytes that follow (regular files); the real size for a sparse entry; 0 otherwise.
  std::uint64_t size = 0;
  std::uint32_t device_major = 0;
  std::uint32_t device_minor = 0;
};

/// Writes a GNU-format tar archive: long names as "././@LongLink" records, base-256 numbers
/// where octal does not fit, sparse files as "S" entries, and two zero blocks at the end.
class TarWriter {
 public:
  /// `sink` must outlive the writer.
  explicit TarWriter(ByteSink& sink);

  /// Starts an entry; a regular file's `size` bytes must then come through write_data.
  /// Fails with the sink's error text, or when the previous entry is incomplete.
  std::expected<void, std::string> begin_entry(const TarHeader& header);

  /// Starts a GNU sparse entry of real size `header.size` whose data pieces, in increasing
  /// order and inside the file, are `segments`; their bytes then come through write_data in order.
  /// Pieces start on 512-byte boundaries and span whole blocks, except one that ends the file;
  /// any other map fails "archive entry {} has an invalid sparse map".
  std::expected<void, std::string> begin_sparse_entry(const TarHeader& header,
                                                      const std::vector<SparseSegment>& segments);

  /// Content of the current entry; fails when more than it declared is given.
  std::expected<void, std::string> write_data(std::string_view bytes);

  /// Ends the archive with two zero blocks; fails when the current entry is incomplete.
  std::expected<void, std::string> finish();

 private:
  std::expected<void, std::string> close_entry();
  std::expected<void, std::string> write_long_name(std::string_view name);

  ByteSink& sink_;
  std::uint64_t data_left_ = 0;
  std::uint64_t data_written_ = 0;
  std::string current_;
};

/// The type flag the writer stores for a kind ('0' for Regular).
char tar_type_flag(TarEntryKind kind);

/// The kind a type flag stands for (`x`, `L` and `K` records give Other: the reader consumes them).
TarEntryKind tar_kind_of_flag(char flag);

}  // namespace davuriderivo::oci
