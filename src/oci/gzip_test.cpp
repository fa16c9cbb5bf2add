#include "oci/gzip.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "oci/byte_stream.hpp"
#include "oci/tar_fixture_test.hpp"

namespace davuriderivo::oci {
namespace {

namespace fx = fixture;

// Text with enough repetition to compress and enough noise to span many deflate blocks.
std::string sample(std::size_t size) {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) text += "line " + std::to_string(random() % 1000) + " of the sample\n";
  text.resize(size);
  return text;
}

std::string encode(const std::string& input, std::size_t piece) {
  StringSink sink;
  GzipEncoder encoder(sink);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    EXPECT_TRUE(encoder.write(std::string_view(input).substr(at, piece)));
  }
  EXPECT_TRUE(encoder.finish());
  return sink.bytes();
}

std::expected<std::string, std::string> decode(const std::string& bytes, std::size_t piece) {
  GzipDecoder decoder(std::make_unique<MemorySource>(bytes));
  std::string out;
  std::vector<char> buffer(piece);
  while (true) {
    auto got = decoder.read(buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
  }
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(GzipEncoder, FixedHeaderAndTrailerAroundALevelSixStream) {
  const std::string input = sample(200000);
  const std::string bytes = encode(input, 10000);
  ASSERT_GE(bytes.size(), 18u);
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
  EXPECT_EQ(little_endian(bytes, bytes.size() - 8), crc);
  EXPECT_EQ(little_endian(bytes, bytes.size() - 4), input.size());
  EXPECT_EQ(fx::gunzip(bytes), input);
  // The deflate data is zlib's level 6, however the input is cut into writes.
  EXPECT_EQ(bytes.substr(10), fx::gzip(input).substr(10));
  EXPECT_EQ(encode(input, 777), bytes);
  EXPECT_EQ(fx::gunzip(encode("", 1)), "");
}

TEST(GzipDecoder, DecodesThroughAnyBufferSizeAndIgnoresTrailingData) {
  const std::string input = sample(150000);
  for (const std::size_t piece : {1u, 511u, 65536u}) {
    auto decoded = decode(fx::gzip(input) + "trailing junk", piece);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(*decoded == input) << piece;
  }
}

TEST(GzipDecoder, DamagedStreamsFailAndKeepFailing) {
  const std::string good = fx::gzip(sample(100000));
  std::string bad_data = good;
  for (std::size_t i = 100; i < 140; ++i) bad_data[i] = static_cast<char>(~bad_data[i]);
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x10;
  const std::vector<std::pair<std::string, std::string>> table = {
      {bad_data, "corrupt gzip stream: "},
      {bad_crc, "corrupt gzip stream: incorrect data check"},
      {"plain text, not gzip", "corrupt gzip stream: incorrect header check"},
      {good.substr(0, good.size() / 2), "gzip stream ended unexpectedly"},
      {good.substr(0, good.size() - 3), "gzip stream ended unexpectedly"},
      {"", "gzip stream ended unexpectedly"},
  };
  for (const auto& [bytes, message] : table) {
    auto decoded = decode(bytes, 4096);
    ASSERT_FALSE(decoded) << message;
    EXPECT_TRUE(decoded.error().starts_with(message)) << decoded.error();
  }
  GzipDecoder decoder(std::make_unique<MemorySource>(bad_crc));
  std::vector<char> buffer(1 << 20);
  std::expected<std::size_t, std::string> got;
  do got = decoder.read(buffer.data(), buffer.size());
  while (got && *got > 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(fx::error_of(decoder.read(buffer.data(), 1)), got.error());
}

}  // namespace
}  // namespace davuriderivo::oci
