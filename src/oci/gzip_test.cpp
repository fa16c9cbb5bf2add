#include "oci/gzip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <type_traits>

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

// Bytes deflate cannot shrink, so every one of them reaches the downstream.
std::string incompressible(std::size_t size) {
  std::mt19937_64 random(11);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// Takes `room` bytes, then fails as a full disk does.
class FillingSink final : public ByteSink {
 public:
  explicit FillingSink(std::size_t room) : room_(room) {}
  std::expected<void, std::string> write(std::string_view bytes) override {
    if (bytes.size() > room_) return std::unexpected(std::string("No space left on device (os error 28)"));
    room_ -= bytes.size();
    taken_.append(bytes);
    return {};
  }
  const std::string& taken() const { return taken_; }

 private:
  std::size_t room_;
  std::string taken_;
};

// Cuts `input` into writes of the sizes in `pieces`, taken in turn.
std::vector<std::string_view> cut(const std::string& input, const std::vector<std::size_t>& pieces) {
  std::vector<std::string_view> writes;
  std::string_view rest = input;
  for (std::size_t i = 0; !rest.empty(); ++i) {
    const std::size_t size = std::min(rest.size(), pieces[i % pieces.size()]);
    writes.push_back(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  return writes;
}

struct Outcome {
  std::string error;  // empty: every step succeeded
  std::string downstream;
};

// Feeds `writes` until one fails, then finishes the stream (or, threaded, drains it when `end` is false).
template <typename Encoder>
Outcome feed(const std::vector<std::string_view>& writes, std::size_t room, bool end) {
  FillingSink sink(room);
  Outcome outcome;
  {
    Encoder encoder(sink);
    for (const std::string_view bytes : writes) {
      if (auto written = encoder.write(bytes); !written) {
        outcome.error = written.error();
        break;
      }
    }
    if constexpr (std::is_same_v<Encoder, ThreadedGzipEncoder>) {
      auto stopped = end ? encoder.finish() : encoder.drain();
      if (!stopped && outcome.error.empty()) outcome.error = stopped.error();
    } else if (end && outcome.error.empty()) {
      if (auto finished = encoder.finish(); !finished) outcome.error = finished.error();
    }
  }
  outcome.downstream = sink.taken();
  return outcome;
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

TEST(ThreadedGzipEncoder, WritesTheBytesOfTheOneThreadEncoderHoweverTheInputIsCut) {
  struct Case {
    std::string label;
    std::string input;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> table = {
      {"nothing", "", {1}},
      {"one small write", sample(1000), {1000}},
      {"tar-sized writes across many buffers", sample(1500000), {512, 65536, 1024, 300}},
      {"one write larger than the whole queue", incompressible(3 << 20) + sample(1 << 20), {4 << 20}},
      {"uneven writes", incompressible(700000) + sample(900000), {1, 7, 262144, 262143, 99999}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    StringSink sink;
    ThreadedGzipEncoder encoder(sink);
    for (const std::string_view bytes : cut(c.input, c.pieces)) ASSERT_TRUE(encoder.write(bytes));
    ASSERT_TRUE(encoder.finish());
    EXPECT_TRUE(sink.bytes() == encode(c.input, std::max<std::size_t>(c.input.size(), 1)));
    EXPECT_EQ(fx::error_of(encoder.write("late")), "gzip compression failed: stream already finished");
  }
}

TEST(ThreadedGzipEncoder, FailsWhereTheOneThreadEncoderFailsAndDrainsWhatCameBefore) {
  const std::string input = incompressible((3 << 20) + 100003);
  const std::vector<std::string_view> writes = cut(input, {512, 65536});
  const std::size_t whole = encode(input, input.size()).size();
  const std::vector<std::pair<std::string, std::size_t>> rooms = {
      {"room for everything", std::numeric_limits<std::size_t>::max()},
      {"no room", 0},
      {"room for a third", whole / 3},
      {"room for all but the trailer", whole - 4},
  };
  for (const auto& [label, room] : rooms) {
    for (const bool end : {true, false}) {
      SCOPED_TRACE(label + (end ? ", finished" : ", drained"));
      const Outcome expected = feed<GzipEncoder>(writes, room, end);
      const Outcome threaded = feed<ThreadedGzipEncoder>(writes, room, end);
      EXPECT_EQ(threaded.error, expected.error);
      if (expected.error.empty()) {
        EXPECT_TRUE(threaded.downstream == expected.downstream);
      }
    }
  }
  // Dropped with its queue full, the encoder still ends its thread.
  StringSink sink;
  ThreadedGzipEncoder dropped(sink);
  ASSERT_TRUE(dropped.write(input));
}

}  // namespace
}  // namespace davuriderivo::oci
