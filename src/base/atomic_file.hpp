#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace davuriderivo::base {

/// Replaces the file at `path` with `content` so that neither a reader nor a crash or full disk
/// ever meets it half written: the bytes go to a new file created exclusively in the same folder,
/// are flushed, and that file is renamed over the target. A symbolic link at `path` is followed
/// first (the file it names is replaced, the link stays). An existing file keeps its permission
/// bits and, where allowed, its owner; a new one gets 0666 less the umask. Fails with the OS error
/// text; the target is then as it was and no temporary file is left.
std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view content);

/// The path that `path` names once every symbolic link at its last component is followed (relative
/// link texts taken from the link's folder); the path itself when it is no link or does not exist.
/// Fails with the OS error text, "Too many levels of symbolic links (os error 40)" for a loop.
std::expected<std::string, std::string> resolve_final_symlinks(const std::string& path);

}  // namespace davuriderivo::base
