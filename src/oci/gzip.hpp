#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <zlib.h>

#include "oci/byte_stream.hpp"

namespace davuriderivo::oci {

/// Size of the compressed-side buffer of both directions (32 KiB).
inline constexpr std::size_t kGzipBufferSize = 32768;

/// Decompresses one gzip member read from another source, 32 KiB of input at a time.
/// Data after the member's trailer is ignored.
class GzipDecoder final : public ByteSource {
 public:
  explicit GzipDecoder(std::unique_ptr<ByteSource> upstream);
  ~GzipDecoder() override;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Fails with "corrupt gzip stream: <reason>" for damaged data (CRC and length included), or
  /// "gzip stream ended unexpectedly" when the input stops before the trailer; the upstream's
  /// errors pass through. A failure repeats on every later call.
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override;

 private:
  std::unique_ptr<ByteSource> upstream_;
  z_stream stream_{};
  std::array<unsigned char, kGzipBufferSize> input_{};
  bool input_ended_ = false;
  bool finished_ = false;
  std::string error_;
};

/// Compresses into one gzip member at level 6 with a fixed 10-byte header (no name, no time,
/// operating system byte 255), so equal input always gives equal bytes.
class GzipEncoder final : public ByteSink {
 public:
  /// `downstream` must outlive the encoder.
  explicit GzipEncoder(ByteSink& downstream);
  ~GzipEncoder() override;
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  /// Fails with the downstream's error text, or a zlib message.
  std::expected<void, std::string> write(std::string_view bytes) override;
  /// Flushes the deflate stream and writes the CRC-32 and length trailer; nothing may be written after.
  std::expected<void, std::string> finish();

 private:
  std::expected<void, std::string> pump(int flush);

  ByteSink& downstream_;
  z_stream stream_{};
  gz_header header_{};
  bool ready_ = false;
  bool finished_ = false;
  std::array<unsigned char, kGzipBufferSize> output_{};
};

}  // namespace davuriderivo::oci
