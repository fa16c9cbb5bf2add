#include "base/folder_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <dirent.h>

#include "base/os_error.hpp"

namespace davuriderivo::base {

FileIdentity file_identity(const struct stat& info) { return {info.st_dev, info.st_ino}; }

std::expected<std::vector<std::string>, std::string> list_folder_names(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(os_error_text(errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::unexpected(os_error_text(error));
  return names;
}

std::expected<std::string, std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(os_error_text(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool is_path_inside(std::string_view path, std::string_view root) {
  if (root == "/" || path == root) return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

bool FolderAncestors::contains(const struct stat& info) const {
  return std::find(folders_.begin(), folders_.end(), file_identity(info)) != folders_.end();
}

std::expected<WalkEntry, int> ConfinedFolderWalk::look(const std::string& path) const {
  WalkEntry entry{path, {}, WalkRefusal::None};
  if (::lstat(path.c_str(), &entry.info) != 0) return std::unexpected(errno);
  if (S_ISLNK(entry.info.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(errno);
    entry.path = resolved;
    std::free(resolved);
    if (!is_path_inside(entry.path, real_root_)) {
      entry.refusal = WalkRefusal::LinkOutside;
      return entry;
    }
    if (::stat(entry.path.c_str(), &entry.info) != 0) return std::unexpected(errno);
  }
  if (S_ISDIR(entry.info.st_mode) && ancestors_.contains(entry.info)) entry.refusal = WalkRefusal::LinkLoop;
  return entry;
}

}  // namespace davuriderivo::base
