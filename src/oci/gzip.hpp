#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

/// Compresses exactly as GzipEncoder does (equal bytes for equal input), on a thread of its own
/// behind a bounded queue of buffers, so that the writer goes on while what it wrote before is
/// compressed. finish(), drain() or the destructor joins the thread.
class ThreadedGzipEncoder final : public ByteSink {
 public:
  /// Starts the thread. `downstream` must outlive the encoder; only that thread writes to it.
  explicit ThreadedGzipEncoder(ByteSink& downstream);
  /// Drops what is still queued and joins the thread.
  ~ThreadedGzipEncoder() override;
  ThreadedGzipEncoder(const ThreadedGzipEncoder&) = delete;
  ThreadedGzipEncoder& operator=(const ThreadedGzipEncoder&) = delete;

  /// Queues a copy of `bytes`, waiting while the queue is full. Fails with the first error of
  /// the compression or the downstream once one happened.
  std::expected<void, std::string> write(std::string_view bytes) override;
  /// Compresses everything queued, ends the stream as GzipEncoder::finish does and joins the
  /// thread; fails with the first error of the compression or the downstream.
  std::expected<void, std::string> finish();
  /// Compresses everything written so far without ending the stream and joins the thread; fails
  /// with the first error of the compression or the downstream: what a GzipEncoder given the same
  /// writes would have failed with by then.
  std::expected<void, std::string> drain();

 private:
  std::expected<void, std::string> send();
  std::expected<void, std::string> stop(bool end_stream);
  void run();

  GzipEncoder encoder_;   // the thread's alone while it runs
  std::string filling_;   // the writer's alone
  bool stopped_ = false;  // the writer's alone
  std::mutex mutex_;
  std::condition_variable queued_or_closed_;
  std::condition_variable room_or_failed_;
  // Behind mutex_:
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  bool end_stream_ = false;
  bool drop_queued_ = false;
  bool failed_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace davuriderivo::oci
