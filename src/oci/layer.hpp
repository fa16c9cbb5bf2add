#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "oci/byte_stream.hpp"
#include "oci/tar.hpp"

namespace davuriderivo::oci {

/// The tar entries of a layer blob read from `blob` (a verified blob file, or bytes in memory):
/// gzip-decoded when the media type contains "gzip" or the blob begins with the gzip magic 1F 8B,
/// else read as it is. Opening never fails; a failing source or a damaged stream fails the read
/// that meets it.
TarReader open_layer_reader(std::unique_ptr<ByteSource> blob, std::string_view media_type);

/// open_layer_reader over bytes in memory, which must outlive the reader.
TarReader open_layer_reader(std::string_view bytes, std::string_view media_type);

/// Unpacks a Feature layer into `destination` (created with missing parents). Only regular files
/// and folders are written; a file gets its header's permission bits without the set-user-id,
/// set-group-id and sticky bits; nothing is written through a symbolic link or outside the
/// destination. Fails with "OCI Feature layer contains unsafe archive path: {}" (the path as
/// recorded), "OCI Feature layer contains unsupported archive entry: {}" (the destination joined
/// with the entry's path), "OCI Feature layer entry {} would be written through the symbolic link
/// {}", the reader's or the OS error text, or base::kInterruptedMessage when a signal is ending
/// the command. Files written before a failure stay.
std::expected<void, std::string> extract_feature_layer(TarReader& layer, const std::string& destination);

/// extract_feature_layer over `open_layer_reader(bytes, media_type)`.
std::expected<void, std::string> extract_feature_layer(std::string_view bytes, std::string_view media_type,
                                                       const std::string& destination);

/// The permission bits extract_feature_layer gives a file: its header's, without the set-user-id,
/// set-group-id and sticky bits. Fails when the mode field is unreadable.
std::expected<std::uint32_t, std::string> extracted_file_mode(const TarEntry& entry);

/// What a walk over a Feature layer hands its files and folders to, each by its normal path
/// components (never empty, none of them "." or "..").
class LayerSink {
 public:
  virtual ~LayerSink() = default;
  /// A folder entry.
  virtual std::expected<void, std::string> folder(const std::vector<std::string>& components) = 0;
  /// A regular file entry, whose content `layer` reads next (what is left unread is skipped).
  virtual std::expected<void, std::string> file(const TarEntry& entry, const std::vector<std::string>& components,
                                                TarReader& layer) = 0;
};

/// Reads a Feature layer as extract_feature_layer does, handing each file and folder to `sink`
/// instead of writing it. Fails with extract_feature_layer's messages (an unsupported entry named
/// below `destination`), base::kInterruptedMessage before any entry once a signal is ending the
/// command, or the sink's error.
std::expected<void, std::string> walk_feature_layer(TarReader& layer, const std::string& destination, LayerSink& sink);

/// Reads a whole Feature layer, writing nothing, and fails where extract_feature_layer into a new,
/// empty `destination` would: with its messages, and with the OS error texts of an entry that meets
/// an earlier one of the other kind ("Is a directory (os error 21)", "Not a directory (os error 20)")
/// or of a name longer than 255 bytes ("File name too long (os error 36)"); what only the disk can
/// answer (full, read-only) is not foreseen. Gives the paths (components joined by "/") that
/// extraction would make folders.
std::expected<std::unordered_set<std::string>, std::string> check_feature_layer(TarReader& layer,
                                                                                const std::string& destination);

/// The content, as UTF-8 text, of the layer's first entry (of any kind) whose path ends in the
/// component `name`. Fails with the reader's error text, "stream did not contain valid UTF-8",
/// "OCI Feature layer entry {} is {} bytes, more than the {} bytes allowed" (path, declared size,
/// `kMaxHeldEntryBytes`) before reading a larger one, or "OCI Feature layer does not contain {}"
/// (the name).
std::expected<std::string, std::string> read_layer_text_file(TarReader& layer, std::string_view name);

/// read_layer_text_file over `open_layer_reader(bytes, media_type)`.
std::expected<std::string, std::string> read_layer_text_file(std::string_view bytes, std::string_view media_type,
                                                             std::string_view name);

}  // namespace davuriderivo::oci
