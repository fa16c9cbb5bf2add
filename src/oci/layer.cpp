#include "oci/layer.hpp"

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "oci/byte_stream.hpp"
#include "oci/gzip.hpp"

namespace davuriderivo::oci {
namespace {

// Downloaded content never gets set-user-id, set-group-id or sticky bits.
constexpr mode_t kExtractedModeMask = 0777;

using base::UniqueFd;

std::unexpected<std::string> os_failure(int error_number) { return std::unexpected(base::os_error_text(error_number)); }

std::string join_components(const std::vector<std::string>& components, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined.push_back('/');
    joined += components[i];
  }
  return joined;
}

// The normal components of an entry path, or nothing when the path is absolute or climbs with "..".
// "." and empty components (repeated or trailing slashes) are dropped.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") kept.emplace_back(part);
    start = end + 1;
  }
  return kept;
}

std::string_view last_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  return last;
}

bool is_symlink_at(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

struct Extraction {
  const std::string& destination;
  int root;

  std::unexpected<std::string> through_link(const std::string& target, const std::vector<std::string>& components,
                                            std::size_t count) const {
    const std::string link = base::join_path(destination, join_components(components, count));
    return std::unexpected(
        fmt::format("OCI Feature layer entry {} would be written through the symbolic link {}", target, link));
  }

  // Opens the first `count` components below the destination as folders, creating missing ones
  // (0777 before the umask); an existing symbolic link on the way is refused, not followed.
  std::expected<UniqueFd, std::string> open_folders(const std::vector<std::string>& components, std::size_t count,
                                                    const std::string& target) const {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));  // never inherited by a child
    if (!current) return os_failure(errno);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& name = components[i];
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return os_failure(errno);
      UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        const int error = errno;
        if ((error == ELOOP || error == ENOTDIR) && is_symlink_at(current.get(), name)) {
          return through_link(target, components, i + 1);
        }
        return os_failure(error);
      }
      current = std::move(next);
    }
    return current;
  }

  std::expected<void, std::string> write_file(TarReader& reader, const TarEntry& entry,
                                              const std::vector<std::string>& components,
                                              const std::string& target) const {
    auto parent = open_folders(components, components.size() - 1, target);
    if (!parent) return std::unexpected(parent.error());
    auto mode = entry.mode();
    if (!mode) return std::unexpected(mode.error());
    const std::string& name = components.back();
    UniqueFd file(::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      const int error = errno;
      if (error == ELOOP && is_symlink_at(parent->get(), name)) {
        return through_link(target, components, components.size());
      }
      return os_failure(error);
    }
    if (auto copied = reader.copy_to_fd(file.get()); !copied) return copied;
    if (::fchmod(file.get(), static_cast<mode_t>(*mode) & kExtractedModeMask) != 0) return os_failure(errno);
    if (file.close() != 0) return os_failure(errno);
    return {};
  }
};

// mkdir -p with the ordinary 0777 before the umask.
std::expected<void, std::string> create_folder_with_parents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return os_failure(errno);
  }
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return os_failure(errno);
  return {};
}

}  // namespace

TarReader open_layer_reader(std::string_view bytes, std::string_view media_type) {
  const bool gzip_magic =
      bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B;
  std::unique_ptr<ByteSource> source = std::make_unique<MemorySource>(bytes);
  if (media_type.find("gzip") != std::string_view::npos || gzip_magic) {
    source = std::make_unique<GzipDecoder>(std::move(source));
  }
  return TarReader(std::move(source));
}

std::expected<void, std::string> extract_feature_layer(std::string_view bytes, std::string_view media_type,
                                                       const std::string& destination) {
  if (auto made = create_folder_with_parents(destination); !made) return made;
  const UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return os_failure(errno);
  const Extraction extraction{destination, root.get()};

  TarReader reader = open_layer_reader(bytes, media_type);
  while (true) {
    if (base::interrupted()) return std::unexpected(std::string(base::kInterruptedMessage));
    auto next = reader.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    const TarEntry& entry = **next;
    const auto components = safe_components(entry.path);
    if (!components) {
      return std::unexpected(fmt::format("OCI Feature layer contains unsafe archive path: {}", entry.path));
    }
    if (components->empty()) continue;
    const std::string target = base::join_path(destination, join_components(*components, components->size()));
    if (entry.kind == TarEntryKind::Regular) {
      if (auto written = extraction.write_file(reader, entry, *components, target); !written) return written;
    } else if (entry.kind == TarEntryKind::Directory) {
      auto folder = extraction.open_folders(*components, components->size(), target);
      if (!folder) return std::unexpected(folder.error());
    } else {
      return std::unexpected(fmt::format("OCI Feature layer contains unsupported archive entry: {}", target));
    }
  }
}

std::expected<std::string, std::string> read_layer_text_file(std::string_view bytes, std::string_view media_type,
                                                             std::string_view name) {
  TarReader reader = open_layer_reader(bytes, media_type);
  while (true) {
    auto next = reader.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    if (last_component((*next)->path) != name) continue;
    if ((*next)->size > kMaxHeldEntryBytes) {
      return std::unexpected(fmt::format("OCI Feature layer entry {} is {} bytes, more than the {} bytes allowed",
                                         (*next)->path, (*next)->size, kMaxHeldEntryBytes));
    }
    auto content = reader.read_all();
    if (!content) return content;
    if (!base::is_valid_utf8(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return content;
  }
  return std::unexpected(fmt::format("OCI Feature layer does not contain {}", name));
}

}  // namespace davuriderivo::oci
