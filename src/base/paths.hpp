#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/os_error.hpp"  // every failure here is an OS error text

namespace davuriderivo::base {

/// The system temporary folder: TMPDIR when set and not empty, else "/tmp".
std::string temp_dir();

/// A unique name "<prefix>-<pid>-<nanoseconds>-<counter>[.<extension>]", the counter shared by the
/// whole process: the program's one temporary-name maker (a file beside a target takes its name in
/// that folder). The nanoseconds are nanoseconds_since_epoch: 0 on a clock before the epoch, where
/// the pid and counter still keep names apart. Creates nothing.
std::string make_temp_name(std::string_view prefix, std::optional<std::string_view> extension = std::nullopt);

/// make_temp_name in the system temporary folder: "<temp>/<name>"; creates nothing.
/// Anything made at such a path must be made with the exclusive creators below.
std::string make_temp_path(std::string_view prefix, std::optional<std::string_view> extension = std::nullopt);

// Every file and folder made by create_temp_file, create_temp_dir, create_unique_file,
// create_unique_dir and the creators at a given path below is tracked until remove_temp_path removes it, so that an
// interrupted command can remove what it made (remove_all_temp_paths).

/// Creates a new file at a fresh make_temp_path name (O_EXCL|O_NOFOLLOW, mode 0600) holding
/// `content`; retries with the next name when one exists. Returns the path, or the OS error text.
std::expected<std::string, std::string> create_temp_file(std::string_view prefix,
                                                         std::optional<std::string_view> extension,
                                                         std::string_view content);

/// Creates a new folder at a fresh make_temp_path name (mode 0700, missing parents made first);
/// retries with the next name when one exists. Returns the path, or the OS error text.
std::expected<std::string, std::string> create_temp_dir(std::string_view prefix);

/// Creates a new private file (0600) holding `content` at the first path from `next_path` at which
/// nothing exists yet (at most 1000 tries). Returns the path, or the OS error text.
std::expected<std::string, std::string> create_unique_file(const std::function<std::string()>& next_path,
                                                           std::string_view content);

/// Creates a new private folder (0700) at the first path from `next_path` at which nothing exists
/// yet (at most 1000 tries), making missing parents first. Returns the path, or the OS error text.
std::expected<std::string, std::string> create_unique_dir(const std::function<std::string()>& next_path);

/// Creates `path`, inside a folder made by create_temp_dir, as a new private file (0600) holding
/// `content`, tracked like the creators above; fails if anything exists there, a link included.
/// A failed write removes the file. Returns the OS error text on failure.
std::expected<void, std::string> create_temp_file_at(const std::string& path, std::string_view content);

/// Creates `path`, inside a folder made by create_temp_dir, as a new private FIFO (0600), tracked
/// like the creators above; fails if anything exists there. Returns the OS error text on failure.
std::expected<void, std::string> create_temp_fifo_at(const std::string& path);

/// Creates `path` as a new file open for writing (fails if anything exists there, a link
/// included) with the permission bits `mode` less the umask, tracked like the creators above: a
/// new file beside the one it is to replace. Fails with the error number (EEXIST when the name is
/// taken, ECANCELED once remove_all_temp_paths has run).
std::expected<UniqueFd, int> open_temp_file_at(const std::string& path, unsigned mode);

/// Removes a path made by the temporary creators above, with everything in it, and stops tracking
/// it; a failed removal is ignored (it only leaves a stray file).
void remove_temp_path(const std::string& path);

/// Stops tracking a path made by the temporary creators above without removing it: a new file now
/// renamed over its target.
void forget_temp_path(const std::string& path);

/// Removes every tracked temporary path that is still there, and makes every later temporary
/// creation fail (ECANCELED), so nothing new is left behind: for an interrupted command's end.
void remove_all_temp_paths();

/// Removes a temporary path with remove_temp_path when the guard goes out of scope.
class TempPathGuard {
 public:
  explicit TempPathGuard(std::string path) : path_(std::move(path)) {}
  ~TempPathGuard() { remove_temp_path(path_); }
  TempPathGuard(const TempPathGuard&) = delete;
  TempPathGuard& operator=(const TempPathGuard&) = delete;

 private:
  std::string path_;
};

/// Creates `path` as a new private file (0600) holding `content`; fails if anything exists there,
/// a symbolic link included. A failed write removes the file. Returns the OS error text on failure.
std::expected<void, std::string> create_file_exclusive(const std::string& path, std::string_view content);

/// Creates `path` as a new private folder (0700); fails if anything exists there.
std::expected<void, std::string> create_dir_exclusive(const std::string& path);

/// Joins a relative path to a folder with one "/" (none when the folder ends in "/"); an absolute
/// path is returned unchanged. Nothing is normalised.
std::string join_path(std::string_view folder, std::string_view path);

/// The path itself when absolute (starts with "/"), else `join_path(base, path)`.
std::string absolutize_path(std::string_view base, std::string_view path);

/// The text after the last "/" (the whole text when it has none; empty when it ends in "/").
std::string last_component(std::string_view path);

/// Copies the tree below `source` into the existing `destination`; files keep their permission
/// bits. A symbolic link is copied as what it names while that lies inside `source`
/// (base::ConfinedFolderWalk); nothing but regular files and folders is copied, and no other kind
/// is ever opened. `owner` says whose tree it is ("Feature"): a failed read or copy names the file
/// or folder as its "{owner} file" or "{owner} folder", in file_read_error_text's form for the
/// source path, else file_write_error_text's for the destination path. Fails so, or "{path}:
/// symbolic link points outside {source}", "Symbolic link cycle while copying {path}", "{path}:
/// not a regular file or folder" (a source path is the entry's path below `source` as given).
std::expected<void, std::string> copy_dir_recursive(const std::string& source, const std::string& destination,
                                                    std::string_view owner);

/// Reads a whole file as UTF-8 text. Fails with the OS error text, named as file_read_error_text
/// names it when `what` (what the file is read as, such as "compose file") is given, else alone;
/// or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text_file(const std::string& path, std::string_view what = {});

/// read_text_file, but none when there is no file at the path (a missing file is an answer here,
/// not a failure); fails as read_text_file otherwise.
std::expected<std::optional<std::string>, std::string> read_text_file_if_present(const std::string& path,
                                                                                 std::string_view what = {});

/// Reads a whole file as bytes. Fails with the OS error text, named as read_text_file names it.
std::expected<std::string, std::string> read_file_bytes(const std::string& path, std::string_view what = {});

/// Reads a whole file that others may have placed, such as a blob of a workspace's OCI layout:
/// only a regular file (a link to one counts) of at most `max_bytes` bytes. It is opened without
/// blocking, so a FIFO cannot hang the open, and checked once open, so nothing but a regular file
/// is read. Fails "{path} is not a regular file", "{path} is larger than {format_byte_count}" or
/// with the OS error text, named as read_text_file names it when `what` is given, else alone.
std::expected<std::string, std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes,
                                                          std::string_view what = {});

/// read_regular_file without holding the file: the bytes go to `take` piece by piece (at most 64 KiB
/// each, in order), and a failure of `take` ends the read with its message. Fails as
/// read_regular_file, a file past `max_bytes` before its first piece beyond the cap is taken.
std::expected<void, std::string> read_regular_file_pieces(
    const std::string& path, std::uint64_t max_bytes,
    const std::function<std::expected<void, std::string>(std::string_view)>& take, std::string_view what = {});

/// read_regular_file for UTF-8 text; also fails "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_regular_text_file(const std::string& path, std::uint64_t max_bytes,
                                                               std::string_view what = {});

/// A byte count for a message: "4 MiB" for whole mebibytes, else "1 byte" or "{n} bytes".
std::string format_byte_count(std::uint64_t bytes);

}  // namespace davuriderivo::base
