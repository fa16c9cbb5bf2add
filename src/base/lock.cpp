#include "base/lock.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "base/paths.hpp"

namespace davuriderivo::base {

FileLock::~FileLock() { release(); }

// The lock held so far is released (its file removed) before the other one is taken over.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    dir_fd_ = std::move(other.dir_fd_);
    name_ = std::move(other.name_);
    dir_ = std::move(other.dir_);
  }
  return *this;
}

// Removed while still held: a waiter then finds its file gone and makes a new one (lock_named),
// so no two holders ever lock different files of one name.
void FileLock::release() {
  if (!fd_) return;
  ::unlinkat(dir_fd_.get(), name_.c_str(), 0);
  ::rmdir(dir_.c_str());  // fails, as it should, while other locks live there
  fd_.reset();
  dir_fd_.reset();
}

namespace {

bool is_private_folder(const struct stat& info, uid_t uid) {
  return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

std::string not_private_message(const std::string& dir, uid_t uid) {
  return fmt::format("The lock folder {} must be a folder owned by user {} with no access for others", dir, uid);
}

}  // namespace

std::expected<std::string, std::string> private_lock_dir() {
  const uid_t uid = ::geteuid();
  std::string parent = temp_dir();
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat info {};
    if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) parent = runtime;
  }
  std::string dir = join_path(parent, fmt::format("davuriderivo-{}", uid));
  // The last lock released may remove the folder between the two steps: then make it again.
  for (int attempt = 1;; ++attempt) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("Cannot create the lock folder {}: {}", dir, os_error_text(errno)));
    }
    // A shared temporary folder lets anyone make this name first: only our own private folder will do.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
      if (errno == ENOENT && attempt < 1000) continue;
      return std::unexpected(fmt::format("Cannot read the lock folder {}: {}", dir, os_error_text(errno)));
    }
    if (!is_private_folder(info, uid)) return std::unexpected(not_private_message(dir, uid));
    return dir;
  }
}

std::expected<FileLock, std::string> lock_named(std::string_view name) {
  constexpr int kAttempts = 1000;
  constexpr auto kLockRetry = std::chrono::milliseconds(10);
  const std::string file(name);
  for (int attempt = 1;; ++attempt) {
    auto dir = private_lock_dir();
    if (!dir) return std::unexpected(dir.error());
    // Everything below goes through the checked folder itself, never its name again, so a folder
    // put in its place after the check is never used.
    UniqueFd dir_fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!dir_fd || ::fstat(dir_fd.get(), &info) != 0 || !is_private_folder(info, ::geteuid())) {
      const int error = errno;
      // The folder went with the last lock in it between the check and the open.
      if (!dir_fd && error == ENOENT && attempt < kAttempts) continue;
      return std::unexpected(not_private_message(*dir, ::geteuid()));
    }
    UniqueFd fd(::openat(dir_fd.get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      const int error = errno;
      if (error == ENOENT && attempt < kAttempts) continue;
      return std::unexpected(fmt::format("Cannot open the lock file {}/{}: {}", *dir, file, os_error_text(error)));
    }
    // Tried without blocking, so that a signal ending the command ends the wait at once.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EWOULDBLOCK) {
        return std::unexpected(fmt::format("Cannot lock {}/{}: {}", *dir, file, os_error_text(error)));
      }
      if (interrupted()) return std::unexpected(std::string(kInterruptedMessage));
      std::this_thread::sleep_for(kLockRetry);
    }
    // The file waited on may have been removed by its holder on release: then lock afresh.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) == 0 && ::fstatat(dir_fd.get(), file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return FileLock(std::move(fd), std::move(dir_fd), file, *dir);
    }
    if (attempt >= kAttempts)
      return std::unexpected(fmt::format("Cannot lock {}/{}: it keeps being replaced", *dir, file));
  }
}

}  // namespace davuriderivo::base
