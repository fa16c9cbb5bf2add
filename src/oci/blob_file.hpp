#pragma once
// A blob kept in a private temporary file rather than in memory: the body curl wrote of a registry
// answer, or the copy of a workspace layout's blob file. Its digest is taken as the bytes are
// written, so nothing has to read it twice before it is compared; once it matched, the file is what
// was verified, since nobody else writes into the private folder.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace davuriderivo::oci {

/// A blob file in a private folder made by the tracked temporary creators (so an interrupted command
/// removes it too), with the size and "sha256:<hex>" digest of what was written to it. The folder is
/// removed when this is destroyed. Its bytes are not to be trusted before the digest is compared.
class BlobFile {
 public:
  /// Takes over `folder` and the file `path` in it (size 0 and no digest until `seal`).
  BlobFile(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  BlobFile(BlobFile&& other) noexcept;
  /// Removes the blob held, then takes over `other`'s.
  BlobFile& operator=(BlobFile&& other) noexcept;
  BlobFile(const BlobFile&) = delete;
  BlobFile& operator=(const BlobFile&) = delete;
  ~BlobFile();

  /// Records what was written: the byte count and the digest of exactly those bytes.
  void seal(std::uint64_t size, std::string digest) {
    size_ = size;
    digest_ = std::move(digest);
  }

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  /// "sha256:" and the 64 lower-case hex digits of the bytes written.
  const std::string& digest() const { return digest_; }

 private:
  void remove();

  std::string folder_;
  std::string path_;
  std::uint64_t size_ = 0;
  std::string digest_;
};

/// Copies a file that others may have placed (a blob of a workspace's OCI layout) into a new
/// BlobFile under base::read_regular_file's checks and cap, hashing it on the way, so that what is
/// verified cannot change before it is read again. Fails with read_regular_file's texts, the OS
/// error text of the copy, or base::kInterruptedMessage when a signal is ending the command.
std::expected<BlobFile, std::string> copy_to_blob_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace davuriderivo::oci
