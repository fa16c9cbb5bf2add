/*
 * Reads and writes tar archives as a stream of 512-byte blocks. On the reading side, next() skips
 * what is left of the current entry, gathers long-name and PAX records into a held set, and
 * applies them to the header that follows; read() then hands out that entry's content, filling
 * sparse holes with zeros. On the writing side, begin_entry() or begin_sparse_entry() emits the
 * header, write_data() must supply exactly the announced bytes, and the next begin call or
 * finish() adds the padding. Both sides work strictly forward, so the counters of bytes still owed
 * for the current entry decide where the next header is expected or placed.
 */
#include "oci/tar.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "oci/byte_stream.hpp"

namespace davuriderivo::oci {
namespace {

// Field offsets and lengths of the 512-byte header.
struct Field {
  std::size_t offset;
  std::size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeFlag = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 8};  // magic and version together
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
// In a GNU header this range overlaps the sparse map at 386, so header_path() checks the magic
// before reading it as text.
constexpr Field kPrefix{345, 155};  // ustar only; GNU keeps times here
// GNU sparse header: four (offset, length) pairs, the "more follow" flag and the real size.
constexpr std::size_t kSparseMap = 386;
// Four pairs of 24 bytes starting at 386 end at 482, exactly where the flag that announces
// extension blocks sits.
constexpr std::size_t kSparseInHeader = 4;
constexpr std::size_t kIsExtended = 482;
constexpr Field kRealSize{483, 12};
// A sparse extension block: 21 pairs and its own "more follow" flag.
constexpr std::size_t kSparseInExtension = 21;
// An extension block has no header of its own: its pairs start at byte 0, and 21 * 24 = 504 puts
// the flag right behind them.
constexpr std::size_t kExtensionIsExtended = 504;
// Each pair is two 12-byte numeric fields, offset first and then length.
constexpr std::size_t kSparsePairLength = 24;

// The explicit lengths here and below are needed because the literals contain a NUL, at which a
// view built from a plain C string would stop. The sixth byte tells the two formats apart: NUL for
// ustar, a space for GNU.
constexpr std::string_view kUstarMagic("ustar\0", 6);
constexpr std::string_view kGnuMagic("ustar  \0", 8);
// Placeholder name put in the header of a long-name record. The reader recognises such records by
// their type flag and does not look at this name.
constexpr std::string_view kLongLinkName = "././@LongLink";

using Block = std::array<char, kTarBlockSize>;

// Returns a view into the block, so the block must outlive the result. NULs and padding are still
// included.
std::string_view field_view(const Block& block, Field field) {
  return std::string_view(block.data() + field.offset, field.length);
}

// Text of a NUL-terminated field (the whole field when it has no NUL).
std::string field_text(const Block& block, Field field) {
  std::string_view view = field_view(block, field);
  // A name of exactly 100 bytes fills its field and leaves no room for a NUL, so a missing NUL is
  // not an error.
  if (const std::size_t nul = view.find('\0'); nul != std::string_view::npos) view = view.substr(0, nul);
  return std::string(view);
}

// Number of bytes that bring size up to a whole block. For 1000 the remainder is 488 and the
// result 24; for 1024 the inner result is 512, which the outer modulo turns into 0 so that no
// empty extra block is counted.
std::uint64_t padding_for(std::uint64_t size) { return (kTarBlockSize - size % kTarBlockSize) % kTarBlockSize; }

// A numeric field: octal digits (leading spaces, then NUL or space terminated) or, with the high
// bit of the first byte set, a big-endian base-256 two's complement number.
std::optional<__int128> parse_number(std::string_view field) {
  // The 128-bit result holds the widest fields used here: 12 bytes in base-256 carry 95 bits. The
  // narrowing to a real type, with its range check, is left to parse_field().
  if (field.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(field.front());
  if ((first & 0x80) != 0) {
    // Bit 6 of the first byte is the sign of the remaining bits.
    __int128 value = static_cast<__int128>(first & 0x7F) - ((first & 0x40) != 0 ? 128 : 0);
    // Multiplying and adding also works for negative numbers: with all bytes 0xFF the start value
    // is 127 - 128 = -1, and each step gives -1 * 256 + 255 = -1 again.
    for (std::size_t i = 1; i < field.size(); ++i) {
      value = value * 256 + static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  const std::size_t digits_start = i;
  __int128 value = 0;
  // Stops at the first character that is not an octal digit; the loop further down decides whether
  // that is a proper terminator. "0000644" followed by a NUL gives 420.
  while (i < field.size() && field[i] >= '0' && field[i] <= '7') {
    value = value * 8 + (field[i] - '0');
    ++i;
  }
  // A field of blanks or NULs holds no number and is reported as invalid rather than read as zero.
  if (i == digits_start) return std::nullopt;
  // Once the digits end, just NULs and spaces may follow, so "12 34" or "129" is refused instead
  // of being cut to its first digits.
  for (; i < field.size(); ++i) {
    if (field[i] != '\0' && field[i] != ' ') return std::nullopt;
  }
  return value;
}

// Parses a field and checks the range in 128 bits before the cast, so a negative base-256 number
// is refused for an unsigned T and a too large one is not silently wrapped.
template <typename T>
std::optional<T> parse_field(const Block& block, Field field) {
  const auto value = parse_number(field_view(block, field));
  if (!value || *value < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      *value > static_cast<__int128>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(*value);
}

// Used by the TarEntry accessors, which parse the saved header on demand. A broken mode or device
// field therefore does not stop next() from returning the entry; the error appears when that field
// is asked for.
template <typename T>
std::expected<T, std::string> entry_field(const TarEntry& entry, Field field, std::string_view what) {
  if (auto value = parse_field<T>(entry.header, field)) return *value;
  return std::unexpected(fmt::format("archive entry {} has an invalid {} field", entry.path, what));
}

// Has to be tested before the checksum: a block of zeros has an empty checksum field, which
// checksum_matches() would reject as a bad header.
bool is_zero_block(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// The checksum counts every header byte as unsigned, with the checksum field taken as spaces;
// some old writers summed signed bytes, which is accepted too.
bool checksum_matches(const Block& block) {
  const auto stored = parse_field<std::int64_t>(block, kChecksum);
  if (!stored) return false;
  // Both sums are built in one pass. They differ when the header has bytes of 0x80 or more, for
  // example in a non-ASCII name, where 0xC3 counts as 195 in one sum and as -61 in the other.
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kTarBlockSize; ++i) {
    const bool in_checksum = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    const char c = in_checksum ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

// A long-name record holds the name and a terminating NUL.
std::string until_nul(std::string text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

// Values taken from PAX records for the coming entry. An unset member means that the GNU record or
// the header's own field decides.
struct PaxSettings {
  std::optional<std::string> path;
  std::optional<std::string> link_path;
  std::optional<std::uint64_t> size;
};

// Records are "<length> <key>=<value>\n", the length counting the whole record. An empty value
// unsets the key. Keys other than path, linkpath and size are not used here.
bool apply_pax_records(std::string_view data, PaxSettings& settings) {
  while (!data.empty()) {
    if (data.front() == '\0') break;  // some writers pad the record block with NULs
    const std::size_t space = data.find(' ');
    // The position of the space is also the number of length digits, so a space at position 0
    // means that the length is missing.
    if (space == std::string_view::npos || space == 0) return false;
    std::uint64_t length = 0;
    for (const char c : data.substr(0, space)) {
      // The test against data.size() runs before each multiplication, which stops a long run of
      // digits before the number can overflow.
      if (c < '0' || c > '9' || length > data.size()) return false;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The length must reach past its own digits and the space, stay within the data and end on the
    // newline. Checking this first keeps the subtraction in the next step from wrapping.
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') return false;
    // Cuts off the length, the space and the newline. For "18 path=some/file\n" the length is 18
    // and the space is at 2, so the record is the 14 characters from position 3, "path=some/file".
    const std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    // Splits at the first equals sign, so a value may contain further ones, and newlines too,
    // since the length and not the newline marks the record's end.
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path") {
      settings.path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "linkpath") {
      settings.link_path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty()) {
        settings.size.reset();
        continue;
      }
      std::uint64_t size = 0;
      for (const char c : value) {
        // The limit is checked before the multiplication: any size that passes can be multiplied
        // by 10 and have a 9 added without exceeding 64 bits.
        if (c < '0' || c > '9' || size > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      settings.size = size;
    }
  }
  return true;
}

// Reads the (offset, length) pairs of one map area, stopping at the first empty slot.
std::optional<std::vector<SparseSegment>> read_sparse_pairs(const Block& block, std::size_t start, std::size_t count) {
  std::vector<SparseSegment> pairs;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = start + i * kSparsePairLength;
    // put_pair() starts a used slot with an octal digit or the byte 0x80, so a leading NUL marks
    // an unused slot even when the offset is zero.
    if (block[at] == '\0') break;
    const auto offset = parse_field<std::uint64_t>(block, {at, 12});
    const auto length = parse_field<std::uint64_t>(block, {at + 12, 12});
    // An empty optional means a malformed number; a map area without any pairs gives an empty
    // vector instead.
    if (!offset || !length) return std::nullopt;
    pairs.push_back({*offset, *length});
  }
  return pairs;
}

// Pieces must be in order, not overlap, lie inside the file and add up to the stored bytes.
bool sparse_map_is_valid(const std::vector<SparseSegment>& segments, std::uint64_t real_size, std::uint64_t stored) {
  std::uint64_t previous_end = 0;
  std::uint64_t total = 0;
  for (const SparseSegment& segment : segments) {
    // The length is compared with the room left after the offset, because offset + length could
    // overflow for hostile or damaged values. The offset test before it keeps that subtraction
    // from wrapping.
    if (segment.offset < previous_end || segment.offset > real_size || segment.length > real_size - segment.offset) {
      return false;
    }
    previous_end = segment.offset + segment.length;
    // Can not overflow, since the accepted pieces do not overlap and lie within real_size.
    total += segment.length;
  }
  // With pieces (0, 512) and (4096, 100) in a file of 4196 bytes, the stored size must be 612.
  // TarReader::read() relies on this to find enough stored bytes for each piece.
  return total == stored;
}

// The long-name, long-link and PAX records read so far, which apply to the next entry's header.
struct HeldRecords {
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  PaxSettings pax;
  bool pending = false;  // a record was read, so an entry must follow
};

// These flags mark records about the next entry. next() consumes them itself, whereas a 'g' header
// is returned to the caller as an entry.
bool is_held_record_flag(char flag) { return flag == 'L' || flag == 'K' || flag == 'x'; }

// The header's size field, once its checksum has been found right.
std::expected<std::uint64_t, std::string> checked_header_size(const Block& block, std::uint64_t header_offset) {
  if (!checksum_matches(block)) {
    return std::unexpected(fmt::format("archive header at byte {} has a bad checksum", header_offset));
  }
  const auto size = parse_field<std::uint64_t>(block, kSize);
  if (!size) return std::unexpected(fmt::format("archive header at byte {} has an invalid size field", header_offset));
  return *size;
}

// Merges one record into the held set. A second long-name record replaces the first, while a
// second PAX record changes just the keys it mentions.
std::expected<void, std::string> hold_record(char flag, std::string data, std::uint64_t header_offset,
                                             HeldRecords& held) {
  if (flag == 'L') {
    held.long_name = until_nul(std::move(data));
  } else if (flag == 'K') {
    held.long_link = until_nul(std::move(data));
  } else if (!apply_pax_records(data, held.pax)) {
    return std::unexpected(fmt::format("archive has a malformed PAX header at byte {}", header_offset));
  }
  // From here on, next() treats the end of the archive as an error, because the record would
  // describe an entry that does not exist.
  held.pending = true;
  return {};
}

// The path the header itself records: its name field, after the name prefix of a ustar header.
std::string header_path(const Block& block) {
  std::string path = field_text(block, kName);
  // The GNU magic has a space where this one has its NUL, so GNU headers do not match and their
  // bytes at 345 are not taken for a name prefix.
  const bool ustar = field_view(block, kMagic).starts_with(kUstarMagic);
  const std::string prefix = ustar ? field_text(block, kPrefix) : "";
  return prefix.empty() ? path : prefix + "/" + path;
}

// An entry as its header and the records before it describe it: a PAX value wins over a GNU
// long record, which wins over the header's own field.
TarEntry entry_from_header(const Block& block, std::uint64_t header_size, const HeldRecords& held) {
  TarEntry entry;
  // Keeps the raw header with the entry, since mode(), uid(), mtime() and the other accessors
  // parse their fields from it later.
  std::memcpy(entry.header.data(), block.data(), kTarBlockSize);
  entry.type_flag = block[kTypeFlag];
  entry.kind = tar_kind_of_flag(entry.type_flag);
  entry.path = held.pax.path ? *held.pax.path : held.long_name ? *held.long_name : header_path(block);
  entry.link_name = held.pax.link_path ? *held.pax.link_path
                    : held.long_link   ? *held.long_link
                                       : field_text(block, kLinkName);
  // At this point the size is the number of bytes stored in the archive. For a GNU sparse entry,
  // read_sparse_map() later replaces it with the real file size.
  entry.size = held.pax.size.value_or(header_size);
  return entry;
}

// --- writing -------------------------------------------------------------------------------

void put_text(Block& block, Field field, std::string_view text) {
  // Text that is too long is cut at the field's end, and short text gets no terminator of its own.
  // The block must therefore be zeroed beforehand, and the callers write a long-name record when
  // the name does not fit.
  std::memcpy(block.data() + field.offset, text.data(), std::min(text.size(), field.length));
}

// Octal with a closing NUL when the value fits, else base-256 (first byte 0x80).
void put_unsigned(Block& block, Field field, std::uint64_t value) {
  const std::size_t digits = field.length - 1;
  // Each octal digit holds 3 bits, so an 8-byte field takes values below 2^21 and a 12-byte field
  // values below 2^33 (8 GiB). From 22 digits on, any 64-bit value fits, and testing that first
  // avoids a shift by 64 or more.
  if (digits >= 22 || value < (std::uint64_t{1} << (3 * digits))) {
    for (std::size_t i = 0; i < digits; ++i) {
      // Fills from the last digit backwards, which leaves leading zeros: 0644 in an 8-byte field
      // becomes "0000644" and a NUL.
      block[field.offset + digits - 1 - i] = static_cast<char>('0' + (value & 7));
      value >>= 3;
    }
    block[field.offset + digits] = '\0';
    return;
  }
  std::memset(block.data() + field.offset, 0, field.length);
  block[field.offset] = static_cast<char>(0x80);
  // Writes the lowest byte last in the field and stops before the first byte, so the 0x80 marker
  // stays in place.
  for (std::size_t i = 0; i < 8 && i + 1 < field.length; ++i) {
    block[field.offset + field.length - 1 - i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

// Negative numbers (times before the epoch) in base-256 two's complement.
void put_signed(Block& block, Field field, std::int64_t value) {
  if (value >= 0) {
    put_unsigned(block, field, static_cast<std::uint64_t>(value));
    return;
  }
  // The 0xFF fill extends the sign over the bytes above the 64-bit value. In the 12-byte time
  // field, -1 becomes twelve 0xFF bytes, which parse_number() reads back as -1.
  std::memset(block.data() + field.offset, 0xFF, field.length);
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < 8; ++i) {
    block[field.offset + field.length - 1 - i] = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
}

// Computes and stores the checksum. It must be the last change to a header, because any byte
// written afterwards makes the sum wrong.
void seal(Block& block) {
  // The sum is defined with spaces in its own field, matching what checksum_matches() substitutes
  // when reading.
  std::memset(block.data() + kChecksum.offset, ' ', kChecksum.length);
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  // Six digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  const std::string text = fmt::format("{:06o}", sum);
  std::memcpy(block.data() + kChecksum.offset, text.data(), 6);
  block[kChecksum.offset + 6] = '\0';
  block[kChecksum.offset + 7] = ' ';
}

// Starts a zeroed header in GNU format, without numeric fields or checksum. Names over 100 bytes
// are cut here, and the full name travels in the long-name record written before it.
Block gnu_block(std::string_view name, char flag) {
  Block block{};
  put_text(block, kName, name);
  block[kTypeFlag] = flag;
  put_text(block, kMagic, kGnuMagic);
  return block;
}

void put_pair(Block& block, std::size_t at, const SparseSegment& segment) {
  put_unsigned(block, {at, 12}, segment.offset);
  put_unsigned(block, {at + 12, 12}, segment.length);
}

}  // namespace

// Chooses the flag for writing. Other has no flag of its own and falls back to '0', so
// begin_entry() refuses that kind before it gets here.
char tar_type_flag(TarEntryKind kind) {
  switch (kind) {
    case TarEntryKind::Regular:
      return '0';
    case TarEntryKind::HardLink:
      return '1';
    case TarEntryKind::SymbolicLink:
      return '2';
    case TarEntryKind::CharacterDevice:
      return '3';
    case TarEntryKind::BlockDevice:
      return '4';
    case TarEntryKind::Directory:
      return '5';
    case TarEntryKind::Fifo:
      return '6';
    case TarEntryKind::Contiguous:
      return '7';
    case TarEntryKind::GnuSparse:
      return 'S';
    case TarEntryKind::GlobalExtendedHeader:
      return 'g';
    case TarEntryKind::Other:
      break;
  }
  return '0';
}

// Not an exact inverse of tar_type_flag(): the NUL flag and '0' both mean a regular file, and each
// unlisted flag becomes Other. TarEntry::type_flag keeps the original character.
TarEntryKind tar_kind_of_flag(char flag) {
  switch (flag) {
    case '\0':
    case '0':
      return TarEntryKind::Regular;
    case '1':
      return TarEntryKind::HardLink;
    case '2':
      return TarEntryKind::SymbolicLink;
    case '3':
      return TarEntryKind::CharacterDevice;
    case '4':
      return TarEntryKind::BlockDevice;
    case '5':
      return TarEntryKind::Directory;
    case '6':
      return TarEntryKind::Fifo;
    case '7':
      return TarEntryKind::Contiguous;
    case 'S':
      return TarEntryKind::GnuSparse;
    case 'g':
      return TarEntryKind::GlobalExtendedHeader;
    default:
      return TarEntryKind::Other;
  }
}

std::expected<std::uint32_t, std::string> TarEntry::mode() const {
  return entry_field<std::uint32_t>(*this, kMode, "mode");
}
std::expected<std::uint64_t, std::string> TarEntry::uid() const {
  return entry_field<std::uint64_t>(*this, kUid, "uid");
}
std::expected<std::uint64_t, std::string> TarEntry::gid() const {
  return entry_field<std::uint64_t>(*this, kGid, "gid");
}
// Signed, since times before the epoch are stored as negative base-256 numbers.
std::expected<std::int64_t, std::string> TarEntry::mtime() const {
  return entry_field<std::int64_t>(*this, kMtime, "mtime");
}
std::expected<std::uint32_t, std::string> TarEntry::device_major() const {
  return entry_field<std::uint32_t>(*this, kDevMajor, "device major");
}
std::expected<std::uint32_t, std::string> TarEntry::device_minor() const {
  return entry_field<std::uint32_t>(*this, kDevMinor, "device minor");
}

// --- TarReader -----------------------------------------------------------------------------

TarReader::TarReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

// Returns false just for an end that falls exactly on a block boundary and only if end_allowed is
// set; an end in the middle of a block is an error either way.
std::expected<bool, std::string> TarReader::read_block(Block& block, bool end_allowed) {
  std::size_t filled = 0;
  // The source may deliver fewer bytes than asked for, so the block is collected over several
  // reads. Zero bytes mean the end of the source.
  while (filled < kTarBlockSize) {
    auto got = source_->read(block.data() + filled, kTarBlockSize - filled);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      if (filled == 0 && end_allowed) return false;
      return std::unexpected(std::string("unexpected end of archive"));
    }
    filled += *got;
  }
  offset_ += kTarBlockSize;
  return true;
}

// Reads the current entry's stored bytes and stops at their end, before the padding. A result of 0
// thus means that nothing is left or wanted, whereas a source that ends too early gives an error.
std::expected<std::size_t, std::string> TarReader::read_stored(char* buffer, std::size_t size) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, stored_left_));
  if (want == 0) return 0;
  auto got = source_->read(buffer, want);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::unexpected(std::string("unexpected end of archive"));
  stored_left_ -= *got;
  offset_ += *got;
  return *got;
}

// Consumes exactly count bytes in chunks, appending them to kept, or dropping them when kept is
// null. Memory for kept grows with the bytes that really arrive, not with the announced count.
std::expected<void, std::string> TarReader::take(std::uint64_t count, std::string* kept) {
  std::array<char, 16384> chunk;
  while (count > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
    auto got = source_->read(chunk.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(std::string("unexpected end of archive"));
    if (kept != nullptr) kept->append(chunk.data(), *got);
    count -= *got;
    offset_ += *got;
  }
  return {};
}

std::expected<void, std::string> TarReader::skip_stored(std::uint64_t count) { return take(count, nullptr); }

// Moves the source to the next header and resets the state of the entry. Content that the caller
// did not read is read and dropped here, because the source can not seek as it is used.
std::expected<void, std::string> TarReader::leave_entry() {
  if (auto skipped = skip_stored(stored_left_ + padding_left_); !skipped) return std::unexpected(skipped.error());
  stored_left_ = 0;
  padding_left_ = 0;
  sparse_.clear();
  sparse_index_ = 0;
  logical_pos_ = 0;
  logical_size_ = 0;
  sparse_entry_ = false;
  return {};
}

std::expected<void, std::string> TarReader::end_archive() {
  // Read the source to its end, so a compressed stream checks its trailer: a damaged stream may
  // decode into wrong bytes that only the checksum there reveals.
  std::array<char, 16384> scratch;
  // Whatever follows the first zero block is discarded, so a second zero block is neither required
  // nor checked.
  while (true) {
    auto got = source_->read(scratch.data(), scratch.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    offset_ += *got;
  }
  // Set after the source has been drained without error; later calls of next() then report the end
  // without touching the source.
  ended_ = true;
  return {};
}

// The content of a long-name or PAX record, read as it arrives rather than trusting its size.
std::expected<std::string, std::string> TarReader::read_record(std::uint64_t size, std::uint64_t header_offset) {
  if (size > kMaxHeldEntryBytes) {
    return std::unexpected(
        fmt::format("archive header at byte {} declares a metadata record of {} bytes, more than the {} bytes allowed",
                    header_offset, size, kMaxHeldEntryBytes));
  }
  std::string data;
  if (auto taken = take(size, &data); !taken) return std::unexpected(taken.error());
  // Records are padded like file content, and the padding must be consumed for the next header to
  // start on a block boundary.
  if (auto skipped = skip_stored(padding_for(size)); !skipped) return std::unexpected(skipped.error());
  return data;
}

// Loads the map of a sparse entry and switches read() to sparse mode. The extension blocks lie
// between the header and the data and are not part of the stored size, so this has to run before
// any content is read.
std::expected<void, std::string> TarReader::read_sparse_map(const Block& block, TarEntry& entry) {
  const std::string bad_map = fmt::format("archive entry {} has an invalid sparse map", entry.path);
  auto pairs = read_sparse_pairs(block, kSparseMap, kSparseInHeader);
  const auto real_size = parse_field<std::uint64_t>(block, kRealSize);
  if (!pairs || !real_size) return std::unexpected(bad_map);
  bool more = block[kIsExtended] != '\0';
  while (more) {
    Block extension;
    auto read = read_block(extension, false);
    if (!read) return std::unexpected(read.error());
    auto extra = read_sparse_pairs(extension, 0, kSparseInExtension);
    if (!extra) return std::unexpected(bad_map);
    pairs->insert(pairs->end(), extra->begin(), extra->end());
    more = extension[kExtensionIsExtended] != '\0';
  }
  // entry.size still holds the stored byte count here, and the map is checked against it; it
  // becomes the real file size in the next step.
  if (!sparse_map_is_valid(*pairs, *real_size, entry.size)) return std::unexpected(bad_map);
  entry.size = *real_size;
  entry.sparse_segments = *pairs;
  sparse_ = std::move(*pairs);
  logical_size_ = *real_size;
  sparse_entry_ = true;
  return {};
}

// Advances to the next entry, or returns an empty optional at the end of the archive. The previous
// entry's remaining content is lost, so it must be read before this call.
std::expected<std::optional<TarEntry>, std::string> TarReader::next() {
  if (ended_) return std::optional<TarEntry>();
  if (auto left = leave_entry(); !left) return std::unexpected(left.error());
  // Lives for one call, so held records affect the one entry returned and do not leak into later
  // ones.
  HeldRecords held;
  while (true) {
    const std::uint64_t header_offset = offset_;
    Block block;
    // With a record pending, the source may not end here: the header it belongs to must still
    // come.
    auto got = read_block(block, !held.pending);
    if (!got) return std::unexpected(got.error());
    if (!*got || is_zero_block(block)) {
      if (held.pending) return std::unexpected(std::string("unexpected end of archive"));
      if (auto ended = end_archive(); !ended) return std::unexpected(ended.error());
      return std::optional<TarEntry>();
    }
    const auto header_size = checked_header_size(block, header_offset);
    if (!header_size) return std::unexpected(header_size.error());
    const char flag = block[kTypeFlag];
    if (is_held_record_flag(flag)) {
      auto data = read_record(*header_size, header_offset);
      if (!data) return std::unexpected(data.error());
      if (auto kept = hold_record(flag, std::move(*data), header_offset, held); !kept) {
        return std::unexpected(kept.error());
      }
      continue;
    }
    TarEntry entry = entry_from_header(block, *header_size, held);
    // Saved before read_sparse_map() changes entry.size, because skipping and padding go by the
    // bytes in the archive. A sparse file of 4196 bytes may occupy only 612 here, with 412 bytes
    // of padding.
    const std::uint64_t stored = entry.size;
    if (entry.kind == TarEntryKind::GnuSparse) {
      if (auto mapped = read_sparse_map(block, entry); !mapped) return std::unexpected(mapped.error());
    }
    stored_left_ = stored;
    padding_left_ = padding_for(stored);
    return std::optional<TarEntry>(std::move(entry));
  }
}

// May return fewer bytes than asked for, since one call stays within a single piece or hole. With
// pieces (0, 512) and (4096, 100) in a 4196-byte file, large reads return 512 data bytes, 3584
// zeros, 100 data bytes and then 0.
std::expected<std::size_t, std::string> TarReader::read(char* buffer, std::size_t size) {
  if (!sparse_entry_) return read_stored(buffer, size);
  // A sparse file reads as its stored pieces at their offsets with zeros in between.
  while (sparse_index_ < sparse_.size() &&
         logical_pos_ >= sparse_[sparse_index_].offset + sparse_[sparse_index_].length) {
    ++sparse_index_;
  }
  // Zero means the end of the content, but also the answer to a request for zero bytes, so callers
  // that loop must pass a non-empty buffer.
  if (size == 0 || logical_pos_ >= logical_size_) return 0;
  if (sparse_index_ < sparse_.size() && logical_pos_ >= sparse_[sparse_index_].offset) {
    const SparseSegment& segment = sparse_[sparse_index_];
    const std::uint64_t left = segment.offset + segment.length - logical_pos_;
    auto got = read_stored(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
    if (!got) return got;
    logical_pos_ += *got;
    return got;
  }
  // Past the last piece, the hole reaches to the end of the file.
  const std::uint64_t hole_end = sparse_index_ < sparse_.size() ? sparse_[sparse_index_].offset : logical_size_;
  const auto zeros = static_cast<std::size_t>(std::min<std::uint64_t>(size, hole_end - logical_pos_));
  std::memset(buffer, 0, zeros);
  logical_pos_ += zeros;
  return zeros;
}

// Collects the content from the current position to the entry's end, so bytes already taken with
// read() are missing from the result.
std::expected<std::string, std::string> TarReader::read_all() {
  std::string content;
  std::array<char, 16384> chunk;
  while (true) {
    auto got = read(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return content;
    content.append(chunk.data(), *got);
  }
}

// Holes come out of read() as zeros and are written like other data.
std::expected<void, std::string> TarReader::copy_to_fd(int fd) {
  FdSink sink(fd);
  std::array<char, 65536> chunk;
  while (true) {
    auto got = read(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (auto written = sink.write(std::string_view(chunk.data(), *got)); !written) return written;
  }
}

// --- TarWriter -----------------------------------------------------------------------------

TarWriter::TarWriter(ByteSink& sink) : sink_(sink) {}

// Ends the current entry by padding its data to a block. Each begin call and finish() run it
// first, so missing data is noticed there, before another header goes out.
std::expected<void, std::string> TarWriter::close_entry() {
  if (data_left_ != 0) {
    return std::unexpected(fmt::format("archive entry {} is shorter than its header says", current_));
  }
  static constexpr std::array<char, kTarBlockSize> kZeros{};
  const std::uint64_t padding = padding_for(data_written_);
  // Reset before the padding is written, so that the next entry counts its own data from zero.
  data_written_ = 0;
  if (padding == 0) return {};
  return sink_.write(std::string_view(kZeros.data(), static_cast<std::size_t>(padding)));
}

// Writes a complete record, header and padded name, ahead of the entry it names. It bypasses
// write_data() and its counters, so the previous entry must already be closed.
std::expected<void, std::string> TarWriter::write_long_name(std::string_view name) {
  Block block = gnu_block(kLongLinkName, 'L');
  put_unsigned(block, kMode, 0644);
  put_unsigned(block, kUid, 0);
  put_unsigned(block, kGid, 0);
  // The closing NUL counts towards the size: a name of 150 bytes gives 151, followed by 361 bytes
  // of padding.
  put_unsigned(block, kSize, name.size() + 1);
  put_unsigned(block, kMtime, 0);
  seal(block);
  if (auto written = sink_.write(std::string_view(block.data(), block.size())); !written) return written;
  std::string data(name);
  data.push_back('\0');
  data.append(static_cast<std::size_t>(padding_for(data.size())), '\0');
  return sink_.write(data);
}

namespace {

// Fills the fields that plain and sparse entries share and leaves the checksum open, because
// begin_sparse_entry() still adds its map before sealing. size_field is the stored byte count, not
// necessarily header.size.
Block entry_block(const TarHeader& header, char flag, std::uint64_t size_field) {
  Block block = gnu_block(header.name, flag);
  put_unsigned(block, kMode, header.mode);
  put_unsigned(block, kUid, header.uid);
  put_unsigned(block, kGid, header.gid);
  put_unsigned(block, kSize, size_field);
  put_signed(block, kMtime, header.mtime);
  if (header.kind == TarEntryKind::CharacterDevice || header.kind == TarEntryKind::BlockDevice) {
    put_unsigned(block, kDevMajor, header.device_major);
    put_unsigned(block, kDevMinor, header.device_minor);
  }
  return block;
}

}  // namespace

std::expected<void, std::string> TarWriter::begin_entry(const TarHeader& header) {
  if (auto closed = close_entry(); !closed) return closed;
  if (header.kind == TarEntryKind::GnuSparse || header.kind == TarEntryKind::GlobalExtendedHeader ||
      header.kind == TarEntryKind::Other) {
    return std::unexpected(fmt::format("archive entry {} is of a kind that can not be written this way", header.name));
  }
  if (header.name.size() > kName.length) {
    if (auto written = write_long_name(header.name); !written) return written;
  }
  const bool has_data = header.kind == TarEntryKind::Regular || header.kind == TarEntryKind::Contiguous;
  // For kinds without content, header.size is ignored and zero is written, so no write_data() call
  // with bytes is accepted for them.
  const std::uint64_t size = has_data ? header.size : 0;
  Block block = entry_block(header, tar_type_flag(header.kind), size);
  seal(block);
  if (auto written = sink_.write(std::string_view(block.data(), block.size())); !written) return written;
  current_ = header.name;
  data_left_ = size;
  return {};
}

std::expected<void, std::string> TarWriter::begin_sparse_entry(const TarHeader& header,
                                                               const std::vector<SparseSegment>& segments) {
  if (auto closed = close_entry(); !closed) return closed;
  std::uint64_t stored = 0;
  std::uint64_t previous_end = 0;
  for (const SparseSegment& segment : segments) {
    // Readers take each piece's data from a fresh block, so only a piece that ends the file
    // may end inside a block.
    const bool aligned = segment.offset % kTarBlockSize == 0 &&
                         (segment.length % kTarBlockSize == 0 || segment.offset + segment.length == header.size);
    // Requires ordered pieces that do not overlap and stay inside the file. The room test uses a
    // subtraction guarded by the offset test, as in sparse_map_is_valid().
    if (segment.offset < previous_end || segment.offset > header.size ||
        segment.length > header.size - segment.offset || !aligned) {
      return std::unexpected(fmt::format("archive entry {} has an invalid sparse map", header.name));
    }
    previous_end = segment.offset + segment.length;
    stored += segment.length;
  }
  // A file that ends in a hole records its end as an empty piece there.
  std::vector<SparseSegment> map = segments;
  // A 10000-byte file with the single piece (0, 4096) gets the extra pair (10000, 0). The stored
  // size stays 4096.
  if (map.empty() || previous_end < header.size) map.push_back({header.size, 0});

  if (header.name.size() > kName.length) {
    if (auto written = write_long_name(header.name); !written) return written;
  }
  // The ordinary size field carries the stored bytes and the real-size field the full length. The
  // caller then passes just the pieces' data to write_data(), in map order and without the holes.
  Block block = entry_block(header, 'S', stored);
  put_unsigned(block, kRealSize, header.size);
  const std::size_t in_header = std::min(map.size(), kSparseInHeader);
  for (std::size_t i = 0; i < in_header; ++i) put_pair(block, kSparseMap + i * kSparsePairLength, map[i]);
  if (map.size() > kSparseInHeader) block[kIsExtended] = 1;
  seal(block);
  std::string out(block.data(), block.size());
  // Distributes the remaining pairs over extension blocks. With 30 pairs, 4 go into the header, 21
  // into a first extension whose flag is set, and 5 into a second one whose flag stays zero.
  for (std::size_t next = kSparseInHeader; next < map.size(); next += kSparseInExtension) {
    Block extension{};
    const std::size_t count = std::min(map.size() - next, kSparseInExtension);
    for (std::size_t i = 0; i < count; ++i) put_pair(extension, i * kSparsePairLength, map[next + i]);
    if (next + count < map.size()) extension[kExtensionIsExtended] = 1;
    out.append(extension.data(), extension.size());
  }
  if (auto written = sink_.write(out); !written) return written;
  current_ = header.name;
  data_left_ = stored;
  return {};
}

std::expected<void, std::string> TarWriter::write_data(std::string_view bytes) {
  // Checked before anything is written, so a call that is too long leaves the archive unchanged.
  if (bytes.size() > data_left_) {
    return std::unexpected(fmt::format("archive entry {} is longer than its header says", current_));
  }
  if (auto written = sink_.write(bytes); !written) return written;
  data_left_ -= bytes.size();
  data_written_ += bytes.size();
  return {};
}

// Closes the last entry and writes two zero blocks as the end mark. Without this call the last
// entry may lack its padding.
std::expected<void, std::string> TarWriter::finish() {
  if (auto closed = close_entry(); !closed) return closed;
  static constexpr std::array<char, 2 * kTarBlockSize> kEnd{};
  return sink_.write(std::string_view(kEnd.data(), kEnd.size()));
}

}  // namespace davuriderivo::oci
