/*
 * Implements the byte sources and sinks over memory, strings and file descriptors. Sources may
 * return fewer bytes than asked, so callers read until 0, while a sink's write returns success
 * only after taking everything.
 */
#include "oci/byte_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/paths.hpp"

namespace davuriderivo::oci {

std::expected<std::size_t, std::string> MemorySource::read(char* buffer, std::size_t size) {
  const std::size_t n = std::min(size, rest_.size());
  std::memcpy(buffer, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

std::expected<void, std::string> StringSink::write(std::string_view bytes) {
  bytes_.append(bytes);
  return {};
}

std::expected<std::size_t, std::string> FdSource::read(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means a signal arrived before any byte was read, so repeating the call loses nothing.
    if (errno != EINTR) return std::unexpected(base::os_error_text(errno));
  }
}

std::expected<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::os_error_text(errno));
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<FileSource>(new FileSource(std::move(fd)));
}

std::expected<std::size_t, std::string> FileSource::read(char* buffer, std::size_t size) {
  // A fresh FdSource per call is enough, since the kernel keeps the file position.
  return FdSource(fd_.get()).read(buffer, size);
}

std::expected<void, std::string> FdSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error_text(errno));
    }
    // A write may take only part of the bytes; the loop continues with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace davuriderivo::oci
