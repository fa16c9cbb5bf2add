#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace davuriderivo::base {

/// A file's identity on the machine: its device and inode number.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

/// The identity of the file `info` describes.
FileIdentity file_identity(const struct stat& info);

/// The entry names of `folder` ("." and ".." left out) in the order the file system lists them.
/// Fails with the OS error text.
std::expected<std::vector<std::string>, std::string> list_folder_names(const std::string& folder);

/// The absolute path with every link followed and "." and ".." resolved. Fails with the OS error
/// text (ENOENT for a dangling link).
std::expected<std::string, std::string> real_path(const std::string& path);

/// Whether the canonical `path` is the canonical `root` or lies below it ("/" holds everything).
bool is_path_inside(std::string_view path, std::string_view root);

/// The folders a walk is inside, from its root down. A walk that follows links meets a folder it
/// is already inside only through a link cycle, which would never end.
class FolderAncestors {
 public:
  /// Whether the walk is inside the folder `info` describes.
  bool contains(const struct stat& info) const;
  /// Enters the folder `info` describes.
  void enter(const struct stat& info) { folders_.push_back(file_identity(info)); }
  /// Leaves the folder entered last.
  void leave() { folders_.pop_back(); }

 private:
  std::vector<FileIdentity> folders_;
};

/// Why a confined walk refuses an entry: a link that leaves the root, or a folder the walk is
/// already inside (only a link can lead there: a cycle).
enum class WalkRefusal { None, LinkOutside, LinkLoop };

/// What a confined walk finds at one entry: the path to read it by (for a link, the real path it
/// names), its status (for a link, that of what it names) and whether the rule refuses it.
struct WalkEntry {
  std::string path;
  struct stat info {};
  WalkRefusal refusal = WalkRefusal::None;
};

/// The rule of every walk of a tree that others made (a Template, a folder being archived, a local
/// Feature folder): a symbolic link is followed only while what it names lies inside the root, and
/// a link back to a folder being walked is a cycle. The caller words the refusals and decides
/// what to do with entries that are neither regular files nor folders.
class ConfinedFolderWalk {
 public:
  /// A walk of the canonical folder `real_root` (base::real_path of the root).
  explicit ConfinedFolderWalk(std::string real_root) : real_root_(std::move(real_root)) {}

  /// Looks at `path` without following a link first; a link is resolved, and what it names must
  /// lie inside the root. Fails with the error number (ENOENT for a dangling link), which the
  /// caller words: the OS error text, or the file named with it.
  std::expected<WalkEntry, int> look(const std::string& path) const;
  /// Enters the folder `info` describes (the root first).
  void enter(const struct stat& info) { ancestors_.enter(info); }
  /// Leaves the folder entered last.
  void leave() { ancestors_.leave(); }

 private:
  std::string real_root_;
  FolderAncestors ancestors_;
};

}  // namespace davuriderivo::base
