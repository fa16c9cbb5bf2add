#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/folder_walk.hpp"
#include "oci/byte_stream.hpp"

namespace davuriderivo::oci {

/// Writes the gzip-compressed tar archive of `target_folder` to `archive_path`: the folder as
/// "./", then everything below it depth first, each folder's members in the reverse of the order
/// the file system lists them, named relative to the folder. Symbolic links are followed when
/// they stay inside the folder; fifos and devices are stored as such, files with holes as sparse
/// entries. The archive (and its temporary file) is never packed into itself when it lies inside
/// the folder. The archive is written to a new file beside `archive_path` and renamed over it, so
/// a failure leaves no partial archive. Fails with the OS error text (a dangling link included),
/// "{}: socket can not be archived", "{}: symbolic link points outside the folder being
/// archived", "{}: symbolic link loop can not be archived" or "{}: file changed while it was
/// archived" (each naming the entry as the archive would), or base::kInterruptedMessage when a
/// signal is ending the command.
std::expected<void, std::string> write_collection_archive(const std::string& target_folder,
                                                          const std::string& archive_path);

/// Writes the tar stream that write_collection_archive compresses, for the folder at the real
/// path `root`, to `sink` on the calling thread, leaving out the files whose identity is in
/// `left_out`. Fails as write_collection_archive does, or with the sink's error text.
std::expected<void, std::string> write_folder_tar(const std::string& root,
                                                  const std::vector<base::FileIdentity>& left_out, ByteSink& sink);

}  // namespace davuriderivo::oci
