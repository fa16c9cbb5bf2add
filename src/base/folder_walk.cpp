/*
 * Lists folders, resolves paths and decides whether a tree walk may go into an entry.
 * ConfinedFolderWalk::look reads an entry's status, resolves it if it is a link, tests the result
 * against the root, and then compares a folder's identity with those the walk has entered. That
 * last test relies on the caller pairing enter and leave around each folder. Refusals come back in
 * the entry, while system failures come back as error numbers.
 */
#include "base/folder_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <dirent.h>

#include "base/os_error.hpp"

namespace davuriderivo::base {

namespace {

// The one owner of an open folder stream, as UniqueFd is of a descriptor: it closes the stream
// once, when it goes.
struct FolderStreamCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueFolderStream = std::unique_ptr<DIR, FolderStreamCloser>;

// The path with every link followed; fails with the error number of realpath.
std::expected<std::string, int> resolve_real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it is copied and then
  // freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

FileIdentity file_identity(const struct stat& info) { return {info.st_dev, info.st_ino}; }

std::expected<std::vector<std::string>, std::string> list_folder_names(const std::string& folder) {
  const UniqueFolderStream dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(os_error_text(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared again after each entry, since storing a name may change it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(os_error_text(errno));
  return names;
}

std::expected<std::string, std::string> real_path(const std::string& path) {
  auto resolved = resolve_real_path(path);
  if (!resolved) return std::unexpected(os_error_text(resolved.error()));
  return std::move(*resolved);
}

bool is_path_inside(std::string_view path, std::string_view root) {
  if (root == "/" || path == root) return true;
  // With root "/a/b", "/a/b/c" has a slash at index 4 and is inside, while "/a/bc" has "c" there
  // and is not. The size test keeps that index in range.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

bool FolderAncestors::contains(const struct stat& info) const {
  return std::find(folders_.begin(), folders_.end(), file_identity(info)) != folders_.end();
}

std::expected<WalkEntry, int> ConfinedFolderWalk::look(const std::string& path) const {
  WalkEntry entry{path, {}, WalkRefusal::None};
  if (::lstat(path.c_str(), &entry.info) != 0) return std::unexpected(errno);
  if (S_ISLNK(entry.info.st_mode)) {
    auto resolved = resolve_real_path(path);
    if (!resolved) return std::unexpected(resolved.error());
    entry.path = std::move(*resolved);
    if (!is_path_inside(entry.path, real_root_)) {
      // The target is not examined in this case, so info still describes the link itself.
      entry.refusal = WalkRefusal::LinkOutside;
      return entry;
    }
    // Replaces the link's status with the target's, which the folder test below needs to recognise
    // a cycle.
    if (::stat(entry.path.c_str(), &entry.info) != 0) return std::unexpected(errno);
  }
  if (S_ISDIR(entry.info.st_mode) && ancestors_.contains(entry.info)) entry.refusal = WalkRefusal::LinkLoop;
  return entry;
}

}  // namespace davuriderivo::base
