#include "base/paths.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/fd.hpp"
#include "base/folder_walk.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::base {
namespace {

// Process-wide, so names made by parallel threads never collide.
std::atomic<std::uint64_t> temp_counter{0};

// The temporary paths made and not yet removed. A path is made and recorded under the lock, so
// remove_all_temp_paths never misses one that exists.
struct TempRegistry {
  std::mutex mutex;
  std::set<std::string> paths;
  bool closed = false;
};

// Never destroyed: the interrupt thread and threads still running at exit may use it after the
// exit handlers have run.
TempRegistry& temp_registry() {
  static TempRegistry* const registry = new TempRegistry;
  return *registry;
}

// Runs `create` (0 or an error number) and records `path` when it succeeds.
int create_tracked(const std::string& path, const std::function<int()>& create) {
  TempRegistry& registry = temp_registry();
  const std::lock_guard lock(registry.mutex);
  if (registry.closed) return ECANCELED;
  const int error = create();
  if (error == 0) registry.paths.insert(path);
  return error;
}

constexpr int kTempAttempts = 1000;

std::unexpected<std::string> os_failure(int error_number) { return std::unexpected(os_error_text(error_number)); }

// A failure that names the file or folder it met, as what its reader or copy calls it; the reason
// is an error number or the OS error text a lower call gave.
std::unexpected<std::string> cannot_read(std::string_view what, const std::string& path, const auto& reason) {
  return std::unexpected(file_read_error_text(what, path, reason));
}
std::unexpected<std::string> cannot_write(std::string_view what, const std::string& path, const auto& reason) {
  return std::unexpected(file_write_error_text(what, path, reason));
}

// A reader's failure: the file named with what it is read as, when the caller says.
std::unexpected<std::string> read_failure(std::string_view what, const std::string& path, int error_number) {
  if (what.empty()) return os_failure(error_number);
  return cannot_read(what, path, error_number);
}

// The whole file, or the error number of the open or read that failed.
std::expected<std::string, int> read_bytes_or_errno(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string bytes;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates a file that must not exist yet (a link in its place counts as existing) and writes it
// whole; a failed write leaves nothing behind. Returns 0 or the error number.
int write_new_file(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  int error = 0;
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(path.c_str());
  return error;
}

// mkdir -p for the parents of a private folder; they get the ordinary 0777 before umask.
std::expected<void, std::string> create_parents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return os_failure(errno);
  }
  return {};
}

// One copy of a tree: its walk, the root as the caller gave it, and what its files and folders
// are called in a failure.
struct TreeCopy {
  ConfinedFolderWalk walk;
  std::string root;
  std::string file_what;
  std::string folder_what;
};

// Copies the regular file a walk found at `source` (reached as `shown`). It is opened without
// blocking and checked once open, so a FIFO or device put in its place since it was looked at is
// never read.
std::expected<void, std::string> copy_file(const TreeCopy& copy, const std::string& source, const std::string& target,
                                           const std::string& shown) {
  const UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return cannot_read(copy.file_what, shown, errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return cannot_read(copy.file_what, shown, errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("{}: not a regular file or folder", shown));
  const mode_t mode = info.st_mode & 07777;
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return cannot_write(copy.file_what, target, errno);
  std::expected<void, std::string> result;
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = cannot_read(copy.file_what, shown, errno);
      break;
    }
    if (n == 0) break;
    result = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!result) {
      result = cannot_write(copy.file_what, target, result.error());
      break;
    }
  }
  // An overwritten file keeps its old bits unless we set them.
  if (result && ::fchmod(out.get(), mode) != 0) result = cannot_write(copy.file_what, target, errno);
  if (out.close() != 0 && result) result = cannot_write(copy.file_what, target, errno);
  return result;
}

// Copies the entries of the folder `source` (reached as `shown`) into `destination`.
std::expected<void, std::string> copy_tree(TreeCopy& copy, const std::string& source, const std::string& shown,
                                           const std::string& destination) {
  auto names = list_folder_names(source);
  if (!names) return cannot_read(copy.folder_what, shown, names.error());

  for (const std::string& name : *names) {
    const std::string from = join_path(shown, name);
    const std::string to = join_path(destination, name);
    auto entry = copy.walk.look(join_path(source, name));
    if (!entry) return cannot_read(copy.file_what, from, entry.error());
    if (entry->refusal == WalkRefusal::LinkOutside) {
      return std::unexpected(fmt::format("{}: symbolic link points outside {}", from, copy.root));
    }
    if (entry->refusal == WalkRefusal::LinkLoop) {
      return std::unexpected(fmt::format("Symbolic link cycle while copying {}", from));
    }
    if (S_ISDIR(entry->info.st_mode)) {
      if (auto made = create_parents(to + "/"); !made) return cannot_write(copy.folder_what, to, made.error());
      copy.walk.enter(entry->info);
      auto copied = copy_tree(copy, entry->path, from, to);
      copy.walk.leave();
      if (!copied) return copied;
    } else if (S_ISREG(entry->info.st_mode)) {
      if (auto copied = copy_file(copy, entry->path, to, from); !copied) return copied;
    } else {
      // Opening a FIFO would block for good, and a device or socket is no file to copy.
      return std::unexpected(fmt::format("{}: not a regular file or folder", from));
    }
  }
  return {};
}

}  // namespace

std::string temp_dir() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && *value != '\0') return value;
  return "/tmp";
}

std::string make_temp_name(std::string_view prefix, std::optional<std::string_view> extension) {
  const std::uint64_t nanos = nanoseconds_since_epoch();
  const std::uint64_t counter = temp_counter.fetch_add(1);
  std::string suffix;
  if (extension && !extension->empty()) suffix = fmt::format(".{}", *extension);
  return fmt::format("{}-{}-{}-{}{}", prefix, ::getpid(), nanos, counter, suffix);
}

std::string make_temp_path(std::string_view prefix, std::optional<std::string_view> extension) {
  return join_path(temp_dir(), make_temp_name(prefix, extension));
}

std::expected<void, std::string> create_file_exclusive(const std::string& path, std::string_view content) {
  if (const int error = write_new_file(path, content); error != 0) return os_failure(error);
  return {};
}

std::expected<void, std::string> create_dir_exclusive(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return os_failure(errno);
  return {};
}

std::expected<std::string, std::string> create_unique_file(const std::function<std::string()>& next_path,
                                                           std::string_view content) {
  for (int attempt = 1;; ++attempt) {
    std::string path = next_path();
    const int error = create_tracked(path, [&] { return write_new_file(path, content); });
    if (error == 0) return path;
    if (error != EEXIST || attempt >= kTempAttempts) return os_failure(error);
  }
}

std::expected<std::string, std::string> create_unique_dir(const std::function<std::string()>& next_path) {
  for (int attempt = 1;; ++attempt) {
    std::string path = next_path();
    if (auto parents = create_parents(path); !parents) return std::unexpected(parents.error());
    const int error = create_tracked(path, [&] { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; });
    if (error == 0) return path;
    if (error != EEXIST || attempt >= kTempAttempts) return os_failure(error);
  }
}

std::expected<void, std::string> create_temp_file_at(const std::string& path, std::string_view content) {
  if (const int error = create_tracked(path, [&] { return write_new_file(path, content); }); error != 0) {
    return os_failure(error);
  }
  return {};
}

std::expected<void, std::string> create_temp_fifo_at(const std::string& path) {
  if (const int error = create_tracked(path, [&] { return ::mkfifo(path.c_str(), 0600) == 0 ? 0 : errno; });
      error != 0) {
    return os_failure(error);
  }
  return {};
}

std::expected<UniqueFd, int> open_temp_file_at(const std::string& path, unsigned mode) {
  UniqueFd fd;
  const int error = create_tracked(path, [&] {
    fd =
        UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    return fd ? 0 : errno;
  });
  if (error != 0) return std::unexpected(error);
  return fd;
}

void forget_temp_path(const std::string& path) {
  TempRegistry& registry = temp_registry();
  const std::lock_guard lock(registry.mutex);
  registry.paths.erase(path);
}

void remove_temp_path(const std::string& path) {
  forget_temp_path(path);
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void remove_all_temp_paths() {
  TempRegistry& registry = temp_registry();
  const std::lock_guard lock(registry.mutex);
  registry.closed = true;
  for (const std::string& path : registry.paths) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  registry.paths.clear();
}

std::expected<std::string, std::string> create_temp_file(std::string_view prefix,
                                                         std::optional<std::string_view> extension,
                                                         std::string_view content) {
  return create_unique_file([&] { return make_temp_path(prefix, extension); }, content);
}

std::expected<std::string, std::string> create_temp_dir(std::string_view prefix) {
  return create_unique_dir([&] { return make_temp_path(prefix); });
}

std::string join_path(std::string_view folder, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(path);
  return out;
}

std::string absolutize_path(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return join_path(base, path);
}

std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::expected<void, std::string> copy_dir_recursive(const std::string& source, const std::string& destination,
                                                    std::string_view owner) {
  const std::string folder_what = fmt::format("{} folder", owner);
  auto root = real_path(source);
  if (!root) return cannot_read(folder_what, source, root.error());
  TreeCopy copy{ConfinedFolderWalk(*root), source, fmt::format("{} file", owner), folder_what};
  struct stat info {};
  if (::stat(root->c_str(), &info) != 0) return cannot_read(copy.folder_what, source, errno);
  copy.walk.enter(info);
  return copy_tree(copy, *root, source, destination);
}

std::expected<std::string, std::string> read_file_bytes(const std::string& path, std::string_view what) {
  auto bytes = read_bytes_or_errno(path);
  if (!bytes) return read_failure(what, path, bytes.error());
  return std::move(*bytes);
}

std::expected<void, std::string> read_regular_file_pieces(
    const std::string& path, std::uint64_t max_bytes,
    const std::function<std::expected<void, std::string>(std::string_view)>& take, std::string_view what) {
  const auto not_regular = [&] { return std::unexpected(fmt::format("{} is not a regular file", path)); };
  const auto too_large = [&] {
    return std::unexpected(fmt::format("{} is larger than {}", path, format_byte_count(max_bytes)));
  };
  // Looked at before opening, so no device is ever opened, and again once open, in case the
  // path was swapped in between.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return read_failure(what, path, errno);
  if (!S_ISREG(info.st_mode)) return not_regular();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return read_failure(what, path, errno);
  if (::fstat(fd.get(), &info) != 0) return read_failure(what, path, errno);
  if (!S_ISREG(info.st_mode)) return not_regular();
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return read_failure(what, path, errno);

  // A file that grows while it is read is still cut at the limit: one byte more is enough to know.
  std::uint64_t taken = 0;
  char buffer[1 << 16];
  while (true) {
    const std::uint64_t room = max_bytes - taken;
    const std::size_t want = room >= sizeof buffer ? sizeof buffer : static_cast<std::size_t>(room) + 1;
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failure(what, path, errno);
    }
    if (n == 0) return {};
    if (static_cast<std::uint64_t>(n) > room) return too_large();
    taken += static_cast<std::uint64_t>(n);
    if (auto taken_piece = take(std::string_view(buffer, static_cast<std::size_t>(n))); !taken_piece) {
      return taken_piece;
    }
  }
}

std::expected<std::string, std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes,
                                                          std::string_view what) {
  std::string bytes;
  auto read = read_regular_file_pieces(
      path, max_bytes,
      [&](std::string_view piece) -> std::expected<void, std::string> {
        bytes.append(piece);
        return {};
      },
      what);
  if (!read) return std::unexpected(std::move(read.error()));
  return bytes;
}

std::expected<std::string, std::string> read_regular_text_file(const std::string& path, std::uint64_t max_bytes,
                                                               std::string_view what) {
  auto text = read_regular_file(path, max_bytes, what);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::string format_byte_count(std::uint64_t bytes) {
  constexpr std::uint64_t kMebibyte = std::uint64_t{1024} * 1024;
  if (bytes > 0 && bytes % kMebibyte == 0) return fmt::format("{} MiB", bytes / kMebibyte);
  return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
}

std::expected<std::string, std::string> read_text_file(const std::string& path, std::string_view what) {
  auto text = read_file_bytes(path, what);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<std::optional<std::string>, std::string> read_text_file_if_present(const std::string& path,
                                                                                 std::string_view what) {
  auto text = read_bytes_or_errno(path);
  if (!text) {
    if (text.error() == ENOENT) return std::nullopt;
    return read_failure(what, path, text.error());
  }
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace davuriderivo::base
