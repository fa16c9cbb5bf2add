/*
 * Moves descriptors between owners by exchanging fd_, so the field already holds its new value
 * before ::close runs on the old one.
 */
#include "base/fd.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace davuriderivo::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

int UniqueFd::close() noexcept {
  const int old = release();
  if (old < 0) {
    // ::close is not called for an empty owner, so errno is set by hand.
    errno = EBADF;
    return -1;
  }
  return ::close(old);
}

std::expected<PipeFds, int> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return PipeFds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace davuriderivo::base
