#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.hpp"

namespace davuriderivo::base {

/// An exclusive advisory lock (flock) on a file, held from construction until the object is
/// destroyed or assigned over; the process's end releases it too. Not inherited by child
/// processes. Releasing removes the lock file, and its folder when that is left empty, so nothing
/// stays behind in the temporary folder.
class FileLock {
 public:
  FileLock() = default;
  /// Takes over `fd` (the locked file), `dir_fd` (its folder, opened) and their names.
  FileLock(UniqueFd fd, UniqueFd dir_fd, std::string name, std::string dir)
      : fd_(std::move(fd)), dir_fd_(std::move(dir_fd)), name_(std::move(name)), dir_(std::move(dir)) {}
  ~FileLock();
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  /// Whether a lock is held.
  bool held() const { return static_cast<bool>(fd_); }

 private:
  void release();

  UniqueFd fd_;
  UniqueFd dir_fd_;
  std::string name_;
  std::string dir_;
};

/// The folder that holds this user's lock files: "davuriderivo-<uid>" in XDG_RUNTIME_DIR when
/// that is an absolute folder, else in the system temporary folder. Made mode 0700 when missing;
/// fails with a message when it is a link, not a folder, not owned by the user or open to others.
std::expected<std::string, std::string> private_lock_dir();

/// Waits for and takes the lock named `name` (a file name: letters, digits, "-", "_", ".") in
/// private_lock_dir(); a lock file removed by its holder in the meantime is made afresh. Fails
/// with the folder's message or the OS error text, and with kInterruptedMessage as soon as a
/// signal is ending the command while it waits.
std::expected<FileLock, std::string> lock_named(std::string_view name);

}  // namespace davuriderivo::base
