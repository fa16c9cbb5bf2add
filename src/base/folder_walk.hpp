#pragma once

#include <expected>
#include <string>
#include <string_view>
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

}  // namespace davuriderivo::base
