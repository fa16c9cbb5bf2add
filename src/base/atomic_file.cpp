/*
 * Replaces a file by filling a hidden temporary beside it and renaming that into place.
 * write_file_with_policy settles the real target and the old file's permission bits, then takes a
 * PendingFile through create, write and commit; the two wrappers after it only choose a policy. A
 * non-empty path_ marks the temporary as still owed a removal, which the destructor carries out on
 * every early return. Mode, owner and flush go through the open descriptor, so they must come
 * before commit, which closes it.
 */
#include "base/atomic_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "base/paths.hpp"

namespace davuriderivo::base {
namespace {

// Links followed before giving up, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;
constexpr int kTempAttempts = 1000;

// 1 MiB, the most that is written between two checks for an interrupt.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

std::unexpected<std::string> os_failure(int error_number) { return std::unexpected(os_error_text(error_number)); }

std::unexpected<std::string> interrupted_failure() { return std::unexpected(std::string(kInterruptedMessage)); }

// Purely textual: "a/b" gives "a", "b" gives "." and "/b" gives "/", which the plain cut would
// turn into an empty string.
std::string parent_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Returns 0 or the errno. The kernel may take fewer bytes than offered: if 4 of 10 are accepted,
// the loop offers the remaining 6. A write cut off by a signal before any byte went out is simply
// repeated.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::expected<PendingFile, std::string> PendingFile::create(const std::string& folder, std::string_view name,
                                                            unsigned mode) {
  if (interrupted()) return interrupted_failure();
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string path = join_path(folder, make_temp_name("." + std::string(name) + ".tmp"));
    // Tracked, so that an interrupt that ends the process mid-write still removes it.
    auto fd = open_temp_file_at(path, mode);
    if (fd) return PendingFile(std::move(path), std::move(*fd));
    // Only a name already taken is worth another try with a fresh one; any other error ends the
    // loop at once.
    if (fd.error() != EEXIST) return os_failure(fd.error());
  }
  return os_failure(EEXIST);
}

// The exchange guarantees an empty path in the moved-from object, which a plain string move does
// not promise; otherwise both destructors could unlink the same file.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), fd_(std::move(other.fd_)) {}

PendingFile::~PendingFile() {
  if (path_.empty()) return;
  fd_.reset();
  ::unlink(path_.c_str());
  // Forgotten only after the unlink, so an interrupt between the two still finds the path tracked.
  forget_temp_path(path_);
}

std::expected<void, std::string> PendingFile::write(std::string_view bytes) {
  // In pieces, so that a signal stops a large write soon.
  while (!bytes.empty()) {
    if (interrupted()) return interrupted_failure();
    const std::string_view piece = bytes.substr(0, kWritePiece);
    if (const int error = write_all(fd_.get(), piece); error != 0) return os_failure(error);
    bytes.remove_prefix(piece.size());
  }
  return {};
}

std::expected<void, std::string> PendingFile::commit(const std::string& path) {
  // An interrupted command leaves the target as it was, however far the new file got.
  if (interrupted()) return interrupted_failure();
  // Closing can report a delayed write error, so it is checked while the target is still
  // untouched.
  if (fd_.close() != 0) return os_failure(errno);
  if (::rename(path_.c_str(), path.c_str()) != 0) return os_failure(errno);
  forget_temp_path(path_);
  // Disarms the destructor. When the close or rename fails, path_ stays set and the temporary is
  // removed.
  path_.clear();
  return {};
}

std::expected<std::string, std::string> resolve_final_symlinks(const std::string& path) {
  std::string current = path;
  // The bound is inclusive: 40 links use hops 0 to 39, and hop 40 looks at the file they end in. A
  // 41st link gives ELOOP.
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      // Also reached through a dangling link, in which case the missing file it names becomes the
      // target.
      if (errno == ENOENT) return current;
      return os_failure(errno);
    }
    if (!S_ISLNK(info.st_mode)) return current;
    // Some links, such as those in /proc, report size 0, so 255 is assumed for them.
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return os_failure(errno);
    target.resize(static_cast<std::size_t>(n));
    current = target.starts_with('/') ? target : join_path(parent_folder(current), target);
  }
  return os_failure(ELOOP);
}

std::expected<void, std::string> write_file_with_policy(const std::string& path, std::string_view content,
                                                        const AtomicWritePolicy& policy) {
  std::string target = path;
  if (policy.follow_links) {
    auto resolved = resolve_final_symlinks(path);
    if (!resolved) return std::unexpected(resolved.error());
    target = std::move(*resolved);
  }

  struct stat existing {};
  bool exists = false;
  if (policy.keep_existing_mode) {
    exists = ::stat(target.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) return os_failure(errno);
    // Refused before any temporary is made: a folder as EISDIR, a device or pipe as EINVAL.
    if (exists && !S_ISREG(existing.st_mode)) return os_failure(S_ISDIR(existing.st_mode) ? EISDIR : EINVAL);
  }

  // The new file lives in the same folder so the rename never crosses file systems.
  auto pending = PendingFile::create(parent_folder(target), last_component(target), exists ? 0600 : policy.mode);
  if (!pending) return std::unexpected(pending.error());
  if (auto written = pending->write(content); !written) return written;
  int error = 0;
  // The temporary began as 0600, so others cannot open it before the old bits are applied here;
  // fchmod is not subject to the umask.
  if (exists) {
    if (::fchmod(pending->fd(), existing.st_mode & 07777) != 0) error = errno;
    // Keeping the owner only works for a privileged writer; anyone else already owns the new file.
    if (error == 0 && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
      [[maybe_unused]] const int ignored = ::fchown(pending->fd(), existing.st_uid, existing.st_gid);
    }
  } else if (policy.exact_mode) {
    if (::fchmod(pending->fd(), static_cast<mode_t>(policy.mode)) != 0) error = errno;
  }
  // `error` holds the first failure and skips the steps after it. Flushing last covers the mode
  // and owner changes too.
  if (error == 0 && policy.flush && ::fsync(pending->fd()) != 0) error = errno;
  if (error != 0) return os_failure(error);
  return pending->commit(target);
}

std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view content) {
  return write_file_with_policy(path, content, {.follow_links = true, .keep_existing_mode = true, .flush = true});
}

std::expected<void, std::string> replace_file_atomically(const std::string& path, std::string_view content,
                                                         unsigned mode, bool exact_mode) {
  return write_file_with_policy(path, content, {.mode = mode, .exact_mode = exact_mode});
}

}  // namespace davuriderivo::base
