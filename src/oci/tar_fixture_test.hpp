#pragma once
// Hand-built tar and gzip bytes for the archive tests, made without the module's own writer and
// encoder so that a fault in them cannot hide a fault in the reader.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace davuriderivo::oci::fixture {

/// One header as a test wants it; numeric fields are written as the given text.
struct RawHeader {
  std::string name;
  char flag = '0';
  std::string mode = "0000644";
  std::string size;  ///< empty: the content's length in octal
  std::string link;
  std::string prefix;          ///< ustar name prefix
  bool gnu_magic = false;      ///< "ustar  " instead of "ustar\0" "00"
  std::string raw_size_field;  ///< when set, copied into the size field as is (e.g. base-256)
  std::string raw_mode_field;  ///< when set, copied into the mode field as is
};

inline void put(std::string& block, std::size_t offset, const std::string& text) {
  std::memcpy(block.data() + offset, text.data(), text.size());
}

inline std::string octal(unsigned long long value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llo", digits, value);
  return buffer;
}

/// A 512-byte header with a valid checksum.
inline std::string header(const RawHeader& raw, std::size_t content_size) {
  std::string block(512, '\0');
  put(block, 0, raw.name.substr(0, 100));
  put(block, 100, raw.raw_mode_field.empty() ? raw.mode : raw.raw_mode_field);
  put(block, 108, "0001750");
  put(block, 116, "0001750");
  put(block, 124,
      !raw.raw_size_field.empty() ? raw.raw_size_field
      : raw.size.empty()          ? octal(content_size, 11)
                                  : raw.size);
  put(block, 136, "14723522100");
  block[156] = raw.flag;
  put(block, 157, raw.link.substr(0, 100));
  if (raw.gnu_magic) {
    put(block, 257, std::string("ustar  \0", 8));
  } else {
    put(block, 257,
        std::string("ustar\0"
                    "00",
                    8));
    put(block, 345, raw.prefix);
  }
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  put(block, 148, octal(sum, 6));
  block[154] = '\0';
  return block;
}

inline std::string padded(std::string content) {
  content.append((512 - content.size() % 512) % 512, '\0');
  return content;
}

/// Header plus content padded to the block size.
inline std::string entry(const RawHeader& raw, const std::string& content = "") {
  return header(raw, content.size()) + padded(content);
}

inline std::string file(const std::string& name, const std::string& content, const std::string& mode = "0000644") {
  return entry({.name = name, .flag = '0', .mode = mode}, content);
}

inline std::string folder(const std::string& name) { return entry({.name = name, .flag = '5', .mode = "0000755"}); }

/// The two zero blocks that close an archive.
inline std::string end() { return std::string(1024, '\0'); }

/// A GNU long-name ('L') or long-link ('K') record for the entry after it.
inline std::string gnu_long(char flag, const std::string& name) {
  return entry({.name = "././@LongLink", .flag = flag, .gnu_magic = true}, name + std::string(1, '\0'));
}

/// One PAX record "<length> key=value\n".
inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

/// A PAX extended header ('x' for the next entry, 'g' global) holding the records.
inline std::string pax(char flag, const std::string& records, const std::string& name = "PaxHeader") {
  return entry({.name = name, .flag = flag}, records);
}

/// Recomputes the checksum of a header block after a test changed it.
inline void reseal(std::string& block) {
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(block[i]);
  put(block, 148, octal(sum, 6));
  block[154] = '\0';
}

/// A GNU sparse ('S') entry of `real_size` bytes whose data pieces (offset, length) hold `data`
/// in order; pieces past the fourth go into extension blocks.
inline std::string sparse(const std::string& name, unsigned long long real_size,
                          const std::vector<std::pair<unsigned long long, unsigned long long>>& pieces,
                          const std::string& data) {
  std::string block = header({.name = name, .flag = 'S', .gnu_magic = true}, data.size());
  std::vector<std::string> extensions;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string pair = octal(pieces[i].first, 11) + std::string(1, '\0') + octal(pieces[i].second, 11);
    if (i < 4) {
      put(block, 386 + i * 24, pair);
    } else {
      const std::size_t slot = (i - 4) % 21;
      if (slot == 0) extensions.emplace_back(512, '\0');
      put(extensions.back(), slot * 24, pair);
    }
  }
  if (!extensions.empty()) block[482] = 1;
  for (std::size_t i = 0; i + 1 < extensions.size(); ++i) extensions[i][504] = 1;
  put(block, 483, octal(real_size, 11));
  reseal(block);
  std::string out = block;
  for (const std::string& extension : extensions) out += extension;
  return out + padded(data);
}

/// The error of a result, or "" when it succeeded.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

/// One gzip member of the bytes, made with zlib directly.
inline std::string gzip(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

/// The content of one gzip member, decoded with zlib directly; empty when it does not decode.
inline std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
  std::string out;
  std::vector<char> chunk(1 << 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(status, Z_STREAM_END);
  return status == Z_STREAM_END ? out : std::string();
}

}  // namespace davuriderivo::oci::fixture
