#include "oci/layer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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

// Writes the entries into the destination folder, open as `root`.
class Extraction final : public LayerSink {
 public:
  Extraction(const std::string& destination, int root) : destination_(destination), root_(root) {}

  std::expected<void, std::string> folder(const std::vector<std::string>& components) override {
    auto opened = open_folders(components, components.size(), target_of(components));
    if (!opened) return std::unexpected(opened.error());
    return {};
  }

  std::expected<void, std::string> file(const TarEntry& entry, const std::vector<std::string>& components,
                                        TarReader& reader) override {
    return write_file(reader, entry, components, target_of(components));
  }

 private:
  const std::string& destination_;
  int root_;

  std::string target_of(const std::vector<std::string>& components) const {
    return base::join_path(destination_, join_components(components, components.size()));
  }

  std::unexpected<std::string> through_link(const std::string& target, const std::vector<std::string>& components,
                                            std::size_t count) const {
    const std::string link = base::join_path(destination_, join_components(components, count));
    return std::unexpected(
        fmt::format("OCI Feature layer entry {} would be written through the symbolic link {}", target, link));
  }

  // Opens the first `count` components below the destination as folders, creating missing ones
  // (0777 before the umask); an existing symbolic link on the way is refused, not followed.
  std::expected<UniqueFd, std::string> open_folders(const std::vector<std::string>& components, std::size_t count,
                                                    const std::string& target) const {
    UniqueFd current(::fcntl(root_, F_DUPFD_CLOEXEC, 0));  // never inherited by a child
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
    auto mode = extracted_file_mode(entry);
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
    if (::fchmod(file.get(), static_cast<mode_t>(*mode)) != 0) return os_failure(errno);
    if (file.close() != 0) return os_failure(errno);
    return {};
  }
};

// What extraction into a new, empty folder would answer, told from the entries alone: each path's
// kind is remembered, so an entry meeting an earlier one of the other kind fails as the OS would
// fail the extraction (a folder opened where a file is, a file opened where a folder is).
class FreshFolderCheck final : public LayerSink {
 public:
  std::expected<void, std::string> folder(const std::vector<std::string>& components) override {
    return enter_folders(components, components.size());
  }

  std::expected<void, std::string> file(const TarEntry& entry, const std::vector<std::string>& components,
                                        TarReader&) override {
    if (auto entered = enter_folders(components, components.size() - 1); !entered) return entered;
    if (auto mode = extracted_file_mode(entry); !mode) return std::unexpected(mode.error());
    if (components.back().size() > kMaxNameBytes) return os_failure(ENAMETOOLONG);
    const auto [known, added] = kinds_.try_emplace(join_components(components, components.size()), false);
    if (!added && known->second) return os_failure(EISDIR);
    return {};
  }

  std::unordered_set<std::string> folders() const {
    std::unordered_set<std::string> found;
    for (const auto& [path, is_folder] : kinds_) {
      if (is_folder) found.insert(path);
    }
    return found;
  }

 private:
  // The longest name the file systems extraction writes to take (NAME_MAX).
  static constexpr std::size_t kMaxNameBytes = 255;

  std::expected<void, std::string> enter_folders(const std::vector<std::string>& components, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
      if (components[i].size() > kMaxNameBytes) return os_failure(ENAMETOOLONG);
      if (i > 0) path.push_back('/');
      path += components[i];
      const auto [known, added] = kinds_.try_emplace(path, true);
      if (!added && !known->second) return os_failure(ENOTDIR);
    }
    return {};
  }

  std::unordered_map<std::string, bool> kinds_;  // path -> whether it is a folder
};

// A source whose first bytes are looked at before it is read from its start.
class PeekedSource final : public ByteSource {
 public:
  explicit PeekedSource(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

  // Whether the source begins with `prefix` (a few bytes). A failing source answers false and
  // fails its first read.
  bool starts_with(std::string_view prefix) {
    while (head_.size() < prefix.size() && !ended_ && !error_) {
      std::array<char, 16> buffer{};
      auto n = source_->read(buffer.data(), std::min(buffer.size(), prefix.size() - head_.size()));
      if (!n) {
        error_ = std::move(n.error());
      } else if (*n == 0) {
        ended_ = true;
      } else {
        head_.append(buffer.data(), *n);
      }
    }
    return std::string_view(head_).starts_with(prefix);
  }

  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    if (error_) return std::unexpected(*error_);
    if (given_ < head_.size()) {
      const std::size_t n = std::min(size, head_.size() - given_);
      std::memcpy(buffer, head_.data() + given_, n);
      given_ += n;
      return n;
    }
    if (ended_) return 0;
    return source_->read(buffer, size);
  }

 private:
  std::unique_ptr<ByteSource> source_;
  std::string head_;
  std::size_t given_ = 0;
  bool ended_ = false;
  std::optional<std::string> error_;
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

TarReader open_layer_reader(std::unique_ptr<ByteSource> blob, std::string_view media_type) {
  if (media_type.find("gzip") != std::string_view::npos) {
    return TarReader(std::make_unique<GzipDecoder>(std::move(blob)));
  }
  auto peeked = std::make_unique<PeekedSource>(std::move(blob));
  if (peeked->starts_with("\x1F\x8B")) return TarReader(std::make_unique<GzipDecoder>(std::move(peeked)));
  return TarReader(std::move(peeked));
}

TarReader open_layer_reader(std::string_view bytes, std::string_view media_type) {
  return open_layer_reader(std::make_unique<MemorySource>(bytes), media_type);
}

std::expected<void, std::string> extract_feature_layer(TarReader& reader, const std::string& destination) {
  if (auto made = create_folder_with_parents(destination); !made) return made;
  const UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return os_failure(errno);
  Extraction extraction(destination, root.get());
  return walk_feature_layer(reader, destination, extraction);
}

std::expected<std::uint32_t, std::string> extracted_file_mode(const TarEntry& entry) {
  auto mode = entry.mode();
  if (!mode) return std::unexpected(mode.error());
  return *mode & kExtractedModeMask;
}

std::expected<void, std::string> walk_feature_layer(TarReader& reader, const std::string& destination,
                                                    LayerSink& sink) {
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
    if (entry.kind == TarEntryKind::Regular) {
      if (auto taken = sink.file(entry, *components, reader); !taken) return taken;
    } else if (entry.kind == TarEntryKind::Directory) {
      if (auto taken = sink.folder(*components); !taken) return taken;
    } else {
      return std::unexpected(
          fmt::format("OCI Feature layer contains unsupported archive entry: {}",
                      base::join_path(destination, join_components(*components, components->size()))));
    }
  }
}

std::expected<std::unordered_set<std::string>, std::string> check_feature_layer(TarReader& reader,
                                                                                const std::string& destination) {
  FreshFolderCheck check;
  if (auto walked = walk_feature_layer(reader, destination, check); !walked) return std::unexpected(walked.error());
  return check.folders();
}

std::expected<void, std::string> extract_feature_layer(std::string_view bytes, std::string_view media_type,
                                                       const std::string& destination) {
  TarReader reader = open_layer_reader(bytes, media_type);
  return extract_feature_layer(reader, destination);
}

std::expected<std::string, std::string> read_layer_text_file(TarReader& reader, std::string_view name) {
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

std::expected<std::string, std::string> read_layer_text_file(std::string_view bytes, std::string_view media_type,
                                                             std::string_view name) {
  TarReader reader = open_layer_reader(bytes, media_type);
  return read_layer_text_file(reader, name);
}

}  // namespace davuriderivo::oci
