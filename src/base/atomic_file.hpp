#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.hpp"

namespace davuriderivo::base {

/// How an atomic write treats what is at the target. Every write goes to a new file created
/// exclusively in the target's folder, which is then renamed over the target, so neither a reader
/// nor a crash or full disk ever meets the target half written, and a failure leaves the target as
/// it was with no temporary file behind.
struct AtomicWritePolicy {
  /// Follow symbolic links at the target and replace the file they name (the links stay); else a
  /// link at the target is itself replaced, never written through.
  bool follow_links = false;
  /// An existing target's permission bits and, where allowed, its owner carry over to the new file
  /// (a new target gets `mode` less the umask); a target that is no regular file is refused.
  bool keep_existing_mode = false;
  /// The new file's permission bits, less the umask unless `exact_mode`.
  unsigned mode = 0666;
  bool exact_mode = false;
  /// Flush the new file to the disk before the rename.
  bool flush = false;
};

/// Replaces the file at `path` with `content` under `policy`. Fails with the OS error text,
/// "Too many levels of symbolic links (os error 40)" for a loop of links when they are followed,
/// or kInterruptedMessage when a signal is ending the command (see PendingFile).
std::expected<void, std::string> write_file_with_policy(const std::string& path, std::string_view content,
                                                        const AtomicWritePolicy& policy);

/// The rewrite of a user's file (the lockfile, a configuration): links at `path` are followed, an
/// existing file keeps its permission bits and owner, and the bytes are flushed before the rename.
/// Fails with the OS error text (EISDIR for a folder); the target is then as it was.
std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view content);

/// Replaces `path` with a file holding `content` and the permission bits `mode` (not reduced by
/// the umask when `exact_mode`, else reduced), for files this program lays out itself: a link at
/// `path` is replaced, not written through. Fails with the OS error text; `path` is then as it was.
std::expected<void, std::string> replace_file_atomically(const std::string& path, std::string_view content,
                                                         unsigned mode = 0666, bool exact_mode = false);

/// The atomic writer's new file, for content written piece by piece (a blob too large to hold)
/// whose final name may depend on it (a blob named after its digest): made exclusively in the
/// target's folder, then renamed over the target by `commit`. Removed when destroyed uncommitted,
/// so a failure leaves nothing behind; tracked as a temporary path until then, so an interrupt
/// that ends the process first removes it too. Once a signal is ending the command (interrupted()),
/// `create`, `write` and `commit` fail with kInterruptedMessage and the target stays as it was.
class PendingFile {
 public:
  /// Creates the new file in `folder` under a hidden temporary name made from `name`, never through
  /// a link, with the permission bits `mode` less the umask. Fails with the OS error text.
  static std::expected<PendingFile, std::string> create(const std::string& folder, std::string_view name,
                                                        unsigned mode = 0666);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  /// The new file's descriptor, open for writing.
  int fd() const { return fd_.get(); }
  /// Appends all of `bytes`. Fails with the OS error text.
  std::expected<void, std::string> write(std::string_view bytes);
  /// Closes the new file and renames it over `path`, which must lie in the folder it was made in.
  /// Fails with the OS error text; the new file is then removed and `path` is as it was.
  std::expected<void, std::string> commit(const std::string& path);

 private:
  PendingFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
};

/// The path that `path` names once every symbolic link at its last component is followed (relative
/// link texts taken from the link's folder); the path itself when it is no link or does not exist.
/// Fails with the OS error text, "Too many levels of symbolic links (os error 40)" for a loop.
std::expected<std::string, std::string> resolve_final_symlinks(const std::string& path);

}  // namespace davuriderivo::base
