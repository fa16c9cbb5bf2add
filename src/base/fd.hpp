#pragma once

#include <expected>

namespace davuriderivo::base {

/// The one owner of a file descriptor. It closes the descriptor once: when destroyed, reset or
/// assigned over. Moving hands the descriptor over and leaves -1 behind; -1 is "none". A close is
/// never retried: after EINTR the descriptor is already gone, and a retry could close another
/// thread's new one.
class UniqueFd {
 public:
  UniqueFd() = default;
  /// Takes over `fd` (-1 for none).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  /// The descriptor, still owned; -1 when none.
  int get() const noexcept { return fd_; }
  /// Whether a descriptor is held.
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up without closing it; -1 when none.
  int release() noexcept;
  /// Closes the held descriptor, if any (a failing close is not reported), and takes over `fd`.
  void reset(int fd = -1) noexcept;
  /// Closes now, for a writer that must report a failing close: 0, or -1 with errno set (also
  /// when nothing is held: EBADF). Holds none afterwards either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

/// Both ends of a pipe, each owned.
struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

/// A new pipe whose ends are closed on exec. Fails with the error number of pipe2.
std::expected<PipeFds, int> open_pipe();

}  // namespace davuriderivo::base
