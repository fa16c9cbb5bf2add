#include "oci/gzip.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace davuriderivo::oci {
namespace {

// Gzip wrapper with the largest window: 15 window bits plus 16.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kLevel = 6;
constexpr int kMemLevel = 8;

// The writer fills buffers of this size and queues at most kQueuedBuffers of them: enough to
// ride out the unevenness of either side, small next to the archives that take long.
constexpr std::size_t kQueuedBufferSize = std::size_t{256} * 1024;
constexpr std::size_t kQueuedBuffers = 4;

std::string zlib_reason(const z_stream& stream, const char* fallback) {
  return stream.msg != nullptr ? std::string(stream.msg) : std::string(fallback);
}

}  // namespace

GzipDecoder::GzipDecoder(std::unique_ptr<ByteSource> upstream) : upstream_(std::move(upstream)) {
  if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK) {
    error_ = "corrupt gzip stream: " + zlib_reason(stream_, "decoder could not start");
  }
}

GzipDecoder::~GzipDecoder() { inflateEnd(&stream_); }

std::expected<std::size_t, std::string> GzipDecoder::read(char* buffer, std::size_t size) {
  if (!error_.empty()) return std::unexpected(error_);
  if (finished_ || size == 0) return 0;
  const auto capacity = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
  stream_.next_out = reinterpret_cast<Bytef*>(buffer);
  stream_.avail_out = capacity;
  while (true) {
    if (stream_.avail_in == 0 && !input_ended_) {
      auto got = upstream_->read(reinterpret_cast<char*>(input_.data()), input_.size());
      if (!got) {
        error_ = got.error();
        return std::unexpected(error_);
      }
      if (*got == 0) input_ended_ = true;
      stream_.next_in = input_.data();
      stream_.avail_in = static_cast<uInt>(*got);
    }
    const int status = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = capacity - stream_.avail_out;
    if (status == Z_STREAM_END) {
      finished_ = true;
      return produced;
    }
    if (status == Z_OK || status == Z_BUF_ERROR) {
      if (produced > 0) return produced;
      if (status == Z_BUF_ERROR && input_ended_ && stream_.avail_in == 0) {
        error_ = "gzip stream ended unexpectedly";
        return std::unexpected(error_);
      }
      continue;
    }
    error_ = "corrupt gzip stream: " + zlib_reason(stream_, "invalid data");
    return std::unexpected(error_);
  }
}

GzipEncoder::GzipEncoder(ByteSink& downstream) : downstream_(downstream) {
  if (deflateInit2(&stream_, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) return;
  header_.text = 0;
  header_.time = 0;
  header_.os = 255;
  header_.extra = Z_NULL;
  header_.name = Z_NULL;
  header_.comment = Z_NULL;
  header_.hcrc = 0;
  ready_ = deflateSetHeader(&stream_, &header_) == Z_OK;
}

GzipEncoder::~GzipEncoder() { deflateEnd(&stream_); }

std::expected<void, std::string> GzipEncoder::pump(int flush) {
  while (true) {
    stream_.next_out = output_.data();
    stream_.avail_out = static_cast<uInt>(output_.size());
    const int status = deflate(&stream_, flush);
    if (status == Z_STREAM_ERROR) {
      return std::unexpected("gzip compression failed: " + zlib_reason(stream_, "stream error"));
    }
    const std::size_t produced = output_.size() - stream_.avail_out;
    if (produced > 0) {
      auto written = downstream_.write(std::string_view(reinterpret_cast<const char*>(output_.data()), produced));
      if (!written) return written;
    }
    if (flush == Z_FINISH) {
      if (status == Z_STREAM_END) return {};
    } else if (stream_.avail_in == 0 && stream_.avail_out != 0) {
      return {};
    }
  }
}

std::expected<void, std::string> GzipEncoder::write(std::string_view bytes) {
  if (!ready_) return std::unexpected(std::string("gzip compression failed: encoder could not start"));
  if (finished_) return std::unexpected(std::string("gzip compression failed: stream already finished"));
  while (!bytes.empty()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(chunk);
    if (auto pumped = pump(Z_NO_FLUSH); !pumped) return pumped;
    bytes.remove_prefix(chunk);
  }
  return {};
}

std::expected<void, std::string> GzipEncoder::finish() {
  if (!ready_) return std::unexpected(std::string("gzip compression failed: encoder could not start"));
  if (finished_) return {};
  stream_.next_in = Z_NULL;
  stream_.avail_in = 0;
  if (auto pumped = pump(Z_FINISH); !pumped) return pumped;
  finished_ = true;
  return {};
}

ThreadedGzipEncoder::ThreadedGzipEncoder(ByteSink& downstream) : encoder_(downstream) {
  filling_.reserve(kQueuedBufferSize);
  thread_ = std::thread([this] { run(); });
}

ThreadedGzipEncoder::~ThreadedGzipEncoder() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    drop_queued_ = true;
  }
  queued_or_closed_.notify_one();
  thread_.join();
}

std::expected<void, std::string> ThreadedGzipEncoder::write(std::string_view bytes) {
  if (stopped_) return std::unexpected(std::string("gzip compression failed: stream already finished"));
  while (!bytes.empty()) {
    const std::size_t taken = std::min(bytes.size(), kQueuedBufferSize - filling_.size());
    filling_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (filling_.size() == kQueuedBufferSize) {
      if (auto sent = send(); !sent) return sent;
    }
  }
  return {};
}

std::expected<void, std::string> ThreadedGzipEncoder::send() {
  std::unique_lock lock(mutex_);
  room_or_failed_.wait(lock, [this] { return queue_.size() < kQueuedBuffers || failed_; });
  if (failed_) return std::unexpected(error_);
  queue_.push_back(std::move(filling_));
  if (spare_.empty()) {
    filling_ = std::string();
    filling_.reserve(kQueuedBufferSize);
  } else {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  queued_or_closed_.notify_one();
  return {};
}

std::expected<void, std::string> ThreadedGzipEncoder::stop(bool end_stream) {
  if (!stopped_) {
    stopped_ = true;
    {
      const std::lock_guard lock(mutex_);
      if (!filling_.empty()) queue_.push_back(std::move(filling_));
      closed_ = true;
      end_stream_ = end_stream;
    }
    queued_or_closed_.notify_one();
    thread_.join();
  }
  if (failed_) return std::unexpected(error_);
  return {};
}

std::expected<void, std::string> ThreadedGzipEncoder::finish() { return stop(true); }

std::expected<void, std::string> ThreadedGzipEncoder::drain() { return stop(false); }

void ThreadedGzipEncoder::run() {
  std::string buffer;
  bool end_stream = false;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (buffer.capacity() > 0) spare_.push_back(std::move(buffer));
      queued_or_closed_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (drop_queued_ || queue_.empty()) {
        end_stream = end_stream_ && !drop_queued_;
        break;
      }
      buffer = std::move(queue_.front());
      queue_.pop_front();
    }
    room_or_failed_.notify_one();
    auto written = encoder_.write(buffer);
    if (!written) {
      {
        const std::lock_guard lock(mutex_);
        failed_ = true;
        error_ = std::move(written.error());
      }
      room_or_failed_.notify_one();
      return;
    }
    buffer.clear();
  }
  if (!end_stream) return;
  if (auto finished = encoder_.finish(); !finished) {
    const std::lock_guard lock(mutex_);
    failed_ = true;
    error_ = std::move(finished.error());
  }
}

}  // namespace davuriderivo::oci
