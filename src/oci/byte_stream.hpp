#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.hpp"

namespace davuriderivo::oci {

/// A forward-only source of bytes that archives are read from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads up to `size` bytes into `buffer`; 0 means the end. Fails with the source's error text.
  virtual std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) = 0;
};

/// A sink that archives are written to.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Takes all of `bytes`; fails with the sink's error text.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

/// Bytes held in memory; the caller keeps them alive while the source is read.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : rest_(bytes) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override;

 private:
  std::string_view rest_;
};

/// Appends everything written to a string.
class StringSink final : public ByteSink {
 public:
  std::expected<void, std::string> write(std::string_view bytes) override;
  /// Everything written so far.
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

/// Reads an open file descriptor (not owned); failures are the OS error text.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override;

 private:
  int fd_;
};

/// Reads a file it opens and owns (a verified blob file); read failures are the OS error text.
class FileSource final : public ByteSource {
 public:
  /// Opens `path` for reading. Fails with the OS error text.
  static std::expected<std::unique_ptr<FileSource>, std::string> open(const std::string& path);
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override;

 private:
  explicit FileSource(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

/// Writes to an open file descriptor (not owned); failures are the OS error text.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::expected<void, std::string> write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace davuriderivo::oci
